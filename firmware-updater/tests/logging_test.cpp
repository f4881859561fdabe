// The log file as a started program leaves it, through a small start-up program run as a
// child process (no shell, with a time bound) with its data folder in a fresh temporary
// folder; and the base folders the log goes into.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "logging.hpp"
#include "util/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vantrel_sim::testing::ChildOptions;
using vantrel_sim::testing::ChildProcess;
using namespace std::chrono_literals;

struct ProbeResult {
  std::optional<int> status;  // nothing: it did not end within the bound (and was killed)
  std::string output;
  std::string error;
};

class LogFile : public testing::Test {
 protected:
  // A folder the test made read-only is made writable again, so that it can be removed.
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(root_ / "readonly", fs::perms::owner_all, ignored);
  }

  // Runs the probe with XDG_DATA_HOME set to data_home, bounded.
  ProbeResult run_probe(const fs::path& data_home, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VANTREL_LOG_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto err = root_ / "probe.err";
    ChildProcess probe(argv, ChildOptions{err.string(), {}, {"XDG_DATA_HOME=" + data_home.string()}});
    ProbeResult result;
    result.output = probe.read_rest(20s);
    result.status = probe.wait(20s);
    result.error = read(err);
    return result;
  }

  fs::path log_of(const fs::path& data_home) const { return data_home / "Kestrune" / "Vantrel Firmware Update.log"; }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  util::TempDir temp_{"vantrel-log-test"};
  fs::path root_ = temp_.path();
};

TEST_F(LogFile, IsCreatedWithItsMissingParentFoldersAndHoldsTheLinesExactly) {
  const fs::path data_home = root_ / "a" / "b";
  ASSERT_EQ(run_probe(data_home, {"Firmware version V2.0", "second"}).status, 0);
  EXPECT_EQ(read(log_of(data_home)), "INFO [firmware_updater] Firmware version V2.0\nINFO [firmware_updater] second\n");
}

TEST_F(LogFile, ASecondRunLeavesOnlyItsOwnLines) {
  ASSERT_EQ(run_probe(root_, {"first run with a long line"}).status, 0);
  ASSERT_EQ(run_probe(root_, {"again"}).status, 0);
  EXPECT_EQ(read(log_of(root_)), "INFO [firmware_updater] again\n");
}

// Every folder the program makes is the user's alone, and so is the file.
TEST_F(LogFile, TheFoldersItMakesAre0700AndTheFile0600) {
  const fs::path data_home = root_ / "made";
  const auto old_mask = ::umask(0);  // the modes are the program's own, not the umask's
  const auto result = run_probe(data_home, {"line"});
  ::umask(old_mask);
  ASSERT_EQ(result.status, 0) << result.error;
  const auto mode = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(data_home), 0700U);
  EXPECT_EQ(mode(data_home / "Kestrune"), 0700U);
  EXPECT_EQ(mode(log_of(data_home)), 0600U);
}

// What stands at the log's path, or on the way to it, that is not a folder or a regular file
// ends start-up at once with exit status 101 and the reason on standard error: never a hang,
// never a write through a link.
TEST_F(LogFile, APathThatIsNotARegularFileEndsStartUpWith101AndItsReasonOnStandardError) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // makes the case under a folder; its data home
    const char* reason;
  };
  const Case cases[] = {
      {"a directory at the file's path",
       [](const fs::path& at) {
         fs::create_directories(at / "Kestrune" / "Vantrel Firmware Update.log");
         return at;
       },
       "The log file's path is a directory: "},
      {"a FIFO at the file's path",
       [](const fs::path& at) {
         fs::create_directories(at / "Kestrune");
         EXPECT_EQ(::mkfifo((at / "Kestrune" / "Vantrel Firmware Update.log").c_str(), 0600), 0);
         return at;
       },
       "The log file's path is not a regular file: "},
      {"a link at the file's path",
       [](const fs::path& at) {
         fs::create_directories(at / "Kestrune");
         { std::ofstream(at / "elsewhere") << "keep\n"; }
         fs::create_symlink(at / "elsewhere", at / "Kestrune" / "Vantrel Firmware Update.log");
         return at;
       },
       "The log file's path is not a regular file: "},
      {"a file where the log folder must be",
       [](const fs::path& at) {
         fs::create_directories(at);
         { std::ofstream(at / "Kestrune") << "a file\n"; }
         return at;
       },
       "Couldn't create the log folder "},
      {"a data folder that cannot take a folder",
       [](const fs::path&) { return fs::path("/proc/vantrel-no-such-folder"); },
       "Couldn't create the log folder /proc/vantrel-no-such-folder/Kestrune: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data_home = c.make(root_ / std::to_string(++n));
    const auto result = run_probe(data_home, {"Firmware version V2.0"});
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.error.rfind(std::string("ERROR [fatal_error] thread 'main' ended with a fatal error: ") + c.reason, 0),
              0U)
        << result.error;
    EXPECT_EQ(std::count(result.error.begin(), result.error.end(), '\n'), 1) << result.error;
  }
  EXPECT_EQ(read(root_ / "3" / "elsewhere"), "keep\n");  // the link's target is untouched
  EXPECT_TRUE(fs::is_empty(root_ / "1" / "Kestrune" / "Vantrel Firmware Update.log"));
}

// The browser that the page openers start (through xdg-open) gets no descriptor of the log.
TEST_F(LogFile, IsNotInheritedByAProgramTheUpdaterStarts) {
  const auto result = run_probe(root_, {"--spawn", "/bin/ls", "-l", "/proc/self/fd/"});
  ASSERT_EQ(result.status, 0) << result.error;
  EXPECT_NE(result.output.find("->"), std::string::npos) << result.output;  // ls did list its descriptors
  EXPECT_EQ(result.output.find("Vantrel Firmware Update.log"), std::string::npos) << result.output;
}

// Text from outside with a line feed in it cannot forge a record: one record, one line.
TEST_F(LogFile, ARecordWithALineFeedInItsTextStaysOneLine) {
  ASSERT_EQ(run_probe(root_, {"label\nERROR [firmware_updater] forged"}).status, 0);
  EXPECT_EQ(read(log_of(root_)), "INFO [firmware_updater] label\\x0aERROR [firmware_updater] forged\n");
}

// The base folders, looked up from the environment of this process.
class BaseFolders : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  static std::optional<fs::path> log_path() {
    const auto folders = firmware_updater::base_folders();
    if (!folders) return std::nullopt;
    return firmware_updater::log_file_path(*folders);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(BaseFolders, FollowTheXdgDataHomeOrFallBackToLocalShare) {
  struct Case {
    const char* home;
    const char* data;
    const char* config;
    std::optional<fs::path> log;
  };
  const Case cases[] = {
      {"/home/u", "/tmp/xdg-data", nullptr, fs::path("/tmp/xdg-data/Kestrune/Vantrel Firmware Update.log")},
      {"/home/u", nullptr, nullptr, fs::path("/home/u/.local/share/Kestrune/Vantrel Firmware Update.log")},
      {"/home/u", "", nullptr, fs::path("/home/u/.local/share/Kestrune/Vantrel Firmware Update.log")},
      // A relative value is ignored, as the base-directory rules say.
      {"/home/u", "relative/data", nullptr, fs::path("/home/u/.local/share/Kestrune/Vantrel Firmware Update.log")},
      // HOME unset: both XDG folders are needed.
      {nullptr, "/tmp/xdg-data", "/tmp/xdg-config", fs::path("/tmp/xdg-data/Kestrune/Vantrel Firmware Update.log")},
      {nullptr, "/tmp/xdg-data", nullptr, std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
      {nullptr, "relative/data", "/tmp/xdg-config", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.home ? c.home : "(no HOME)") + " " + (c.data ? c.data : "(no data)"));
    const auto set = [](const char* name, const char* value) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("HOME", c.home);
    set("XDG_DATA_HOME", c.data);
    set("XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(log_path(), c.log);
  }
}

}  // namespace
