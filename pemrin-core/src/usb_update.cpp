// The USB board update: ask the running board over MIDI to restart into the RP2040 boot ROM's
// mass-storage mode, find its boot drive among the removable drives by the drive's
// INFO_UF2.TXT, and copy the UF2 image onto it as "firmware.uf2". The boot ROM then writes
// its flash and restarts the board by itself.
#include <algorithm>
#include <string_view>
#include <vector>

#include "firmware_update_log.hpp"
#include "pemrin_core/firmware_update.hpp"
#include "utf16.hpp"

namespace pemrin_core {

namespace {

// The UF2 boot drive's info file names the board on a line of its own.
constexpr std::string_view info_file_name = "INFO_UF2.TXT";
constexpr std::string_view boot_board_id = "Board-ID: RPI-RP2";
constexpr std::string_view firmware_file_name = "firmware.uf2";

// The drive list in the form of GetLogicalDriveStringsW, split at every zero: the pieces
// after the closing zeros stay in as empty names, so the list always ends with one.
std::vector<std::string> logical_drive_names(Volumes& volumes) {
  const std::uint32_t length = volumes.logical_drive_strings({});
  std::vector<char16_t> buffer(length, u'\0');
  // The list is read over the first answer's length, whatever the second one says.
  (void)volumes.logical_drive_strings(buffer);
  std::vector<std::string> names;
  auto piece_start = buffer.begin();
  for (auto it = buffer.begin(); it != buffer.end(); ++it) {
    if (*it == u'\0') {
      names.push_back(utf16_to_utf8(std::u16string_view(piece_start, it)));
      piece_start = it + 1;
    }
  }
  names.push_back(utf16_to_utf8(std::u16string_view(piece_start, buffer.end())));
  return names;
}

// The boot ROM's info file is a few short lines. A drive is outside input, so no more than
// this is read of it: an endless or huge file costs a bounded read, no more.
constexpr std::size_t info_file_limit = 4096;

// Reads to the end or to info_file_limit bytes, going on after reads the system interrupted.
Result<std::vector<std::uint8_t>> read_info_file(VolumeFile& file) {
  std::vector<std::uint8_t> contents(info_file_limit);
  std::size_t length = 0;
  while (length < contents.size()) {
    auto read = file.read(std::span(contents).subspan(length));
    if (!read) {
      if (read.error().kind == IoErrorKind::Interrupted) continue;
      return fail(UpdateError::io_error(std::move(read.error())));
    }
    if (*read == 0) break;
    length += std::min(*read, contents.size() - length);
  }
  contents.resize(length);
  return contents;
}

// Gives the drives mounted for a search back at the end of its scope.
class DriveRelease {
 public:
  explicit DriveRelease(Volumes& volumes) : volumes_(volumes) {}
  ~DriveRelease() { volumes_.release_drives(); }
  DriveRelease(const DriveRelease&) = delete;
  DriveRelease& operator=(const DriveRelease&) = delete;

 private:
  Volumes& volumes_;
};

}  // namespace

bool is_uf2_boot_drive(Volumes& volumes, const std::string& root) {
  const auto log = firmware_update_log();
  VLOG_DEBUG(log, "Looking for info file in {}", root);
  auto file = volumes.open_read(root + std::string(info_file_name));
  if (!file) {
    VLOG_DEBUG(log, "Info file not found");
    return false;
  }
  const auto contents = read_info_file(**file);
  if (!contents) {
    VLOG_ERROR(log, "Error reading UF2 info file: {}", contents.error().io().description);
    return false;
  }
  // Byte for byte and case-sensitive, anywhere in the file.
  const std::string_view text(reinterpret_cast<const char*>(contents->data()), contents->size());
  if (text.find(boot_board_id) == std::string_view::npos) {
    VLOG_DEBUG(log, "Not a RPI-RP2 info file");
    return false;
  }
  return true;
}

Result<> write_uf2_file(Volumes& volumes, std::span<const std::uint8_t> image, const std::string& root) {
  auto file = volumes.create_write(root + std::string(firmware_file_name));
  if (!file) return fail(UpdateError::io_error(std::move(file.error())));
  // The boot ROM restarts the board only on a complete file: a copy cut short (the drive
  // unplugged, say) is a failure, never a success.
  auto rest = image;
  while (!rest.empty()) {
    auto written = (*file)->write(rest);
    if (!written) {
      if (written.error().kind == IoErrorKind::Interrupted) continue;
      return fail(UpdateError::io_error(std::move(written.error())));
    }
    if (*written == 0) {
      return fail(UpdateError::io_error({IoErrorKind::WriteZero, "failed to write whole buffer"}));
    }
    rest = rest.subspan(std::min(*written, rest.size()));
  }
  // Written through to the device before the close: the board takes only what reached it,
  // and a copy still in the system's cache would be reported done all the same.
  if (auto flushed = (*file)->flush(); !flushed) return fail(UpdateError::io_error(std::move(flushed.error())));
  return {};
}

Result<> update_usb(std::span<const std::uint8_t> image, PostSink& posts, std::uint64_t attempts, Duration pause,
                    MidiPortLibrary& midi, Volumes& volumes, Clock& clock) {
  const auto log = firmware_update_log();
  VLOG_INFO(log, "Connecting to USB");
  posts.set_status("Connecting...");
  posts.set_progress(0.0F);
  posts.set_busy(true);

  // A board already in its boot ROM has no MIDI ports; the drive search runs all the same.
  if (auto connection = MidiConnection::connect(midi, [](std::uint64_t, std::span<const std::uint8_t>) {})) {
    VLOG_DEBUG(log, "Booting to mass storage mode");
    // The board answers nothing: whether it went is seen only from the drive list.
    (void)connection->send_command(SynthCommand::BootUsbMassStorage);
  }

  // Whatever ends the search (the board found, no board, a fatal error unwinding the worker),
  // the drives mounted for it are given back.
  const DriveRelease release(volumes);
  for (std::uint64_t attempt = 1; attempt <= attempts; ++attempt) {
    VLOG_DEBUG(log, "Trying to copy USB firmware to mass storage");
    for (const auto& name : logical_drive_names(volumes)) {
      if (name.empty()) {
        VLOG_DEBUG(log, "Found drive with empty name");
        continue;
      }
      VLOG_DEBUG(log, "Checking drive {}", name);
      if (volumes.drive_type(name) != DriveType::Removable) {
        VLOG_DEBUG(log, "Not a removable drive");
        continue;
      }
      if (is_uf2_boot_drive(volumes, name)) {
        posts.set_status("Programming...");
        return write_uf2_file(volumes, image, name);
      }
    }
    clock.sleep(pause);
  }
  return fail(UpdateError::connection_error());
}

}  // namespace pemrin_core
