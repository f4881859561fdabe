// Fatal errors: the program's one way of stopping a thread on an unrecoverable error. Raising
// one logs a record through the hook (thread name, message, source location, a backtrace
// where the platform gives one) and unwinds the raising thread, so that what it holds (ports,
// files) is released. The entry of every thread catches the unwind: a worker just ends, the
// main thread ends the process with exit status 101.
#pragma once

#include <functional>
#include <source_location>
#include <string>

namespace util {

inline constexpr int fatal_exit_status = 101;

// Thrown by fatal_error to unwind its thread; caught only by run_thread and run_main. Not a
// std::exception, so that no `catch (const std::exception&)` on the way swallows it. It
// carries the message already logged, for a frame that reports the end in its own words.
struct FatalErrorUnwind {
  std::string message;
};

// Installs the hook: std::terminate and uncaught exceptions are reported through it, and the
// calling thread becomes the thread named "main".
void install_fatal_error_hook();

// Logs the fatal error record and unwinds the calling thread.
[[noreturn]] void fatal_error(const std::string& message,
                              std::source_location where = std::source_location::current());

// Writes the hook's record without unwinding (the hook itself, for the paths that end the
// process at once).
void report_fatal_error(const std::string& message, std::source_location where);

// The body of a worker thread: a fatal error or an escaped exception ends the body (after
// the record has been written); the thread then returns normally.
void run_thread(const std::function<void()>& body) noexcept;

// The body of the main thread: its result, or 101 after a fatal error or an escaped exception.
int run_main(const std::function<int()>& body) noexcept;

// Ends the process with the exit hook run (util/exit_hook.hpp) and the log flushed, and
// without running static destructors, which would run under workers that are still going.
[[noreturn]] void exit_process(int status) noexcept;

// "main" on the thread that installed the hook, "<unnamed>" elsewhere.
std::string current_thread_name();

}  // namespace util
