// A shown MainWindow on the offscreen platform, with the look-ups the window tests share:
// items by objectName, their geometry, clicks at their centre. Public, so that tables of cases
// can arrange the window.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QString>
#include <QTest>

#include "main_window.hpp"
#include "update_driver.hpp"

namespace firmware_updater::testing {

// The connection error message the driver shows: seven lines, the longest wider than the
// window in a wide font at 18 pixels and weight 600.
inline const QString connection_error =
    QString::fromUtf8(connection_error_message.data(), static_cast<qsizetype>(connection_error_message.size()));

// The longest version text a version reply carries: 986 bytes, elided in its row.
inline QString longest_version() {
  QString text = QStringLiteral("V1.3-beta.4 nightly build");
  while (text.size() < 986) text += QStringLiteral(" x86 arm 0123456789");
  text.truncate(986);
  return text;
}

class WindowTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto created = MainWindow::create(ColorScheme::dark);
    ASSERT_TRUE(created.has_value()) << created.error();
    window_ = std::move(*created);
    quick()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(quick()));
  }

  MainWindow& face() { return *window_; }
  QQuickWindow* quick() { return window_->window(); }

  QQuickItem* item(const char* name) {
    auto* found = quick()->findChild<QQuickItem*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << "no item named " << name;
    return found;
  }

  // The item's rectangle in the coordinates of `relative_to` (the window when null).
  static QRectF geometry(QQuickItem* of, QQuickItem* relative_to = nullptr) {
    const QPointF origin = relative_to != nullptr ? of->mapToItem(relative_to, QPointF(0, 0)) : of->mapToScene(QPointF(0, 0));
    return {origin, QSizeF(of->width(), of->height())};
  }

  void click(QQuickItem* target) {
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(quick(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  }

  bool show_info() { return quick()->property("showInfo").toBool(); }

  // Leaves the connecting state, so that the help button and the main content can show.
  void connect_synth() { face().set_synth_version(QStringLiteral("V1.2")); }

  std::unique_ptr<MainWindow> window_;
};

}  // namespace firmware_updater::testing
