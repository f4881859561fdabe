// The log file opened in a folder whose name is outside ASCII, as a user's folder may be.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logging.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;

TEST(LogFileAt, AFolderNamedOutsideAsciiGetsTheFileInItselfEmptiedAtOpen) {
  // "Łukasz Ünïcødé" as UTF-8.
  const fs::path root = fs::temp_directory_path() / fs::path(u8"vantrel-\u0141ukasz-\u00DCn\u00EFc\u00F8d\u00E9");
  fs::remove_all(root);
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
  fs::remove_all(root);
}

TEST(LogFileAt, ADirectoryAtThePathIsRefusedWithItsName) {
  const fs::path root = fs::temp_directory_path() / "vantrel-log-dir-test";
  fs::remove_all(root);
  const fs::path file = root / "Vantrel Firmware Update.log";
  fs::create_directories(file);
  const auto sink = firmware_updater::open_log_file(file);
  ASSERT_FALSE(sink.has_value());
  EXPECT_NE(sink.error().find("The log file's path is a directory: "), std::string::npos);
  fs::remove_all(root);
}

}  // namespace
