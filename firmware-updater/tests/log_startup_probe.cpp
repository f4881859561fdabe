// A start-up in miniature for the log file tests: installs the fatal error hook, starts the
// logger as the program does, and writes the lines given as arguments. Exit status 0, or 101
// when the logger cannot start.
//   log_startup_probe LINE...                  logs each line at info level
//   log_startup_probe --spawn PROGRAM ARG...   then starts PROGRAM (as the page openers start
//                                              a browser) and exits with its status (POSIX)
#include <cstring>

#include "logging.hpp"
#include "util/fatal_error.hpp"
#include "util/log.hpp"

#if !defined(_WIN32)
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;
#endif

int main(int argc, char** argv) {
  util::install_fatal_error_hook();
  const int status = util::run_main([&] {
    firmware_updater::start_logger();
    auto log = util::log::get("firmware_updater");
#if !defined(_WIN32)
    if (argc > 2 && std::strcmp(argv[1], "--spawn") == 0) {
      pid_t child = 0;
      if (::posix_spawn(&child, argv[2], nullptr, nullptr, argv + 2, environ) != 0) return 127;
      int child_status = 0;
      if (::waitpid(child, &child_status, 0) != child) return 127;
      return WIFEXITED(child_status) ? WEXITSTATUS(child_status) : 128;
    }
#endif
    for (int i = 1; i < argc; ++i) VLOG_INFO(log, "{}", argv[i]);
    VLOG_TRACE(log, "never written");
    return 0;
  });
  util::exit_process(status);
}
