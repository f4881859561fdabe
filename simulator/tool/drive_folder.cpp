#include "drive_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "output.hpp"

namespace vantrel_sim::tool {
namespace {

namespace fs = std::filesystem;

constexpr const char* info_name = "INFO_UF2.TXT";
constexpr std::size_t chunk_size = 64 * 1024;
constexpr std::uintmax_t budget_per_serve = 1024 * 1024;

std::string read_info(Synth& synth, const std::string& root) {
  auto file = synth.volumes().open_read(root + info_name);
  std::string out;
  if (!file) return out;
  std::uint8_t buf[256];
  for (auto n = (*file)->read(buf); n && *n > 0; n = (*file)->read(buf)) out.append(reinterpret_cast<char*>(buf), *n);
  return out;
}

// The names in the folder open as dir, without . and ..
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (d == nullptr) {
    if (listing >= 0) ::close(listing);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// Deeper folders than this are not emptied: no drive's copy nests so far.
constexpr int max_depth = 32;

// Removes everything in the folder open as dir (at path, for the lines), through the
// descriptors alone: a link is removed, never what it points to, and a folder in it is emptied
// through its own descriptor. What could not be removed is added to failures, with why.
void remove_entries(int dir, const fs::path& path, std::vector<std::string>& failures, int depth = 0) {
  for (const std::string& name : names_in(dir)) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    if (errno != EISDIR) {
      failures.push_back((path / name).string() + ": " + std::strerror(errno));
      continue;
    }
    if (depth >= max_depth) {
      failures.push_back((path / name).string() + ": nested more than " + std::to_string(max_depth) + " folders deep");
      continue;
    }
    const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      failures.push_back((path / name).string() + ": " + std::strerror(errno));
      continue;
    }
    remove_entries(sub, path / name, failures, depth + 1);
    ::close(sub);
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY) {
      // A folder left with entries in it was said by them already.
      failures.push_back((path / name).string() + ": " + std::strerror(errno));
    }
  }
}

// One line on standard error per failure, the first ten of them.
void report_failures(const std::vector<std::string>& failures) {
  constexpr std::size_t shown = 10;
  for (std::size_t i = 0; i < failures.size() && i < shown; ++i) {
    standard_error().line("vantrel-sim: cannot remove " + failures[i]);
  }
  if (failures.size() > shown) {
    standard_error().line("vantrel-sim: and " + std::to_string(failures.size() - shown) + " more entries not removed");
  }
}

}  // namespace

bool write_new_file(int dir, const std::string& name, std::string_view bytes) {
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return false;
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t at = 0; ok && at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

std::expected<std::unique_ptr<DriveFolder>, std::string> DriveFolder::open(fs::path folder, std::string boot_root) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder, ec);
  bool made = false;
  if (status.type() == fs::file_type::not_found) {
    if (!fs::create_directory(folder, ec)) return std::unexpected("cannot make " + folder.string() + ": " + ec.message());
    made = true;
  } else if (status.type() != fs::file_type::directory) {
    return std::unexpected(folder.string() + " is not a folder");
  } else if (!fs::is_empty(folder, ec) || ec) {
    return std::unexpected(folder.string() + " is not empty: give a new or an empty folder for the boot drive");
  }
  // From here on the folder is reached through this descriptor alone: a link put in place of
  // it later leads nowhere.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    const int error = errno;
    if (made) fs::remove(folder, ec);
    return std::unexpected("cannot open " + folder.string() + ": " + std::strerror(error));
  }
  return std::unique_ptr<DriveFolder>(new DriveFolder(std::move(folder), dir, std::move(boot_root), made));
}

DriveFolder::~DriveFolder() { (void)close(); }

bool DriveFolder::close() {
  if (dir_ < 0) return closed_ok_;
  // Emptied again where an earlier emptying left something.
  bool ok = !(shown_ || left_) || remove_contents();
  ::close(dir_);
  dir_ = -1;
  std::error_code ec;
  // A folder left with entries in it is kept: they were named.
  if (made_ && ok && !fs::remove(folder_, ec) && ec) {
    standard_error().line("vantrel-sim: cannot remove " + folder_.string() + ": " + ec.message());
    ok = false;
  }
  closed_ok_ = ok;
  return ok;
}

bool DriveFolder::remove_contents() {
  copies_.clear();
  // What is in the folder is what the drive held: the info file and what was copied onto it.
  std::vector<std::string> failures;
  remove_entries(dir_, folder_, failures);
  report_failures(failures);
  left_ = !failures.empty();
  return !left_;
}

void DriveFolder::feed(Synth& synth, const std::string& name, Copy& copy, std::uintmax_t& budget) {
  const int fd = ::openat(dir_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (size > largest_file) {
      standard_error().line("vantrel-sim: " + name + " is larger than any image the boot drive takes (" +
                            std::to_string(largest_file) + " bytes): ignored");
      copy = Copy{0, nullptr, true};
    } else {
      if (!copy.file || size < copy.fed) {  // a new copy, or the file was written anew
        auto file = synth.volumes().create_write(boot_root_ + name);
        copy = Copy{0, file ? std::move(*file) : nullptr, false};
      }
      std::vector<std::uint8_t> bytes(chunk_size);
      while (copy.file && copy.fed < size && budget > 0) {
        const ssize_t n = ::pread(fd, bytes.data(), std::min<std::uintmax_t>(chunk_size, budget), static_cast<off_t>(copy.fed));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        copy.fed += static_cast<std::uintmax_t>(n);
        budget -= static_cast<std::uintmax_t>(n);
        (void)copy.file->write(std::span(bytes.data(), static_cast<std::size_t>(n)));
        // The board may have restarted on the last block: the next call empties the folder.
        if (synth.volumes().drive_type(boot_root_) != pemrin_core::DriveType::Removable) break;
      }
    }
  }
  ::close(fd);
}

void DriveFolder::serve(Synth& synth) {
  const bool present = synth.volumes().drive_type(boot_root_) == pemrin_core::DriveType::Removable;
  if (present != shown_) {
    // What is left is said now, and removed again at the end.
    (void)remove_contents();
    if (present && !write_new_file(dir_, info_name, read_info(synth, boot_root_))) {
      standard_error().line("vantrel-sim: cannot write " + (folder_ / info_name).string() + ": " + std::strerror(errno));
    }
    shown_ = present;
  }
  if (!shown_) return;

  std::uintmax_t budget = budget_per_serve;
  for (const std::string& name : names_in(dir_)) {
    // Links and folders are not followed: only a regular file is a copy (feed looks at what it
    // opened).
    if (name == info_name) continue;
    Copy& copy = copies_[name];
    if (copy.refused) continue;
    feed(synth, name, copy, budget);
    if (synth.volumes().drive_type(boot_root_) != pemrin_core::DriveType::Removable || budget == 0) break;
  }
}

}  // namespace vantrel_sim::tool
