// vantrel-sim as a user meets it, without JACK: its options, a client that floods the
// pseudo-terminal and never reads (the tool stays responsive, bounded, and ends on SIGTERM
// with its state saved; stm32flash still writes and verifies afterwards), and its boot drive
// folder (the user's files are never touched; links and oversized files are not taken).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "child_process.hpp"
#include "drive_folder.hpp"
#include "firmware/images.hpp"
#include "pemrin_core/clock.hpp"
#include "tool_test_util.hpp"
#include "util/temp_dir.hpp"
#include "vantrel_sim/faults.hpp"
#include "vantrel_sim/synth.hpp"

namespace vantrel_sim::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The resident memory of a process, in KiB (0 when it cannot be read).
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

class SimTool : public ::testing::Test {
 protected:

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                      const std::vector<std::string>& environment = {}) {
    std::vector<std::string> argv{VANTREL_SIM_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, ChildOptions{err_file().string(), {}, environment});
  }
  fs::path err_file() const { return dir_ / "sim.err"; }

  util::TempDir temp_{"vantrel-sim-tool"};
  fs::path dir_ = temp_.path();
};

TEST_F(SimTool, ABadOptionEndsItWithStatus2AndOneLineNamingIt) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "users");
  std::ofstream(dir_ / "users" / "notes.txt") << "the user's";
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, "'bogus'"},
      {{"--flash", "new"}, "--flash takes blank, carried or old, not 'new'"},
      {{"--flash"}, "'--flash'"},
      {{"--fault", "nope"}, "--fault: unknown fault \"nope\"; the faults are nack-sync, "},
      {{"--fault", "stray-bytes:x"}, "--fault: fault \"stray-bytes\" has a bad value \"x\""},
      {{"--fault", "stray-bytes:3000000000"}, "--fault: fault \"stray-bytes\" takes a value from 1 to 4096, not 3000000000"},
      {{"--fault", "slow-erase:9223372036854775808"}, "fault \"slow-erase\" takes a value from 0 to 3600000"},
      {{"--realistic", "--no-delay"}, "--realistic and --no-delay exclude each other"},
      {{"--jack-name", ""}, "--jack-name takes a name"},
      {{"stray"}, "'stray'"},
      {{"--state", (dir_ / "fifo").string()}, (dir_ / "fifo").string() + " is not a regular file"},
      {{"--state", (dir_ / "missing" / "state").string()}, "does not exist"},
      {{"--drive", (dir_ / "users").string()}, (dir_ / "users").string() + " is not empty"},
      {{"--drive", (dir_ / "fifo").string()}, "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    std::vector<std::string> args{"--bootloader"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto sim = start(args);
    // Nothing started: no pseudo-terminal is printed.
    EXPECT_EQ(sim->read_rest(10s), "");
    EXPECT_EQ(sim->wait(10s), 2);
    const std::string err = contents(err_file());
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("vantrel-sim: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.named), std::string::npos) << err;
  }
  EXPECT_EQ(contents(dir_ / "users" / "notes.txt"), "the user's");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "users"), fs::directory_iterator()), 1);

  const auto output_of = [&](const std::vector<std::string>& args) {
    auto sim = start(args);
    std::string out = sim->read_rest(10s);
    EXPECT_EQ(sim->wait(10s), 0);
    return out;
  };
  for (const char* option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    EXPECT_NE(output_of({option}).find("vantrel-sim"), std::string::npos);
  }
  // The demo's names for the same things work here too, beside the tool's own.
  const std::string help = output_of({"--help"});
  for (const char* name : {"--list-faults", "--fault <NAME[:VALUE]>", "--version-text, --synth-version <TEXT>", "--no-delay"}) {
    EXPECT_NE(help.find(name), std::string::npos) << name << " is not in\n" << help;
  }
  const std::string faults = output_of({"--list-faults"});
  EXPECT_EQ(faults.rfind("nack-sync[:VALUE]  ", 0), 0u) << faults;
  EXPECT_NE(faults.find("\nstray-bytes[:VALUE]  stray bytes 0x5A before every answer (value: how many) (1 to 4096)\n"),
            std::string::npos)
      << faults;
  EXPECT_EQ(faults, fault_list_text());
  EXPECT_EQ(output_of({"--fault", "list"}), faults);
  EXPECT_EQ(output_of({"--fault", "chatter", "--fault", "list"}), faults);
}

// The test's own end of the pseudo-terminal, raw and non-blocking.
class PtyClient {
 public:
  explicit PtyClient(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    termios raw{};
    if (fd_ >= 0 && ::tcgetattr(fd_, &raw) == 0) {
      cfmakeraw(&raw);
      ::tcsetattr(fd_, TCSANOW, &raw);
    }
  }
  ~PtyClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  PtyClient(const PtyClient&) = delete;
  PtyClient& operator=(const PtyClient&) = delete;
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }

  // Writes total synchronisation bytes (0x7F, as a tool that retries its start-up would)
  // without reading anything back; false when the tool stops taking them (nothing could be
  // written for within).
  bool flood(std::size_t total, std::chrono::milliseconds within) {
    const std::vector<std::uint8_t> chunk(4096, 0x7F);
    for (std::size_t sent = 0; sent < total;) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
      const ssize_t n = ::write(fd_, chunk.data(), std::min(chunk.size(), total - sent));
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// Nobody reads its standard output after the first line, and more lines are asked for than a
// pipe holds (and, in the first row, far more than its own queue holds): the tool still serves
// its boot drive, what it keeps of them stays bounded, each signal that ends it (SIGHUP too:
// its terminal closed) saves the state and empties the drive folder, and every line asked for
// is either in the pipe or counted as dropped.
TEST_F(SimTool, AnOutputNobodyReadsNeverHoldsItAndEachEndingSignalSavesTheStateAndEmptiesTheDrive) {
  const auto outside = dir_ / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "kept") << "the user's";
  struct Row {
    int signal;
    int asks;  // "status" lines, some 100 bytes of answer each
  };
  // Freed memory is given back at once, so that resident memory shows what the tool holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0";
  for (const Row& row : {Row{SIGTERM, 80000}, Row{SIGINT, 1000}, Row{SIGHUP, 1000}}) {
    SCOPED_TRACE(::strsignal(row.signal));
    const auto state = dir_ / "state";
    const auto drive = dir_ / "drive";  // the user's empty folder: emptied again, and left
    fs::remove(state);
    fs::create_directory(drive);
    auto sim = start({"--bootloader", "--boot-drive", "--drive", drive.string(), "--state", state.string()},
                     {asan_options});
    ASSERT_TRUE(sim->read_line(10s).has_value());
    ASSERT_TRUE(eventually([&] { return fs::exists(drive / "INFO_UF2.TXT"); }, 10s));
    const long settled = resident_kib(sim->pid());
    std::string asks;
    for (int i = 0; i < row.asks; ++i) asks += "status\n";
    // The tool reads its input while nobody reads its output: all of it is taken.
    ASSERT_TRUE(sim->write_stdin_within(asks, 30s)) << contents(err_file());
    // What a user copied onto the drive besides an image: a folder, and a link to one of theirs.
    fs::create_directories(drive / "folder" / "inner");
    std::ofstream(drive / "folder" / "inner" / "notes.txt") << "copied";
    fs::create_directory_symlink(outside, drive / "link");
    // A file too large for the drive, again and again: each is refused with a line on standard
    // error in a turn of the tool's loop of its own, which reads the next 64 KiB of the asks on
    // the way, so that all of them are read by the last; a loop held by its output stops
    // refusing.
    for (std::size_t i = 0; i < asks.size() / (64 * 1024) + 5; ++i) {
      const std::string name = "huge" + std::to_string(i) + ".uf2";
      { std::ofstream huge(drive / name); }
      fs::resize_file(drive / name, std::uintmax_t{1} << 30);
      ASSERT_TRUE(eventually([&] { return contents(err_file()).find(name + " is larger") != std::string::npos; }, 10s))
          << name;
    }
    // Some 8 MB of answers in the first row (some 30 MB held, were they all kept), and a queue
    // of 256 KiB.
    EXPECT_LT(resident_kib(sim->pid()) - settled, 12 * 1024);
    sim->signal(row.signal);
    EXPECT_EQ(sim->wait(10s), 0);
    pemrin_core::VirtualClock clock;
    Synth synth(clock);
    EXPECT_TRUE(synth.load(state).has_value());
    EXPECT_TRUE(fs::is_directory(drive));
    EXPECT_TRUE(fs::is_empty(drive));
    EXPECT_EQ(contents(outside / "kept"), "the user's");
    const std::string out = sim->read_rest(10s);
    const std::string err = contents(err_file());
    const auto said = err.find(" lines of standard output dropped: nobody read them");
    ASSERT_NE(said, std::string::npos) << err;
    const auto from = err.rfind("vantrel-sim: ", said) + std::strlen("vantrel-sim: ");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n') + std::stoll(err.substr(from, said - from)), row.asks) << err;
    fs::remove_all(drive);
  }
}

// What cannot be removed from the drive folder at the end (here a folder nested deeper than
// the tool goes) is named on standard error and fails the end, as a state not saved does; the
// state is saved all the same.
TEST_F(SimTool, WhatTheDriveFolderKeepsAtTheEndIsNamedAndEndsItWithStatus1) {
  const auto state = dir_ / "state";
  const auto drive = dir_ / "drive";
  auto sim = start({"--bootloader", "--boot-drive", "--drive", drive.string(), "--state", state.string()});
  ASSERT_TRUE(sim->read_line(10s).has_value());
  ASSERT_TRUE(eventually([&] { return fs::exists(drive / "INFO_UF2.TXT"); }, 10s));
  fs::path deep = drive;
  for (int i = 0; i < 40; ++i) deep /= "d";
  fs::create_directories(deep);
  std::ofstream(deep / "notes.txt") << "copied";
  std::ofstream(drive / "copied.txt") << "copied";
  sim->signal(SIGTERM);
  EXPECT_EQ(sim->wait(10s), 1);
  fs::path kept = drive;
  for (int i = 0; i < 33; ++i) kept /= "d";
  const std::string err = contents(err_file());
  EXPECT_NE(err.find("vantrel-sim: cannot remove " + kept.string() + ": nested more than 32 folders deep\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(drive / "copied.txt"));
  EXPECT_FALSE(fs::exists(drive / "INFO_UF2.TXT"));
  pemrin_core::VirtualClock clock;
  Synth synth(clock);
  EXPECT_TRUE(synth.load(state).has_value());
}

// Without link timing every answer is ready at once and waits for the client; with the
// realistic timing the answers pile up in the model instead, and the flood is what waits.
TEST_F(SimTool, AClientThatFloodsAndNeverReadsCannotWedgeItAndASignalStillEndsItWithTheStateSaved) {
  if (!fs::exists(VANTREL_STM32FLASH)) GTEST_SKIP() << "stm32flash is not installed";
  const auto image_file = dir_ / "voice.bin";
  const auto image = firmware::voice_firmware();
  std::ofstream(image_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // Freed memory is given back at once, so that resident memory shows what the tool holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0";

  for (const bool realistic : {false, true}) {
    SCOPED_TRACE(realistic ? "realistic timing" : "no timing");
    const auto state = dir_ / (realistic ? "realistic.state" : "state");
    std::vector<std::string> args{"--bootloader", "--state", state.string()};
    if (realistic) args.emplace_back("--realistic");
    auto sim = start(args, {asan_options});
    const auto pty = sim->read_line(10s);
    ASSERT_TRUE(pty.has_value());
    // The tool has taken every byte the client wrote once its count says so; the last count
    // line stays for a look at what was dropped.
    std::string last;
    const auto taken = [&](std::size_t written) -> ::testing::AssertionResult {
      const std::string in = "line: " + std::to_string(written) + " bytes in,";
      const bool ok = eventually(
          [&] {
            sim->write_stdin("line\n");
            last = sim->read_line(10s).value_or("");
            return last.rfind(in, 0) == 0;
          },
          10s);
      return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << last;
    };
    const auto dropped_in = [&] {
      unsigned long long in = 0;
      unsigned long long dropped = 0;
      EXPECT_EQ(std::sscanf(last.c_str(), "line: %llu bytes in, %llu dropped", &in, &dropped), 2) << last;
      return dropped;
    };
    {
      PtyClient client(*pty);
      ASSERT_TRUE(client.is_open());
      ASSERT_TRUE(client.flood(1 << 20, 10s));
      ASSERT_TRUE(taken(1 << 20));
      const long settled = resident_kib(sim->pid());
      std::size_t written = 17 << 20;
      ASSERT_TRUE(client.flood(16 << 20, 10s)) << "the tool stopped reading its pseudo-terminal";
      ASSERT_TRUE(taken(written));
      // What the client never read is dropped, not kept: far less than the 16 MiB written.
      EXPECT_LT(resident_kib(sim->pid()) - settled, 8 * 1024);
      EXPECT_NE(contents(err_file()).find("vantrel-sim: the client does not read"), std::string::npos);
      // Its last bytes come once the synth has caught up a little and are taken, not dropped:
      // the flood is still owed its answers, and the flush below still throws them away.
      ASSERT_TRUE(eventually(
          [&] {
            const auto before = dropped_in();
            written += 2;
            return client.flood(2, 10s) && taken(written) && dropped_in() == before;
          },
          10s))
          << last;
    }

    // A client that reads gets every answer: stm32flash writes and verifies the voice image
    // (with the realistic timing, which takes long, it reads the chip id).
    std::vector<std::string> argv{VANTREL_STM32FLASH, "-m", "8n1"};
    if (!realistic) argv.insert(argv.end(), {"-w", image_file.string(), "-v", "-S", "0x08000000"});
    argv.push_back(*pty);
    {
      ChildProcess tool(argv, (dir_ / "stm32flash.err").string());
      tool.close_stdin();
      const std::string out = tool.read_rest(120s);
      EXPECT_EQ(tool.wait(10s), 0) << out << contents(dir_ / "stm32flash.err");
      EXPECT_NE(out.find(realistic ? "Device ID    : 0x0450" : "Wrote and verified address 0x080b07cd (100.00%) Done."),
                std::string::npos)
          << out;
    }

    // Flooded again and left so, SIGTERM (SIGINT in the second round) still ends it, and it
    // saves the state.
    PtyClient client(*pty);
    ASSERT_TRUE(client.flood(1 << 20, 10s));
    sim->signal(realistic ? SIGINT : SIGTERM);
    EXPECT_EQ(sim->wait(5s), 0);
    pemrin_core::VirtualClock clock;
    Synth synth(clock);
    ASSERT_TRUE(synth.load(state).has_value());
    const auto flash = synth.voice_flash();
    EXPECT_EQ(std::equal(image.begin(), image.end(), flash.begin()), !realistic);
  }
}

TEST_F(SimTool, TheDriveFolderTakesOnlyRegularFilesOfImageSizeAndLeavesNothingBehind) {
  const auto drive = dir_ / "drive";
  const auto uf2 = firmware::usb_firmware();
  const auto outside = dir_ / "outside.uf2";
  std::ofstream(outside, std::ios::binary)
      .write(reinterpret_cast<const char*>(uf2.data()), static_cast<std::streamsize>(uf2.size()));

  auto sim = start({"--bootloader", "--boot-drive", "--drive", drive.string()});
  ASSERT_TRUE(sim->read_line(10s).has_value());
  ASSERT_TRUE(eventually([&] { return fs::exists(drive / "INFO_UF2.TXT"); }, 10s));
  const auto status = [&] {
    sim->write_stdin("status\n");
    return sim->read_line(10s).value_or("");
  };
  const std::string before = status();
  ASSERT_NE(before.find("usb: boot drive"), std::string::npos) << before;

  // A link to a whole UF2 file is not followed; a sparse file far larger than any image is
  // refused with a line, and the tool goes on.
  fs::create_symlink(outside, drive / "link.uf2");
  {
    std::ofstream huge(drive / "huge.uf2", std::ios::binary);
  }
  fs::resize_file(drive / "huge.uf2", std::uintmax_t{1} << 30);
  ASSERT_TRUE(eventually([&] { return contents(err_file()).find("huge.uf2 is larger than any image") != std::string::npos; }, 10s))
      << contents(err_file());
  EXPECT_EQ(status(), before);

  std::ofstream(drive / "firmware.uf2", std::ios::binary)
      .write(reinterpret_cast<const char*>(uf2.data()), static_cast<std::streamsize>(uf2.size()));
  ASSERT_TRUE(eventually([&] { return status().find("usb: program") != std::string::npos; }, 10s));
  EXPECT_NE(status().find("usb 6bb932f970"), std::string::npos);

  sim->close_stdin();
  EXPECT_EQ(sim->wait(10s), 0);
  // The folder it made is gone; what the link pointed to is still there.
  EXPECT_FALSE(fs::exists(drive));
  EXPECT_EQ(contents(outside).size(), uf2.size());
}

// The drive's own files are written anew: a link or a hard link put in the folder under the
// file's name is replaced, and what it led to stays as it was.
TEST(DriveFolderFile, IsWrittenAnewNeverThroughALinkOrIntoAFileLinkedElsewhere) {
  util::TempDir temp{"vantrel-sim-drive-file"};
  const fs::path users = temp.path() / "users.txt";
  const fs::path through = temp.path() / "made-through-a-link";
  const fs::path folder = temp.path() / "drive";
  std::ofstream(users) << "the user's";
  fs::create_directory(folder);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}},
      {"an old file", [](const fs::path& at) { std::ofstream(at) << "an old text that is longer"; }},
      {"a link to the user's file", [&](const fs::path& at) { fs::create_symlink(users, at); }},
      {"a link to no file yet", [&](const fs::path& at) { fs::create_symlink(through, at); }},
      {"a hard link to the user's file", [&](const fs::path& at) { fs::create_hard_link(users, at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = folder / "INFO_UF2.TXT";
    c.plant(file);
    ASSERT_TRUE(tool::write_new_file(dir, "INFO_UF2.TXT", "Board-ID: RPI-RP2\n"));
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
    EXPECT_EQ(fs::hard_link_count(file), 1u);
    EXPECT_EQ(contents(file), "Board-ID: RPI-RP2\n");
    EXPECT_EQ(contents(users), "the user's");
    EXPECT_FALSE(fs::exists(through));
    fs::remove(file);
  }
  ::close(dir);
}

}  // namespace
}  // namespace vantrel_sim::testing
