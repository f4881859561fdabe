// The fatal error hook and the thread entries that stop its unwind. The record's backtrace
// names each frame's function, and its file and line where the build has them: through
// Boost.Stacktrace (over libbacktrace, which reads the program's symbols and DWARF) on POSIX,
// through DbgHelp on Windows (PDB files; under Wine, DWARF 4 as well).
#include "util/fatal_error.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "util/exit_hook.hpp"
#include "util/log.hpp"

#if defined(_WIN32)
// clang-format off
#include <windows.h>
#include <dbghelp.h>
// clang-format on
#else
#include <unistd.h>

#include <boost/stacktrace.hpp>
#endif

namespace util {
namespace {

std::atomic<std::thread::id> main_thread_id{};

constexpr std::size_t max_frames = 64;

std::string hex_address(std::uintptr_t address) {
  char text[2 + 2 * sizeof address + 1];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  return text;
}

// One frame's line of the backtrace: "  N: function at file:line", or without the file where
// the build has no line tables, or the address where even the function is unknown.
std::string frame_line(std::size_t number, std::uintptr_t address, const std::string& function,
                       const std::string& file, std::size_t line) {
  std::string text = "\n  " + std::to_string(number) + ": " + (function.empty() ? hex_address(address) : function);
  if (!file.empty() && line != 0) text += " at " + file + ":" + std::to_string(line);
  return text;
}

#if defined(_WIN32)
std::string backtrace_text() {
  void* frames[max_frames];
  const USHORT count = ::CaptureStackBackTrace(0, static_cast<DWORD>(max_frames), frames, nullptr);
  // DbgHelp is single-threaded: one record at a time.
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  const HANDLE process = ::GetCurrentProcess();
  static const bool symbols = [process] {
    ::SymSetOptions(SYMOPT_UNDNAME | SYMOPT_LOAD_LINES | SYMOPT_DEFERRED_LOADS);
    return ::SymInitialize(process, nullptr, TRUE) != FALSE;
  }();
  std::string text = "stack backtrace:";
  for (USHORT i = 0; i < count; ++i) {
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    std::string function;
    std::string file;
    std::size_t line = 0;
    if (symbols) {
      alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256] = {};
      auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
      symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
      symbol->MaxNameLen = 255;
      DWORD64 displacement = 0;
      if (::SymFromAddr(process, address, &displacement, symbol) != FALSE) function = symbol->Name;
      IMAGEHLP_LINE64 where{};
      where.SizeOfStruct = sizeof where;
      DWORD column = 0;
      if (::SymGetLineFromAddr64(process, address, &column, &where) != FALSE && where.FileName != nullptr) {
        file = where.FileName;
        line = where.LineNumber;
      }
    }
    text += frame_line(i, address, function, file, line);
  }
  return text;
}
#else
std::string backtrace_text() {
  const boost::stacktrace::stacktrace trace(0, max_frames);
  if (trace.empty()) return {};
  std::string text = "stack backtrace:";
  std::size_t number = 0;
  for (const boost::stacktrace::frame& frame : trace) {
    text += frame_line(number++, reinterpret_cast<std::uintptr_t>(frame.address()), frame.name(),
                       frame.source_file(), frame.source_line());
  }
  return text;
}
#endif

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
  throw FatalErrorUnwind{message};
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
