// Benchmarks 2 and 3: one whole update along the demo's path (the application core, the
// driver, the board procedures, the posts and the window on Qt's offscreen platform) against
// the simulated synth with the realistic link model, as it is without the demo's shortened
// erases.
//
// Benchmark 2 sets the time from Start to the done state against the minimum that the protocol
// itself needs: the round trips times the reply delay, the bytes at the link's rate, the
// device's erase and write times, the line silences that `clear` waits for, and the USB
// board's two restarts. The driver's own schedule (drive scans and link retries one second
// apart) is shown apart.
//
// Benchmark 3 watches the window during that update: the process's CPU time as a share of the
// wall time, its peak resident memory, the time from the process's start to the window's
// first frame, and, in a second update with a 1 ms timer on the UI thread, the longest time
// that thread was kept from its event loop (the timer's worst lateness; its own wake-ups would
// distort the CPU share, hence the second run).
//
//   vantrel-bench-update [--last update|window]
//
// Beside the window's, the terminal updater's update command (vantrel-update's own code, the
// window's driver behind its terminal view) makes the same whole update on the same simulated
// synth, timed from the command's call (its version check included) to its return.
//
// Each update runs in a child process of its own, so that the first frame counts from a
// process start; the figures of the chosen benchmark are the last lines ("update", the
// default, makes only the first run).
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#ifdef VANTREL_BENCH_CLI
#include "commands.hpp"
#endif
#include "child_process.hpp"
#include "host_share.hpp"
#include "firmware/images.hpp"
#include "main_window.hpp"
#include "pemrin_core/clock.hpp"
#include "util/fatal_error.hpp"
#include "util/flash_placement_offset.hpp"
#include "vantrel_sim/synth.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;
using vantrel_sim::LinkTiming;

constexpr const char* spawned_at_variable = "VANTREL_BENCH_SPAWNED_AT_NS";
// The serial port time-out that `clear` waits out as silence.
constexpr nanoseconds port_timeout = std::chrono::seconds(1);
// The driver's pause between drive scans and between link connect attempts.
constexpr nanoseconds retry_pause = std::chrono::seconds(1);

double secs(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

std::uint64_t chunks_of(std::size_t bytes) { return (bytes + 255) / 256; }

// The least time one update takes on the link model, by its parts.
struct Minimum {
  std::uint64_t round_trips = 0;
  nanoseconds replies{0};
  nanoseconds erase_and_write{0};
  nanoseconds silences{0};
  nanoseconds restarts{0};
  nanoseconds link_bytes{0};  // the model's link carries bytes at once
  nanoseconds schedule{0};    // what the driver's 1-s pauses add to the restarts
  [[nodiscard]] nanoseconds total() const { return replies + erase_and_write + silences + restarts + link_bytes; }
};

Minimum protocol_minimum(const LinkTiming& t) {
  Minimum m;
  // AN3155 on the voice processor: synchronisation, the erase command and the page list, then
  // three exchanges per chunk (command, address, data).
  const auto voice = [&](std::size_t length) {
    const std::uint64_t chunks = chunks_of(length);
    const std::uint64_t pages = (length + 0x1FFFF) / 0x20000;
    m.round_trips += 3 + 3 * chunks;
    m.erase_and_write += t.voice_erase_per_page * static_cast<nanoseconds::rep>(pages) +
                         t.voice_write_per_chunk * static_cast<nanoseconds::rep>(chunks);
  };
  voice(firmware::voice_update_firmware().size());
  // The UI stream: the peer's ready byte at its start, one after each segment header (once the
  // segment's 4 KiB sectors are erased) and one after each chunk.
  const std::size_t data_offset = util::flash_placement_offset(firmware::ui_data_segment().size(), 0x200000, 2048);
  const std::pair<std::size_t, std::size_t> segments[] = {{0, firmware::ui_program_segment().size()},
                                                          {data_offset, firmware::ui_data_segment().size()}};
  m.round_trips += 1;
  for (const auto& [offset, length] : segments) {
    const std::uint64_t first = offset / 4096;
    const std::uint64_t end = (offset + length + 4095) / 4096;
    m.round_trips += 1 + chunks_of(length);
    m.erase_and_write += t.ui_erase_per_sector * static_cast<nanoseconds::rep>(end - first) +
                         t.ui_write_per_chunk * static_cast<nanoseconds::rep>(chunks_of(length));
  }
  voice(firmware::voice_firmware().size());
  m.replies = t.reply_delay * static_cast<nanoseconds::rep>(m.round_trips);
  // `clear` after the serial link opens and at the start of each voice update.
  m.silences = 3 * port_timeout;
  // Into the boot drive, and from the written file back to the USB MIDI and serial ports.
  m.restarts = 2 * t.usb_restart;
  // The drive shows at the first scan after its restart; MIDI connects at the first retry after
  // the ports are back, and the serial link one pause after MIDI (its retries come second).
  const auto ceil_pause = [](nanoseconds d) {
    return retry_pause * ((d.count() + retry_pause.count() - 1) / retry_pause.count());
  };
  m.schedule = (ceil_pause(t.usb_restart) - t.usb_restart) + (ceil_pause(t.usb_restart) + retry_pause - t.usb_restart);
  return m;
}

std::chrono::microseconds cpu(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return vantrel_sim::testing::cpu_of(usage);
}

// What the child measures; touched on the UI thread only, except the frames.
struct Measures {
  nanoseconds spawned_at{0};
  std::atomic<std::int64_t> first_frame_ns{-1};
  std::atomic<std::uint64_t> frames{0};  // frames swapped since Start
  bool started = false;
  Clock::time_point start;
  std::chrono::microseconds cpu_at_start{0};
  std::chrono::microseconds ui_cpu_at_start{0};
  Clock::time_point last_tick;
  nanoseconds worst_lateness{0};
};

Measures& measures() {
  static auto* m = new Measures;  // the process ends with _Exit; never destroyed
  return *m;
}

// The child's figures, one "result NAME VALUE" line each, for the parent to put together.
void report(firmware_updater::MainWindow& window, bool stall_monitor) {
  Measures& m = measures();
  const auto wall = Clock::now() - m.start;
  const auto process_cpu = cpu(RUSAGE_SELF) - m.cpu_at_start;
  const auto ui_cpu = cpu(RUSAGE_THREAD) - m.ui_cpu_at_start;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const bool done = window.state() == firmware_updater::UpdateState::done;
  std::printf("result done %d\n", done ? 1 : 0);
  std::printf("result wall_s %.6f\n", secs(wall));
  std::printf("result cpu_s %.6f\n", static_cast<double>(process_cpu.count()) / 1e6);
  std::printf("result ui_cpu_s %.6f\n", static_cast<double>(ui_cpu.count()) / 1e6);
  std::printf("result maxrss_mb %.1f\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::printf("result first_frame_ms %.1f\n", std::chrono::duration<double, std::milli>(nanoseconds(m.first_frame_ns.load())).count());
  std::printf("result frames %llu\n", static_cast<unsigned long long>(m.frames.load()));
  if (stall_monitor) {
    std::printf("result stall_ms %.2f\n", std::chrono::duration<double, std::milli>(m.worst_lateness).count());
  }
  std::fflush(stdout);
  util::exit_process(done ? 0 : 1);
}

// With the stall monitor, a 1 ms timer on the UI thread measures how late it fires: the
// longest lateness is the longest time the thread was kept from its event loop. Its own
// wake-ups cost CPU time, so the CPU share comes from a run without it.
int run_child(bool stall_monitor) {
  // The simulated synth answers by sleeping until its reply is due; without the kernel's
  // default 50 us of timer slack its answers come at the modelled times, not later.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  util::install_fatal_error_hook();
  if (const char* at = std::getenv(spawned_at_variable)) measures().spawned_at = nanoseconds(std::atoll(at));
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

  vantrel_sim::SynthConfig config;
  config.timing = LinkTiming::realistic();
  // Never destroyed: the update worker may use it until the process ends.
  static auto* synth = new vantrel_sim::Synth(pemrin_core::system_clock(), config);
  static const pemrin_core::Platform platform{synth->midi(), synth->serial(), synth->volumes(), synth->clock()};

  firmware_updater::AppOptions app;
  app.open_pages = false;
  app.on_window_created = [stall_monitor](firmware_updater::MainWindow& window) {
    QObject::connect(
        window.window(), &QQuickWindow::frameSwapped, window.window(),
        [] {
          std::int64_t unset = -1;
          const auto since = Clock::now().time_since_epoch() - measures().spawned_at;
          measures().first_frame_ns.compare_exchange_strong(unset, since.count());
          ++measures().frames;
        },
        Qt::DirectConnection);
    auto* ticker = new QTimer(&window);
    ticker->setTimerType(Qt::PreciseTimer);
    ticker->setInterval(1);
    QObject::connect(ticker, &QTimer::timeout, &window, [] {
      Measures& m = measures();
      const auto now = Clock::now();
      m.worst_lateness = std::max<nanoseconds>(m.worst_lateness, now - m.last_tick - std::chrono::milliseconds(1));
      m.last_tick = now;
    });
    QObject::connect(&window, &firmware_updater::MainWindow::synthVersionChanged, &window, [&window, ticker, stall_monitor] {
      Measures& m = measures();
      if (m.started || window.synth_version().isEmpty() || window.state() != firmware_updater::UpdateState::idle) return;
      m.started = true;
      m.frames = 0;
      m.start = m.last_tick = Clock::now();
      m.cpu_at_start = cpu(RUSAGE_SELF);
      m.ui_cpu_at_start = cpu(RUSAGE_THREAD);
      if (stall_monitor) ticker->start();
      window.startClicked();
    });
    QObject::connect(&window, &firmware_updater::MainWindow::stateChanged, &window, [&window, stall_monitor] {
      const auto state = window.state();
      if (state == firmware_updater::UpdateState::done || state == firmware_updater::UpdateState::error) {
        report(window, stall_monitor);
      }
    });
  };
  int qt_argc = 1;
  char name[] = "vantrel-bench-update";
  char* qt_argv[] = {name, nullptr};
  const int status = firmware_updater::run_app(qt_argc, qt_argv, platform, app);
  util::exit_process(status == 0 ? 1 : status);  // the window closed before the update ended
}

#ifdef VANTREL_BENCH_CLI
// The terminal updater's update command on the simulated synth with the realistic link, its
// plain lines kept in memory; the same "result" lines as the window's child.
int run_cli_child() {
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  util::install_fatal_error_hook();
  vantrel_sim::SynthConfig config;
  config.timing = LinkTiming::realistic();
  static auto* synth = new vantrel_sim::Synth(pemrin_core::system_clock(), config);
  const pemrin_core::Platform platform{synth->midi(), synth->serial(), synth->volumes(), synth->clock()};
  namespace cli = firmware_updater::cli;
  cli::StringSink out;
  cli::StringSink err;
  cli::TerminalView view(out, cli::OutputMode::Plain);
  cli::StopControl stop;
  std::atomic<bool> writing{false};
  const auto start = Clock::now();
  const auto cpu_at_start = cpu(RUSAGE_SELF);
  const int status = cli::run_update_command(platform, cli::Streams{view, err}, cli::UpdateOptions{},
                                             cli::UpdateControl{stop, writing});
  const auto wall = Clock::now() - start;
  const auto process_cpu = cpu(RUSAGE_SELF) - cpu_at_start;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  if (status != cli::exit_ok) std::fprintf(stderr, "%s", err.text().c_str());
  std::printf("result done %d\n", status == cli::exit_ok ? 1 : 0);
  std::printf("result wall_s %.6f\n", secs(wall));
  std::printf("result cpu_s %.6f\n", static_cast<double>(process_cpu.count()) / 1e6);
  std::printf("result maxrss_mb %.1f\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  std::fflush(stdout);
  util::exit_process(status == cli::exit_ok ? 0 : 1);
}
#endif

// Runs the measured program as a child, with the time of its start and a log folder of its own
// (the updater's log would otherwise replace the user's); its figures by name.
std::optional<std::map<std::string, double>> run_measured(bool stall_monitor, bool terminal = false) {
  const fs::path dir = fs::temp_directory_path() / ("vantrel-bench-update-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args{self, terminal ? "--child-cli" : "--child"};
  if (stall_monitor) args.emplace_back("--stall-monitor");
  std::vector<std::string> env{"XDG_DATA_HOME=" + dir.string()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("XDG_DATA_HOME=")) env.emplace_back(*e);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  env.push_back(std::string(spawned_at_variable) + "=" + std::to_string(Clock::now().time_since_epoch().count()));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int raw = 0;
  if (spawned == 0) ::waitpid(pid, &raw, 0);
  fs::remove_all(dir);
  std::map<std::string, double> figures;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    char name[64];
    double value = 0;
    if (std::sscanf(line.c_str(), "result %63s %lf", name, &value) == 2) figures[name] = value;
  }
  if (spawned != 0 || !WIFEXITED(raw) || WEXITSTATUS(raw) != 0 || figures["done"] != 1.0) {
    std::fprintf(stderr, "vantrel-bench-update: the update did not complete\n");
    return std::nullopt;
  }
  return figures;
}

int run(bool window_last) {
  const std::vector<int> cpus = vantrel_bench::allowed_cpus();
  const double steal_before = vantrel_bench::steal_seconds(cpus);
  const auto plain = run_measured(false);
  if (!plain) return 1;
  const double steal = vantrel_bench::steal_seconds(cpus) - steal_before;
  std::optional<std::map<std::string, double>> watched;
  if (window_last) {
    watched = run_measured(true);
    if (!watched) return 1;
  }
#ifdef VANTREL_BENCH_CLI
  const double cli_steal_before = vantrel_bench::steal_seconds(cpus);
  const auto terminal = run_measured(false, true);
  if (!terminal) return 1;
  const double cli_steal = vantrel_bench::steal_seconds(cpus) - cli_steal_before;
#endif
  auto a = *plain;
  const LinkTiming timing = LinkTiming::realistic();
  const Minimum min = protocol_minimum(timing);
  const double wall = a["wall_s"];
  std::vector<std::string> update_lines;
  std::vector<std::string> window_lines;
  char line[640];
  std::snprintf(line, sizeof line, "whole update along the demo's path (realistic link): done %.3f s after Start",
                wall);
  update_lines.emplace_back(line);
  std::snprintf(line, sizeof line,
                "protocol minimum %.3f s = %llu round trips x %.1f ms (%.3f s) + erase and write %.3f s + clear's "
                "silences 3 x %.0f s + USB restarts 2 x %.1f s + bytes at the link rate %.3f s (the model's link "
                "carries bytes at once)",
                secs(min.total()), static_cast<unsigned long long>(min.round_trips),
                std::chrono::duration<double, std::milli>(timing.reply_delay).count(), secs(min.replies),
                secs(min.erase_and_write), secs(port_timeout), secs(timing.usb_restart), secs(min.link_bytes));
  update_lines.emplace_back(line);
  std::snprintf(line, sizeof line,
                "the driver's fixed schedule (drive scans and link retries 1 s apart) adds %.3f s to the restarts; "
                "the host beyond both: %.3f s",
                secs(min.schedule), wall - secs(min.total()) - secs(min.schedule));
  update_lines.emplace_back(line);
  std::snprintf(line, sizeof line,
                "run on cores %s; steal time of those cores during the run (the hypervisor giving them to others): "
                "%.2f s",
                vantrel_bench::cpu_list(cpus).c_str(), steal);
  update_lines.emplace_back(line);
  std::snprintf(line, sizeof line, "measured / minimum = %.4f; measured / (minimum + fixed schedule) = %.4f",
                wall / secs(min.total()), wall / secs(min.total() + min.schedule));
  update_lines.emplace_back(line);
#ifdef VANTREL_BENCH_CLI
  auto c = *terminal;
  const double cli_wall = c["wall_s"];
  std::snprintf(line, sizeof line,
                "terminal updater's update command, same synth and link, in the same run: done %.3f s after its call "
                "(its version check included); the host beyond the minimum and schedule: %.3f s; steal %.2f s; CPU "
                "%.3f s; peak resident memory %.1f MB",
                cli_wall, cli_wall - secs(min.total()) - secs(min.schedule), cli_steal, c["cpu_s"], c["maxrss_mb"]);
  update_lines.emplace_back(line);
  std::snprintf(line, sizeof line,
                "terminal updater: measured / (minimum + fixed schedule) = %.4f (goal <= 1.02: %s; the window's %.4f)",
                cli_wall / secs(min.total() + min.schedule), cli_wall / secs(min.total() + min.schedule) <= 1.02 ? "met" : "NOT met",
                wall / secs(min.total() + min.schedule));
  update_lines.emplace_back(line);
#endif

  if (watched) {
    auto& w = *watched;
    std::snprintf(line, sizeof line,
                  "window during the update: longest UI-thread stall %.2f ms (a 1 ms timer's worst lateness, in a "
                  "second run of %.3f s; %.0f frames drawn)",
                  w["stall_ms"], w["wall_s"], w["frames"]);
    window_lines.emplace_back(line);
  }
  std::snprintf(line, sizeof line,
                "CPU time %.3f s of %.3f s = %.2f %% of the wall time (UI thread %.2f %%; the simulated synth runs "
                "inside the updater's calls and is included); %.0f frames drawn",
                a["cpu_s"], wall, 100.0 * a["cpu_s"] / wall, 100.0 * a["ui_cpu_s"] / wall, a["frames"]);
  window_lines.emplace_back(line);
  std::snprintf(line, sizeof line, "peak resident memory %.1f MB; first frame %.1f ms after the process started (%s)",
                a["maxrss_mb"], a["first_frame_ms"], qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
                                                         ? "offscreen"
                                                         : qPrintable(qEnvironmentVariable("QT_QPA_PLATFORM")));
  window_lines.emplace_back(line);

  for (const auto& l : window_last ? update_lines : window_lines) std::printf("%s\n", l.c_str());
  for (const auto& l : window_last ? window_lines : update_lines) std::printf("%s\n", l.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
#ifdef VANTREL_BENCH_CLI
  if (!args.empty() && args[0] == "--child-cli") return run_cli_child();
#endif
  if (!args.empty() && args[0] == "--child") return run_child(args.size() == 2 && args[1] == "--stall-monitor");
  if (args.size() == 2 && args[0] == "--last" && (args[1] == "update" || args[1] == "window")) {
    return run(args[1] == "window");
  }
  if (args.empty()) return run(false);
  std::fprintf(stderr, "usage: vantrel-bench-update [--last update|window]\n");
  return 2;
}
