// The POSIX volumes adapter (Linux and macOS builds only) with its sources made explicit:
// where it reads the mounts and the block devices' removable flags (Linux), or which folder
// holds the volumes (macOS). The program uses system_volumes(); tests build one over a folder
// of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pemrin_core/platform/volumes.hpp"

namespace pemrin_core {

struct PosixVolumeSources {
  enum class Listing : std::uint8_t {
    // Linux: the mounted file systems whose block device (or, for a partition, its disk)
    // reports removable; USB mass storage does.
    RemovableMounts,
    // macOS: the folders under /Volumes that are mount points of their own.
    VolumesFolder,
  };
#if defined(__APPLE__)
  Listing listing = Listing::VolumesFolder;
#else
  Listing listing = Listing::RemovableMounts;
#endif
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path sys_dev_block = "/sys/dev/block";  // entries named "major:minor"
  std::filesystem::path volumes_folder = "/Volumes";
};

std::unique_ptr<Volumes> make_posix_volumes(PosixVolumeSources sources);

// Writes ROOTS into BUFFER as logical_drive_strings does, with its results.
std::uint32_t drive_strings(const std::vector<std::string>& roots, std::span<char16_t> buffer);

// The open itself of a drive's file NAME in the drive's root folder FOLDER (an open
// descriptor), without the look at the entry that the adapter makes first: what holds when
// the entry is changed between that look and the open. It never follows a link, never
// blocks, and refuses all but a regular file with a single link on the folder's device and
// mount; for writing it empties the file once it passed.
std::expected<std::unique_ptr<VolumeFile>, IoErrorInfo> open_drive_entry(int folder, const std::string& name,
                                                                        bool write);

// An errno value as the adapters report it: its kind and the system's text with the number,
// "No such file or directory (os error 2)".
IoErrorInfo io_error_from_errno(int error);

}  // namespace pemrin_core
