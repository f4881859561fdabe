// The log file: "Vantrel Firmware Update.log" in the folder "Kestrune" inside the user's
// local application data folder, emptied at every start, every record flushed.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/sinks/sink.h>

namespace firmware_updater {

// The user's base folders. All three are looked up, and the lookup fails as a whole when one
// is missing, although only local_app_data is used.
struct BaseFolders {
  std::filesystem::path local_app_data;
  std::filesystem::path profile;
  std::filesystem::path roaming_app_data;
};

// Windows: the known folders LocalAppData, Profile and RoamingAppData. Linux: $XDG_DATA_HOME
// (or ~/.local/share), $HOME, $XDG_CONFIG_HOME (or ~/.config); a relative value is ignored. macOS: ~/Library/Application
// Support, $HOME, ~/Library/Application Support.
std::optional<BaseFolders> base_folders();

std::filesystem::path log_file_path(const BaseFolders& folders);

// Opens the log file at `file` for a new run: creates its folder and any missing parent
// (0700), empties the file or creates it (0600). Anything but a regular file at the path (a
// directory, a FIFO, a device, a link) is an error at once, never a blocking open. The file
// is not inherited by programs the updater starts. The error text says what failed. The path
// may hold any characters the file system takes (on Windows the file is opened by its UTF-16
// name).
std::expected<std::shared_ptr<spdlog::sinks::sink>, std::string> open_log_file(const std::filesystem::path& file);

// Starts the process-wide log file. A failure (no base folders, a directory at the file's
// path, a file that cannot be created) is a fatal error of the calling thread.
void start_logger();

}  // namespace firmware_updater
