// The state file: a second synth loaded from it meets the boards as the first left them; what
// is not a state file, or not a regular file, is refused without blocking; and a save that
// fails or is cut off leaves the previous state as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <sstream>

#include "sim_host.hpp"
#include "util/temp_dir.hpp"

namespace vantrel_sim::testing {
namespace {

namespace fs = std::filesystem;

class StateFile : public ::testing::Test {
 protected:

  static std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
  }
  // The folder's entries besides the given ones (a temporary file left behind shows here).
  std::vector<std::string> others(const std::vector<std::string>& expected) const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
    }
    return out;
  }

  util::TempDir temp_{"vantrel-sim-state"};
  fs::path dir_ = temp_.path();
};

TEST_F(StateFile, KeepsModesAndEveryFlash) {
  const auto file = dir_ / "state";
  BootloaderHost b;
  ASSERT_TRUE(b.sync());
  ASSERT_EQ(b.erase({0}), ack);
  ASSERT_EQ(b.write_memory(0x08000000, Bytes(16, 0x11)), ack);
  ASSERT_TRUE(send_midi(b.synth, command_message(boot_usb_mass_storage)));
  ASSERT_TRUE(b.synth.save(file).has_value());

  // Every board of the second synth starts from other contents, so each flash must come from
  // the file.
  pemrin_core::VirtualClock clock;
  SynthConfig blank;
  blank.usb_flash = blank.ui_flash = blank.voice_flash = FlashContents::Blank;
  Synth second(clock, blank);
  ASSERT_NE(second.voice_flash(), b.synth.voice_flash());
  ASSERT_NE(second.ui_flash(), b.synth.ui_flash());
  ASSERT_NE(second.usb_flash(), b.synth.usb_flash());
  ASSERT_TRUE(second.load(file).has_value());
  EXPECT_EQ(second.voice_flash(), b.synth.voice_flash());
  EXPECT_EQ(second.ui_flash(), b.synth.ui_flash());
  EXPECT_EQ(second.usb_flash(), b.synth.usb_flash());
  EXPECT_EQ(second.usb_mode(), UsbMode::BootDrive);
  EXPECT_EQ(second.voice_mode(), VoiceMode::Bootloader);
  EXPECT_FALSE(second.bootloader_synchronised());
  EXPECT_EQ(others({"state"}), std::vector<std::string>{});
}

TEST_F(StateFile, LoadRefusesWhatIsNoStateFileWithoutBlockingAndKeepsTheSynth) {
  pemrin_core::VirtualClock clock;
  {
    Synth valid(clock);
    ASSERT_TRUE(valid.save(dir_ / "valid").has_value());
  }
  std::ofstream(dir_ / "short") << "vantrel-sim state 1\n\x01\x00 too short";
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "valid", dir_ / "link");

  for (const char* name : {"short", "fifo", "folder", "link", "missing"}) {
    SCOPED_TRACE(name);
    SynthConfig blank;
    blank.voice_flash = FlashContents::Blank;
    Synth synth(clock, blank);
    const auto before = synth.voice_flash();
    const auto loaded = synth.load(dir_ / name);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().find((dir_ / name).string()), std::string::npos) << loaded.error();
    EXPECT_EQ(synth.voice_flash(), before);
  }
}

TEST_F(StateFile, SaveRefusesWhatIsNoRegularFileAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  pemrin_core::VirtualClock clock;
  Synth synth(clock);
  for (const fs::path& path : {dir_ / "fifo", dir_ / "folder", dir_ / "missing" / "state"}) {
    SCOPED_TRACE(path.string());
    const auto saved = synth.save(path);
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().find(path.string()), std::string::npos) << saved.error();
    EXPECT_FALSE(check_state_file(path).has_value());
  }
  EXPECT_EQ(fs::symlink_status(dir_ / "fifo").type(), fs::file_type::fifo);
  EXPECT_EQ(others({"fifo", "folder"}), std::vector<std::string>{});
}

// A new state file gets what the umask leaves of 0666, as any file the user makes; an existing
// one keeps its own mode whatever the umask says.
TEST_F(StateFile, ANewFileTakesTheUmaskAndAnOldOneKeepsItsMode) {
  pemrin_core::VirtualClock clock;
  Synth synth(clock);
  const auto mode_of = [](const fs::path& file) {
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  };
  struct Case {
    mode_t umask;
    mode_t existing;  // 0: no file yet
    mode_t expected;
  };
  for (const Case& c : {Case{022, 0, 0644}, Case{077, 0, 0600}, Case{002, 0, 0664}, Case{077, 0664, 0664},
                        Case{022, 0600, 0600}}) {
    SCOPED_TRACE(::testing::Message() << std::oct << "umask " << c.umask << ", existing " << c.existing);
    const auto file = dir_ / "state";
    fs::remove(file);
    if (c.existing != 0) {
      std::ofstream(file) << "old";
      fs::permissions(file, static_cast<fs::perms>(c.existing));
    }
    const mode_t before = ::umask(c.umask);
    const auto saved = synth.save(file);
    ::umask(before);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(mode_of(file), c.expected);
  }
  EXPECT_EQ(others({"state"}), std::vector<std::string>{});
}

// A save in a child process whose files may not grow past 1 MiB (the state is larger): the
// write is cut off half-way, killing the child or failing, as a full disk would.
TEST_F(StateFile, ASaveCutOffHalfWayLeavesTheOldStateAsItWas) {
  const auto file = dir_ / "state";
  {
    pemrin_core::VirtualClock clock;
    SynthConfig carried;
    carried.usb_flash = carried.ui_flash = carried.voice_flash = FlashContents::Carried;
    Synth first(clock, carried);
    ASSERT_TRUE(first.save(file).has_value());
  }
  const std::string old = contents(file);

  struct Case {
    const char* name;
    bool killed;  // SIGXFSZ ends the child, or the write fails with EFBIG
  };
  for (const Case& c : {Case{"killed", true}, Case{"write fails", false}}) {
    SCOPED_TRACE(c.name);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit no_core{0, 0};
      const rlimit small{1 << 20, RLIM_INFINITY};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::setrlimit(RLIMIT_FSIZE, &small);
      ::signal(SIGXFSZ, c.killed ? SIG_DFL : SIG_IGN);
      pemrin_core::VirtualClock clock;
      Synth synth(clock);
      const auto saved = synth.save(file);
      ::_exit(saved ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (c.killed) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    }
    EXPECT_EQ(contents(file), old);
    pemrin_core::VirtualClock clock;
    Synth loaded(clock);
    EXPECT_TRUE(loaded.load(file).has_value());
    EXPECT_EQ(loaded.version_hashes().ui, carried_version_hash);
    // What failed cleaned up after itself; a killed save can only leave its temporary file.
    if (!c.killed) {
      EXPECT_EQ(others({"state"}), std::vector<std::string>{});
    }
    for (const auto& name : others({"state"})) fs::remove(dir_ / name);
  }
}

}  // namespace
}  // namespace vantrel_sim::testing
