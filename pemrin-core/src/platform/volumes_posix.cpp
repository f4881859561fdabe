// The volumes adapter for Linux and macOS. It offers the removable file systems as drive root
// names ending in "/", in the zero-separated UTF-16 form of GetLogicalDriveStringsW, so that
// the one drive scan of the USB board update serves every OS. Linux: the mounts whose block
// device (or, for a partition, its disk) reports removable, which USB mass storage such as
// the RP2040 boot drive does. macOS: the folders under /Volumes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "../utf16.hpp"
#include "pemrin_core/platform/posix_volumes.hpp"

namespace pemrin_core {

IoErrorInfo io_error_from_errno(int error) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (error) {
    case EINTR: kind = IoErrorKind::Interrupted; break;
    case ENOENT: kind = IoErrorKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoErrorKind::PermissionDenied; break;
    case EPIPE: kind = IoErrorKind::BrokenPipe; break;
    case ETIMEDOUT: kind = IoErrorKind::TimedOut; break;
    default: break;
  }
  return {kind, std::system_category().message(error) + " (os error " + std::to_string(error) + ")"};
}

namespace {

namespace fs = std::filesystem;

// Retries a call that the system interrupted before it did anything.
template <typename Call>
auto retry_interrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

class PosixFile final : public VolumeFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  std::expected<std::size_t, IoErrorInfo> read(std::span<std::uint8_t> buffer) override {
    const auto n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(io_error_from_errno(errno));
    return static_cast<std::size_t>(n);
  }
  std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t> bytes) override {
    const auto n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(io_error_from_errno(errno));
    return static_cast<std::size_t>(n);
  }
  std::expected<void, IoErrorInfo> flush() override {
    if (retry_interrupted([this] { return ::fsync(fd_); }) != 0) return std::unexpected(io_error_from_errno(errno));
    return {};
  }

 private:
  int fd_;
};

// Closes a descriptor at the end of its scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

 private:
  int fd_;
};

IoErrorInfo not_a_file_of_the_drive() { return {IoErrorKind::Other, "Not a regular file of the drive"}; }

// Where an open file or folder lies: its device, and on Linux its mount (a bind mount of a
// file from the same file system has the device of the drive, not its mount).
struct Place {
  dev_t device = 0;
  std::optional<std::uint64_t> mount;  // none where the system does not tell
};

std::optional<Place> place_of(int fd, const struct stat& status) {
  Place place{status.st_dev, std::nullopt};
#if defined(__linux__)
  struct statx extended {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &extended) != 0) {
    if (errno != ENOSYS && errno != EPERM) return std::nullopt;  // EPERM: a filter that knows no statx
  } else if ((extended.stx_mask & STATX_MNT_ID) != 0) {
    place.mount = extended.stx_mnt_id;
  }
#else
  (void)fd;
#endif
  return place;
}

// The file is the drive's own: on the device and the mount of the drive's root folder. A
// side that does not tell its mount is taken on its device alone.
bool same_place(const Place& file, const Place& drive) {
  if (file.device != drive.device) return false;
  return !file.mount || !drive.mount || *file.mount == *drive.mount;
}

// Opens the file NAME of the folder FOLDER (a drive's root) as the drive's own: a link is not
// followed, a FIFO or device does not block the open and is refused, and so is a file of
// another device or mount (a mount over the file) and a file with more than one link (a hard
// link to a file elsewhere on the drive). Writing empties the file only once it passed.
std::expected<std::unique_ptr<VolumeFile>, IoErrorInfo> open_in_folder(int folder, const std::string& name,
                                                                      bool write) {
  struct stat drive {};
  if (::fstat(folder, &drive) != 0) return std::unexpected(io_error_from_errno(errno));
  const auto drive_place = place_of(folder, drive);
  if (!drive_place) return std::unexpected(io_error_from_errno(errno));
  const int flags = (write ? O_WRONLY | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int fd = retry_interrupted([&] { return ::openat(folder, name.c_str(), flags, 0666); });
  if (fd < 0) return std::unexpected(io_error_from_errno(errno));
  auto file = std::make_unique<PosixFile>(fd);
  struct stat entry {};
  if (::fstat(fd, &entry) != 0) return std::unexpected(io_error_from_errno(errno));
  if (!S_ISREG(entry.st_mode) || entry.st_nlink != 1) return std::unexpected(not_a_file_of_the_drive());
  const auto file_place = place_of(fd, entry);
  if (!file_place) return std::unexpected(io_error_from_errno(errno));
  if (!same_place(*file_place, *drive_place)) return std::unexpected(not_a_file_of_the_drive());
  if (write && retry_interrupted([fd] { return ::ftruncate(fd, 0); }) != 0) {
    return std::unexpected(io_error_from_errno(errno));
  }
  return file;
}

// PATH's folder opened, and the entry looked at before it is opened: a special file is not
// even opened, since opening some devices has effects of their own. A link goes on to the
// open, which refuses it.
std::expected<std::unique_ptr<VolumeFile>, IoErrorInfo> open_drive_file(const std::string& path, bool write) {
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int dir = retry_interrupted([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dir < 0) return std::unexpected(io_error_from_errno(errno));
  const Descriptor dir_closer(dir);
  struct stat entry {};
  if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(entry.st_mode) &&
      !S_ISLNK(entry.st_mode)) {
    return std::unexpected(not_a_file_of_the_drive());
  }
  return open_in_folder(dir, name, write);
}

}  // namespace

std::expected<std::unique_ptr<VolumeFile>, IoErrorInfo> open_drive_entry(int folder, const std::string& name,
                                                                        bool write) {
  return open_in_folder(folder, name, write);
}

namespace {

// One mount of /proc/self/mountinfo: "36 35 98:0 /root /mount/point options [optional...] -
// fstype source super-options". The mount point escapes space, tab, newline and backslash
// as three octal digits.
struct Mount {
  std::string device;  // "major:minor"
  std::string mount_point;
};

std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&field](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      out.push_back(static_cast<char>(value));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::optional<std::vector<Mount>> read_mounts(const fs::path& mountinfo) {
  std::ifstream in(mountinfo);
  if (!in) return std::nullopt;
  std::vector<Mount> mounts;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at < line.size()) {
      const auto end = std::min(line.find(' ', at), line.size());
      if (end > at) fields.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    if (fields.size() < 5) continue;
    mounts.push_back({fields[2], unescape_mount_field(fields[4])});
  }
  return mounts;
}

bool read_flag(const fs::path& file) {
  std::ifstream in(file);
  char c = '0';
  return in.get(c) && c == '1';
}

// /sys/dev/block/<major:minor> leads to the device's folder; a partition's folder lies inside
// its disk's, and only the disk says whether its medium is removable.
bool is_removable_device(const fs::path& sys_dev_block, const std::string& device) {
  std::error_code error;
  auto folder = fs::canonical(sys_dev_block / device, error);
  if (error) return false;
  if (fs::exists(folder / "partition", error)) folder = folder.parent_path();
  return read_flag(folder / "removable");
}

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string as_root(const std::string& mount_point) {
  return mount_point.ends_with('/') ? mount_point : mount_point + "/";
}

class PosixVolumes final : public Volumes {
 public:
  explicit PosixVolumes(PosixVolumeSources sources) : sources_(std::move(sources)) {}

  std::uint32_t logical_drive_strings(std::span<char16_t> buffer) override {
    const auto roots = list_roots();
    if (!roots) return 0;
    return drive_strings(*roots, buffer);
  }

  DriveType drive_type(const std::string& root) override {
    if (sources_.listing == PosixVolumeSources::Listing::VolumesFolder) return volumes_folder_type(root);
    const auto mounts = read_mounts(sources_.mountinfo);
    if (!mounts) return DriveType::Unknown;
    const auto wanted = without_trailing_slash(root);
    const auto mount = std::ranges::find(*mounts, wanted, &Mount::mount_point);
    if (mount == mounts->end()) return DriveType::NoRootDir;
    return is_removable_device(sources_.sys_dev_block, mount->device) ? DriveType::Removable : DriveType::Fixed;
  }

  std::expected<std::unique_ptr<VolumeFile>, IoErrorInfo> open_read(const std::string& path) override {
    return open_drive_file(path, false);
  }

  std::expected<std::unique_ptr<VolumeFile>, IoErrorInfo> create_write(const std::string& path) override {
    return open_drive_file(path, true);
  }

 private:
  std::optional<std::vector<std::string>> list_roots() const {
    std::vector<std::string> roots;
    if (sources_.listing == PosixVolumeSources::Listing::VolumesFolder) {
      std::error_code error;
      fs::directory_iterator it(sources_.volumes_folder, error);
      if (error) return std::nullopt;
      for (const auto& entry : it) {
        if (entry.is_directory(error)) roots.push_back(as_root(entry.path().string()));
      }
      // The folder's own order is no order; the scan wants a stable one.
      std::ranges::sort(roots);
      return roots;
    }
    const auto mounts = read_mounts(sources_.mountinfo);
    if (!mounts) return std::nullopt;
    for (const auto& mount : *mounts) {
      if (is_removable_device(sources_.sys_dev_block, mount.device)) roots.push_back(as_root(mount.mount_point));
    }
    return roots;
  }

  // A folder under /Volumes on a device of its own is a mounted volume; the start-up disk
  // appears there too, as a link to "/", and is the fixed one.
  DriveType volumes_folder_type(const std::string& root) const {
    struct stat entry {};
    struct stat folder {};
    struct stat system_root {};
    const auto path = without_trailing_slash(root);
    if (fs::path(path).parent_path() != fs::path(without_trailing_slash(sources_.volumes_folder.string())) ||
        ::stat(path.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode)) {
      return DriveType::NoRootDir;
    }
    if (::stat(sources_.volumes_folder.c_str(), &folder) != 0 || ::stat("/", &system_root) != 0) {
      return DriveType::Unknown;
    }
    if (entry.st_dev == folder.st_dev || entry.st_dev == system_root.st_dev) return DriveType::Fixed;
    return DriveType::Removable;
  }

  PosixVolumeSources sources_;
};

}  // namespace

std::uint32_t drive_strings(const std::vector<std::string>& roots, std::span<char16_t> buffer) {
  std::u16string list;
  for (const auto& root : roots) {
    list += utf8_to_utf16(root);
    list.push_back(u'\0');
  }
  // Like GetLogicalDriveStringsW: the closing zero counts in the length asked for, not in
  // the length of a list that was written.
  const auto needed = static_cast<std::uint32_t>(list.size() + 1);
  if (buffer.size() < needed) return needed;
  std::ranges::copy(list, buffer.begin());
  buffer[list.size()] = u'\0';
  return static_cast<std::uint32_t>(list.size());
}

std::unique_ptr<Volumes> make_posix_volumes(PosixVolumeSources sources) {
  return std::make_unique<PosixVolumes>(std::move(sources));
}

Volumes& system_volumes() {
  static const std::unique_ptr<Volumes> volumes = make_posix_volumes({});
  return *volumes;
}

}  // namespace pemrin_core
