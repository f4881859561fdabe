// The log file opened in a folder whose name is outside ASCII, as a user's folder may be.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logging.hpp"
#include "util/log.hpp"
#include "util/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(LogFileAt, AFolderNamedOutsideAsciiGetsTheFileInItselfEmptiedAtOpen) {
  // "Łukasz Ünïcødé" as UTF-8.
  const util::TempDir temp;
  const fs::path root = temp.path() / fs::path(u8"\u0141ukasz-\u00DCn\u00EFc\u00F8d\u00E9");
  const fs::path file = root / "Kestrune" / "Vantrel Firmware Update.log";
  fs::create_directories(file.parent_path());
  { std::ofstream(file) << "a line of an earlier run\n"; }

  auto sink = firmware_updater::open_log_file(file);
  ASSERT_TRUE(sink.has_value()) << sink.error();
  util::log::add_sink(*sink);
  VLOG_INFO(util::log::get("firmware_updater"), "Firmware version V2.0");
  util::log::remove_sink(*sink);
  sink->reset();

  std::stringstream text;
  {
    std::ifstream in(file, std::ios::binary);
    text << in.rdbuf();
  }
  EXPECT_EQ(text.str(), "INFO [firmware_updater] Firmware version V2.0\n");
  // Nothing went to a folder of a mangled name.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

TEST(LogFileAt, ADirectoryAtThePathIsRefusedWithItsName) {
  const util::TempDir temp;
  const fs::path file = temp.path() / "Vantrel Firmware Update.log";
  fs::create_directories(file);
  const auto sink = firmware_updater::open_log_file(file);
  ASSERT_FALSE(sink.has_value());
  EXPECT_EQ(sink.error(), "The log file's path is a directory: " + file.string());
}

}  // namespace
