// The version check through the window: a check that ends before the UI event loop runs (a
// real window takes long to show) still reaches the window once it does.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <QCoreApplication>
#include <QTimer>

#include "version_check.hpp"
#include "window_driver_fixture.hpp"

namespace firmware_updater::testing {
namespace {

using vantrel_sim::Synth;
using vantrel_sim::SynthConfig;

using VersionCheckWindowTest = WindowDriverTest;

// Its post is queued and shown once the loop runs. The thread is joined before the loop starts.
TEST_F(VersionCheckWindowTest, ACheckThatEndsBeforeTheLoopRunsStillReachesTheWindow) {
  SynthConfig config;
  config.version_text.emplace("V1.9");
  Synth synth(clock_, std::move(config));
  // A text of its own, so that "nothing shown yet" cannot be told from an empty text shown.
  window_->set_synth_version(QStringLiteral("before"));
  const WindowHandle handle(*window_);
  const AcceptPosts accept_posts;
  bool ended = false;
  std::thread([&, view = handle]() mutable {
    util::run_thread([&] { check_version(view, synth.midi(), clock_); });
    ended = true;
  }).join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(window_->synth_version().toStdString(), "before");  // not shown before the loop runs
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  run_event_loop();
  EXPECT_EQ(window_->synth_version().toStdString(), "V1.9");
  for (const auto& line : capture_.lines()) EXPECT_EQ(line.find("fatal_error"), std::string::npos) << line;
}

}  // namespace
}  // namespace firmware_updater::testing
