// Runs the application core against the simulated Vantrel on virtual time with a real window
// on the offscreen platform: the update worker (a QThread, as in the program) runs while the
// UI event loop runs, and the loop ends when the worker has ended.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include "main_window.hpp"
#include "pemrin_core/clock.hpp"
#include "pemrin_core/platform.hpp"
#include "posts.hpp"
#include "util/fatal_error.hpp"
#include "util/log_capture.hpp"
#include "vantrel_sim/synth.hpp"
#include "version_reply.hpp"
#include "window_handle.hpp"

namespace firmware_updater::testing {

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::install_fatal_error_hook();
    synth_usb_version_hash().store(0);
    auto created = MainWindow::create(ColorScheme::dark);
    ASSERT_TRUE(created.has_value()) << created.error();
    window_ = std::move(*created);
  }
  void TearDown() override { synth_usb_version_hash().store(0); }

  // Runs `body` on a worker QThread while the UI event loop runs; returns once both ended.
  void run_worker(std::function<void()> body) {
    QThread* worker = QThread::create([body = std::move(body)] { util::run_thread(body); });
    QObject::connect(worker, &QThread::finished, QCoreApplication::instance(), &QCoreApplication::quit,
                     Qt::QueuedConnection);
    QTimer::singleShot(0, worker, [worker] { worker->start(); });
    run_event_loop();
    worker->wait();
    delete worker;
  }

  // The captured lines of one target.
  std::vector<std::string> lines_of(const std::string& target) const {
    std::vector<std::string> out;
    const std::string tag = "[" + target + "]";
    for (const auto& line : capture_.lines()) {
      if (line.find(tag) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  pemrin_core::VirtualClock clock_;
  util::log::ScopedCapture capture_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace firmware_updater::testing
