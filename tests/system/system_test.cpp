// The shipped programs, unmodified, on a real X display (Xvfb, the xcb platform), driven by
// real input (xdotool) and judged by their log, the window's title and its pixels.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <span>
#include <string>
#include <vector>

#include "firmware/images.hpp"
#include "pemrin_core/clock.hpp"
#include "system_fixture.hpp"
#include "vantrel_sim/synth.hpp"

namespace vantrel_system {
namespace {

constexpr const char* title = "Vantrel Firmware Update";

// The window is 400 x 300; the Start and Exit buttons are 44 high at y 217, Start from x 16
// to about 196, Exit from about 204 to 384.
struct Rect {
  int x, y, w, h;
};
constexpr Rect start_button{20, 221, 160, 36};
constexpr Rect exit_button{220, 221, 150, 36};
constexpr int start_x = 100;
constexpr int start_y = 239;
constexpr int exit_x = 300;
constexpr int exit_y = 239;

bool logged(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The lines that hold `part`, for a failure's message.
std::string lines_with(const std::vector<std::string>& lines, const std::string& part) {
  std::string out;
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) out += l + "\n";
  }
  return out;
}

// Whether the parts appear in the lines in this order (other lines between them).
::testing::AssertionResult logged_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
  auto at = lines.begin();
  for (const auto& part : parts) {
    at = std::find_if(at, lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    if (at == lines.end()) return ::testing::AssertionFailure() << "not found in order: " << part;
    ++at;
  }
  return ::testing::AssertionSuccess();
}

class SystemTest : public ::testing::Test {
 protected:
  SystemTest() : display_(dir_.path()) { run_.dir = dir_.path(), run_.display = display_.name(); }

  // Starts the program with the run's environment.
  void start(const std::string& program, const std::vector<std::string>& args = {}) {
    auto argv = run_.command(program);
    argv.insert(argv.end(), args.begin(), args.end());
    program_ = std::make_unique<ChildProcess>(
        argv, ChildOptions{(dir_.path() / "program.err").string(), (dir_.path() / "program.out").string(),
                           run_.environment()});
  }

  // Waits for the window and checks its title.
  void find_the_window() {
    const auto found = find_window(display_.name(), title, 60s);
    ASSERT_TRUE(found.has_value()) << "no window titled " << title;
    window_ = *found;
    EXPECT_EQ(window_title(display_.name(), window_), title);
  }

  // The window's background colour: its bottom left corner is padding in every state.
  std::uint32_t background(const WindowImage& image) const { return image.at(2, image.height - 3); }

  // Waits until the Start button shows (the idle panel: the main content is visible); the
  // image then, or nothing.
  std::optional<WindowImage> wait_for_buttons(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto image = capture(display_.name(), window_);
      if (image && image->width == 400 && image->height == 300) {
        const Rect r = start_button;
        if (image->share_unlike(r.x, r.y, r.w, r.h, background(*image)) > 0.5) return image;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(200ms);
    }
  }

  // Whether a button's pixels are the same as in `before`.
  static bool same(const WindowImage& a, const WindowImage& b, Rect r) {
    for (int y = r.y; y < r.y + r.h; ++y) {
      for (int x = r.x; x < r.x + r.w; ++x) {
        if (a.at(x, y) != b.at(x, y)) return false;
      }
    }
    return true;
  }

  // Waits until the update has ended in the done state: its last log line has come, and Exit
  // shows enabled again (as in `idle`) while Start shows disabled.
  ::testing::AssertionResult wait_for_done(const WindowImage& idle, std::chrono::milliseconds within) {
    if (!wait_for_line(run_.log_file(), "Restoring USB MIDI", within)) {
      return ::testing::AssertionFailure() << "the update did not reach its end";
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const auto image = capture(display_.name(), window_);
      if (image && same(*image, idle, exit_button) && !same(*image, idle, start_button)) {
        return ::testing::AssertionSuccess();
      }
      if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << "no done panel";
      std::this_thread::sleep_for(200ms);
    }
  }

  // A failure's message ends with what the program under test said and how it ended.
  void TearDown() override {
    if (HasFailure() && program_) ADD_FAILURE() << program_report(*program_, dir_.path() / "program.err");
  }

  TempDir dir_{"vantrel-system"};
  Display display_;
  UpdaterRun run_;
  std::unique_ptr<ChildProcess> program_;
  std::string window_;
};

// The demo (the in-process simulated synth): a real click on Start runs a whole update.
TEST_F(SystemTest, TheDemoUpdatesToTheDoneTextAfterAClickOnStart) {
  for (const bool no_delay : {true, false}) {
    SCOPED_TRACE(no_delay ? "--no-delay" : "realistic link");
    const std::string sub = no_delay ? "fast" : "real";
    run_.dir = dir_.path() / sub;
    std::filesystem::create_directories(run_.dir);
    std::vector<std::string> args = {"--state", (run_.dir / "synth.state").string()};
    if (no_delay) args.emplace_back("--no-delay");
    start(VANTREL_DEMO, args);
    ASSERT_NO_FATAL_FAILURE(find_the_window());
    const auto idle = wait_for_buttons(60s);
    ASSERT_TRUE(idle.has_value()) << "the idle panel did not show";
    click(display_.name(), window_, start_x, start_y);
    EXPECT_TRUE(wait_for_done(*idle, 240s));
    const auto lines = read_lines(run_.log_file());
    // Retries log errors on the way ("Vantrel not found!" while the USB board restarts); no
    // thread may end with a fatal error.
    EXPECT_FALSE(logged(lines, "[fatal_error]")) << lines_with(lines, "ERROR");
    click(display_.name(), window_, exit_x, exit_y);
    EXPECT_EQ(program_->wait(30s), 0);
    program_.reset();
  }
}

// No synth and no MIDI system at all: "Unknown", and Start starts the update. The log says why
// there is no synth in the MIDI systems' own words, the terminal nothing of it.
TEST_F(SystemTest, WithoutASynthTheIdlePanelShowsAndStartStartsTheUpdate) {
  start(VANTREL_UPDATER);
  ASSERT_NO_FATAL_FAILURE(find_the_window());
  EXPECT_TRUE(wait_for_line(run_.log_file(), "Failed to open MIDI connection to check version", 60s));
  const auto idle = wait_for_buttons(60s);
  ASSERT_TRUE(idle.has_value()) << "the idle panel did not show";
  click(display_.name(), window_, start_x, start_y);
  EXPECT_TRUE(wait_for_line(run_.log_file(), "Connecting to USB", 60s));
  EXPECT_TRUE(logged_in_order(read_lines(run_.log_file()),
                              {"INFO [firmware_updater] Firmware version V2.0",
                               "ERROR [firmware_updater] Failed to open MIDI connection to check version",
                               "DEBUG [firmware_updater] Updating USB firmware", "Connecting to USB"}));
  std::vector<std::string> reasons = {"DEBUG [jack] jack server is not running or cannot be started"};
  if (!std::filesystem::exists("/dev/snd/seq")) {
    reasons.insert(reasons.begin(), "open /dev/snd/seq failed: No such file or directory");
  }
  reasons.emplace_back("ERROR [firmware_updater] Failed to open MIDI connection to check version");
  EXPECT_TRUE(logged_in_order(read_lines(run_.log_file()), reasons));
  std::ifstream err(dir_.path() / "program.err");
  const std::string said{std::istreambuf_iterator<char>(err), {}};
  for (const char* part : {"ALSA lib", "MidiInAlsa", "jack server"}) {
    EXPECT_EQ(said.find(part), std::string::npos) << said;
  }
}

// A log folder that cannot be made: the program ends with 101 at once and says why on
// standard error, since no log can take the reason.
TEST_F(SystemTest, ALogFolderThatCannotBeMadeEndsWith101AndItsReasonOnStandardError) {
  std::filesystem::create_directories(dir_.path() / "data");
  { std::ofstream(dir_.path() / "data" / "Kestrune") << "a file where the log folder must be\n"; }
  start(VANTREL_UPDATER);
  EXPECT_EQ(program_->wait(60s), 101);
  std::ifstream err(dir_.path() / "program.err");
  std::string first;
  std::getline(err, first);
  EXPECT_EQ(first.rfind("ERROR [fatal_error] thread 'main' ended with a fatal error: Couldn't create the log folder " +
                            (dir_.path() / "data" / "Kestrune").string() + ": ",
                        0),
            0U)
      << first;
}

class SimulatorTest : public SystemTest {
 protected:
  SimulatorTest() : jack_(dir_.path()) { run_.jack_server = jack_.name(); }

  // A synth whose USB board already runs the carried firmware and whose other boards do not.
  std::filesystem::path make_state() {
    const auto file = dir_.path() / "synth.state";
    pemrin_core::VirtualClock clock;
    vantrel_sim::SynthConfig config;
    config.usb_flash = vantrel_sim::FlashContents::Carried;
    vantrel_sim::Synth synth(clock, std::move(config));
    EXPECT_TRUE(synth.save(file).has_value());
    return file;
  }

  JackServer jack_;
};

// Against vantrel-sim: its JACK ports and its pty as the synth's USB serial port.
TEST_F(SimulatorTest, TheProgramUpdatesTheSimulatedSynthOnTheRealClock) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding the pty over a tty node needs root";
  ASSERT_TRUE(std::filesystem::exists(std::string("/dev/") + bound_tty)) << "no tty node to bind the pty over";
  const auto state = make_state();
  Simulator sim(jack_, dir_.path(), state);
  run_.bind_pty = sim.pty();
  start(VANTREL_UPDATER);
  ASSERT_NO_FATAL_FAILURE(find_the_window());
  const auto idle = wait_for_buttons(60s);
  ASSERT_TRUE(idle.has_value()) << "the idle panel did not show";
  click(display_.name(), window_, start_x, start_y);
  EXPECT_TRUE(wait_for_done(*idle, 240s));
  const auto lines = read_lines(run_.log_file());
  EXPECT_FALSE(logged(lines, "[fatal_error]")) << lines_with(lines, "ERROR");
  EXPECT_FALSE(logged(lines, "Failed to open MIDI connection to check version"));
  EXPECT_TRUE(logged_in_order(lines, {
                                         "INFO [firmware_updater] Firmware version V2.0",
                                         "DEBUG [firmware_updater] Opening MIDI connection",
                                         "DEBUG [firmware_updater] Requesting version from synth",
                                         "DEBUG [firmware_updater] Updating USB firmware",
                                         "DEBUG [firmware_updater] Setting stage to Some(1)/4",
                                         "DEBUG [firmware_updater] USB firmware already updated, skipping",
                                         "DEBUG [firmware_updater] Setting stage to Some(2)/4",
                                         "DEBUG [firmware_updater] Uploading voice update firmware",
                                         "DEBUG [firmware_updater] Updating UI firmware",
                                         "DEBUG [firmware_updater] Setting stage to Some(3)/4",
                                         "DEBUG [firmware_updater] Updating voice firmware",
                                         "DEBUG [firmware_updater] Setting stage to Some(4)/4",
                                         "DEBUG [firmware_updater] Restoring USB MIDI",
                                     }));
  click(display_.name(), window_, exit_x, exit_y);
  EXPECT_EQ(program_->wait(30s), 0);
  ASSERT_EQ(sim.stop(), 0);

  pemrin_core::VirtualClock clock;
  vantrel_sim::Synth synth(clock);
  ASSERT_TRUE(synth.load(state).has_value());
  const auto starts_with = [](const std::vector<std::uint8_t>& flash, std::size_t at, std::span<const std::uint8_t> image) {
    return flash.size() >= at + image.size() &&
           std::equal(image.begin(), image.end(), flash.begin() + static_cast<std::ptrdiff_t>(at));
  };
  EXPECT_TRUE(starts_with(synth.voice_flash(), 0, firmware::voice_firmware()));
  EXPECT_TRUE(starts_with(synth.ui_flash(), 0, firmware::ui_program_segment()));
  const auto carried = vantrel_sim::carried_version_hash;
  EXPECT_EQ(synth.version_hashes(), (vantrel_sim::VersionHashes{carried, carried, carried}));
}

// A synth that answers with an empty version text: the idle panel with Start, not the
// connecting text for good.
TEST_F(SimulatorTest, AnEmptyVersionTextShowsTheIdlePanel) {
  Simulator sim(jack_, dir_.path(), make_state(), {"--version-text", ""});
  start(VANTREL_UPDATER);
  ASSERT_NO_FATAL_FAILURE(find_the_window());
  EXPECT_TRUE(wait_for_line(run_.log_file(), "Requesting version from synth", 60s));
  EXPECT_TRUE(wait_for_buttons(60s).has_value()) << "the idle panel did not show";
  EXPECT_FALSE(logged(read_lines(run_.log_file()), "ERROR")) << lines_with(read_lines(run_.log_file()), "ERROR");
}

}  // namespace
}  // namespace vantrel_system
