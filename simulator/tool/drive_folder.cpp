#include "drive_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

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

}  // namespace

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
  return std::unique_ptr<DriveFolder>(new DriveFolder(std::move(folder), std::move(boot_root), made));
}

DriveFolder::~DriveFolder() {
  if (shown_) empty();
  std::error_code ec;
  if (made_) fs::remove(folder_, ec);
}

void DriveFolder::empty() {
  copies_.clear();
  // What is in the folder is what the drive held: the info file and what was copied onto it.
  // remove_all removes a link, not what it points to.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) fs::remove_all(entry.path(), ec);
}

void DriveFolder::feed(Synth& synth, const fs::path& path, Copy& copy, std::uintmax_t& budget) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (size > largest_file) {
      std::fprintf(stderr, "vantrel-sim: %s is larger than any image the boot drive takes (%ju bytes): ignored\n",
                   path.filename().c_str(), largest_file);
      copy = Copy{0, nullptr, true};
    } else {
      if (!copy.file || size < copy.fed) {  // a new copy, or the file was written anew
        auto file = synth.volumes().create_write(boot_root_ + path.filename().string());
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
    empty();
    if (present) std::ofstream(folder_ / info_name, std::ios::binary) << read_info(synth, boot_root_);
    shown_ = present;
  }
  if (!shown_) return;

  std::error_code ec;
  std::uintmax_t budget = budget_per_serve;
  for (const auto& entry : fs::directory_iterator(folder_, ec)) {
    const std::string name = entry.path().filename().string();
    // Links and folders are not followed: only a regular file is a copy.
    if (name == info_name || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    Copy& copy = copies_[name];
    if (copy.refused) continue;
    feed(synth, entry.path(), copy, budget);
    if (synth.volumes().drive_type(boot_root_) != pemrin_core::DriveType::Removable || budget == 0) break;
  }
}

}  // namespace vantrel_sim::tool
