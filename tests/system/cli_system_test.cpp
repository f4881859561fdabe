// vantrel-update, the shipped program unmodified, with no display at all, against vantrel-sim
// on a JACK server of the test's own and its pty bound as the synth's USB serial port: check,
// update --yes --verify --json, Ctrl-C once and twice, a reader that goes away, a second
// instance, and the bar on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pemrin_core/clock.hpp"
#include "system_fixture.hpp"
#include "vantrel_sim/synth.hpp"

namespace vantrel_system {
namespace {

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Waits until the file holds `part`; true when it did within the bound.
bool wait_for_text(const std::filesystem::path& file, const std::string& part, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!has(read_file(file), part)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The master end of a pseudo-terminal, read into a text by a thread of its own while it lives.
class PtyReader {
 public:
  PtyReader() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    path_ = ::ptsname(master_);
    // Held open so that the master reads nothing but EOF-free data until the test ends.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    reader_ = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const auto n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return;
        const std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~PtyReader() {
    ::close(slave_);  // the master's read then fails (EIO) and the reader ends
    reader_.join();
    ::close(master_);
  }
  PtyReader(const PtyReader&) = delete;
  PtyReader& operator=(const PtyReader&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  std::string text() {
    const std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::mutex mutex_;
  std::string text_;
  std::thread reader_;
};

class CliSystemTest : public ::testing::Test {
 protected:
  CliSystemTest() : jack_(dir_.path()) {
    run_.dir = dir_.path();
    run_.jack_server = jack_.name();
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "binding the pty over a tty node needs root";
    ASSERT_TRUE(std::filesystem::exists(std::string("/dev/") + bound_tty)) << "no tty node to bind the pty over";
  }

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

  // vantrel-update with the run's environment less every display variable; its standard
  // output to `out` (a file, a pty, a pipe's /proc/self/fd path), standard error to err_name.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args, const std::string& out,
                                      const std::string& err_name) {
    auto argv = run_.command(VANTREL_CLI);
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = run_.environment();
    std::erase_if(env, [](const std::string& e) { return e.starts_with("DISPLAY=") || e.starts_with("QT_QPA_PLATFORM="); });
    env.insert(env.end(), {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
    return std::make_unique<ChildProcess>(argv, ChildOptions{(dir_.path() / err_name).string(), out, env});
  }

  [[nodiscard]] std::filesystem::path cli_log() const { return dir_.path() / "data" / "Kestrune" / "Vantrel Firmware Update CLI.log"; }
  [[nodiscard]] std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

  TempDir dir_{"vantrel-cli-system"};
  JackServer jack_;
  UpdaterRun run_;
};

// The JSON lines of a run, each parsed and held to the schema by Python's json module.
::testing::AssertionResult follows_schema(const std::filesystem::path& json_file) {
  const std::string script =
      "import json, sys\n"
      "need = {'stage': {'stage', 'count', 'board'}, 'status': {'stage', 'text'}, 'busy': {'stage', 'busy'},\n"
      "        'progress': {'stage', 'percent'}, 'error': {'stage', 'message'}, 'done': set(),\n"
      "        'version': {'synth', 'carried', 'downgrade'}, 'board': {'board', 'hash', 'carried', 'current'},\n"
      "        'result': {'command', 'status', 'result'}}\n"
      "lines = open(sys.argv[1], encoding='utf-8').read().splitlines()\n"
      "assert lines, 'no lines'\n"
      "for line in lines:\n"
      "    o = json.loads(line)\n"
      "    assert o['type'] in need, line\n"
      "    assert need[o['type']] <= set(o), line\n"
      "assert json.loads(lines[-1])['type'] == 'result', lines[-1]\n";
  ChildProcess python({"python3", "-c", script, json_file.string()}, ChildOptions{json_file.string() + ".check", {}, {}});
  const auto status = python.wait(60s);
  if (status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << read_file(json_file.string() + ".check");
}

// check, then update --yes --verify --json, then check again: 3, 0, 0. The program links no
// Qt GUI at all.
TEST_F(CliSystemTest, ChecksUpdatesAndVerifiesTheSimulatedSynthWithoutADisplay) {
  ChildProcess ldd({"ldd", VANTREL_CLI}, ChildOptions{"/dev/null", {}, {}});
  const std::string libraries = ldd.read_rest(30s);
  EXPECT_EQ(ldd.wait(30s), 0);
  EXPECT_TRUE(has(libraries, "libQt6Core.so"));
  EXPECT_FALSE(has(libraries, "libQt6Gui.so") || has(libraries, "libQt6Quick.so") || has(libraries, "libQt6Qml.so"))
      << libraries;

  Simulator sim(jack_, dir_.path(), make_state());
  run_.bind_pty = sim.pty();

  auto check = start({"check"}, file("check1.out").string(), "check1.err");
  EXPECT_EQ(check->wait(120s), 3) << read_file(file("check1.err"));
  const auto before = read_file(file("check1.out"));
  // The USB board's hash differs from the others': the synth's text is "Corrupted", as in the window.
  EXPECT_TRUE(has(before, "Synth version: Corrupted\nCarried version: V2.0\n")) << before;
  EXPECT_TRUE(has(before, "USB board: 6bb932f970, carried 6bb932f970: current\n")) << before;
  EXPECT_TRUE(has(before, "An update is available.\n")) << before;

  auto update = start({"update", "--yes", "--verify", "--json"}, file("update.json").string(), "update.err");
  EXPECT_EQ(update->wait(300s), 0) << read_file(file("update.err"));
  EXPECT_EQ(read_file(file("update.err")), "");
  EXPECT_TRUE(follows_schema(file("update.json")));
  const auto json = read_file(file("update.json"));
  EXPECT_TRUE(has(json, "{\"type\":\"result\",\"command\":\"update\",\"status\":0,\"result\":\"verified\"}\n")) << json;
  EXPECT_TRUE(has(json, "{\"type\":\"board\",\"board\":\"ui\",\"hash\":\"6bb932f970\",\"carried\":\"6bb932f970\",\"current\":true}"));
  const auto log = read_lines(cli_log());
  std::vector<std::string> order = {
      "INFO [firmware_updater] Firmware version V2.0",
      "DEBUG [firmware_updater] Setting stage to Some(1)/4",
      "DEBUG [firmware_updater] USB firmware already updated, skipping",
      "DEBUG [firmware_updater] Setting stage to Some(2)/4",
      "DEBUG [firmware_updater] Setting stage to Some(3)/4",
      "DEBUG [firmware_updater] Setting stage to Some(4)/4",
      "DEBUG [firmware_updater] Restoring USB MIDI",
      "INFO [firmware_updater::cli] Verifying the UI board: it reports 6bb932f970, the carried set 6bb932f970: equal",
  };
  auto at = log.begin();
  for (const auto& line : order) {
    at = std::find(at, log.end(), line);
    EXPECT_NE(at, log.end()) << "not in the log in order: " << line;
    if (at == log.end()) break;
  }
  // The window's log is never touched by a terminal run.
  EXPECT_FALSE(std::filesystem::exists(run_.log_file()));

  auto after = start({"check"}, file("check2.out").string(), "check2.err");
  EXPECT_EQ(after->wait(120s), 0) << read_file(file("check2.err"));
  EXPECT_TRUE(has(read_file(file("check2.out")), "Every board is current.\n"));
}

// The first Ctrl-C during stage 3 names the board and lets the update finish; meanwhile a
// second instance is refused. On the pty the bar is redrawn in place.
TEST_F(CliSystemTest, TheFirstCtrlCLetsTheUpdateFinishAndASecondInstanceIsRefused) {
  Simulator sim(jack_, dir_.path(), make_state(), {"--fault", "slow-erase:4000"});
  run_.bind_pty = sim.pty();
  PtyReader pty;
  auto update = start({"update", "--yes"}, pty.path(), "update.err");
  ASSERT_TRUE(wait_for_line(cli_log(), "Setting stage to Some(3)/4", 120s));

  auto second = start({"check"}, file("second.out").string(), "second.err");
  EXPECT_EQ(second->wait(60s), 1);
  EXPECT_TRUE(read_file(file("second.err")).starts_with("vantrel-update: another vantrel-update is running"))
      << read_file(file("second.err"));

  update->signal(SIGINT);
  EXPECT_TRUE(wait_for_text(file("update.err"), "Press Ctrl-C again to stop", 30s));
  EXPECT_EQ(update->wait(300s), 0) << read_file(file("update.err"));
  EXPECT_TRUE(has(read_file(file("update.err")),
                  "Ctrl-C: the UI board is being written (stage 3/4). Press Ctrl-C again to stop; the UI board is then "
                  "left for the next run.\n"));
  const auto shown = pty.text();
  EXPECT_TRUE(has(shown, "\r\x1b[K[3/4] UI board: Programming... [")) << shown.substr(0, 2000);
  EXPECT_TRUE(has(shown, "All done, bleep away!"));
}

// The second Ctrl-C stops the update in stage 3 (status 130, RestoreUsbMidi sent), and the
// next run, with its standard output a pipe whose reader goes away in stage 3, completes.
TEST_F(CliSystemTest, TheSecondCtrlCStopsAndTheNextRunCompletesWhateverBecomesOfItsOutput) {
  Simulator sim(jack_, dir_.path(), make_state(), {"--fault", "slow-erase:4000"});
  run_.bind_pty = sim.pty();
  {
    auto update = start({"update", "--yes"}, file("stopped.out").string(), "stopped.err");
    ASSERT_TRUE(wait_for_line(cli_log(), "Setting stage to Some(3)/4", 120s));
    update->signal(SIGINT);
    ASSERT_TRUE(wait_for_text(file("stopped.err"), "Press Ctrl-C again to stop", 30s));
    update->signal(SIGINT);
    EXPECT_EQ(update->wait(120s), 130) << read_file(file("stopped.err"));
    EXPECT_TRUE(has(read_file(file("stopped.err")), "vantrel-update: stopped by the user in stage 3/4; the UI board is "
                                                    "left for the next run"));
    EXPECT_TRUE(wait_for_line(cli_log(), "SIGINT again: stopping the update", 1s));
    EXPECT_TRUE(has(read_file(file("stopped.out")), std::string("Stage 3/4: UI board\n")));
  }

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Started with SIGPIPE at its default, as from a shell: this test process may ignore it, and
  // an ignored signal stays ignored across exec.
  const auto old_pipe = ::signal(SIGPIPE, SIG_DFL);
  auto update = start({"update", "--yes"}, "/proc/self/fd/" + std::to_string(fds[1]), "next.err");
  ::signal(SIGPIPE, old_pipe);
  ::close(fds[1]);
  ASSERT_TRUE(wait_for_line(cli_log(), "Setting stage to Some(3)/4", 120s));
  ::close(fds[0]);
  EXPECT_EQ(update->wait(300s), 0) << read_file(file("next.err"));
  EXPECT_TRUE(wait_for_line(cli_log(), "Standard output failed during the run: Broken pipe", 1s));
  EXPECT_TRUE(has(read_file(file("next.err")), "vantrel-update: standard output failed during the run: Broken pipe\n"));
  ASSERT_EQ(sim.stop(), 0);

  pemrin_core::VirtualClock clock;
  vantrel_sim::Synth synth(clock);
  ASSERT_TRUE(synth.load(dir_.path() / "synth.state").has_value());
  const auto carried = vantrel_sim::carried_version_hash;
  EXPECT_EQ(synth.version_hashes(), (vantrel_sim::VersionHashes{carried, carried, carried}));
}

// The synth's serial port as the program sees it, across synths: a pty of the test's own (its
// slave bound over the tty node for the whole run), relayed to the pty of whichever vantrel-sim
// is plugged in now, if any. While none is, the udev shim's file is gone too, so the port is
// not listed, as when a synth is unplugged.
class SerialRelay {
 public:
  explicit SerialRelay(std::filesystem::path present_file) : present_(std::move(present_file)) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw std::runtime_error("no pty");
    path_ = ::ptsname(master_);
    keep_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // the master never sees a hang-up
    termios raw{};
    ::tcgetattr(keep_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(keep_, TCSANOW, &raw);
    thread_ = std::thread([this] { run(); });
  }
  ~SerialRelay() {
    ending_ = true;
    thread_.join();
    unplug();
    ::close(keep_);
    ::close(master_);
  }
  SerialRelay(const SerialRelay&) = delete;
  SerialRelay& operator=(const SerialRelay&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

  void plug(const std::string& sim_pty) {
    const int fd = ::open(sim_pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error("cannot open " + sim_pty);
    termios raw{};
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
    {
      const std::lock_guard lock(mutex_);
      sim_ = fd;
    }
    std::ofstream(present_) << "plugged in\n";
  }
  void unplug() {
    std::filesystem::remove(present_);
    const std::lock_guard lock(mutex_);
    if (sim_ >= 0) ::close(sim_);
    sim_ = -1;
  }

 private:
  void run() {
    char buffer[4096];
    while (!ending_) {
      const std::lock_guard lock(mutex_);
      pollfd fds[2] = {{master_, POLLIN, 0}, {sim_, POLLIN, 0}};
      if (::poll(fds, sim_ >= 0 ? 2 : 1, 5) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        const auto n = ::read(master_, buffer, sizeof buffer);
        if (n > 0 && sim_ >= 0) write_all(sim_, buffer, static_cast<std::size_t>(n));
      }
      if (sim_ >= 0 && (fds[1].revents & POLLIN) != 0) {
        const auto n = ::read(sim_, buffer, sizeof buffer);
        if (n > 0) write_all(master_, buffer, static_cast<std::size_t>(n));
      }
    }
  }
  static void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const auto n = ::write(fd, data, size);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        ::poll(nullptr, 0, 1);
        continue;
      }
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  std::filesystem::path present_;
  int master_ = -1;
  int keep_ = -1;
  std::string path_;
  std::mutex mutex_;
  int sim_ = -1;
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

std::size_t count_in(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// --watch through two synths, one after the other (vantrel-sim started, ended, started again),
// and Ctrl-C while it waits for a third.
TEST_F(CliSystemTest, WatchUpdatesTwoSynthsOneAfterTheOther) {
  SerialRelay relay(dir_.path() / "plugged-in");
  run_.bind_pty = relay.path();
  run_.extra_env.push_back("VANTREL_SHIM_PRESENT_FILE=" + (dir_.path() / "plugged-in").string());
  const auto out = file("watch.out");
  std::unique_ptr<ChildProcess> watch;
  for (int synth = 1; synth <= 2; ++synth) {
    SCOPED_TRACE("synth " + std::to_string(synth));
    const auto folder = dir_.path() / ("synth" + std::to_string(synth));
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(make_state(), folder / "synth.state");
    Simulator sim(jack_, folder, folder / "synth.state");
    relay.plug(sim.pty());
    if (!watch) watch = start({"update", "--watch", "--verify"}, out.string(), "watch.err");
    const std::string line = "Synth " + std::to_string(synth) + ": Corrupted -> V2.0, ";
    ASSERT_TRUE(wait_for_text(out, line, 300s)) << read_file(out) << read_file(file("watch.err"));
    EXPECT_TRUE(wait_for_text(out, "Unplug the synth for the next one.", 30s));
    relay.unplug();
    EXPECT_EQ(sim.stop(), 0);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (count_in(read_file(out), "Waiting for a synth") < static_cast<std::size_t>(synth + 1) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(count_in(read_file(out), "Waiting for a synth"), static_cast<std::size_t>(synth + 1)) << read_file(out);
  }
  watch->signal(SIGINT);
  EXPECT_EQ(watch->wait(30s), 0) << read_file(file("watch.err"));
  const auto text = read_file(out);
  EXPECT_EQ(count_in(text, " s, verified\n"), 2U) << text;
  EXPECT_TRUE(text.ends_with("Watch ended: 2 synths updated, 0 failed.\n")) << text;
}

// The program alone, before any synth: bad command lines and log paths end at once with
// status 2 and one line; a standard output that is already closed ends nothing.
class CliProgramTest : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args, const std::string& out = {}) {
    std::vector<std::string> argv = {VANTREL_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(
        argv, ChildOptions{(dir_.path() / "err").string(), out.empty() ? (dir_.path() / "out").string() : out,
                           {"HOME=" + dir_.path().string(), "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
                            "XDG_RUNTIME_DIR=" + dir_.path().string(), "JACK_NO_START_SERVER=1",
                            "JACK_DEFAULT_SERVER=vantrel-cli-no-server", "DISPLAY", "WAYLAND_DISPLAY"}});
  }
  TempDir dir_{"vantrel-cli-program"};
};

TEST_F(CliProgramTest, BadCommandLinesAndLogPathsAreRefusedAtOnceWithOneLine) {
  const auto dir = dir_.path();
  std::filesystem::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "elsewhere.log", dir / "link");
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--bogus", "check"}, "vantrel-update: Unknown option 'bogus'.\n"},
      {{}, "vantrel-update: no command given: check or update (see --help)\n"},
      {{"check", "--verify"}, "vantrel-update: --verify is an option of update only\n"},
      {{"check", "--log", (dir / "folder").string()},
       "vantrel-update: --log: The log file's path is a directory: " + (dir / "folder").string() + "\n"},
      {{"check", "--log", (dir / "fifo").string()},
       "vantrel-update: --log: The log file's path is not a regular file: " + (dir / "fifo").string() + "\n"},
      {{"check", "--log", (dir / "link").string()},
       "vantrel-update: --log: The log file's path is not a regular file: " + (dir / "link").string() + "\n"},
      {{"check", "--log", "/dev/null"}, "vantrel-update: --log: The log file's path is not a regular file: /dev/null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto program = start(c.args);
    EXPECT_EQ(program->wait(30s), 2);
    EXPECT_EQ(read_file(dir / "err"), c.line);
    EXPECT_EQ(read_file(dir / "out"), "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.log"));
}

TEST_F(CliProgramTest, WithoutASynthCheckEndsWithOneAndTheReasonAndTheWindowsLogStaysAsItWas) {
  const auto window_log = dir_.path() / "data" / "Kestrune" / "Vantrel Firmware Update.log";
  std::filesystem::create_directories(window_log.parent_path());
  { std::ofstream(window_log) << "the window's last run\n"; }
  auto program = start({"check"});
  EXPECT_EQ(program->wait(60s), 1);
  EXPECT_EQ(read_file(dir_.path() / "err"),
            "vantrel-update: no synth found: no MIDI input port whose name begins with Vantrel\n");
  EXPECT_EQ(read_file(window_log), "the window's last run\n");
  EXPECT_TRUE(has(read_file(window_log.parent_path() / "Vantrel Firmware Update CLI.log"),
                  "ERROR [firmware_updater] Failed to open MIDI connection to check version: DeviceNotFoundError\n"));
}

TEST_F(CliProgramTest, AStandardOutputClosedBeforeTheStartEndsNothing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // SIGPIPE at its default, as a shell leaves it: an ignored signal stays ignored across exec.
  const auto old_pipe = ::signal(SIGPIPE, SIG_DFL);
  auto program = start({"--help"}, "/proc/self/fd/" + std::to_string(fds[1]));
  ::signal(SIGPIPE, old_pipe);
  ::close(fds[1]);
  EXPECT_EQ(program->wait(30s), 0);
}

}  // namespace
}  // namespace vantrel_system
