/*
 * Saves and loads small files as a whole. A save first checks the path, then puts the bytes into a
 * temporary file in the target's folder and renames that over the target, so the old contents stay
 * in place until the new ones are complete. Loading refuses what is not a regular file and checks
 * the size against the caller's limit before it allocates. Both functions exist twice: the POSIX
 * pair works on file descriptors and also syncs the file and its folder, the Windows pair uses
 * streams and std::filesystem. Errors come back as text that names the path.
 */
#include "state_file.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vantrel_sim::detail {
namespace {

namespace fs = std::filesystem;

std::string reason(const fs::path& file, const std::string& what) { return "cannot save " + file.string() + ": " + what; }

// A bare name such as "synth.bin" has an empty parent path, which cannot be opened or tested as a
// folder, so "." stands in for it.
fs::path folder_of(const fs::path& file) {
  const fs::path parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

#ifndef _WIN32
// A new file beside file, made by us alone (never an existing one, never through a link) with
// the mode a new file of the user's gets; -1 and errno when none can be made.
std::pair<int, std::string> create_temporary(const fs::path& file) {
  // Shared by all threads, hence atomic. Process id, counter and clock together make a clash
  // unlikely: "a/s.bin" in process 41 gives "a/.s.bin.41.0." and the clock's ticks.
  static std::atomic<unsigned> serial = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = (folder_of(file) / ("." + file.filename().string() + "." + std::to_string(::getpid()) + "." +
                                                std::to_string(serial++) + "." + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
                                 .string();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a name that is taken is worth another try. Other errors, such as a read-only folder,
    // return at once with errno untouched for the caller's message.
    if (fd >= 0 || errno != EEXIST) return {fd, temp};
  }
  errno = EEXIST;
  return {-1, {}};
}
#endif

}  // namespace

std::expected<void, std::string> check_state_path(const fs::path& file) {
  std::error_code ec;
  const fs::path folder = folder_of(file);
  if (!fs::is_directory(folder, ec)) return std::unexpected(file.string() + ": the folder " + folder.string() + " does not exist");
  // symlink_status looks at the link itself, so a link to a regular file is refused too.
  const fs::file_status status = fs::symlink_status(file, ec);
  // Comes before the test of ec, which may also be set when the path is merely absent.
  if (status.type() == fs::file_type::not_found) return {};
  if (ec) return std::unexpected(file.string() + ": " + ec.message());
  if (status.type() != fs::file_type::regular) return std::unexpected(file.string() + " is not a regular file");
  return {};
}

#ifndef _WIN32

std::expected<void, std::string> write_file_atomically(const fs::path& file, std::span<const std::uint8_t> bytes) {
  if (auto ok = check_state_path(file); !ok) return std::unexpected("cannot save " + ok.error());
  // The file keeps its permissions; a new one gets those of a file the user creates (0666
  // less the umask, which the kernel applies to the temporary file's own creation).
  std::optional<mode_t> mode;
  // The mask drops the file type bits and keeps the permission bits; mode stays empty when there
  // is no old file.
  if (struct stat old{}; ::lstat(file.c_str(), &old) == 0) mode = old.st_mode & 07777;

  const auto [fd, temp] = create_temporary(file);
  if (fd < 0) return std::unexpected(reason(file, std::strerror(errno)));
  // Takes the error as a value because close and unlink may overwrite errno before the message is
  // built.
  const auto fail = [&](int error) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(reason(file, std::strerror(error)));
  };
  // write may take fewer bytes than offered: if 4 of 10 go through, the next turn offers the 6
  // from offset 4.
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and would loop for ever, so it is reported as a full disk.
    if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
    at += static_cast<std::size_t>(n);
  }
  // The data must be on the disk before the rename; otherwise a crash could leave the new name on
  // an incomplete file. The mode is set first so that the sync covers it as well.
  if ((mode && ::fchmod(fd, *mode) != 0) || ::fsync(fd) != 0) return fail(errno);
  // close can still report a delayed write error. The fail helper is not used here, because it
  // would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(reason(file, std::strerror(error)));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(reason(file, std::strerror(error)));
  }
  // The rename itself reaches the disk with the folder.
  if (const int dir = ::open(folder_of(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const fs::path& file, std::size_t max) {
  // Non-blocking and without following a link, so that a FIFO or a device cannot hold us;
  // what was opened is checked, not the name.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open " + file.string() + ": " + std::strerror(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(file.string() + " is not a regular file");
  }
  // Checked before the buffer is allocated, so a huge file costs no memory.
  if (static_cast<std::uintmax_t>(st.st_size) > max) {
    ::close(fd);
    return std::unexpected(file.string() + " is too large for a state file of the simulated synth");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected("cannot read " + file.string() + ": " + std::strerror(error));
    }
    // The file became shorter since fstat; what was read so far is kept and the buffer is cut to
    // it below.
    if (n == 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(at);
  return bytes;
}

#else

std::expected<void, std::string> write_file_atomically(const fs::path& file, std::span<const std::uint8_t> bytes) {
  if (auto ok = check_state_path(file); !ok) return std::unexpected("cannot save " + ok.error());
  fs::path temp = file;
  temp += ".saving";
  {
    // The inner block closes the stream before the rename, which Windows may refuse on an open
    // file. Truncation clears what an earlier interrupted save left under the same name.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Pushes out the stream's buffer so that a failed write shows in the test that follows.
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(temp, ec);
      return std::unexpected(reason(file, "the write failed"));
    }
  }
  std::error_code ec;
  fs::rename(temp, file, ec);  // replaces the old file
  if (ec) {
    fs::remove(temp, ec);
    return std::unexpected(reason(file, ec.message()));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const fs::path& file, std::size_t max) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::regular) {
    return std::unexpected(fs::exists(file, ec) ? file.string() + " is not a regular file" : "cannot open " + file.string());
  }
  const auto size = fs::file_size(file, ec);
  if (ec || size > max) return std::unexpected(file.string() + " is too large for a state file of the simulated synth");
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A read that comes up short sets the fail bit, so a file that shrank is an error here, as is
  // one that could not be opened.
  if (!in) return std::unexpected("cannot read " + file.string());
  return bytes;
}

#endif

}  // namespace vantrel_sim::detail
