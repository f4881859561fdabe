// The version check against the simulated Vantrel on virtual time: what it shows for each
// answer, the downgrade mark, and how long the check waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "driver_fixture.hpp"
#include "firmware/images.hpp"
#include "version_check.hpp"
#include "watched_midi.hpp"

namespace firmware_updater::testing {
namespace {

using vantrel_sim::Synth;
using vantrel_sim::SynthConfig;

class VersionCheckTest : public DriverTest {
 protected:
  // Runs check_version on a thread of its own, as start-up does, and returns the virtual time
  // the check took once the thread has ended.
  pemrin_core::Duration check(Synth& synth) {
    const auto start = clock_.now();
    run_worker([&] { check_version(view_, synth.midi(), clock_); });
    return clock_.elapsed_since(start);
  }

  RecordingView view_;
};

// The carried version is V2.0; a newer one on the synth marks it as a downgrade.
TEST_F(VersionCheckTest, ShowsTheAnswerAndMarksADowngrade) {
  ASSERT_EQ(firmware::firmware_version, "V2.0");
  struct Case {
    const char* reported;
    Version shown;
  };
  const Case cases[] = {
      {"V2.0", {"V2.0", std::nullopt}},
      {"V2.1", {"V2.1", "V2.0 (DOWNGRADING!)"}},
      {"V3.0", {"V3.0", "V2.0 (DOWNGRADING!)"}},
      {"V1.9", {"V1.9", std::nullopt}},
      {"Unreleased build", {"Unreleased build", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    SetUp();
    view_ = RecordingView();
    SynthConfig config;
    config.version_text.emplace(c.reported);
    Synth synth(clock_, std::move(config));
    const auto took = check(synth);
    EXPECT_EQ(view_.posts(), std::vector<Post>{c.shown});
    EXPECT_LT(took, pemrin_core::Duration::from_millis(200));  // noticed at the first polls
    EXPECT_EQ(synth_usb_version_hash().load(), vantrel_sim::other_version_hash);
  }
}

// Start and Exit come with the version, and Exit ends the process at once: the check's MIDI
// connection has closed by then, whether the synth answered or not (a JACK client still active
// when its process ends holds up a server that runs its clients in step).
TEST_F(VersionCheckTest, TheMidiConnectionClosesBeforeTheVersionIsPosted) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers);
    view_ = RecordingView();
    SynthConfig config;
    if (!answers) config.faults = {{vantrel_sim::FaultKind::VersionMissing, 1}};
    Synth synth(clock_, std::move(config));
    std::vector<bool> posted_at_close;
    WatchedMidi midi(synth.midi(), false, [&] { posted_at_close.push_back(!view_.posts_of<Version>().empty()); });
    run_worker([&] { check_version(view_, midi, clock_); });
    EXPECT_EQ(posted_at_close, std::vector<bool>{false});
    EXPECT_EQ(view_.posts_of<Version>().size(), 1u);
  }
}

TEST_F(VersionCheckTest, HashesThatDifferShowCorruptedWithoutADowngradeMark) {
  SynthConfig config;
  config.version_text.emplace("V9.9");
  config.faults = {{vantrel_sim::FaultKind::VersionCorrupt, 1}};
  Synth synth(clock_, std::move(config));
  check(synth);
  EXPECT_EQ(view_.posts(), (std::vector<Post>{Version{"Corrupted", std::nullopt}}));
}

// The window takes an empty synth version for still connecting, and would never offer Start.
TEST_F(VersionCheckTest, AnEmptyAnswerShowsUnknown) {
  SynthConfig config;
  config.version_text.emplace();
  Synth synth(clock_, std::move(config));
  check(synth);
  EXPECT_EQ(view_.posts(), (std::vector<Post>{Version{"Unknown", std::nullopt}}));
}

TEST_F(VersionCheckTest, NoSynthShowsUnknownAtOnce) {
  SynthConfig config;
  config.midi_input_name = "Other Synth";
  Synth synth(clock_, std::move(config));
  const auto took = check(synth);
  EXPECT_EQ(view_.posts(), (std::vector<Post>{Version{"Unknown", std::nullopt}}));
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
  EXPECT_EQ(view_.posts(), (std::vector<Post>{Version{"1.0", std::nullopt}}));
  // The wait ends at the first 100 ms poll past 4999 ms.
  EXPECT_EQ(took, pemrin_core::Duration::from_millis(5000));
  EXPECT_TRUE(lines_of("firmware_updater").size() >= 2);
  EXPECT_EQ(lines_of("firmware_updater")[0], "DEBUG [firmware_updater] Opening MIDI connection");
  EXPECT_EQ(lines_of("firmware_updater")[1], "DEBUG [firmware_updater] Requesting version from synth");
}

}  // namespace
}  // namespace firmware_updater::testing
