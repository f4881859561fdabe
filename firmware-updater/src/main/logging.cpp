#include "logging.hpp"

#include <system_error>

#include <spdlog/common.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "util/fatal_error.hpp"
#include "util/log.hpp"

namespace firmware_updater {

std::filesystem::path log_file_path(const BaseFolders& folders) {
  return folders.local_app_data / "Kestrune" / "Vantrel Firmware Update.log";
}

namespace {

// A path as UTF-8 text, for messages; path::string() would use the ANSI code page on Windows.
std::string utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

}  // namespace

std::expected<std::shared_ptr<spdlog::sinks::sink>, std::string> open_log_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) return std::unexpected("The log file's path is a directory: " + utf8(file));
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("Couldn't create the log folder " + utf8(file.parent_path()) + ": " + ec.message());
  try {
    // Truncating: every run starts the file afresh. On Windows spdlog takes the UTF-16 name, so
    // a user name outside the ANSI code page still finds its own folder.
#if defined(SPDLOG_WCHAR_FILENAMES)
    const spdlog::filename_t name = file.wstring();
#else
    const spdlog::filename_t name = file.string();
#endif
    return std::make_shared<spdlog::sinks::basic_file_sink_mt>(name, true);
  } catch (const spdlog::spdlog_ex& e) {
    return std::unexpected(std::string("Couldn't start the logger: ") + e.what());
  }
}

void start_logger() {
  const auto folders = base_folders();
  if (!folders) util::fatal_error("Couldn't find the user's local application data folder");
  auto file = open_log_file(log_file_path(*folders));
  if (!file) util::fatal_error(file.error());
  util::log::add_sink(std::move(*file));
}

}  // namespace firmware_updater
