// A drive search over the UDisks2 adapter in the updater's frame (the exit hook that closes
// the drives, the signals that run it), ended the way the test asks, as the updater can end:
// "close" as the window closes (the Qt application gone, then the exit), "fatal" as a fatal
// error of the main thread, "signal" by a signal the test sends. It starts searching at once
// and reads one line from standard input before it ends.
#include <QCoreApplication>

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "pemrin_core/platform/udisks_volumes.hpp"
#include "util/exit_hook.hpp"
#include "util/fatal_error.hpp"

namespace {
pemrin_core::Volumes* volumes = nullptr;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  util::install_fatal_error_hook();
  util::set_exit_hook([] {
    if (volumes != nullptr) volumes->close_drives();
  });
  util::run_exit_hook_on_signals({SIGTERM, SIGINT, SIGHUP});
  const std::string address = argv[1];
  const std::string how = argv[2];
  const int status = util::run_main([&] {
    int qt_argc = 1;
    const QCoreApplication application(qt_argc, argv);
    volumes = pemrin_core::make_udisks_volumes({address, {}}).release();
    std::thread([] {
      for (;;) {
        std::vector<char16_t> buffer(volumes->logical_drive_strings({}));
        (void)volumes->logical_drive_strings(buffer);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }).detach();
    std::string line;
    std::getline(std::cin, line);
    if (how == "fatal") util::fatal_error("The window system failed");
    return 0;
  });
  util::exit_process(status);
}
