// The fatal error hook and the thread entries that stop its unwind.
#include "util/fatal_error.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "util/exit_hook.hpp"
#include "util/log.hpp"

#if defined(__GLIBC__)
#include <execinfo.h>
#endif
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace util {
namespace {

std::atomic<std::thread::id> main_thread_id{};

std::string backtrace_text() {
#if defined(__GLIBC__)
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  if (symbols == nullptr) return {};
  std::string text = "stack backtrace:";
  for (int i = 0; i < count; ++i) {
    text += "\n  ";
    text += std::to_string(i);
    text += ": ";
    text += symbols[i];
  }
  std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc): backtrace_symbols allocates with malloc
  return text;
#else
  return {};
#endif
}

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return std::string("uncaught exception: ") + e.what();
  } catch (...) {
    return "uncaught exception of unknown type";
  }
}

[[noreturn]] void on_terminate() {
  const auto current = std::current_exception();
  report_fatal_error(current ? exception_text(current) : std::string("std::terminate called"),
                     std::source_location::current());
  exit_process(fatal_exit_status);
}

// With no log to take it (none yet, or it could not be opened), the record goes to standard
// error; on Windows, where the program has no console, into a message box when no standard
// error was handed to it.
void show_without_log(const std::string& line) {
  const std::string text = line + "\n";
#if defined(_WIN32)
  const HANDLE error_handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (error_handle == nullptr || error_handle == INVALID_HANDLE_VALUE) {
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(), size);
    ::MessageBoxW(nullptr, wide.c_str(), L"Vantrel Firmware Update", MB_OK | MB_ICONERROR);
    return;
  }
  DWORD written = 0;
  (void)::WriteFile(error_handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
#else
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
#endif
}

}  // namespace

std::string current_thread_name() {
  return std::this_thread::get_id() == main_thread_id.load() ? "main" : "<unnamed>";
}

void install_fatal_error_hook() {
  main_thread_id.store(std::this_thread::get_id());
  std::set_terminate(on_terminate);
}

void report_fatal_error(const std::string& message, std::source_location where) {
  std::string record = "thread '" + current_thread_name() + "' ended with a fatal error: " +
                       log::escape_controls(message) + " at " + where.file_name() + ":" + std::to_string(where.line());
  const std::string first_line = record;
  if (auto trace = backtrace_text(); !trace.empty()) record += "\n" + trace;
  if (!log::has_sinks()) show_without_log("ERROR [fatal_error] " + first_line);
  auto logger = log::get("fatal_error");
  logger->log(spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()},
              spdlog::level::err, record);
  logger->flush();
}

void fatal_error(const std::string& message, std::source_location where) {
  report_fatal_error(message, where);
  throw FatalErrorUnwind{};
}

void run_thread(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (const FatalErrorUnwind&) {
    // Already reported; the thread ends here.
  } catch (...) {
    report_fatal_error(exception_text(std::current_exception()), std::source_location::current());
  }
}

int run_main(const std::function<int()>& body) noexcept {
  try {
    return body();
  } catch (const FatalErrorUnwind&) {
    return fatal_exit_status;
  } catch (...) {
    report_fatal_error(exception_text(std::current_exception()), std::source_location::current());
    return fatal_exit_status;
  }
}

void exit_process(int status) noexcept {
  run_exit_hook();
  try {
    log::flush();
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left to report to
  }
  std::_Exit(status);
}

}  // namespace util
