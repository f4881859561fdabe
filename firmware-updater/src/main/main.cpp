// vantrel-firmware-update: the updater on the OS's MIDI, serial and volume services. It reads
// no arguments and no configuration.
#include <csignal>

#include "app.hpp"
#include "pemrin_core/clock.hpp"
#include "pemrin_core/platform/qt_serial_library.hpp"
#include "pemrin_core/platform/rtmidi_library.hpp"
#include "pemrin_core/platform/volumes.hpp"
#if defined(__linux__)
#include "pemrin_core/platform/udisks_volumes.hpp"
#endif
#include "util/exit_hook.hpp"
#include "util/fatal_error.hpp"

int main(int argc, char** argv) {
  util::install_fatal_error_hook();
  // Qt sees the program's name only: the updater takes no arguments.
  int qt_argc = argc > 0 ? 1 : 0;

  // Never destroyed: workers may use them until the process ends.
  static auto* midi = new pemrin_core::RtMidiLibrary;
  static auto* serial = new pemrin_core::QtSerialLibrary;
#if defined(__linux__)
  // UDisks2 finds and mounts the boot drive where no desktop automounter does.
  static auto* volumes = pemrin_core::make_udisks_volumes().release();
  // The drives mounted for a search are given back however the process ends: the window
  // closed, Exit, a fatal error, or a signal to end.
  util::set_exit_hook([] { volumes->close_drives(); });
  util::run_exit_hook_on_signals({SIGTERM, SIGINT, SIGHUP});
#else
  static auto* volumes = &pemrin_core::system_volumes();
#endif
  const pemrin_core::Platform platform{*midi, *serial, *volumes, pemrin_core::system_clock()};
  util::exit_process(firmware_updater::run_app(qt_argc, argv, platform));
}
