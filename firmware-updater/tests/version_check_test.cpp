// The version check against the simulated Vantrel on virtual time: what the window shows for
// each answer, the downgrade mark, and how long the check waits.
#include <gtest/gtest.h>

#include <thread>

#include "driver_fixture.hpp"
#include "firmware/images.hpp"
#include "version_check.hpp"

namespace firmware_updater::testing {
namespace {

using vantrel_sim::Synth;
using vantrel_sim::SynthConfig;

class VersionCheckTest : public DriverTest {
 protected:
  // Runs check_version on a thread of its own, as start-up does, while the UI loop runs; the
  // loop ends once the thread has ended, after its posted show_version has run. Returns the
  // virtual time the check took.
  pemrin_core::Duration check(Synth& synth) {
    const WindowHandle handle(*window_);
    const auto start = clock_.now();
    run_worker([&] { check_version(handle, synth.midi(), clock_); });
    return clock_.elapsed_since(start);
  }
};

TEST_F(VersionCheckTest, ShowsTheAnswerAndMarksADowngrade) {
  struct Case {
    const char* reported;
    const char* synth_version;
    const char* target_version;
  };
  const Case cases[] = {
      {"V2.0", "V2.0", "V2.0"},
      {"V2.1", "V2.1", "V2.0 (DOWNGRADING!)"},
      {"V3.0", "V3.0", "V2.0 (DOWNGRADING!)"},
      {"V1.9", "V1.9", "V2.0"},
      {"Unreleased build", "Unreleased build", "V2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    SetUp();
    window_->set_target_version(QStringLiteral("V2.0"));
    SynthConfig config;
    config.version_text.emplace(c.reported);
    Synth synth(clock_, std::move(config));
    const auto took = check(synth);
    EXPECT_EQ(window_->synth_version().toStdString(), c.synth_version);
    EXPECT_EQ(window_->target_version().toStdString(), c.target_version);
    EXPECT_LT(took, pemrin_core::Duration::from_millis(200));  // noticed at the first polls
    EXPECT_EQ(synth_usb_version_hash().load(), vantrel_sim::other_version_hash);
  }
}

TEST_F(VersionCheckTest, HashesThatDifferShowCorruptedWithoutADowngradeMark) {
  window_->set_target_version(QStringLiteral("V2.0"));
  SynthConfig config;
  config.version_text.emplace("V9.9");
  config.faults = {{vantrel_sim::FaultKind::VersionCorrupt, 1}};
  Synth synth(clock_, std::move(config));
  check(synth);
  EXPECT_EQ(window_->synth_version().toStdString(), "Corrupted");
  EXPECT_EQ(window_->target_version().toStdString(), "V2.0");
}

// The window takes an empty synth version for still connecting, and would never offer Start.
TEST_F(VersionCheckTest, AnEmptyAnswerShowsUnknown) {
  SynthConfig config;
  config.version_text.emplace();
  Synth synth(clock_, std::move(config));
  check(synth);
  EXPECT_EQ(window_->synth_version().toStdString(), "Unknown");
}

// A check that ends before the UI loop runs (a real window takes long to show): its post is
// queued and shown once the loop runs. The thread is joined before the loop starts.
TEST_F(VersionCheckTest, ACheckThatEndsBeforeTheLoopRunsStillReachesTheWindow) {
  SynthConfig config;
  config.version_text.emplace("V1.9");
  Synth synth(clock_, std::move(config));
  // A text of its own, so that "nothing shown yet" cannot be told from an empty text shown.
  window_->set_synth_version(QStringLiteral("before"));
  const WindowHandle handle(*window_);
  const AcceptPosts accept_posts;
  bool ended = false;
  std::thread([&] {
    util::run_thread([&] { check_version(handle, synth.midi(), clock_); });
    ended = true;
  }).join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(window_->synth_version().toStdString(), "before");  // not shown before the loop runs
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  run_event_loop();
  EXPECT_EQ(window_->synth_version().toStdString(), "V1.9");
  for (const auto& line : capture_.lines()) EXPECT_EQ(line.find("fatal_error"), std::string::npos) << line;
}

TEST_F(VersionCheckTest, NoSynthShowsUnknownAtOnce) {
  SynthConfig config;
  config.midi_input_name = "Other Synth";
  Synth synth(clock_, std::move(config));
  const auto took = check(synth);
  EXPECT_EQ(window_->synth_version().toStdString(), "Unknown");
  EXPECT_LT(took, pemrin_core::Duration::from_millis(100));
  EXPECT_EQ(synth_usb_version_hash().load(), 0u);
  const auto lines = lines_of("firmware_updater");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "ERROR [firmware_updater] Failed to open MIDI connection to check version: DeviceNotFoundError"),
            lines.end());
}

TEST_F(VersionCheckTest, NoAnswerShowsOnePointZeroAfterAboutFiveSeconds) {
  SynthConfig config;
  config.faults = {{vantrel_sim::FaultKind::VersionMissing, 1}};
  Synth synth(clock_, std::move(config));
  const auto took = check(synth);
  EXPECT_EQ(window_->synth_version().toStdString(), "1.0");
  // The wait ends at the first 100 ms poll past 4999 ms.
  EXPECT_EQ(took, pemrin_core::Duration::from_millis(5000));
  EXPECT_TRUE(lines_of("firmware_updater").size() >= 2);
  EXPECT_EQ(lines_of("firmware_updater")[0], "DEBUG [firmware_updater] Opening MIDI connection");
  EXPECT_EQ(lines_of("firmware_updater")[1], "DEBUG [firmware_updater] Requesting version from synth");
}

}  // namespace
}  // namespace firmware_updater::testing
