// The fatal error hook and the thread entries that stop its unwind.
#include "util/fatal_error.hpp"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "util/log.hpp"

#if defined(__GLIBC__)
#include <execinfo.h>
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

}  // namespace

std::string current_thread_name() {
  return std::this_thread::get_id() == main_thread_id.load() ? "main" : "<unnamed>";
}

void install_fatal_error_hook() {
  main_thread_id.store(std::this_thread::get_id());
  std::set_terminate(on_terminate);
}

void report_fatal_error(const std::string& message, std::source_location where) {
  std::string record = "thread '" + current_thread_name() + "' ended with a fatal error: " + message + " at " +
                       where.file_name() + ":" + std::to_string(where.line());
  if (auto trace = backtrace_text(); !trace.empty()) record += "\n" + trace;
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
  try {
    log::flush();
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left to report to
  }
  std::_Exit(status);
}

}  // namespace util
