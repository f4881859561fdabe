// The window as a screen reader sees it, through QAccessible in-process on the offscreen
// platform: which accessible objects each state shows, in reading order, with their roles,
// names, values and enabled states; that every text is on the tree; the progress bar's value
// interface. What a reader is told when they change needs a real accessibility bus: the
// AT-SPI system test reads that.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <QAccessible>
#include <QQuickItem>
#include <QString>

#include "window_fixture.hpp"

namespace firmware_updater::testing {
namespace {

// One accessible object as a reader meets it.
struct Node {
  QAccessible::Role role;
  std::string name;
  std::optional<double> value;  // the value interface's current value, where there is one
  bool enabled = true;
  bool busy = false;
  friend bool operator==(const Node&, const Node&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Node& n) {
    out << "{role 0x" << std::hex << static_cast<int>(n.role) << std::dec << " \"" << n.name << "\"";
    if (n.value) out << " value " << *n.value;
    return out << (n.enabled ? "" : " disabled") << (n.busy ? " busy" : "") << "}";
  }
};

Node node_of(QAccessibleInterface* iface) {
  const QAccessible::State state = iface->state();
  Node node{iface->role(), iface->text(QAccessible::Name).toStdString(), std::nullopt, !state.disabled, state.busy != 0};
  if (QAccessibleValueInterface* value = iface->valueInterface(); value != nullptr && value->currentValue().isValid()) {
    // Rounded, so that a float progress read as a double compares.
    node.value = std::round(value->currentValue().toDouble() * 1000) / 1000;
  }
  return node;
}

// Every object under `iface` in the tree's order; `shown_only` leaves out the invisible ones.
void walk(QAccessibleInterface* iface, bool shown_only, std::vector<QAccessibleInterface*>& out) {
  for (int i = 0; i < iface->childCount(); ++i) {
    QAccessibleInterface* child = iface->child(i);
    if (child == nullptr) continue;
    if (shown_only && child->state().invisible) continue;
    out.push_back(child);
    walk(child, shown_only, out);
  }
}

class WindowAccessibilityTest : public WindowTest {
 protected:
  void SetUp() override {
    // What an assistive technology's arrival does: Qt Quick's controls put themselves on the
    // tree only once accessibility is active.
    QAccessible::setActive(true);
    WindowTest::SetUp();
  }

  QAccessibleInterface* root() { return QAccessible::queryAccessibleInterface(quick()); }

  std::vector<Node> shown() {
    std::vector<QAccessibleInterface*> all;
    walk(root(), true, all);
    std::vector<Node> nodes;
    for (auto* iface : all) nodes.push_back(node_of(iface));
    return nodes;
  }

  QAccessibleInterface* iface(const char* name) { return QAccessible::queryAccessibleInterface(item(name)); }
};

using Role = QAccessible::Role;
Node text(const char* name) { return {Role::StaticText, name, std::nullopt}; }
Node button(const char* name, bool enabled = true) { return {Role::Button, name, std::nullopt, enabled}; }

struct TreeCase {
  const char* what;
  std::function<void(WindowTest&)> arrange;  // applied on top of the cases before it
  std::vector<Node> shown;
};

const QString error_message = QStringLiteral("Error connecting to Vantrel.\nPlease try again.");

const TreeCase tree_cases[] = {
    {"connecting", [](WindowTest&) {}, {text("Connecting")}},
    {"idle",
     [](WindowTest& t) {
       t.face().set_target_version(QStringLiteral("V2.0"));
       t.connect_synth();
     },
     {button("Show information"), text("Press Start to update Vantrel"), text("Updating version"), text("V1.2"),
      text("to"), text("V2.0"), button("Start"), button("Exit")}},
    {"overlay open",
     [](WindowTest& t) { t.click(t.item("helpButton")); },
     {button("Close information"), button("Kestrune\nWebsite"), button("Release Notes"),
      {Role::Graphic, "Made with Qt, Qt " + std::string(qVersion()), std::nullopt}}},
    {"overlay closed, updating",
     [](WindowTest& t) {
       t.click(t.item("helpButton"));
       t.face().set_state(UpdateState::updating);
       t.face().set_stage(3);
       t.face().set_status(QStringLiteral("Programming..."));
       t.face().set_progress(0.5F);
     },
     {button("Show information"), text("3/4 Programming..."), {Role::ProgressBar, "", 0.5},
      button("Start", false), button("Exit", false)}},
    {"updating, busy",
     [](WindowTest& t) {
       t.face().set_stage(2);
       t.face().set_status(QStringLiteral("Erasing..."));
       t.face().set_progress_indeterminate(true);
     },
     {button("Show information"), text("2/4 Erasing..."), {Role::ProgressBar, "", std::nullopt, true, true},
      button("Start", false), button("Exit", false)}},
    {"error",
     [](WindowTest& t) {
       t.face().set_error_message(error_message);
       t.face().set_state(UpdateState::error);
     },
     {button("Show information"), text("Error connecting to Vantrel.\nPlease try again."), button("Start", false),
      button("Exit")}},
    {"done",
     [](WindowTest& t) { t.face().set_state(UpdateState::done); },
     {button("Show information"), text("All done, bleep away!"), button("Start", false), button("Exit")}},
    {"overlay open over done",
     [](WindowTest& t) { t.click(t.item("helpButton")); },
     {button("Close information"), button("Kestrune\nWebsite"), button("Release Notes"),
      {Role::Graphic, "Made with Qt, Qt " + std::string(qVersion()), std::nullopt}}},
};

TEST_F(WindowAccessibilityTest, EachStateShowsItsObjectsInReadingOrderAndNothingElse) {
  for (const auto& c : tree_cases) {
    SCOPED_TRACE(c.what);
    c.arrange(*this);
    EXPECT_EQ(shown(), c.shown);
  }
}

TEST_F(WindowAccessibilityTest, WindowIsNamedByItsTitle) {
  ASSERT_NE(root(), nullptr);
  EXPECT_EQ(root()->role(), QAccessible::Window);
  EXPECT_EQ(root()->text(QAccessible::Name), QStringLiteral("Vantrel Firmware Update"));
}

TEST_F(WindowAccessibilityTest, EveryTextOfTheWindowIsALabelNamedByItsText) {
  connect_synth();
  face().set_state(UpdateState::updating);
  const QQuickItem* credit = item("qtCredit");
  int texts = 0;
  for (QQuickItem* text : quick()->findChildren<QQuickItem*>()) {
    // The credit panel is one image with its own name, its texts its artwork; a control's
    // texts are the control's name.
    const auto inside_control = [&] {
      for (const QQuickItem* up = text->parentItem(); up != nullptr; up = up->parentItem()) {
        if (up->inherits("QQuickControl")) return true;
      }
      return false;
    };
    if (!text->inherits("QQuickText") || credit->isAncestorOf(text) || inside_control()) continue;
    ++texts;
    SCOPED_TRACE(text->objectName().toStdString() + " " + text->property("text").toString().toStdString());
    QAccessibleInterface* label = QAccessible::queryAccessibleInterface(text);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->role(), QAccessible::StaticText);
    const QString expected = text == item("connectingText") ? QStringLiteral("Connecting") : text->property("text").toString();
    EXPECT_EQ(label->text(QAccessible::Name), expected);
    // Reachable from the window: its parent lists it.
    ASSERT_NE(label->parent(), nullptr);
    EXPECT_GE(label->parent()->indexOfChild(label), 0);
  }
  EXPECT_GT(texts, 0);
}

TEST_F(WindowAccessibilityTest, ButtonsAreNotCheckable) {
  connect_synth();
  for (const char* name : {"helpButton", "websiteButton", "releaseNotesButton", "startButton", "exitButton"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(iface(name)->role(), QAccessible::Button);
    EXPECT_FALSE(iface(name)->state().checkable);
  }
}

TEST_F(WindowAccessibilityTest, ProgressBarHasTheRangeOfAFractionAndItsPlaceOnTheTree) {
  connect_synth();
  face().set_state(UpdateState::updating);
  QAccessibleInterface* bar = iface("progressBar");
  ASSERT_NE(bar->valueInterface(), nullptr);
  EXPECT_EQ(bar->valueInterface()->minimumValue().toDouble(), 0.0);
  EXPECT_EQ(bar->valueInterface()->maximumValue().toDouble(), 1.0);
  const std::pair<float, double> fills[] = {{1.5F, 1.0}, {-0.2F, 0.0}, {0.25F, 0.25}};
  for (const auto& [progress, shown] : fills) {
    face().set_progress(progress);
    EXPECT_DOUBLE_EQ(bar->valueInterface()->currentValue().toDouble(), shown) << progress;
  }
  // Its parent lists it, its rectangle is the bar's on the screen.
  ASSERT_NE(bar->parent(), nullptr);
  EXPECT_GE(bar->parent()->indexOfChild(bar), 0);
  EXPECT_EQ(bar->window(), quick());
  const QPointF corner = item("progressBar")->mapToGlobal(QPointF(0, 0));
  EXPECT_EQ(bar->rect(), QRect(corner.toPoint(), QSize(368, 25)));
}

}  // namespace
}  // namespace firmware_updater::testing
