// Benchmark 3: the window's cost where a user meets it. The shipped updater, unmodified, on
// Xvfb (the xcb platform; Mesa's software OpenGL is all that display offers) against
// vantrel-sim on a JACK dummy server of its own, its pty shown as the synth's USB serial port
// (the system tests' set-up: a private mount namespace and the udev shim). The synth's USB
// board already runs the carried firmware, so a click on Start runs stages 2-4, and the
// simulated link answers at once. The same run is made as shipped (the renderer choice at
// start-up), with Qt Quick's OpenGL renderer forced (llvmpipe), and with the software backend
// named by the user; beside them the demo offscreen (simulator in-process, stages 1-4), and
// the terminal updater, vantrel-update update --yes, in the same set-up with no display at all.
//
//   vantrel-bench-display [--runs N]
//
// For each: CPU of the whole process (from wait4) and per thread (sampled from /proc every
// 20 ms), peak own memory (RssAnon + RssFile, sampled; the JACK server's shared segment that
// every JACK client maps is RssShmem and left out) beside peak RSS (VmHWM), frames rendered
// (Qt Quick's render loop timing records, switched on with QT_LOGGING_RULES, counted in the
// log), and the wall time of the update. The table with the goals is the last lines.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host_share.hpp"
#include "pemrin_core/clock.hpp"
#include "system_fixture.hpp"
#include "vantrel_sim/synth.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantrel_system::ChildOptions;
using vantrel_system::ChildProcess;

constexpr int start_x = 100;  // the Start and Exit buttons of the 400 x 300 window
constexpr int start_y = 239;
constexpr int exit_x = 300;
constexpr int exit_y = 239;
constexpr double goal_cpu_s = 1.0;
constexpr double goal_own_mb = 80.0;
constexpr double goal_cli_cpu_share = 1.0 / 3;  // of the window's CPU as shipped
constexpr double goal_cli_own_mb = 25.0;
constexpr double display_rate_hz = 60.0;  // Xvfb's refresh rate as Qt reports it

// Threads named "llvmpipe-3" count as one group "llvmpipe-*".
std::string thread_group(std::string_view name) {
  while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.remove_suffix(1);
  std::string group(name);
  if (group.ends_with('-')) group.push_back('*');
  return group;
}

// Samples a process's memory and its threads' CPU from /proc until stopped.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this](std::stop_token stop) { run(stop); }) {}
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  ~Sampler() = default;

  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] long peak_own_kb() const { return peak_own_kb_; }
  [[nodiscard]] long own_kb() const { return own_kb_; }  // the latest sample
  [[nodiscard]] long peak_rss_kb() const { return peak_rss_kb_; }
  // CPU seconds per thread group, as last seen: the main thread, threads named alike
  // ("llvmpipe-*"), and the unnamed ones (the JACK client's, the version check's).
  [[nodiscard]] std::map<std::string, double> threads() const { return by_group().first; }
  // How many threads each group held.
  [[nodiscard]] std::map<std::string, int> thread_counts() const { return by_group().second; }

 private:
  [[nodiscard]] std::pair<std::map<std::string, double>, std::map<std::string, int>> by_group() const {
    std::map<std::string, double> cpu;
    std::map<std::string, int> count;
    const std::string main_tid = std::to_string(pid_);
    const auto main = threads_.find(main_tid);
    for (const auto& [tid, sample] : threads_) {
      std::string group = thread_group(sample.first);
      if (tid == main_tid) group = "main (UI)";
      // Threads that were never named carry the program's name.
      else if (main != threads_.end() && sample.first == main->second.first) group = "unnamed";
      cpu[group] += sample.second;
      ++count[group];
    }
    return {cpu, count};
  }

  void run(const std::stop_token& stop) {
    static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const fs::path proc = fs::path("/proc") / std::to_string(pid_);
    while (!stop.stop_requested()) {
      std::ifstream status(proc / "status");
      long anon = -1;
      long file = -1;
      for (std::string line; std::getline(status, line);) {
        const auto value = [&line] { return std::atol(line.c_str() + line.find(':') + 1); };
        if (line.starts_with("RssAnon:")) anon = value();
        if (line.starts_with("RssFile:")) file = value();
        if (line.starts_with("VmHWM:")) peak_rss_kb_ = std::max(peak_rss_kb_, value());
      }
      if (anon >= 0 && file >= 0) {
        own_kb_ = anon + file;
        peak_own_kb_ = std::max(peak_own_kb_, own_kb_.load());
      }
      std::error_code ec;
      for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string text;
        std::getline(stat, text);  // one line
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::vector<std::string> f;
        for (std::string w; rest >> w && f.size() < 13;) f.push_back(w);
        if (f.size() < 13) continue;
        const double cpu = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / ticks;
        threads_[task.path().filename().string()] = {text.substr(open + 1, close - open - 1), cpu};
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  pid_t pid_;
  long peak_own_kb_ = 0;
  std::atomic<long> own_kb_ = 0;
  long peak_rss_kb_ = 0;
  std::map<std::string, std::pair<std::string, double>> threads_;  // tid → (name, CPU s)
  std::jthread thread_;
};

struct Result {
  bool ok = false;
  double cpu_s = 0;
  double update_cpu_s = 0;  // of the whole process, from the first stage's log line to the update's end
  double own_mb = 0;
  double idle_own_mb = 0;  // just before Start
  double rss_mb = 0;
  long frames = 0;         // during the update
  double update_s = 0;     // wall time of the update
  std::map<std::string, double> threads;
  std::map<std::string, int> thread_counts;
  double steal_s = 0;      // taken from the benchmark's cores by the hypervisor during the run
  bool renders = true;     // false for the terminal updater: it draws no frames
};

struct Config {
  std::string label;
  std::vector<std::string> env;  // NAME=value set for the program
  bool demo = false;             // the demo offscreen instead of the updater on Xvfb
  bool cli = false;              // vantrel-update with no display instead of the window
};

// The log's lines of the render loop's timing category that record a rendered frame,
// between the line holding `from` and the line holding `to`.
long frames_between(const std::vector<std::string>& lines, std::string_view from, std::string_view to) {
  bool inside = false;
  long frames = 0;
  for (const auto& line : lines) {
    if (!inside && line.find(from) != std::string::npos) inside = true;
    if (inside && line.find(to) != std::string::npos) break;
    if (inside && line.find("[qt.scenegraph.time.renderloop]") != std::string::npos &&
        line.find("rendered") != std::string::npos) {
      ++frames;
    }
  }
  return frames;
}

// Replaces or adds NAME=value entries.
void set_env(std::vector<std::string>& env, const std::vector<std::string>& changes) {
  for (const auto& change : changes) {
    const std::string name = change.substr(0, change.find('=') + 1);
    std::erase_if(env, [&name](const std::string& e) { return e.starts_with(name); });
    env.push_back(change);
  }
}

// Waits until a line holds `text`; the moment it was seen. Nothing once the program has
// ended without it.
std::optional<std::chrono::steady_clock::time_point> seen(ChildProcess& program, const fs::path& log,
                                                          const std::string& text, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    const bool ended = program.ended();
    for (const auto& line : vantrel_system::read_lines(log)) {
      if (line.find(text) != std::string::npos) return std::chrono::steady_clock::now();
    }
    if (ended) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// The process's CPU time so far (user and system, all its threads), from /proc.
double process_cpu_s(pid_t pid) {
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string text;
  std::getline(stat, text);
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w && f.size() < 13;) f.push_back(w);
  return f.size() < 13 ? 0 : (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / ticks;
}

fs::path synth_state(const fs::path& dir) {
  const fs::path file = dir / "synth.state";
  pemrin_core::VirtualClock clock;
  vantrel_sim::SynthConfig config;
  config.usb_flash = vantrel_sim::FlashContents::Carried;
  vantrel_sim::Synth synth(clock, std::move(config));
  if (!synth.save(file)) throw std::runtime_error("cannot save the synth's state");
  return file;
}

Result finish(ChildProcess& program, Sampler& sampler, const fs::path& log, std::chrono::steady_clock::time_point began,
              std::optional<std::chrono::steady_clock::time_point> ended, const std::string& first_stage,
              long idle_own_kb) {
  Result r;
  r.idle_own_mb = static_cast<double>(idle_own_kb) / 1024;
  sampler.stop();
  const auto status = program.wait(10s);
  r.ok = ended.has_value() && status == 0;
  r.cpu_s = static_cast<double>(program.cpu_time().count()) / 1e6;
  r.own_mb = static_cast<double>(sampler.peak_own_kb()) / 1024;
  r.rss_mb = static_cast<double>(sampler.peak_rss_kb()) / 1024;
  r.threads = sampler.threads();
  r.thread_counts = sampler.thread_counts();
  r.frames = frames_between(vantrel_system::read_lines(log), first_stage, "Restoring USB MIDI");
  if (ended) r.update_s = std::chrono::duration<double>(*ended - began).count();
  if (!r.ok) {
    std::fprintf(stderr, "vantrel-bench-display: the run did not end well (exit status %d); its log's errors:\n",
                 status.value_or(-1));
    for (const auto& line : vantrel_system::read_lines(log)) {
      if (line.starts_with("ERROR")) std::fprintf(stderr, "  %s\n", line.c_str());
    }
  }
  return r;
}

const std::string render_timing = "QT_LOGGING_RULES=qt.scenegraph.time.renderloop.debug=true";

// The updater on Xvfb against vantrel-sim: click Start, wait for the update's end, click Exit.
Result run_updater(const Config& config) {
  vantrel_system::TempDir dir;
  const vantrel_system::Display display(dir.path());
  const vantrel_system::JackServer jack(dir.path());
  vantrel_system::Simulator sim(jack, dir.path(), synth_state(dir.path()));
  vantrel_system::UpdaterRun run;
  run.dir = dir.path();
  run.display = display.name();
  run.jack_server = jack.name();
  run.bind_pty = sim.pty();
  auto env = run.environment();
  set_env(env, {render_timing});
  set_env(env, config.env);
  ChildProcess program(run.command(VANTREL_UPDATER),
                       ChildOptions{(dir.path() / "program.err").string(), (dir.path() / "program.out").string(), env});
  Sampler sampler(program.pid());
  const fs::path log = run.log_file();
  const auto window = vantrel_system::find_window(display.name(), "Vantrel Firmware Update", 60s);
  std::optional<std::chrono::steady_clock::time_point> began;
  long idle_own_kb = 0;
  // Start shows once the version check has its answer; a click before then does nothing.
  // Without the synth's answer the updater would not know that the USB board is current.
  if (window && seen(program, log, "Got version hashes", 60s)) {
    std::this_thread::sleep_for(1s);
    idle_own_kb = sampler.own_kb();
    for (int i = 0; i < 120 && !began; ++i) {
      vantrel_system::click(display.name(), *window, start_x, start_y);
      began = seen(program, log, "Setting stage to Some(1)/4", 500ms);
    }
  }
  std::optional<std::chrono::steady_clock::time_point> ended;
  double cpu_began = 0;
  double cpu_ended = 0;
  if (began) {
    cpu_began = process_cpu_s(program.pid());
    ended = seen(program, log, "Restoring USB MIDI", 240s);
    cpu_ended = process_cpu_s(program.pid());
  }
  if (ended) {
    // Exit is enabled again once the done panel shows.
    for (int i = 0; i < 100 && !program.ended(); ++i) {
      vantrel_system::click(display.name(), *window, exit_x, exit_y);
      std::this_thread::sleep_for(200ms);
    }
  }
  if (!program.ended()) program.signal(SIGKILL);
  Result r = finish(program, sampler, log, began.value_or(std::chrono::steady_clock::now()), ended,
                    "Setting stage to Some(2)/4", idle_own_kb);
  r.update_cpu_s = cpu_ended - cpu_began;
  (void)sim.stop();
  return r;
}

// vantrel-update update --yes against vantrel-sim as the window's run has it, with no display:
// the version check, then stages 2-4 (the USB board is current), then its exit.
Result run_cli() {
  vantrel_system::TempDir dir;
  const vantrel_system::JackServer jack(dir.path());
  vantrel_system::Simulator sim(jack, dir.path(), synth_state(dir.path()));
  vantrel_system::UpdaterRun run;
  run.dir = dir.path();
  run.jack_server = jack.name();
  run.bind_pty = sim.pty();
  auto argv = run.command(VANTREL_CLI);
  argv.insert(argv.end(), {"update", "--yes"});
  auto env = run.environment();
  std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY=") || e.starts_with("QT_QPA_PLATFORM="); });
  env.insert(env.end(), {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});  // removed, not inherited
  ChildProcess program(argv,
                       ChildOptions{(dir.path() / "program.err").string(), (dir.path() / "program.out").string(), env});
  Sampler sampler(program.pid());
  const fs::path log = dir.path() / "data" / "Kestrune" / "Vantrel Firmware Update CLI.log";
  const auto checked = seen(program, log, "Got version hashes", 60s);
  const long idle_own_kb = sampler.own_kb();  // after the version check, before the update
  const auto began = checked ? seen(program, log, "Setting stage to Some(1)/4", 60s) : std::nullopt;
  const double cpu_began = process_cpu_s(program.pid());
  const auto ended = began ? seen(program, log, "Restoring USB MIDI", 240s) : std::nullopt;
  const double cpu_ended = process_cpu_s(program.pid());
  // It ends by itself after the update; a run that went wrong is ended here.
  if (!ended && !program.ended()) program.signal(SIGKILL);
  Result r = finish(program, sampler, log, began.value_or(std::chrono::steady_clock::now()), ended,
                    "Setting stage to Some(2)/4", idle_own_kb);
  r.renders = false;
  if (began && ended) r.update_cpu_s = cpu_ended - cpu_began;
  if (!r.ok) {
    std::ifstream err(dir.path() / "program.err");
    for (std::string line; std::getline(err, line);) std::fprintf(stderr, "  %s\n", line.c_str());
  }
  (void)sim.stop();
  return r;
}

// The demo offscreen with its in-process simulated synth, answering at once.
Result run_demo(const Config& config) {
  vantrel_system::TempDir dir;
  vantrel_system::UpdaterRun run;
  run.dir = dir.path();
  auto env = run.environment();
  set_env(env, {render_timing, "QT_QPA_PLATFORM=offscreen"});
  set_env(env, config.env);
  ChildProcess program({VANTREL_DEMO, "--auto", "--no-delay"},
                       ChildOptions{(dir.path() / "program.err").string(), (dir.path() / "program.out").string(), env});
  Sampler sampler(program.pid());
  const fs::path log = run.log_file();
  const auto began = seen(program, log, "Setting stage to Some(1)/4", 60s);
  const long idle_own_kb = sampler.own_kb();
  const auto ended = began ? seen(program, log, "Restoring USB MIDI", 240s) : std::nullopt;
  return finish(program, sampler, log, began.value_or(std::chrono::steady_clock::now()), ended,
                "Setting stage to Some(1)/4", idle_own_kb);
}

// The run with the median CPU of the runs.
Result median_run(std::vector<Result> runs) {
  std::ranges::sort(runs, {}, &Result::cpu_s);
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  int runs = 1;
  if (args.size() == 2 && args[0] == "--runs") {
    runs = std::max(1, std::atoi(std::string(args[1]).c_str()));
  } else if (!args.empty()) {
    std::fprintf(stderr, "usage: vantrel-bench-display [--runs N]\n");
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "vantrel-bench-display: binding the pty over a tty node needs root\n");
    return 1;
  }
  const std::vector<Config> configs{
      {"as shipped", {}, false},
      {"OpenGL forced", {"QSG_RHI_BACKEND=opengl"}, false},
      {"software named", {"QT_QUICK_BACKEND=software"}, false},
      {"demo offscreen", {}, true},
      {"vantrel-update", {}, false, true},
  };
  std::vector<Result> results;
  const std::vector<int> cpus = vantrel_bench::allowed_cpus();
  for (const auto& config : configs) {
    std::vector<Result> all;
    for (int i = 0; i < runs; ++i) {
      const double steal_before = vantrel_bench::steal_seconds(cpus);
      all.push_back(config.cli ? run_cli() : config.demo ? run_demo(config) : run_updater(config));
      Result& r = all.back();
      r.steal_s = vantrel_bench::steal_seconds(cpus) - steal_before;
      std::printf("%-15s run %d: CPU %.2f s, own %.0f MB, RSS %.0f MB, %ld frames, update %.2f s, steal %.2f s%s\n",
                  config.label.c_str(), i + 1, r.cpu_s, r.own_mb, r.rss_mb, r.frames, r.update_s, r.steal_s,
                  r.ok ? "" : " (FAILED)");
      std::fflush(stdout);
      if (!r.ok) return 1;
    }
    results.push_back(median_run(all));
  }

  std::printf("\nThe window's cost: the shipped updater on Xvfb (xcb, Mesa software OpenGL on offer) against\n"
              "vantrel-sim answering at once, stages 2-4, %d run(s) each (the run of median CPU shown);\n"
              "beside it the demo offscreen (simulator in-process, stages 1-4), and vantrel-update\n"
              "update --yes in the window's set-up with no display (stages 2-4). CPU is the whole\n"
              "process's, from its start to its exit and from the first stage's log line to the update's\n"
              "end. Frames are counted during the update; the display's rate is %.0f Hz. Everything\n"
              "(Xvfb, JACK, the simulator, the program) ran on cores %s (%zu of them); steal is the time the hypervisor gave those\n"
              "cores to others during the run. A thread group's count of threads, if more than one, is\n"
              "in brackets.\n\n",
              runs, display_rate_hz, vantrel_bench::cpu_list(cpus).c_str(), cpus.size());
  std::printf("%-34s %-10s", "figure", "goal");
  for (const auto& c : configs) std::printf(" %15s", c.label.c_str());
  std::printf("\n");
  const auto row = [&](const char* name, const char* goal, auto value) {
    std::printf("%-34s %-10s", name, goal);
    for (const auto& r : results) std::printf(" %15s", value(r).c_str());
    std::printf("\n");
  };
  const auto fixed = [](double v, const char* unit) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f%s", v, unit);
    return std::string(buf);
  };
  row("CPU, whole process", "<= 1.0 s", [&](const Result& r) { return fixed(r.cpu_s, " s"); });
  row("CPU, first stage to the end", "-", [&](const Result& r) {
    return r.update_cpu_s > 0 ? fixed(r.update_cpu_s, " s") : std::string("-");
  });
  row("peak own memory (RssAnon+RssFile)", "<= 80 MB", [&](const Result& r) { return fixed(r.own_mb, " MB"); });
  row("own memory before Start", "-", [&](const Result& r) { return fixed(r.idle_own_mb, " MB"); });
  row("peak RSS (VmHWM)", "-", [&](const Result& r) { return fixed(r.rss_mb, " MB"); });
  row("frames during the update", "changes",
      [](const Result& r) { return r.renders ? std::to_string(r.frames) : std::string("-"); });
  row("frames per second of the update", "<= 60", [&](const Result& r) {
    if (!r.renders) return std::string("-");
    return fixed(r.update_s > 0 ? static_cast<double>(r.frames) / r.update_s : 0, "");
  });
  row("wall time of the update", "-", [&](const Result& r) { return fixed(r.update_s, " s"); });
  row("steal time during the run", "-", [&](const Result& r) { return fixed(r.steal_s, " s"); });
  std::set<std::string> groups;  // the threads that took a hundredth of a second or more
  for (const auto& r : results) {
    for (const auto& [name, cpu] : r.threads) {
      if (cpu >= 0.01) groups.insert(name);
    }
  }
  for (const auto& name : groups) {
    const std::string label = "  CPU of thread " + name;
    row(label.c_str(), "", [&, n = name](const Result& r) {
      const auto it = r.threads.find(n);
      if (it == r.threads.end()) return std::string("-");
      const auto count = r.thread_counts.find(n);
      if (count == r.thread_counts.end() || count->second < 2) return fixed(it->second, " s");
      return fixed(it->second, " s") + " (" + std::to_string(count->second) + ")";
    });
  }
  const Result& shipped = results.front();
  std::printf("\nas shipped against the goals: CPU %.2f s (goal <= %.1f s) %s; own memory %.0f MB (goal <= %.0f MB) %s;\n"
              "frames %.1f per second (goal <= %.0f) %s\n",
              shipped.cpu_s, goal_cpu_s, shipped.cpu_s <= goal_cpu_s ? "met" : "NOT met", shipped.own_mb, goal_own_mb,
              shipped.own_mb <= goal_own_mb ? "met" : "NOT met",
              shipped.update_s > 0 ? static_cast<double>(shipped.frames) / shipped.update_s : 0, display_rate_hz,
              shipped.update_s > 0 && static_cast<double>(shipped.frames) / shipped.update_s <= display_rate_hz
                  ? "met"
                  : "NOT met");
  const Result& cli = results.back();
  const double cli_cpu_goal = shipped.cpu_s * goal_cli_cpu_share;
  const double cli_update_cpu_goal = shipped.update_cpu_s * goal_cli_cpu_share;
  std::printf("vantrel-update against the goals: CPU of the whole process %.2f s (goal <= a third of the window's\n"
              "%.2f s, %.2f s) %s; CPU from the first stage to the end %.2f s (goal <= a third of the window's\n"
              "%.2f s, %.2f s) %s; own memory %.1f MB (goal <= %.0f MB) %s; update %.2f s beside the window's %.2f s\n",
              cli.cpu_s, shipped.cpu_s, cli_cpu_goal, cli.cpu_s <= cli_cpu_goal ? "met" : "NOT met", cli.update_cpu_s,
              shipped.update_cpu_s, cli_update_cpu_goal, cli.update_cpu_s <= cli_update_cpu_goal ? "met" : "NOT met",
              cli.own_mb, goal_cli_own_mb, cli.own_mb <= goal_cli_own_mb ? "met" : "NOT met", cli.update_s,
              shipped.update_s);
  return 0;
}
