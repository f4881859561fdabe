// The volumes-and-files seam, shaped after the Win32 calls the USB board update uses:
// GetLogicalDriveStringsW, GetDriveTypeW and CreateFileW/ReadFile/WriteFile/FlushFileBuffers/
// CloseHandle.
// The POSIX adapter gives its removable mounts in the same zero-separated form, so one scan
// serves every OS; the simulated synth serves its boot drive the same way. No method throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "pemrin_core/update_error.hpp"

namespace pemrin_core {

// The values of GetDriveTypeW.
enum class DriveType : std::uint32_t {
  Unknown = 0,
  NoRootDir = 1,
  Removable = 2,
  Fixed = 3,
  Remote = 4,
  CdRom = 5,
  RamDisk = 6,
};

// An open file. Destroying it closes it.
class VolumeFile {
 public:
  virtual ~VolumeFile() = default;
  // Bytes read; 0 at the end of the file.
  virtual std::expected<std::size_t, IoErrorInfo> read(std::span<std::uint8_t> buffer) = 0;
  // Bytes taken, possibly fewer than offered.
  virtual std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t> bytes) = 0;
  // Hands what was written to the device itself (fsync, FlushFileBuffers): a file closed
  // without it may still sit in the OS's cache when the drive goes away.
  virtual std::expected<void, IoErrorInfo> flush() = 0;
};

class Volumes {
 public:
  virtual ~Volumes() = default;

  // As GetLogicalDriveStringsW: with a buffer too small for the list (an empty one, say) the
  // length needed, in UTF-16 units including the closing zero; otherwise the list (root
  // names such as "E:\", each ended by a zero, then one more zero) is written into the
  // buffer and its length without the closing zero is returned. 0 on failure.
  virtual std::uint32_t logical_drive_strings(std::span<char16_t> buffer) = 0;
  // As GetDriveTypeW on a root name (UTF-8).
  virtual DriveType drive_type(const std::string& root) = 0;
  // A drive's content is outside input: the adapters open only a regular file of the drive
  // itself, never following a link and never blocking on a special file; anything else fails
  // as the open.
  // Opens for reading, sharing read, write and delete access with others.
  virtual std::expected<std::unique_ptr<VolumeFile>, IoErrorInfo> open_read(const std::string& path) = 0;
  // Creates or empties for writing, sharing read, write and delete access.
  virtual std::expected<std::unique_ptr<VolumeFile>, IoErrorInfo> create_write(const std::string& path) = 0;
  // The end of a drive search: an adapter that mounted drives for it unmounts those still
  // there. The others have nothing to give back.
  virtual void release_drives() {}
  // The process is ending (the exit hook, any thread): as release_drives, also for a search
  // still running on another thread, and no drive is mounted after it.
  virtual void close_drives() { release_drives(); }
};

// The OS's volumes: Win32 on Windows, removable mounts on Linux, /Volumes on macOS.
Volumes& system_volumes();

}  // namespace pemrin_core
