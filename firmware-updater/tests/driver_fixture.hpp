// Runs the application core against the simulated Vantrel on virtual time, without Qt: the
// worker (the update worker or the version check thread) runs on a thread of its own, as in
// the program, and posts to a RecordingView; the test reads the record and the captured log
// once the worker has been joined.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pemrin_core/clock.hpp"
#include "pemrin_core/platform.hpp"
#include "recording_view.hpp"
#include "util/fatal_error.hpp"
#include "util/log_capture.hpp"
#include "vantrel_sim/synth.hpp"
#include "version_reply.hpp"

namespace firmware_updater::testing {

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::install_fatal_error_hook();
    synth_usb_version_hash().store(0);
  }
  void TearDown() override { synth_usb_version_hash().store(0); }

  // Runs `body` on a worker thread, ended by a fatal error as the program's workers are, and
  // returns once it has ended.
  static void run_worker(const std::function<void()>& body) {
    std::thread([&body] { util::run_thread(body); }).join();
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
};

}  // namespace firmware_updater::testing
