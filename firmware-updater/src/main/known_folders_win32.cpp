// The user's base folders on Windows: the known folders LocalAppData, Profile and
// RoamingAppData from SHGetKnownFolderPath, each released with CoTaskMemFree.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "logging.hpp"

namespace firmware_updater {
namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR text = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &text);
  std::optional<std::filesystem::path> path;
  if (SUCCEEDED(result) && text != nullptr) path = std::filesystem::path(text);
  CoTaskMemFree(text);  // also required after a failure; null is allowed
  return path;
}

}  // namespace

std::optional<BaseFolders> base_folders() {
  auto local = known_folder(FOLDERID_LocalAppData);
  auto profile = known_folder(FOLDERID_Profile);
  auto roaming = known_folder(FOLDERID_RoamingAppData);
  if (!local || !profile || !roaming) return std::nullopt;
  return BaseFolders{std::move(*local), std::move(*profile), std::move(*roaming)};
}

}  // namespace firmware_updater
