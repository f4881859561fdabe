// The user's base folders on Linux (XDG) and macOS.
#include <cstdlib>

#include "logging.hpp"

namespace firmware_updater {
namespace {

// An unset, empty or relative value counts as not set: the base-directory rules have a
// relative XDG path ignored, or the log would land relative to the working folder.
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (path.is_relative()) return std::nullopt;
  return path;
}

}  // namespace

std::optional<BaseFolders> base_folders() {
  const auto home = env_path("HOME");
#if defined(__APPLE__)
  if (!home) return std::nullopt;
  const auto support = *home / "Library" / "Application Support";
  return BaseFolders{support, *home, support};
#else
  const auto data = env_path("XDG_DATA_HOME");
  const auto config = env_path("XDG_CONFIG_HOME");
  if (!home && !(data && config)) return std::nullopt;
  if (!home) return BaseFolders{*data, *data, *config};
  return BaseFolders{data.value_or(*home / ".local" / "share"), *home, config.value_or(*home / ".config")};
#endif
}

}  // namespace firmware_updater
