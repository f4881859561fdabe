// The host's drives as the volumes seam shows them, after GetLogicalDriveStringsW and friends:
// the fixed drive "C:\", the configured drives, and the USB board's boot drive while it is in
// boot drive mode. Names compare without regard to letter case, as on the FAT drives they
// stand for. What the host writes on the boot drive goes to the boot ROM block by block.
#include <algorithm>
#include <cctype>

#include "synth_impl.hpp"

namespace vantrel_sim::detail {
namespace {

using pemrin_core::IoErrorInfo;
using pemrin_core::IoErrorKind;

// The info file of the RP2040 boot drive, as the UF2 format names it.
constexpr std::string_view info_uf2 =
    "UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n";
IoErrorInfo not_found() { return {IoErrorKind::NotFound, "The system cannot find the file specified."}; }
IoErrorInfo path_not_found() { return {IoErrorKind::NotFound, "The system cannot find the path specified."}; }
IoErrorInfo access_denied() { return {IoErrorKind::PermissionDenied, "Access is denied."}; }
IoErrorInfo device_error() {
  return {IoErrorKind::Other, "The request could not be performed because of an I/O device error."};
}

// "E:\INFO_UF2.TXT" → ("E:\", "INFO_UF2.TXT").
std::pair<std::string, std::string> split(const std::string& path) {
  if (path.size() < 3) return {path, {}};
  return {path.substr(0, 3), path.substr(3)};
}

class ReadFile final : public pemrin_core::VolumeFile {
 public:
  ReadFile(std::string contents, bool fails) : contents_(std::move(contents)), fails_(fails) {}
  std::expected<std::size_t, IoErrorInfo> read(std::span<std::uint8_t> buffer) override {
    if (fails_) return std::unexpected(device_error());
    const std::size_t n = std::min(buffer.size(), contents_.size() - at_);
    std::copy_n(contents_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    return n;
  }
  std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t>) override {
    return std::unexpected(access_denied());
  }
  // FlushFileBuffers needs write access.
  std::expected<void, IoErrorInfo> flush() override { return std::unexpected(access_denied()); }

 private:
  std::string contents_;
  bool fails_;
  std::size_t at_ = 0;
};

// A file being written on a configured drive; it lands there when closed.
class DriveFile final : public pemrin_core::VolumeFile {
 public:
  DriveFile(std::shared_ptr<Synth::Impl> impl, std::string path) : impl_(std::move(impl)), path_(std::move(path)) {}
  ~DriveFile() override {
    const std::lock_guard lock(impl_->mutex);
    const auto [root, name] = split(path_);
    for (Drive& d : impl_->drives) {
      if (!same_name(d.root, root)) continue;
      std::erase_if(d.files, [&](const DriveSpec::File& f) { return same_name(f.name, name); });
      d.files.push_back({name, std::string(bytes_.begin(), bytes_.end())});
    }
    impl_->model.written_files.push_back({path_, std::move(bytes_)});
  }
  DriveFile(const DriveFile&) = delete;
  DriveFile& operator=(const DriveFile&) = delete;

  std::expected<std::size_t, IoErrorInfo> read(std::span<std::uint8_t>) override {
    return std::unexpected(access_denied());
  }
  std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return bytes.size();
  }
  // The configured drives keep no cache: what was written is there.
  std::expected<void, IoErrorInfo> flush() override { return {}; }

 private:
  std::shared_ptr<Synth::Impl> impl_;
  std::string path_;
  std::vector<std::uint8_t> bytes_;
};

// A file being written on the boot drive: its blocks go to the boot ROM as they complete.
class BootDriveFile final : public pemrin_core::VolumeFile {
 public:
  BootDriveFile(std::shared_ptr<Synth::Impl> impl, std::string path, std::uint64_t generation)
      : impl_(std::move(impl)), path_(std::move(path)), generation_(generation) {}
  ~BootDriveFile() override {
    const std::lock_guard lock(impl_->mutex);
    impl_->model.written_files.push_back({path_, std::move(bytes_)});
  }
  BootDriveFile(const BootDriveFile&) = delete;
  BootDriveFile& operator=(const BootDriveFile&) = delete;

  std::expected<std::size_t, IoErrorInfo> read(std::span<std::uint8_t>) override {
    return std::unexpected(access_denied());
  }
  std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t> bytes) override {
    const std::lock_guard lock(impl_->mutex);
    Model& model = impl_->model;
    const auto now = impl_->now();
    if (model.generation() != generation_ || !model.boot_drive_present(now)) return std::unexpected(device_error());
    const std::size_t taken = model.boot_drive_write(pending_, bytes, now);
    // The last block restarts the board into its program: the whole file reached it.
    taken_whole_ = model.generation() != generation_ && model.usb_mode() == UsbMode::Program;
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    if (taken == 0 && !bytes.empty()) return std::unexpected(device_error());
    return taken;
  }
  // The boot ROM takes every block as it completes, so nothing waits in a cache: the flush
  // fails only on a drive that went away before it had the whole file.
  std::expected<void, IoErrorInfo> flush() override {
    const std::lock_guard lock(impl_->mutex);
    if (taken_whole_) return {};
    if (impl_->model.generation() != generation_ || !impl_->model.boot_drive_present(impl_->now())) {
      return std::unexpected(device_error());
    }
    return {};
  }

 private:
  std::shared_ptr<Synth::Impl> impl_;
  std::string path_;
  std::uint64_t generation_;
  bool taken_whole_ = false;
  std::vector<std::uint8_t> pending_;  // the start of a block not yet complete
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::uint32_t SimVolumes::logical_drive_strings(std::span<char16_t> buffer) {
  std::vector<std::string> roots;
  {
    const std::lock_guard lock(impl_.mutex);
    for (const Drive& d : impl_.drives) roots.push_back(d.root);
    if (impl_.model.boot_drive_present(impl_.now())) roots.push_back(impl_.model.config().boot_drive_root);
  }
  std::ranges::stable_sort(roots, [](const std::string& a, const std::string& b) {
    return std::toupper(static_cast<unsigned char>(a.empty() ? '\0' : a[0])) <
           std::toupper(static_cast<unsigned char>(b.empty() ? '\0' : b[0]));
  });
  std::u16string list;
  for (const std::string& r : roots) {
    for (const char c : r) list.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    list.push_back(u'\0');
  }
  list.push_back(u'\0');
  if (buffer.size() < list.size()) return static_cast<std::uint32_t>(list.size());
  std::ranges::copy(list, buffer.begin());
  return static_cast<std::uint32_t>(list.size() - 1);
}

pemrin_core::DriveType SimVolumes::drive_type(const std::string& root) {
  const std::lock_guard lock(impl_.mutex);
  if (impl_.model.boot_drive_present(impl_.now()) && same_name(root, impl_.model.config().boot_drive_root)) {
    return pemrin_core::DriveType::Removable;
  }
  for (const Drive& d : impl_.drives) {
    if (same_name(d.root, root)) return d.type;
  }
  return pemrin_core::DriveType::NoRootDir;
}

std::expected<std::unique_ptr<pemrin_core::VolumeFile>, IoErrorInfo> SimVolumes::open_read(const std::string& path) {
  const std::lock_guard lock(impl_.mutex);
  const auto [root, name] = split(path);
  if (impl_.model.boot_drive_present(impl_.now()) && same_name(root, impl_.model.config().boot_drive_root)) {
    if (same_name(name, "INFO_UF2.TXT")) return std::make_unique<ReadFile>(std::string(info_uf2), false);
    return std::unexpected(not_found());
  }
  for (const Drive& d : impl_.drives) {
    if (!same_name(d.root, root)) continue;
    for (const DriveSpec::File& f : d.files) {
      if (same_name(f.name, name)) return std::make_unique<ReadFile>(f.contents, d.reads_fail);
    }
    return std::unexpected(not_found());
  }
  return std::unexpected(path_not_found());
}

std::expected<std::unique_ptr<pemrin_core::VolumeFile>, IoErrorInfo> SimVolumes::create_write(
    const std::string& path) {
  const std::lock_guard lock(impl_.mutex);
  const auto [root, name] = split(path);
  if (impl_.model.boot_drive_present(impl_.now()) && same_name(root, impl_.model.config().boot_drive_root)) {
    return std::make_unique<BootDriveFile>(impl_.shared_from_this(), path, impl_.model.generation());
  }
  for (const Drive& d : impl_.drives) {
    if (same_name(d.root, root)) return std::make_unique<DriveFile>(impl_.shared_from_this(), path);
  }
  return std::unexpected(path_not_found());
}

}  // namespace vantrel_sim::detail
