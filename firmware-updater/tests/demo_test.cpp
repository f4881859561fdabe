// The real demo binary as a child process: a whole automatic update, a second run on the
// state the first left, recovery after a faulted run, closing the window as each stage begins,
// bad options refused before anything starts, vantrel-sim's option names, pictures that cannot
// be written and a state that cannot be saved reported.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "firmware/images.hpp"
#include "pemrin_core/clock.hpp"
#include "util/temp_dir.hpp"
#include "vantrel_sim/faults.hpp"
#include "vantrel_sim/synth.hpp"

namespace {

namespace fs = std::filesystem;

class DemoTest : public testing::Test {
 protected:
  void SetUp() override {
    state_ = dir_ / "synth.state";
  }

  // Runs the demo automatically on the state file; returns its exit status (nothing if it
  // overstayed). Its standard output and error go to files in the test's folder.
  std::optional<int> run_demo(const std::vector<std::string>& extra = {}, const std::vector<std::string>& before = {}) {
    std::vector<std::string> argv = before;
    argv.insert(argv.end(), {VANTREL_DEMO, "--auto", "--no-delay", "--state", state().string()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    vantrel_sim::testing::ChildProcess demo(
        argv, vantrel_sim::testing::ChildOptions{(dir_ / "stderr.txt").string(), (dir_ / "output.txt").string(),
                                                 {"QT_QPA_PLATFORM=offscreen", "XDG_DATA_HOME=" + dir_.string()}});
    demo.close_stdin();
    return demo.wait(std::chrono::seconds(120));
  }

  std::string error_output() const { return file_text(dir_ / "stderr.txt"); }
  std::string standard_output() const { return file_text(dir_ / "output.txt"); }
  static std::string file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The demo's pictures in a folder, by name, with their bytes.
  static std::vector<std::pair<std::string, std::string>> pictures(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_regular_file()) found.emplace_back(entry.path().filename().string(), file_text(entry.path()));
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // As root, the demo runs without the right to write where the mode says no.
  static std::vector<std::string> without_dac_override() {
    return ::geteuid() == 0 ? std::vector<std::string>{"/usr/bin/setpriv", "--inh-caps=-dac_override",
                                                      "--bounding-set=-dac_override"}
                            : std::vector<std::string>{};
  }

  fs::path state() const { return state_; }
  void set_state(fs::path file) { state_ = std::move(file); }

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

  util::TempDir temp_{"vantrel-demo-test"};
  fs::path dir_ = temp_.path();
  fs::path state_;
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
  // The count of restores is for the tests that ask for it.
  EXPECT_EQ(standard_output().find("RestoreUsbMidi"), std::string::npos) << standard_output();

  ASSERT_EQ(run_demo(), 0);
  EXPECT_TRUE(logged("DEBUG [firmware_updater] Got version hashes: UI 6bb932f970, USB 6bb932f970, Voice 6bb932f970"));
  EXPECT_TRUE(logged("DEBUG [firmware_updater] USB firmware already updated, skipping"));
  EXPECT_FALSE(logged("INFO [pemrin_core::firmware_update] Connecting to USB"));
  EXPECT_TRUE(synth_holds_carried_images());
}

TEST_F(DemoTest, AfterARunEndedByAFaultARunWithoutItCompletesTheUpdate) {
  EXPECT_EQ(run_demo({"--fault", "nack-write-data:50"}), 1);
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
    EXPECT_EQ(run_demo({"--close-at-stage", "3"}), 0);
    EXPECT_TRUE(logged("DEBUG [firmware_updater] Setting stage to Some(3)/4"));
    EXPECT_FALSE(logged("DEBUG [firmware_updater] Restoring USB MIDI"));
  }
}

TEST_F(DemoTest, CloseAtStageClosesTheWindowAsThatStageBegins) {
  for (int stage = 1; stage <= 4; ++stage) {
    SCOPED_TRACE(stage);
    fs::remove(state());
    fs::remove_all(dir_ / "Kestrune");
    EXPECT_EQ(run_demo({"--close-at-stage", std::to_string(stage)}), 0);
    EXPECT_TRUE(logged("DEBUG [firmware_updater] Setting stage to Some(" + std::to_string(stage) + ")/4"));
    EXPECT_FALSE(logged("DEBUG [firmware_updater] Setting stage to Some(" + std::to_string(stage + 1) + ")/4"));
    EXPECT_FALSE(logged("DEBUG [firmware_updater] Restoring USB MIDI"));
  }
}

TEST_F(DemoTest, ABadOptionEndsItWithStatus2AndOneLineNamingItBeforeAnythingStarts) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::ofstream(dir_ / "file") << "x";
  fs::create_directory(dir_ / "read-only");
  fs::permissions(dir_ / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    std::vector<std::string> args;
    std::string named;
    std::vector<std::string> before = {};
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "'bogus'"},
      {{"--close-at-stage", "abc"}, "--close-at-stage takes a stage from 1 to 4, not 'abc'"},
      {{"--close-at-stage", "0"}, "--close-at-stage takes a stage from 1 to 4, not '0'"},
      {{"--close-at-stage", "5"}, "--close-at-stage takes a stage from 1 to 4, not '5'"},
      {{"--close-at-stage"}, "'--close-at-stage'"},
      {{"--fault", "nope"}, "--fault: unknown fault \"nope\"; the faults are nack-sync, nack-erase-command, "},
      {{"--fault", "device-gone"}, "--fault: fault \"device-gone\" needs a value"},
      {{"stray"}, "'stray'"},
      {{"--state", (dir_ / "fifo").string()}, (dir_ / "fifo").string() + " is not a regular file"},
      {{"--state", (dir_ / "missing" / "synth.state").string()}, "does not exist"},
      {{"--screenshots", (dir_ / "file").string()}, "--screenshots " + (dir_ / "file").string() + " is not a folder"},
      {{"--screenshots", (dir_ / "fifo").string()}, (dir_ / "fifo").string() + " is not a folder"},
      {{"--screenshots", "/proc/x"}, "--screenshots cannot make /proc/x: "},
      {{"--screenshots", (dir_ / "file" / "sub").string()}, "cannot make " + (dir_ / "file" / "sub").string()},
      {{"--screenshots", (dir_ / "read-only").string()}, "cannot write into " + (dir_ / "read-only").string(),
       without_dac_override()},
      {{"--screenshots", ""}, "--screenshots takes a folder"},
      // A bad option after a good new folder: the folder is not made.
      {{"--screenshots", (dir_ / "pictures").string(), "--close-at-stage", "9"},
       "--close-at-stage takes a stage from 1 to 4, not '9'"},
      {{"--screenshots", (dir_ / "pictures").string(), "--color-scheme", "grey"},
       "--color-scheme takes dark or light, not 'grey'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    fs::remove_all(dir_ / "Kestrune");
    fs::remove_all(dir_ / "pictures");
    EXPECT_EQ(run_demo(c.args, c.before), 2);
    const std::string err = error_output();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("vantrel-firmware-update-demo: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.named), std::string::npos) << err;
    // Nothing started: no log, no state.
    EXPECT_FALSE(fs::exists(dir_ / "Kestrune"));
    EXPECT_FALSE(fs::exists(state()));
    EXPECT_FALSE(fs::exists(dir_ / "pictures"));
  }
  // --print-restore-count is for a run with --auto only: without it, refused the same way.
  {
    SCOPED_TRACE("--print-restore-count without --auto");
    fs::remove_all(dir_ / "Kestrune");
    vantrel_sim::testing::ChildProcess demo(
        {VANTREL_DEMO, "--print-restore-count", "--screenshots", (dir_ / "pictures").string()},
        vantrel_sim::testing::ChildOptions{(dir_ / "stderr.txt").string(), (dir_ / "output.txt").string(),
                                           {"QT_QPA_PLATFORM=offscreen", "XDG_DATA_HOME=" + dir_.string()}});
    demo.close_stdin();
    EXPECT_EQ(demo.wait(std::chrono::seconds(60)), 2);
    const std::string err = error_output();
    EXPECT_EQ(err, "vantrel-firmware-update-demo: --print-restore-count needs --auto (--help lists the options)\n");
    EXPECT_FALSE(fs::exists(dir_ / "Kestrune"));
    EXPECT_FALSE(fs::exists(dir_ / "pictures"));
  }
  EXPECT_EQ(fs::symlink_status(dir_ / "fifo").type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_empty(dir_ / "read-only"));
  fs::permissions(dir_ / "read-only", fs::perms::owner_all);
}

// A picture that cannot be written (a folder stands at its name) is a line on standard error,
// the other pictures are written, and the exit status says so at the end.
TEST_F(DemoTest, APictureThatCannotBeWrittenIsALineOnStandardErrorAndMakesTheStatus1) {
  // The first picture shows the connecting panel, or the idle one when the version came first.
  const fs::path folder = dir_ / "pictures";
  fs::create_directories(folder / "001-connecting.png");
  fs::create_directories(folder / "001-idle.png");
  EXPECT_EQ(run_demo({"--screenshots", folder.string(), "--close-at-stage", "1"}), 1);
  const std::string err = error_output();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.rfind("vantrel-firmware-update-demo: cannot write the picture " + (folder / "001-").string(), 0), 0u)
      << err;
  const auto written = pictures(folder);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.front().first.substr(0, 4), "002-");
}

// vantrel-sim's names for the same things are taken beside the demo's own, and --help lists both.
TEST_F(DemoTest, TheSimulatorsOptionNamesDoTheSameAsTheDemosOwn) {
  const auto run_listing = [this](const std::vector<std::string>& args) {
    std::vector<std::string> argv{VANTREL_DEMO};
    argv.insert(argv.end(), args.begin(), args.end());
    vantrel_sim::testing::ChildProcess demo(
        argv, vantrel_sim::testing::ChildOptions{(dir_ / "stderr.txt").string(), (dir_ / "output.txt").string(), {}});
    demo.close_stdin();
    EXPECT_EQ(demo.wait(std::chrono::seconds(60)), 0) << error_output();
    return standard_output();
  };
  // The simulator's own list, bounds and all, as vantrel-sim prints it.
  const std::string listed = run_listing({"--fault", "list"});
  EXPECT_NE(listed.find("nack-sync"), std::string::npos) << listed;
  EXPECT_EQ(listed, vantrel_sim::fault_list_text());
  EXPECT_EQ(run_listing({"--list-faults"}), listed);
  const std::string help = run_listing({"--help"});
  for (const char* name : {"--list-faults", "--fault ", "--synth-version", "--version-text"}) {
    EXPECT_NE(help.find(name), std::string::npos) << name << " in " << help;
  }

  // The version text shows in the idle panel's picture: the same for both names, another for
  // another text.
  std::vector<std::vector<std::pair<std::string, std::string>>> shown;
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"--synth-version", "V1.7"}, {"--version-text", "V1.7"}, {"--version-text", "V1.8"}}) {
    SCOPED_TRACE(name + " " + text);
    const fs::path folder = dir_ / ("pictures-" + std::to_string(shown.size()));
    fs::remove(state());
    EXPECT_EQ(run_demo({name, text, "--screenshots", folder.string(), "--close-at-stage", "1"}), 0) << error_output();
    shown.push_back(pictures(folder));
    const auto idle = std::find_if(shown.back().begin(), shown.back().end(),
                                   [](const auto& p) { return p.first.find("-idle") != std::string::npos; });
    ASSERT_NE(idle, shown.back().end());
    shown.back() = {*idle};
  }
  EXPECT_EQ(shown[0], shown[1]);
  EXPECT_NE(shown[1], shown[2]);
}

// The folder of the state file turns read-only between two runs. The test runs as root on CI,
// so the second run goes without the capability that overrides file permissions.
TEST_F(DemoTest, AStateThatCannotBeSavedEndsTheRunNonZeroAndLeavesTheOldFile) {
  const fs::path folder = dir_ / "states";
  fs::create_directory(folder);
  set_state(folder / "synth.state");
  // The first run ends early, so that the second would save a different state.
  ASSERT_EQ(run_demo({"--fault", "nack-write-data:50"}), 1);
  std::ifstream in(state(), std::ios::binary);
  const std::string before{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(before.empty());

  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  const auto status = run_demo({}, without_dac_override());
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(status, 1);
  EXPECT_NE(error_output().find("the state was not saved: cannot save " + state().string()), std::string::npos)
      << error_output();
  std::ifstream after(state(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

#ifdef VANTREL_PROGRAM
// A window that cannot be made ends start-up with 101 and the log says why. The shipped program is made to fail by a QML
// import path whose QtQuick.Controls.Basic names a plugin that does not exist, so that the
// window's controls cannot be loaded.
TEST_F(DemoTest, TheProgramEndsWith101WhenItsWindowCannotBeMade) {
  const fs::path shadow = dir_ / "qml" / "QtQuick" / "Controls" / "Basic";
  fs::create_directories(shadow);
  std::ofstream(shadow / "qmldir") << "module QtQuick.Controls.Basic\nplugin vantrel_no_such_plugin\n";
  vantrel_sim::testing::ChildProcess program(
      {VANTREL_PROGRAM},
      vantrel_sim::testing::ChildOptions{(dir_ / "stderr.txt").string(), (dir_ / "output.txt").string(),
                                         {"QT_QPA_PLATFORM=offscreen", "XDG_DATA_HOME=" + dir_.string(),
                                          "QML_IMPORT_PATH=" + (dir_ / "qml").string()}});
  program.close_stdin();
  EXPECT_EQ(program.wait(std::chrono::seconds(60)), 101);
  const std::string reason = "ERROR [fatal_error] thread 'main' ended with a fatal error: Failed to create the window: ";
  EXPECT_TRUE(logged_containing(reason)) << error_output();
}

#endif

}  // namespace
