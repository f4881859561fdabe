// A start-up in miniature for the log file tests: installs the fatal error hook, starts the
// logger as the program does, and writes the lines given as arguments. Exit status 0, or 101
// when the logger cannot start.
#include "logging.hpp"
#include "util/fatal_error.hpp"
#include "util/log.hpp"

int main(int argc, char** argv) {
  util::install_fatal_error_hook();
  const int status = util::run_main([&] {
    firmware_updater::start_logger();
    auto log = util::log::get("firmware_updater");
    for (int i = 1; i < argc; ++i) VLOG_INFO(log, "{}", argv[i]);
    VLOG_TRACE(log, "never written");
    return 0;
  });
  util::exit_process(status);
}
