// Every text of the window fits its container with a wide font: DejaVu Sans Bold (Debian's
// fonts-dejavu-core, the face Debian's default user-interface font uses for bold text) as
// the application's font. The error message, the done text, the idle texts with the longest
// version the synth can send, and the status line with the longest status, in each state.
#include <gtest/gtest.h>

#include <string>

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QJSValue>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QRectF>
#include <QString>

#include "window_fixture.hpp"

namespace firmware_updater::testing {
namespace {

class WindowFitTest : public WindowTest {
 public:
  void SetUp() override {
    const int id = QFontDatabase::addApplicationFont(QString::fromUtf8(font_file()));
    ASSERT_NE(id, -1) << "cannot load " << font_file();
    family_ = QFontDatabase::applicationFontFamilies(id).value(0);
    original_ = QGuiApplication::font();
    QGuiApplication::setFont(QFont(family_));
    // The window is made after the font is set, as a program starts with its platform's font.
    WindowTest::SetUp();
  }
  void TearDown() override {
    window_.reset();
    QGuiApplication::setFont(original_);
  }

  // The item fits `container` (an ancestor): its box inside the container's, its painted
  // text inside its box.
  void expect_fits(const char* name, const char* container) {
    SCOPED_TRACE(name);
    QQuickItem* text = item(name);
    QQuickItem* box = container != nullptr ? item(container) : quick()->contentItem();
    ASSERT_TRUE(text->isVisible());
    const QRectF at = geometry(text, box);
    EXPECT_GE(at.left(), 0);
    EXPECT_GE(at.top(), 0);
    EXPECT_LE(at.right(), box->width());
    EXPECT_LE(at.bottom(), box->height());
    EXPECT_LE(text->property("paintedWidth").toDouble(), text->width() + 0.5);
    EXPECT_LE(text->property("paintedHeight").toDouble(), text->height() + 0.5);
  }
  // The program's own texts are never elided.
  void expect_whole(const char* name) { EXPECT_FALSE(item(name)->property("truncated").toBool()) << name; }
  // The size the text is drawn at, after any shrinking.
  int shown_size(const char* name) {
    return item(name)->property("fontInfo").value<QJSValue>().property(QStringLiteral("pixelSize")).toInt();
  }

  QString family_;
  QFont original_;

 private:
  // The application's font for the test: a file of a Debian font package.
  [[nodiscard]] virtual const char* font_file() const { return VANTREL_WIDE_FONT; }
};

// A face with tall lines: Open Sans (Debian's fonts-open-sans), whose line height is 1.36
// times its size, against DejaVu's 1.16.
class TallLineFitTest : public WindowFitTest {
 private:
  [[nodiscard]] const char* font_file() const override { return VANTREL_TALL_LINED_FONT; }
};

TEST_F(WindowFitTest, TheWideFontIsTheOneTheTextsUse) {
  connect_synth();
  // The window sets no family: each text takes the application's, bold where its weight asks.
  for (const char* name : {"connectingText", "pressStartText", "synthVersionText", "statusText", "errorText", "doneText"}) {
    const QFont font = item(name)->property("font").value<QFont>();
    EXPECT_EQ(QFontInfo(font).family(), family_) << name;
    EXPECT_TRUE(QFontInfo(font).bold()) << name;
  }
}

TEST_F(WindowFitTest, TheErrorMessageShrinksToThePanelAndKeepsItsLines) {
  connect_synth();
  face().set_error_message(connection_error);
  face().set_state(UpdateState::error);
  expect_fits("errorText", "panelArea");
  expect_whole("errorText");
  EXPECT_EQ(item("errorText")->property("lineCount").toInt(), 7);
  // It did not fit at 18 pixels in this font; it is shown smaller, not cut.
  EXPECT_GT(item("errorText")->implicitWidth(), 384);
  EXPECT_LT(shown_size("errorText"), 18);
  EXPECT_GE(shown_size("errorText"), 10);
}

TEST_F(WindowFitTest, TheDoneAndConnectingTextsFitAtTheirOwnSize) {
  expect_fits("connectingText", nullptr);
  EXPECT_EQ(shown_size("connectingText"), 20);
  connect_synth();
  face().set_state(UpdateState::done);
  expect_fits("doneText", "panelArea");
  expect_whole("doneText");
  EXPECT_EQ(shown_size("doneText"), 20);
}

TEST_F(WindowFitTest, IdleRowsFitAndTheLongestVersionIsElidedInTheMiddle) {
  const QString version = longest_version();
  face().set_target_version(QStringLiteral("V2.0 (DOWNGRADING!)"));
  face().set_synth_version(version);
  for (const char* row : {"pressStartText", "synthVersionText", "targetVersionText"}) expect_fits(row, "idlePanel");
  expect_whole("pressStartText");
  expect_whole("targetVersionText");
  // The rows' run stays inside the panel's padding.
  EXPECT_GE(geometry(item("pressStartText"), item("idlePanel")).top(), 8);
  EXPECT_LE(geometry(item("targetVersionText"), item("idlePanel")).bottom(), 170 - 8);

  QQuickItem* shown = item("synthVersionText");
  EXPECT_TRUE(shown->property("truncated").toBool());
  EXPECT_EQ(shown->property("lineCount").toInt(), 1);
  EXPECT_EQ(shown->property("elide").toInt(), 2 /* Text.ElideMiddle */);
  // Whole for a reader and in the tooltip.
  EXPECT_EQ(QQmlProperty(shown, QStringLiteral("Accessible.name"), qmlContext(shown)).read().toString(), version);
  EXPECT_EQ(QQmlProperty(shown, QStringLiteral("ToolTip.text"), qmlContext(shown)).read().toString(), version);
}

// The idle panel's six rows at their own sizes (20 pixels, weight 600, then 16) need more height
// than the panel leaves inside its padding: they shrink together and stay inside it.
TEST_F(TallLineFitTest, TheIdleRowsShrinkAndStayInsideThePanelsPadding) {
  const auto line = [&](int pixels, int weight) {
    QFont font(family_);
    font.setPixelSize(pixels);
    font.setWeight(static_cast<QFont::Weight>(weight));
    return QFontMetricsF(font).height();
  };
  // The rows' lines and the spacings (10 and five of 8) against the panel's 170 less 2 x 8.
  const double needed = line(20, 600) + 2 * line(16, 400) + 2 * line(16, 800) + 10 + 5 * 8;
  ASSERT_GT(needed, 170 - 16) << "this font's lines are not tall enough to need shrinking";

  face().set_target_version(QStringLiteral("V2.0 (DOWNGRADING!)"));
  face().set_synth_version(QStringLiteral("V1.9"));
  for (const char* row : {"pressStartText", "synthVersionText", "targetVersionText"}) {
    expect_fits(row, "idlePanel");
    expect_whole(row);
  }
  EXPECT_LT(shown_size("pressStartText"), 20);
  EXPECT_LT(shown_size("synthVersionText"), 16);
  EXPECT_GE(geometry(item("pressStartText"), item("idlePanel")).top(), 8);
  EXPECT_LE(geometry(item("targetVersionText"), item("idlePanel")).bottom(), 170 - 8);
}

TEST_F(WindowFitTest, AVersionWithLineBreaksIsShownOnOneLine) {
  face().set_synth_version(QStringLiteral("V1.3\nbeta\r\n4"));
  EXPECT_EQ(item("synthVersionText")->property("lineCount").toInt(), 1);
  EXPECT_EQ(item("synthVersionText")->property("text").toString(), QStringLiteral("V1.3 beta 4"));
}

struct StatusCase {
  const char* status;
  bool elided;
};
const StatusCase status_cases[] = {
    {"Programming...", false},  // the longest the program shows
    {"Connecting...", false},
    {"Erasing...", false},
    {"A status from a later version of the updater that says far more than one line holds", true},
};

TEST_F(WindowFitTest, TheStatusLineFitsAndElidesAtTheRight) {
  connect_synth();
  face().set_state(UpdateState::updating);
  face().set_stage(4);
  for (const auto& c : status_cases) {
    SCOPED_TRACE(c.status);
    face().set_status(QString::fromUtf8(c.status));
    expect_fits("statusText", "updatingPanel");
    EXPECT_EQ(item("statusText")->property("truncated").toBool(), c.elided);
    EXPECT_EQ(item("statusText")->property("lineCount").toInt(), 1);
    EXPECT_EQ(shown_size("statusText"), 20);
  }
}

}  // namespace
}  // namespace firmware_updater::testing
