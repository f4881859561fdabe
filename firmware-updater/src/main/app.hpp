// The program's frame: start-up in order (fatal error hook, logger, the first log line, the
// window, its handlers, the version check thread, the event loop), the four button handlers,
// and the end of the process. The updater and the demo share it; they differ only in the
// platform they pass (the OS's libraries, or the simulated synth) and in the demo's extras.
#pragma once

#include <functional>
#include <optional>

#include "main_window.hpp"
#include "pemrin_core/platform.hpp"
#include "window_handle.hpp"

namespace firmware_updater {

struct AppOptions {
  // Forces the colour scheme (the demo's screenshots); nullopt follows the OS.
  std::optional<ColorScheme> color_scheme;
  // Called on the UI thread once the window exists, its handlers are installed and the version
  // check has started, before it is shown (the demo hooks its automation and screenshots here).
  std::function<void(MainWindow&)> on_window_created;
  // Called on the version check thread once the check has ended, posted or not (a test's
  // on_window_created waits for it, as a real window that takes long to show does).
  std::function<void()> on_version_check_ended;
  // Called on the UI thread when an update worker has ended, after its last log line, whether
  // it completed or ended with a fatal error (the demo's automation ends the process here).
  std::function<void()> on_update_finished;
  // Called on the UI thread right before the Exit button ends the process (the demo saves
  // its simulated synth here).
  std::function<void()> before_exit;
  // Whether the page openers may hand addresses to the OS (the demo's automation does not).
  bool open_pages = true;
};

// Runs the program on the calling (main) thread and returns its exit status: 0 when the window
// closes, 101 after a fatal error of the main thread. The fatal error hook must already be
// installed; the QGuiApplication is made from qt_argc/argv once the logger runs, so that Qt's
// own messages reach the log. The platform must outlive the process's workers.
int run_app(int& qt_argc, char** argv, const pemrin_core::Platform& platform, const AppOptions& options = {});

// The Start handler: in idle or error, sets `updating` and starts an update worker; in
// updating or done it does nothing.
void on_start_clicked(const WindowHandle& handle, const pemrin_core::Platform& platform, const AppOptions& options);
// The Exit handler: ends the process at once with status 0, unless an update is running.
void on_exit_clicked(const WindowHandle& handle, const AppOptions& options);
// Installs the window's four button handlers: Start and Exit above, and the two link buttons,
// which hand their page to the OS when options.open_pages allows it. Platform and options
// must outlive the window.
void install_window_handlers(MainWindow& window, const WindowHandle& handle, const pemrin_core::Platform& platform,
                             const AppOptions& options);

// The web pages behind the two link buttons.
inline constexpr const char* website_url = "https://kestrune.com/";
inline constexpr const char* release_notes_url = "https://kestrune.com/vantrel-firmware-release-notes/";

}  // namespace firmware_updater
