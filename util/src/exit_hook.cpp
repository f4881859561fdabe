// The exit hook, and the signals that run it before they end the process.
#include "util/exit_hook.hpp"

#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "util/log.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace util {
namespace {

std::function<void()>& exit_hook() {
  static std::function<void()> hook;
  return hook;
}

std::once_flag exit_hook_once;
thread_local bool running_exit_hook = false;

#if !defined(_WIN32)
// The self-pipe that the handler writes the signal's number into; its reader is the thread
// that runs the hook, since nothing the hook does is safe inside a signal handler.
int signal_pipe[2] = {-1, -1};

extern "C" void on_exit_signal(int number) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(number);
  (void)!::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

[[noreturn]] void end_on_signals() {
  unsigned char byte = 0;
  for (;;) {
    const auto n = ::read(signal_pipe[0], &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) byte = SIGTERM;  // never: the write end stays open
    break;
  }
  const int number = byte;
  run_exit_hook();
  try {
    log::flush();
  } catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left to report to
  }
  ::signal(number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, number);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(number);
  // A signal whose default action does not end the process (never one of ours).
  std::_Exit(128 + number);
}
#endif

}  // namespace

void set_exit_hook(std::function<void()> hook) { exit_hook() = std::move(hook); }

void run_exit_hook() noexcept {
  if (running_exit_hook) return;
  std::call_once(exit_hook_once, [] {
    running_exit_hook = true;
    try {
      if (exit_hook()) exit_hook()();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the process ends all the same
    }
    running_exit_hook = false;
  });
}

void run_exit_hook_on_signals(std::initializer_list<int> numbers) {
#if !defined(_WIN32)
  if (signal_pipe[0] < 0 && ::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  std::thread(end_on_signals).detach();
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int number : numbers) ::sigaction(number, &action, nullptr);
#else
  (void)numbers;
#endif
}

}  // namespace util
