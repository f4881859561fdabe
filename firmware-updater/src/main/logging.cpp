#include "logging.hpp"

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>

#include <cstdio>

#include <spdlog/sinks/basic_file_sink.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#endif

#include "util/fatal_error.hpp"
#include "util/log.hpp"

namespace firmware_updater {

std::filesystem::path log_file_path(const BaseFolders& folders) {
  return folders.local_app_data / "Kestrune" / "Vantrel Firmware Update.log";
}

namespace {

// A path as UTF-8 text, for messages; path::string() would use the ANSI code page on Windows.
std::string utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

}  // namespace

#if defined(_WIN32)

std::expected<std::shared_ptr<spdlog::sinks::sink>, std::string> open_log_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) return std::unexpected("The log file's path is a directory: " + utf8(file));
  const auto status = std::filesystem::symlink_status(file, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return std::unexpected("The log file's path is not a regular file: " + utf8(file));
  }
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("Couldn't create the log folder " + utf8(file.parent_path()) + ": " + ec.message());
  try {
    // Truncating: every run starts the file afresh. spdlog takes the UTF-16 name, so a user
    // name outside the ANSI code page still finds its own folder. The handle is not inherited
    // by the programs that the page openers start.
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* stream) {
      ::SetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream))), HANDLE_FLAG_INHERIT, 0);
    };
    return std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.wstring(), true, handlers);
  } catch (const spdlog::spdlog_ex& e) {
    return std::unexpected(std::string("Couldn't start the logger: ") + e.what());
  }
}

#else

namespace {

// Writes each record with one write() to a descriptor the sink owns; nothing is buffered, so
// every record is in the file once its call returns.
class DescriptorSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  ~DescriptorSink() override { ::close(fd_); }
  DescriptorSink(const DescriptorSink&) = delete;
  DescriptorSink& operator=(const DescriptorSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::size_t done = 0;
    while (done < line.size()) {
      const auto n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses the record; nothing else can take it
      done += static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

std::string os_error(int error) { return std::system_category().message(error); }

// Creates each missing folder of `folder`, 0700: the log is the user's own. Folders that exist
// are left as they are, links among them included.
std::optional<std::string> make_folders(const std::filesystem::path& folder) {
  std::filesystem::path path;
  for (const auto& part : folder) {
    path /= part;
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return "Couldn't create the log folder " + utf8(folder) + ": " + os_error(errno);
  }
  struct stat status{};
  if (::stat(folder.c_str(), &status) != 0) return "Couldn't create the log folder " + utf8(folder) + ": " + os_error(errno);
  if (!S_ISDIR(status.st_mode)) return "Couldn't create the log folder " + utf8(folder) + ": not a directory";
  return std::nullopt;
}

}  // namespace

std::expected<std::shared_ptr<spdlog::sinks::sink>, std::string> open_log_file(const std::filesystem::path& file) {
  // Anything but a regular file or nothing at the path ends start-up at once: a FIFO or a
  // device would block the open or take the log elsewhere, a link would write through it.
  struct stat status{};
  if (::lstat(file.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return std::unexpected("The log file's path is a directory: " + utf8(file));
    if (!S_ISREG(status.st_mode)) return std::unexpected("The log file's path is not a regular file: " + utf8(file));
  }
  if (auto error = make_folders(file.parent_path())) return std::unexpected(*error);
  // O_NONBLOCK: should a FIFO take the file's place after the check, the open fails at once
  // instead of waiting for a reader. Close-on-exec: the browser that the page openers start
  // must not inherit the log.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                        0600);
  if (fd < 0) return std::unexpected("Couldn't open the log file " + utf8(file) + ": " + os_error(errno));
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::unexpected("The log file's path is not a regular file: " + utf8(file));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_shared<DescriptorSink>(fd);
}

#endif

void start_logger() {
  const auto folders = base_folders();
  if (!folders) util::fatal_error("Couldn't find the user's local application data folder");
  auto file = open_log_file(log_file_path(*folders));
  if (!file) util::fatal_error(file.error());
  util::log::add_sink(std::move(*file));
}

}  // namespace firmware_updater
