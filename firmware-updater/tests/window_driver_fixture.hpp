// The application core against the simulated Vantrel with a real window on the offscreen
// platform, for what needs Qt's event loop: the button handlers, and posts made before the
// loop runs.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "driver_fixture.hpp"
#include "main_window.hpp"
#include "posts.hpp"
#include "window_handle.hpp"

namespace firmware_updater::testing {

class WindowDriverTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    auto created = MainWindow::create(ColorScheme::dark);
    ASSERT_TRUE(created.has_value()) << created.error();
    window_ = std::move(*created);
  }

  std::unique_ptr<MainWindow> window_;
};

}  // namespace firmware_updater::testing
