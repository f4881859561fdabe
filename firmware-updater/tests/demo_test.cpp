// The real demo binary as a child process: a whole automatic update, a second run on the
// state the first left, recovery after a faulted run, and closing the window mid-update.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/images.hpp"
#include "pemrin_core/clock.hpp"
#include "vantrel_sim/synth.hpp"

namespace {

namespace fs = std::filesystem;

class DemoTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vantrel-demo-test-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the demo automatically on the state file; returns its exit status.
  int run_demo(const std::string& extra = {}) {
    const std::string command = "env QT_QPA_PLATFORM=offscreen XDG_DATA_HOME='" + dir_.string() + "' timeout 120 '" +
                                VANTREL_DEMO + "' --auto --no-delay --state '" + state().string() + "' " + extra +
                                " > '" + (dir_ / "output.txt").string() + "' 2>&1";
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  fs::path state() const { return dir_ / "synth.state"; }

  std::vector<std::string> log_lines() const {
    std::ifstream in(dir_ / "Kestrune" / "Vantrel Firmware Update.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  bool logged(const std::string& line) const {
    const auto lines = log_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  bool logged_containing(const std::string& part) const {
    const auto lines = log_lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  // Whether the synth, as the state file left it, holds every carried image.
  ::testing::AssertionResult synth_holds_carried_images() const {
    pemrin_core::VirtualClock clock;
    vantrel_sim::Synth synth(clock);
    if (auto loaded = synth.load(state()); !loaded) return ::testing::AssertionFailure() << loaded.error();
    const auto carried = vantrel_sim::carried_version_hash;
    if (synth.version_hashes() != vantrel_sim::VersionHashes{carried, carried, carried}) {
      return ::testing::AssertionFailure() << "a board does not report the carried hash";
    }
    const auto starts_with = [](const std::vector<std::uint8_t>& flash, std::size_t at, std::span<const std::uint8_t> image) {
      return std::equal(image.begin(), image.end(), flash.begin() + static_cast<std::ptrdiff_t>(at));
    };
    const auto voice = synth.voice_flash();
    const auto ui = synth.ui_flash();
    if (!starts_with(voice, 0, firmware::voice_firmware())) return ::testing::AssertionFailure() << "voice flash";
    if (!starts_with(ui, 0, firmware::ui_program_segment())) return ::testing::AssertionFailure() << "UI program";
    if (!starts_with(ui, 0x1A5000, firmware::ui_data_segment())) return ::testing::AssertionFailure() << "UI data";
    return ::testing::AssertionSuccess();
  }

  fs::path dir_;
};

TEST_F(DemoTest, AnAutomaticRunUpdatesEveryBoardAndASecondRunSkipsTheUsbBoard) {
  ASSERT_EQ(run_demo(), 0);
  EXPECT_TRUE(synth_holds_carried_images());
  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  // The first line comes before the window exists.
  EXPECT_EQ(lines.front(), "INFO [firmware_updater] Firmware version V2.0");
  EXPECT_TRUE(logged("INFO [pemrin_core::firmware_update] Connecting to USB"));
  EXPECT_TRUE(logged("DEBUG [firmware_updater] Restoring USB MIDI"));
  EXPECT_FALSE(logged_containing("[fatal_error]"));

  ASSERT_EQ(run_demo(), 0);
  EXPECT_TRUE(logged("DEBUG [firmware_updater] Got version hashes: UI 6bb932f970, USB 6bb932f970, Voice 6bb932f970"));
  EXPECT_TRUE(logged("DEBUG [firmware_updater] USB firmware already updated, skipping"));
  EXPECT_FALSE(logged("INFO [pemrin_core::firmware_update] Connecting to USB"));
  EXPECT_TRUE(synth_holds_carried_images());
}

TEST_F(DemoTest, AfterARunEndedByAFaultARunWithoutItCompletesTheUpdate) {
  EXPECT_EQ(run_demo("--fault nack-write-data:50"), 1);
  EXPECT_TRUE(logged("ERROR [firmware_updater] ConnectionError"));
  EXPECT_TRUE(logged_containing("fatal error: Failed to update voice: ConnectionError at "));
  EXPECT_FALSE(synth_holds_carried_images());

  EXPECT_EQ(run_demo(), 0);
  EXPECT_TRUE(synth_holds_carried_images());
}

TEST_F(DemoTest, ClosingTheWindowDuringStage3EndsTheProcessWithStatus0EveryTime) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    SCOPED_TRACE(attempt);
    fs::remove(state());
    // Status 0, not a signal: the worker may still log its failed post as it is cut off.
    EXPECT_EQ(run_demo("--close-at-stage 3"), 0);
    EXPECT_TRUE(logged("DEBUG [firmware_updater] Setting stage to Some(3)/4"));
    EXPECT_FALSE(logged("DEBUG [firmware_updater] Restoring USB MIDI"));
  }
}

}  // namespace
