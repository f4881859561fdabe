// A program that carries the development images says so: the updater in its log, right after
// the firmware version line, and the demo once on standard output. Both are the shipped
// programs, started unmodified on Qt's offscreen platform and ended by the test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "firmware/images.hpp"
#include "util/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string warn_line = "WARN [firmware_updater] " + std::string(firmware::development_images_warning);

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class DevelopmentImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log goes below the data folder; no JACK server is started or shared with others.
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    ::setenv("JACK_DEFAULT_SERVER", ("vantrel-devimages-" + std::to_string(::getpid())).c_str(), 1);
  }

  // The log's lines once it holds two, waiting at most a minute.
  std::vector<std::string> first_log_lines() const {
    const fs::path file = dir_ / "data" / "Kestrune" / "Vantrel Firmware Update.log";
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (lines.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      lines = lines_of(file);
    }
    return lines;
  }

  util::TempDir temp_{"vantrel-devimages"};
  fs::path dir_ = temp_.path();
};

TEST_F(DevelopmentImagesTest, TheUpdaterLogsTheWarningRightAfterTheFirmwareVersion) {
  vantrel_sim::testing::ChildProcess program({VANTREL_PROGRAM}, (dir_ / "stderr").string());
  ASSERT_TRUE(program.started());
  const auto lines = first_log_lines();
  program.terminate(10s);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INFO [firmware_updater] Firmware version V2.0");
  EXPECT_EQ(lines[1], warn_line);
}

TEST_F(DevelopmentImagesTest, TheDemoPrintsTheWarningOnceOnStandardOutput) {
  vantrel_sim::testing::ChildProcess demo({VANTREL_DEMO}, (dir_ / "stderr").string());
  ASSERT_TRUE(demo.started());
  const auto first = demo.read_line(60s);
  // Its log also has the line, as the updater's does; after that nothing more on stdout.
  const auto lines = first_log_lines();
  demo.terminate(10s);
  const std::string rest = demo.read_rest(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, firmware::development_images_warning);
  EXPECT_EQ(rest.find(firmware::development_images_warning), std::string::npos) << rest;
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], warn_line);
}

}  // namespace
