// Our accessible interfaces for the window's buttons and progress bar: leaves of the tree
// that read the item's place, size and properties, and a small announcer per item that tells
// readers when its enabled state, value or busy state changes.
#include "accessible_items.hpp"

#include <QAccessible>
#include <QAccessibleObject>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace firmware_updater {
namespace {

// Qt Quick Controls' C++ classes behind every Button and ProgressBar, whatever the style.
constexpr const char* button_class = "QQuickAbstractButton";
constexpr const char* progress_bar_class = "QQuickProgressBar";

// A leaf of the tree over one item: no children of its own, its parent the nearest ancestor
// on the tree.
class ItemAccessible : public QAccessibleObject {
 public:
  explicit ItemAccessible(QQuickItem* item) : QAccessibleObject(item) {}

  [[nodiscard]] QQuickItem* item() const { return static_cast<QQuickItem*>(object()); }

  [[nodiscard]] QWindow* window() const override { return item()->window(); }

  // Qt Quick's factory gives an interface only to items that are on the tree; the window's
  // content item stands for the window itself.
  [[nodiscard]] QAccessibleInterface* parent() const override {
    QQuickWindow* window = item()->window();
    for (QQuickItem* up = item()->parentItem(); up != nullptr; up = up->parentItem()) {
      if (window != nullptr && up == window->contentItem()) return QAccessible::queryAccessibleInterface(window);
      if (QAccessibleInterface* found = QAccessible::queryAccessibleInterface(up)) return found;
    }
    return nullptr;
  }
  [[nodiscard]] int childCount() const override { return 0; }
  [[nodiscard]] QAccessibleInterface* child(int /*index*/) const override { return nullptr; }
  [[nodiscard]] int indexOfChild(const QAccessibleInterface* /*child*/) const override { return -1; }

  // The name the QML gives it (`Accessible.name`).
  [[nodiscard]] QString text(QAccessible::Text kind) const override {
    if (kind != QAccessible::Name) return {};
    return QQmlProperty(item(), QStringLiteral("Accessible.name"), qmlContext(item())).read().toString();
  }

  [[nodiscard]] QAccessible::State state() const override {
    QAccessible::State state;
    const QQuickWindow* window = item()->window();
    state.invisible = window == nullptr || !window->isVisible() || !item()->isVisible() || qFuzzyIsNull(item()->opacity());
    state.disabled = !item()->isEnabled();
    state.focusable = item()->activeFocusOnTab();
    state.focused = item()->hasActiveFocus();
    return state;
  }

  [[nodiscard]] QRect rect() const override {
    const QQuickWindow* window = item()->window();
    if (window == nullptr) return {};
    const QRectF scene = item()->mapRectToScene(QRectF(0, 0, item()->width(), item()->height()));
    return {window->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize()};
  }
};

class ButtonAccessible final : public ItemAccessible, public QAccessibleActionInterface {
 public:
  using ItemAccessible::ItemAccessible;

  [[nodiscard]] QAccessible::Role role() const override { return QAccessible::Button; }

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
  }

  [[nodiscard]] QStringList actionNames() const override {
    QStringList names{pressAction()};
    if (item()->activeFocusOnTab()) names.append(setFocusAction());
    return names;
  }
  // A press does what a click does, and like a click nothing on a hidden or disabled button.
  void doAction(const QString& action) override {
    if (!item()->isVisible() || !item()->isEnabled()) return;
    if (action == pressAction()) QMetaObject::invokeMethod(item(), "clicked");
    if (action == setFocusAction()) item()->forceActiveFocus(Qt::OtherFocusReason);
  }
  [[nodiscard]] QStringList keyBindingsForAction(const QString& /*action*/) const override { return {}; }
};

class ProgressBarAccessible final : public ItemAccessible, public QAccessibleValueInterface {
 public:
  using ItemAccessible::ItemAccessible;

  [[nodiscard]] QAccessible::Role role() const override { return QAccessible::ProgressBar; }

  [[nodiscard]] QAccessible::State state() const override {
    QAccessible::State state = ItemAccessible::state();
    state.readOnly = true;
    state.busy = indeterminate();
    return state;
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return nullptr;
  }

  // The shown fraction; while the bar is indeterminate it shows none, and says it is busy.
  [[nodiscard]] QVariant currentValue() const override {
    if (indeterminate()) return {};
    return item()->property("value");
  }
  void setCurrentValue(const QVariant& /*value*/) override {}  // the bar only shows progress
  [[nodiscard]] QVariant minimumValue() const override { return item()->property("from"); }
  [[nodiscard]] QVariant maximumValue() const override { return item()->property("to"); }
  [[nodiscard]] QVariant minimumStepSize() const override { return 0.0; }

 private:
  [[nodiscard]] bool indeterminate() const { return item()->property("indeterminate").toBool(); }
};

// Tells readers when an item's enabled state, or a bar's value or busy state, changes. A
// child of the item.
class Announcer final : public QObject {
  Q_OBJECT

 public:
  explicit Announcer(QQuickItem* item) : QObject(item), item_(item) {
    connect(item, &QQuickItem::enabledChanged, this, &Announcer::enabled_changed);
    if (item->inherits(progress_bar_class)) {
      const QMetaObject& own = staticMetaObject;
      listen("value", own.method(own.indexOfSlot("value_changed()")));
      listen("indeterminate", own.method(own.indexOfSlot("busy_changed()")));
    }
  }

 private slots:
  void enabled_changed() {
    QAccessible::State changed;
    changed.disabled = true;
    announce_state(changed);
  }
  void value_changed() {
    QAccessibleValueChangeEvent event(item_, item_->property("value"));
    QAccessible::updateAccessibility(&event);
  }
  void busy_changed() {
    QAccessible::State changed;
    changed.busy = true;
    announce_state(changed);
  }

 private:
  void announce_state(const QAccessible::State& changed) {
    QAccessibleStateChangeEvent event(item_, changed);
    QAccessible::updateAccessibility(&event);
  }
  void listen(const char* property, const QMetaMethod& slot) {
    const QMetaObject* meta = item_->metaObject();
    connect(item_, meta->property(meta->indexOfProperty(property)).notifySignal(), this, slot);
  }

  QQuickItem* item_;
};

bool is_ours(QObject* object) { return object->inherits(button_class) || object->inherits(progress_bar_class); }

QAccessibleInterface* item_factory(const QString& /*class_name*/, QObject* object) {
  if (object == nullptr) return nullptr;
  if (object->inherits(button_class)) return new ButtonAccessible(static_cast<QQuickItem*>(object));
  if (object->inherits(progress_bar_class)) return new ProgressBarAccessible(static_cast<QQuickItem*>(object));
  return nullptr;
}

}  // namespace

void install_accessible_items(QQuickWindow& window) {
  // Asked first when installed last; installing twice would be a no-op, so take it out first.
  QAccessible::removeFactory(item_factory);
  QAccessible::installFactory(item_factory);
  for (QQuickItem* item : window.findChildren<QQuickItem*>()) {
    if (!is_ours(item)) continue;
    new Announcer(item);
    // Loading the QML may have made Qt Quick's interface already (an item on the tree
    // announces itself); drop it, so that the next look-up makes ours.
    QAccessibleInterface* made = QAccessible::queryAccessibleInterface(item);
    if (made != nullptr && dynamic_cast<ItemAccessible*>(made) == nullptr) {
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
  }
}

}  // namespace firmware_updater

#include "accessible_items.moc"
