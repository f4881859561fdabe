// The shipped program against a JACK server that takes its connections and never answers: the
// version check gives up within its bound and shows "Unknown" with Start, and an update then
// ends in the error panel within its bound, instead of the connecting text for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "system_fixture.hpp"
#include "wedged_jack_server.hpp"

namespace vantrel_system {
namespace {

constexpr const char* title = "Vantrel Firmware Update";

// The Start button's rectangle in the 400 x 300 window, and a point on it; a point on Exit.
constexpr int start_x = 20;
constexpr int start_y = 221;
constexpr int start_w = 160;
constexpr int start_h = 36;
constexpr int click_start_x = 100;
constexpr int click_y = 239;
constexpr int exit_x = 220;
constexpr int exit_w = 150;

bool same_rect(const WindowImage& a, const WindowImage& b, int x0, int w) {
  for (int y = start_y; y < start_y + start_h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      if (a.at(x, y) != b.at(x, y)) return false;
    }
  }
  return true;
}

// The window's image once `shown` holds for it, or nothing within the bound.
template <typename Shown>
std::optional<WindowImage> wait_for_image(const std::string& display, const std::string& window, Shown shown,
                                          std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto image = capture(display, window);
    if (image && image->width == 400 && image->height == 300 && shown(*image)) return image;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(200ms);
  }
}

TEST(WedgedMidiTest, AServerThatNeverAnswersShowsUnknownWithStartAndTheUpdateEndsInTheErrorPanel) {
  const TempDir dir{"vantrel-system"};
  const Display display(dir.path());
  vantrel_sim::testing::WedgedJackServer wedged;
  UpdaterRun run;
  run.dir = dir.path();
  run.display = display.name();
  run.jack_server = wedged.name();
  ChildProcess program(run.command(VANTREL_UPDATER),
                       ChildOptions{(dir.path() / "program.err").string(), (dir.path() / "program.out").string(),
                                    run.environment()});
  const auto window = find_window(display.name(), title, 60s);
  ASSERT_TRUE(window.has_value()) << "no window titled " << title << ": "
                                  << program_report(program, dir.path() / "program.err");

  // The check's bound is about 5 s past the open; the machine may be loaded.
  EXPECT_TRUE(wait_for_line(run.log_file(),
                            "ERROR [firmware_updater] Failed to open MIDI connection to check version: ConnectionError",
                            60s));
  EXPECT_GE(wedged.taken(), 1U) << "the program never reached the server";
  // The idle panel: Start shows (its pixels unlike the background in the bottom left corner).
  const auto idle = wait_for_image(
      display.name(), *window,
      [](const WindowImage& image) {
        return image.share_unlike(start_x, start_y, start_w, start_h, image.at(2, image.height - 3)) > 0.5;
      },
      60s);
  ASSERT_TRUE(idle.has_value()) << "the idle panel did not show";

  click(display.name(), *window, click_start_x, click_y);
  // The USB board's MIDI open gives up as the check's did; the drive search then runs its 20 s.
  EXPECT_TRUE(wait_for_line(run.log_file(), "ERROR [firmware_updater] ConnectionError", 120s));
  // The error panel: Exit enabled as in the idle panel, Start no longer.
  const auto error_panel = wait_for_image(
      display.name(), *window,
      [&](const WindowImage& image) {
        return same_rect(image, *idle, exit_x, exit_w) && !same_rect(image, *idle, start_x, start_w);
      },
      30s);
  EXPECT_TRUE(error_panel.has_value()) << "no error panel";
  // The worker's fatal error comes after the panel (log, show, then the end of the worker).
  EXPECT_TRUE(wait_for_line(run.log_file(), "ended with a fatal error: Failed to update USB: ConnectionError", 60s));
  const auto lines = read_lines(run.log_file());
  EXPECT_FALSE(std::ranges::any_of(lines, [](const std::string& l) { return l.find("Requesting version") != std::string::npos; }));

  click(display.name(), *window, exit_x + 80, click_y);
  EXPECT_EQ(program.wait(30s), 0);
}

}  // namespace
}  // namespace vantrel_system
