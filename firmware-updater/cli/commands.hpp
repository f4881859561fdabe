// The terminal updater's commands on a platform (the OS's services in the program, the
// simulated synth in tests): `check` asks the synth which firmware each board runs; `update`
// runs the window's update driver, unchanged, behind the terminal view, and with --verify asks
// the synth again afterwards. Each returns the program's exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pemrin_core/platform.hpp"
#include "stoppable_platform.hpp"
#include "terminal_view.hpp"
#include "text_sink.hpp"

namespace firmware_updater::cli {

// The exit statuses (also in the man page and `--help`).
inline constexpr int exit_ok = 0;                // done; every board current
inline constexpr int exit_error = 1;             // no synth, a failure, or a refusal
inline constexpr int exit_usage = 2;             // a bad option or value
inline constexpr int exit_update_available = 3;  // check: a board is not current
inline constexpr int exit_verify_failed = 4;     // update --verify: a board does not report the carried set
inline constexpr int exit_stopped = 130;         // update: stopped by a second Ctrl-C

// The three boards' version hashes from one VersionReply.
struct BoardHashes {
  std::uint64_t ui = 0;
  std::uint64_t usb = 0;
  std::uint64_t voice = 0;
};

// What one version check left.
struct VersionAnswer {
  std::string synth;                  // as the window shows it: the text, "Corrupted", "1.0", "Unknown"
  std::optional<std::string> target;  // "V2.0 (DOWNGRADING!)" where the window marks a downgrade
  std::optional<BoardHashes> hashes;  // none: no reply
  std::optional<std::string> no_synth;  // why the MIDI ports could not be opened
};

// Runs the window's version check through `view`, watching the reply's hashes on their way to
// its handler.
VersionAnswer ask_version(const pemrin_core::Platform& platform, TerminalView& view);

// How many synths are attached: those showing their USB serial port or MIDI ports (whichever
// names more) plus the boot drives of USB boards in their boot ROM.
std::size_t count_synths(const pemrin_core::Platform& platform);

// Where the program's one-line errors and notices go: standard error.
struct Streams {
  TerminalView& view;  // standard output
  TextSink& errors;
};

int run_check(const pemrin_core::Platform& platform, const Streams& streams);

struct UpdateOptions {
  // Asks before the update; empty with --yes. False: the user declined.
  std::function<bool(std::string_view question)> confirm;
  bool verify = false;
  // How long --verify waits for the synth's MIDI ports after the update.
  std::chrono::milliseconds verify_wait = std::chrono::seconds(30);
};

// What one update came to, for --watch's summary line.
struct UpdateReport {
  std::string before;                // the synth's version text before
  std::optional<std::string> after;  // after: asked again with --verify, else the carried version
  std::optional<std::string> reason; // why it failed
};

// The update as the window's Start runs it. `stop` is asked for by the second Ctrl-C;
// `writing` is true while the boards are being written (the first Ctrl-C then warns).
struct UpdateControl {
  StopControl& stop;
  std::atomic<bool>& writing;
};

int run_update_command(const pemrin_core::Platform& platform, const Streams& streams, const UpdateOptions& options,
                       const UpdateControl& control, UpdateReport* report = nullptr);

// --watch's tallies; the signal thread reads them for the last line when Ctrl-C ends a wait.
struct WatchTally {
  std::atomic<unsigned> done{0};
  std::atomic<unsigned> failed{0};
};

// "2 synths updated, 1 failed"
std::string watch_counts(const WatchTally& tally);

// One synth after another: waits for a synth, updates it (never asking first), writes one
// summary line (its version before and after, the time, the result), waits until it has been
// gone for a moment, and goes on with the next. Ends when `end` is asked for, or after a stop;
// 0 when none failed, 1 otherwise.
int run_watch(const pemrin_core::Platform& platform, const Streams& streams, const UpdateOptions& options,
              const UpdateControl& control, WatchTally& tally, const StopControl& end);

// The first Ctrl-C's notice for the stage being written.
std::string first_interrupt_notice(std::int32_t stage);

}  // namespace firmware_updater::cli
