// The log file as a started program leaves it, through a small start-up program run as a
// child process with its data folder pointed into a temporary directory.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logging.hpp"

namespace {

namespace fs = std::filesystem;

class LogFile : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vantrel-log-test-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the probe with XDG_DATA_HOME set to data_home; returns its exit status.
  int run_probe(const fs::path& data_home, const std::string& args) {
    const std::string command = "env XDG_DATA_HOME='" + data_home.string() + "' '" VANTREL_LOG_PROBE "' " + args;
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_;
};

TEST_F(LogFile, IsCreatedWithItsMissingParentFoldersAndHoldsTheLinesExactly) {
  const fs::path data_home = root_ / "a" / "b";
  ASSERT_EQ(run_probe(data_home, "'Firmware version V2.0' second"), 0);
  const fs::path file = data_home / "Kestrune" / "Vantrel Firmware Update.log";
  EXPECT_EQ(read(file), "INFO [firmware_updater] Firmware version V2.0\nINFO [firmware_updater] second\n");
}

TEST_F(LogFile, ASecondRunLeavesOnlyItsOwnLines) {
  ASSERT_EQ(run_probe(root_, "first run with a long line"), 0);
  ASSERT_EQ(run_probe(root_, "again"), 0);
  EXPECT_EQ(read(root_ / "Kestrune" / "Vantrel Firmware Update.log"), "INFO [firmware_updater] again\n");
}

TEST_F(LogFile, ADirectoryAtTheFilesPathEndsStartUpWith101AndWritesNothing) {
  const fs::path blocker = root_ / "Kestrune" / "Vantrel Firmware Update.log";
  fs::create_directories(blocker);
  EXPECT_EQ(run_probe(root_, "'Firmware version V2.0'"), 101);
  EXPECT_TRUE(fs::is_directory(blocker));
  EXPECT_TRUE(fs::is_empty(blocker));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "Kestrune"), fs::directory_iterator()), 1);
}

TEST(BaseFolders, FollowTheXdgDataHome) {
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  const auto folders = firmware_updater::base_folders();
  ASSERT_TRUE(folders.has_value());
  EXPECT_EQ(firmware_updater::log_file_path(*folders),
            fs::path("/tmp/xdg-data/Kestrune/Vantrel Firmware Update.log"));
}

}  // namespace
