// The system tests' servers and tools: each object owns what it starts and ends it on every
// path (its destructor kills and reaps; a test process that dies takes its children with it,
// see child_process.hpp). A fresh folder (mkdtemp) per test holds the log, the data folder
// and the servers' output.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "jack_server.hpp"
#include "util/temp_dir.hpp"

namespace vantrel_system {

using vantrel_sim::testing::ChildOptions;
using vantrel_sim::testing::ChildProcess;
using namespace std::chrono_literals;
using util::TempDir;

// An X server of the test's own on a display number that it picks itself (-displayfd).
class Display {
 public:
  explicit Display(const std::filesystem::path& log_dir);
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  [[nodiscard]] const std::string& name() const { return name_; }  // ":N"

 private:
  std::unique_ptr<ChildProcess> xvfb_;
  std::string name_;
};

// A JACK server on its dummy driver under a name of the test's own (see jack_server.hpp).
class JackServer {
 public:
  explicit JackServer(const std::filesystem::path& log_dir);
  [[nodiscard]] const std::string& name() const { return server_.name(); }

 private:
  vantrel_sim::testing::JackServerProcess server_;
};

// vantrel-sim on a pseudo-terminal and JACK ports; it saves its state to state_file when its
// standard input closes (stop()).
class Simulator {
 public:
  Simulator(const JackServer& jack, const std::filesystem::path& dir, const std::filesystem::path& state_file,
            const std::vector<std::string>& extra_args = {});
  // Stops it as stop() does, if the test has not: killed, it would leave its JACK client
  // active, and a server that runs its clients in step waits on a dead one until its timeout.
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  [[nodiscard]] const std::string& pty() const { return pty_; }
  // Closes its input and waits for it to save its state and end; its exit status.
  std::optional<int> stop();
  // Writes a line to its input ("midi", "status") and reads the line it answers, or nothing.
  std::optional<std::string> ask(const std::string& line, std::chrono::milliseconds within);

 private:
  std::unique_ptr<ChildProcess> sim_;
  std::string pty_;
};

// One image of a window (xwd), in RGB.
struct WindowImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row
  [[nodiscard]] std::uint32_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
  // The share of the pixels of the rectangle that differ from `colour`.
  [[nodiscard]] double share_unlike(int x, int y, int w, int h, std::uint32_t colour) const;
};

// Where the updater runs: its environment, its log and its window on a display.
struct UpdaterRun {
  std::filesystem::path dir;       // HOME, the data folder and the runtime folder live here
  std::string display;             // ":N"
  std::string jack_server;         // JACK_DEFAULT_SERVER; empty for none at all
  std::string bind_pty;            // a pty to show as the synth's USB serial port, if any
  std::vector<std::string> extra_env;

  [[nodiscard]] std::filesystem::path log_file() const;
  [[nodiscard]] std::vector<std::string> environment() const;
  // The command line: the program, inside vantrel-bind-exec when a pty is to be bound.
  [[nodiscard]] std::vector<std::string> command(const std::string& program) const;
};

// The node over which the pty is bound, and which the udev shim reports as 2E8A:1088.
inline constexpr const char* bound_tty = "tty63";

// What a failing test says of a program it started: that it still runs, or its exit status
// (128 + the signal for one ended by a signal), then its standard error (the last few
// thousand bytes of the file it went to), where the reason for a missing window is.
std::string program_report(ChildProcess& program, const std::filesystem::path& stderr_file);

// The log's lines now (none when there is no log).
std::vector<std::string> read_lines(const std::filesystem::path& file);
// Waits until a line of the file contains `text`; true when one did within the bound.
bool wait_for_line(const std::filesystem::path& file, const std::string& text, std::chrono::milliseconds within);

// The X tools, on the given display; each is bounded.
std::optional<std::string> find_window(const std::string& display, const std::string& title,
                                       std::chrono::milliseconds within);
std::string window_title(const std::string& display, const std::string& window);
void click(const std::string& display, const std::string& window, int x, int y);
std::optional<WindowImage> capture(const std::string& display, const std::string& window);

}  // namespace vantrel_system
