// The fault soak: the real demo binary, as child processes, against every fault the simulated
// synth names. For each fault one automatic run with it, then one run without it on the same
// state file, as a user who turns the synth off and on and tries again. The faulty run must end
// within its bound with the outcome of the table below (the error panel, the error in the log,
// RestoreUsbMidi sent where the driver sends it, no crash and no sanitizer report); the run
// after it must complete the update, leaving the carried images in the synth's flash.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "firmware/images.hpp"
#include "pemrin_core/clock.hpp"
#include "vantrel_sim/faults.hpp"
#include "util/temp_dir.hpp"
#include "vantrel_sim/synth.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::seconds;

// What a run with the fault must show. error: the error-level line of the driver (a prefix for
// an IoError, whose text carries the OS description); fatal: how the worker's fatal error
// begins; restore: how many RestoreUsbMidi the synth takes; wait: the longest wait of the
// product that the fault brings about (the run takes at least that long, and is given that
// much more time before it counts as hung).
struct Expectation {
  std::string_view name;
  std::string_view run_as;  // the --fault argument
  int status;
  std::string_view error;
  std::string_view fatal;
  unsigned restore;
  seconds wait;
  std::string_view why;  // for a fault that does not stop the update
};

constexpr std::string_view voice_refused = "Failed to update voice: ConnectionError";
constexpr std::string_view voice_timeout = "Failed to update voice: Timeout";
constexpr std::string_view ui_timeout = "Failed to update UI: Timeout";

constexpr Expectation expectations[] = {
    {"nack-sync", "nack-sync", 1, "ConnectionError", voice_refused, 1, 0s, {}},
    {"nack-erase-command", "nack-erase-command", 1, "ConnectionError", voice_refused, 1, 0s, {}},
    {"nack-erase-list", "nack-erase-list", 1, "ConnectionError", voice_refused, 1, 0s, {}},
    {"nack-write-command", "nack-write-command", 1, "ConnectionError", voice_refused, 1, 0s, {}},
    {"nack-write-address", "nack-write-address", 1, "ConnectionError", voice_refused, 1, 0s, {}},
    {"nack-write-data", "nack-write-data", 1, "ConnectionError", voice_refused, 1, 0s, {}},
    {"silent-sync", "silent-sync", 1, "Timeout", voice_timeout, 1, 10s, {}},
    {"silent-erase-command", "silent-erase-command", 1, "Timeout", voice_timeout, 1, 10s, {}},
    {"silent-erase-list", "silent-erase-list", 1, "Timeout", voice_timeout, 1, 20s, {}},
    {"silent-write-command", "silent-write-command", 1, "Timeout", voice_timeout, 1, 10s, {}},
    {"silent-write-address", "silent-write-address", 1, "Timeout", voice_timeout, 1, 10s, {}},
    {"silent-write-data", "silent-write-data", 1, "Timeout", voice_timeout, 1, 10s, {}},
    {"silent-ui-start", "silent-ui-start", 1, "Timeout", ui_timeout, 1, 10s, {}},
    {"silent-ui-segment", "silent-ui-segment", 1, "Timeout", ui_timeout, 1, 20s, {}},
    {"silent-ui-chunk", "silent-ui-chunk", 1, "Timeout", ui_timeout, 1, 10s, {}},
    {"stray-bytes", "stray-bytes", 0, {}, {}, 1, 0s,
     "the procedures skip every byte that is not ACK, NACK or the ready byte"},
    // The synth is unplugged: the driver sends RestoreUsbMidi, but no port takes it.
    {"device-gone", "device-gone:5000", 1, "IoError (", "Failed to update voice: IoError (", 0, 0s, {}},
    {"version-corrupt", "version-corrupt", 0, {}, {}, 1, 0s,
     "the hashes decide only the text shown (\"Corrupted\") and the USB skip, and the USB hash is intact"},
    {"version-missing", "version-missing", 0, {}, {}, 1, 5s,
     "without a reply the version check shows \"1.0\" after 5 s and the update runs in full"},
    // Chatter for ever (the bare name) keeps `clear` waiting for a silence that never comes,
    // as designed; a few bytes are what a real line's noise looks like.
    {"chatter", "chatter:4", 0, {}, {}, 1, 0s, "the clear after opening the serial link drains the chatter"},
    {"slow-erase", "slow-erase", 1, "Timeout", voice_timeout, 1, 20s, {}},
    // The USB step fails before any MIDI link is open: nothing to send RestoreUsbMidi on.
    {"drive-gone", "drive-gone", 1, "IoError (", "Failed to update USB: IoError (", 0, 0s, {}},
    // BootUsbMassStorage cannot be sent, so no boot drive appears in 20 scans a second apart.
    {"midi-port-held", "midi-port-held", 1, "ConnectionError", "Failed to update USB: ConnectionError", 0, 20s, {}},
    {"ui-flash-stuck", "ui-flash-stuck", 0, {}, {}, 1, 0s,
     "the peer acknowledges every step; only a version check afterwards sees the UI board unchanged"},
};

// Time for start-up, the version check and the update's other steps, also under sanitizers
// with a few demos side by side and the rest of the suite running beside them (ctest -j):
// only a hung run meets it.
constexpr seconds run_margin = 150s;
// Demos run side by side: few enough that each keeps a core under a loaded suite.
constexpr unsigned max_side_by_side = 3;

struct RunResult {
  int spawn_error = 0;        // posix_spawn's error: the demo never ran
  std::optional<int> status;  // nothing: killed at its bound (or never ran)
  double took_s = 0;
  std::vector<std::string> log;
  std::string out;
  std::string err;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the demo automatically on the state file with its log under dir; kills it by its own id
// once it overstays the bound.
RunResult run_demo(const fs::path& dir, const fs::path& state, std::string_view fault, seconds bound) {
  fs::create_directories(dir);
  std::vector<std::string> args{VANTREL_DEMO, "--auto", "--print-restore-count", "--no-delay", "--state",
                                state.string()};
  if (!fault.empty()) {
    args.emplace_back("--fault");
    args.emplace_back(fault);
  }
  std::vector<std::string> env{"XDG_DATA_HOME=" + dir.string(), "QT_QPA_PLATFORM=offscreen"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("QT_QPA_PLATFORM=")) env.emplace_back(entry);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);

  RunResult result;
  result.spawn_error = spawned;
  if (spawned == 0) {
    for (;;) {
      int raw = 0;
      if (::waitpid(pid, &raw, WNOHANG) == pid) {
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() - start > bound) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &raw, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  result.took_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::istringstream log(read_file(dir / "Kestrune" / "Vantrel Firmware Update.log"));
  for (std::string line; std::getline(log, line);) result.log.push_back(line);
  result.out = read_file(dir / "stdout.txt");
  result.err = read_file(dir / "stderr.txt");
  return result;
}

bool has_line_starting(const RunResult& run, const std::string& start) {
  return std::ranges::any_of(run.log, [&](const std::string& line) { return line.starts_with(start); });
}

std::optional<unsigned long long> restores_taken(const RunResult& run) {
  const std::string key = "RestoreUsbMidi taken: ";
  const auto at = run.out.rfind(key);
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(run.out.substr(at + key.size()));
}

// Problems of a run that any run must not show: a crash, a sanitizer report, a fatal error of
// the main thread.
std::vector<std::string> crash_signs(const RunResult& run) {
  std::vector<std::string> signs;
  if (run.spawn_error != 0) signs.push_back("the demo could not be started: " + std::string(std::strerror(run.spawn_error)));
  if (run.status && *run.status > 1) signs.push_back("exit status " + std::to_string(*run.status));
  for (const char* report : {"AddressSanitizer", "runtime error:", "ThreadSanitizer", "LeakSanitizer"}) {
    if (run.err.find(report) != std::string::npos) signs.push_back(std::string("a report of ") + report);
  }
  if (has_line_starting(run, "ERROR [fatal_error] thread 'main'")) signs.emplace_back("a fatal error of the main thread");
  return signs;
}

// What is wrong with the faulty run; empty when it survived as expected.
std::vector<std::string> faulty_run_problems(const Expectation& e, const RunResult& run, seconds bound) {
  auto problems = crash_signs(run);
  if (run.spawn_error != 0) return problems;
  if (!run.status) return {"still running after " + std::to_string(bound.count()) + " s"};
  if (*run.status != e.status) problems.push_back("exit status " + std::to_string(*run.status));
  // The product's wait is real time in the demo: a run cannot end before it has passed.
  if (run.took_s < static_cast<double>(e.wait.count())) {
    problems.push_back("ended before its wait of " + std::to_string(e.wait.count()) + " s");
  }
  if (const auto taken = restores_taken(run); taken != e.restore) {
    problems.push_back("RestoreUsbMidi taken " + (taken ? std::to_string(*taken) : std::string("?")) + " times");
  }
  if (e.status == 0) {
    if (has_line_starting(run, "ERROR [")) problems.emplace_back("an error in the log");
    if (!has_line_starting(run, "DEBUG [firmware_updater] Restoring USB MIDI")) problems.emplace_back("no restore");
  } else {
    if (!has_line_starting(run, "ERROR [firmware_updater] " + std::string(e.error))) {
      problems.push_back("no error line \"" + std::string(e.error) + "\"");
    }
    if (!has_line_starting(run, "ERROR [fatal_error] thread '<unnamed>' ended with a fatal error: " + std::string(e.fatal))) {
      problems.push_back("no fatal error \"" + std::string(e.fatal) + "\" of the update worker");
    }
  }
  return problems;
}

// Whether the state file holds a synth with the carried images in every board's flash.
std::vector<std::string> flash_problems(const fs::path& state) {
  pemrin_core::VirtualClock clock;
  vantrel_sim::Synth synth(clock);
  if (auto loaded = synth.load(state); !loaded) return {loaded.error()};
  std::vector<std::string> problems;
  const auto holds = [](const std::vector<std::uint8_t>& flash, std::size_t at, std::span<const std::uint8_t> image) {
    return at + image.size() <= flash.size() &&
           std::equal(image.begin(), image.end(), flash.begin() + static_cast<std::ptrdiff_t>(at));
  };
  const auto voice = synth.voice_flash();
  const auto ui = synth.ui_flash();
  // Where the carried UI data (372662 bytes) goes: the highest 2 KiB boundary from which it
  // still fits below 2 MiB.
  constexpr std::size_t data_offset = 0x1A5000;
  if (!holds(voice, 0, firmware::voice_firmware())) problems.emplace_back("the voice flash");
  if (!holds(ui, 0, firmware::ui_program_segment())) problems.emplace_back("the UI program");
  if (!holds(ui, data_offset, firmware::ui_data_segment())) problems.emplace_back("the UI data");
  const auto carried = vantrel_sim::carried_version_hash;
  if (synth.version_hashes() != vantrel_sim::VersionHashes{carried, carried, carried}) {
    problems.emplace_back("a board's version hash (the USB board's flash)");
  }
  return problems;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

TEST(FaultSoak, EveryNamedFaultEndsInTheErrorPanelOrIsRiddenOutAndTheNextRunRecovers) {
  // Every fault the synth names has its row, and every row names a fault.
  const auto names = vantrel_sim::fault_names();
  for (const auto& info : names) {
    EXPECT_TRUE(std::ranges::any_of(expectations, [&](const Expectation& e) { return e.name == info.name; }))
        << "no expectation for the fault " << info.name;
  }
  for (const auto& e : expectations) {
    EXPECT_TRUE(std::ranges::any_of(names, [&](const vantrel_sim::FaultInfo& f) { return f.name == e.name; }))
        << e.name << " is no fault of the simulated synth";
    EXPECT_TRUE(vantrel_sim::parse_fault(e.run_as).has_value()) << e.run_as;
  }

  // Removed whatever the outcome: each failing row says below what went wrong.
  const util::TempDir scratch("vantrel-fault-soak");
  const fs::path& root = scratch.path();
  struct Outcome {
    std::string line;
    bool survived = false;
    bool recovered = false;
  };
  std::vector<Outcome> outcomes(std::size(expectations));
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t i = next++; i < std::size(expectations); i = next++) {
      const Expectation& e = expectations[i];
      const fs::path dir = root / std::string(e.name);
      const fs::path state = dir / "synth.state";
      const seconds bound = e.wait + run_margin;
      const RunResult faulty = run_demo(dir / "faulty", state, e.run_as, bound);
      const auto faulty_problems = faulty_run_problems(e, faulty, bound);
      const RunResult again = run_demo(dir / "again", state, {}, run_margin);
      auto again_problems = crash_signs(again);
      if (again.status != 0) again_problems.emplace_back("did not complete the update");
      if (restores_taken(again) != 1u) again_problems.emplace_back("RestoreUsbMidi not taken once");
      if (again_problems.empty()) again_problems = flash_problems(state);

      Outcome& o = outcomes[i];
      o.survived = faulty_problems.empty();
      o.recovered = again_problems.empty();
      char line[512];
      std::snprintf(line, sizeof line, "%-22s %-16s exit %s in %5.1f s%s%s | next run %s in %4.1f s%s",
                    std::string(e.run_as).c_str(),
                    e.status == 0 ? "(rides it out)" : "(error panel)",
                    faulty.status ? std::to_string(*faulty.status).c_str() : "-", faulty.took_s,
                    o.survived ? "" : ": ", joined(faulty_problems).c_str(),
                    o.recovered ? "completes" : "FAILS", again.took_s,
                    o.recovered ? "" : (": " + joined(again_problems)).c_str());
      o.line = line;
      if (!e.why.empty()) o.line += "\n    " + std::string(e.run_as) + " does not stop the update: " + std::string(e.why);
    }
  };
  const unsigned workers = std::clamp(std::thread::hardware_concurrency() / 4, 1u, max_side_by_side);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) threads.emplace_back(worker);
  for (auto& t : threads) t.join();

  std::size_t survived = 0;
  std::size_t recovered = 0;
  for (const auto& outcome : outcomes) {
    std::printf("%s\n", outcome.line.c_str());
    EXPECT_TRUE(outcome.survived) << outcome.line;
    EXPECT_TRUE(outcome.recovered) << outcome.line;
    survived += outcome.survived ? 1U : 0U;
    recovered += outcome.recovered ? 1U : 0U;
  }
  std::printf("fault soak: %zu faults tried, %zu survived, %zu recovered\n", outcomes.size(), survived, recovered);
}

}  // namespace
