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

void start_logger() {
  const auto folders = base_folders();
  if (!folders) util::fatal_error("Couldn't find the user's local application data folder");
  const auto path = log_file_path(*folders);

  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) util::fatal_error("The log file's path is a directory: " + path.string());
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) util::fatal_error("Couldn't create the log folder " + path.parent_path().string() + ": " + ec.message());

  std::shared_ptr<spdlog::sinks::sink> file;
  try {
    // Truncating: every run starts the file afresh.
    file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), true);
  } catch (const spdlog::spdlog_ex& e) {
    util::fatal_error(std::string("Couldn't start the logger: ") + e.what());
  }
  util::log::add_sink(std::move(file));
}

}  // namespace firmware_updater
