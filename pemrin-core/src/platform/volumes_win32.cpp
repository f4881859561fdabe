// The volumes adapter for Windows: the drive list, the drive types and the files of the USB
// board update, straight from GetLogicalDriveStringsW, GetDriveTypeW and CreateFileW /
// ReadFile / WriteFile / FlushFileBuffers / CloseHandle. Probing a card reader without a card would make Windows
// ask the user to insert a disk; every call that touches a drive runs with critical-error
// dialogs turned off for the calling thread.
#include <windows.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../utf16.hpp"
#include "pemrin_core/platform/volumes.hpp"

namespace pemrin_core {

namespace {

// Turns off the "insert a disk" and similar dialogs for this thread while it lives.
class NoCriticalErrorDialogs {
 public:
  NoCriticalErrorDialogs() { ok_ = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_) != 0; }
  ~NoCriticalErrorDialogs() {
    if (ok_) SetThreadErrorMode(previous_, nullptr);
  }
  NoCriticalErrorDialogs(const NoCriticalErrorDialogs&) = delete;
  NoCriticalErrorDialogs& operator=(const NoCriticalErrorDialogs&) = delete;

 private:
  DWORD previous_ = 0;
  bool ok_ = false;
};

std::wstring wide(const std::string& text) {
  const std::u16string utf16 = utf8_to_utf16(text);
  return {utf16.begin(), utf16.end()};
}

std::string system_message(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::u16string text;
  if (length != 0 && buffer != nullptr) text.assign(buffer, buffer + length);
  if (buffer != nullptr) LocalFree(buffer);
  // The system's texts end with a line break.
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n' || text.back() == u' ')) text.pop_back();
  return utf16_to_utf8(text);
}

IoErrorInfo last_error() {
  const DWORD error = GetLastError();
  IoErrorKind kind = IoErrorKind::Other;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      kind = IoErrorKind::NotFound;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      kind = IoErrorKind::PermissionDenied;
      break;
    case ERROR_BROKEN_PIPE: kind = IoErrorKind::BrokenPipe; break;
    case ERROR_TIMEOUT:
    case WAIT_TIMEOUT:
      kind = IoErrorKind::TimedOut;
      break;
    default: break;
  }
  return {kind, system_message(error) + " (os error " + std::to_string(error) + ")"};
}

// One call of ReadFile or WriteFile takes at most a DWORD's worth of bytes.
DWORD clamp_length(std::size_t length) {
  return static_cast<DWORD>(std::min<std::size_t>(length, std::numeric_limits<DWORD>::max()));
}

class Win32File final : public VolumeFile {
 public:
  explicit Win32File(HANDLE handle) : handle_(handle) {}
  ~Win32File() override { CloseHandle(handle_); }
  Win32File(const Win32File&) = delete;
  Win32File& operator=(const Win32File&) = delete;

  std::expected<std::size_t, IoErrorInfo> read(std::span<std::uint8_t> buffer) override {
    const NoCriticalErrorDialogs quiet;
    DWORD done = 0;
    if (!ReadFile(handle_, buffer.data(), clamp_length(buffer.size()), &done, nullptr)) {
      return std::unexpected(last_error());
    }
    return done;
  }

  std::expected<std::size_t, IoErrorInfo> write(std::span<const std::uint8_t> bytes) override {
    const NoCriticalErrorDialogs quiet;
    DWORD done = 0;
    if (!WriteFile(handle_, bytes.data(), clamp_length(bytes.size()), &done, nullptr)) {
      return std::unexpected(last_error());
    }
    return done;
  }

  std::expected<void, IoErrorInfo> flush() override {
    const NoCriticalErrorDialogs quiet;
    if (!FlushFileBuffers(handle_)) return std::unexpected(last_error());
    return {};
  }

 private:
  HANDLE handle_;
};

IoErrorInfo not_a_file_of_the_drive() { return {IoErrorKind::Other, "Not a regular file of the drive"}; }

// The serial number of the volume that holds PATH, from the volume's own root.
std::optional<DWORD> volume_serial_of(const std::wstring& path) {
  std::vector<wchar_t> root(path.size() + 2, L'\0');
  DWORD serial = 0;
  if (!GetVolumePathNameW(path.c_str(), root.data(), clamp_length(root.size())) ||
      !GetVolumeInformationW(root.data(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    return std::nullopt;
  }
  return serial;
}

// Whether the open file is the one the path names, not one that a link in the way led to:
// where links are no reparse points (Wine shows a Unix symbolic link as the file it leads
// to), the file's final path tells.
bool is_final_path(HANDLE handle, const std::wstring& path) {
  std::vector<wchar_t> full(MAX_PATH, L'\0');
  std::vector<wchar_t> final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFullPathNameW(path.c_str(), clamp_length(full.size()), full.data(), nullptr);
    if (n == 0) return false;
    if (n < full.size()) break;
    full.resize(n + 1);
  }
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle, final_path.data(), clamp_length(final_path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    if (n < final_path.size()) break;
    final_path.resize(n + 1);
  }
  std::wstring_view got(final_path.data());
  if (got.starts_with(L"\\\\?\\")) got.remove_prefix(4);
  const std::wstring_view wanted(full.data());
  return CompareStringOrdinal(got.data(), static_cast<int>(got.size()), wanted.data(), static_cast<int>(wanted.size()),
                              TRUE) == CSTR_EQUAL;
}

// Opens a file of a drive as the drive's own: a link or other reparse point is opened as
// itself and refused, and so are folders, devices, pipes, files of another volume and a file
// with a second name (a hard link to a file elsewhere). Writing
// empties the file only once it passed.
std::expected<std::unique_ptr<VolumeFile>, IoErrorInfo> open_drive_file(const std::string& path, bool write) {
  const NoCriticalErrorDialogs quiet;
  const std::wstring name = wide(path);
  const auto open = [&name, write](DWORD disposition) {
    return CreateFileW(name.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  HANDLE handle = open(OPEN_EXISTING);
  // A file that is not there is made new: never through a link that leads elsewhere.
  if (write && handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) handle = open(CREATE_NEW);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  auto file = std::make_unique<Win32File>(handle);
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)) {
    return std::unexpected(not_a_file_of_the_drive());
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      info.nNumberOfLinks != 1 || volume_serial_of(name) != info.dwVolumeSerialNumber ||
      !is_final_path(handle, name)) {
    return std::unexpected(not_a_file_of_the_drive());
  }
  if (write && !SetEndOfFile(handle)) return std::unexpected(last_error());
  return file;
}

class Win32Volumes final : public Volumes {
 public:
  std::uint32_t logical_drive_strings(std::span<char16_t> buffer) override {
    std::vector<wchar_t> list(buffer.size(), L'\0');
    const DWORD result = GetLogicalDriveStringsW(clamp_length(list.size()), list.empty() ? nullptr : list.data());
    // A result that fits is the list's length; one that does not is the length needed and
    // leaves the buffer alone.
    if (result != 0 && result < list.size()) {
      std::ranges::transform(list, buffer.begin(), [](wchar_t c) { return static_cast<char16_t>(c); });
    }
    return result;
  }

  DriveType drive_type(const std::string& root) override {
    const NoCriticalErrorDialogs quiet;
    const UINT type = GetDriveTypeW(wide(root).c_str());
    return type <= static_cast<UINT>(DriveType::RamDisk) ? static_cast<DriveType>(type) : DriveType::Unknown;
  }

  std::expected<std::unique_ptr<VolumeFile>, IoErrorInfo> open_read(const std::string& path) override {
    return open_drive_file(path, false);
  }

  std::expected<std::unique_ptr<VolumeFile>, IoErrorInfo> create_write(const std::string& path) override {
    return open_drive_file(path, true);
  }
};

}  // namespace

Volumes& system_volumes() {
  static Win32Volumes volumes;
  return volumes;
}

}  // namespace pemrin_core
