// Work that must be done however the process ends: the window closed, Exit, a fatal error, or
// a signal that asks the process to end. exit_process runs the hook before the process goes,
// since _Exit runs no destructors and no atexit handlers.
#pragma once

#include <functional>
#include <initializer_list>

namespace util {

// Sets the hook (once, at start-up, before any thread that may end the process runs).
void set_exit_hook(std::function<void()> hook);

// Runs the hook the first time it is called; a caller that comes while it runs waits until
// it has finished, and one on the hook's own thread (a fatal error inside it) returns at once.
void run_exit_hook() noexcept;

// Makes each of NUMBERS (SIGTERM, SIGINT, SIGHUP) end the process as before, but only once
// the hook has run: the handler wakes a thread of its own, which runs the hook, flushes the
// log and raises the signal again with its default action. No-op on Windows.
void run_exit_hook_on_signals(std::initializer_list<int> numbers);

}  // namespace util
