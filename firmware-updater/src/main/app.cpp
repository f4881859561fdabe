#include "app.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <QDesktopServices>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QThread>
#include <QUrl>

#include "firmware/images.hpp"
#include "logging.hpp"
#include "posts.hpp"
#include "qt_log.hpp"
#include "renderer_probe.hpp"
#include "update_driver.hpp"
#include "util/fatal_error.hpp"
#include "util/log.hpp"
#include "version_check.hpp"
#include "window_handle.hpp"

namespace firmware_updater {
namespace {

// How long Exit waits for an update worker that is still on its way out.
constexpr auto worker_end_wait = std::chrono::seconds(2);

// The update workers that have not yet ended. An update shows its error before it sends
// RestoreUsbMidi, and its MIDI connection closes on the worker's way out after that; Exit, which
// ends the process at once, first lets such a worker end, so that no JACK client is still
// active when the process ends (it would hold up a server that runs its clients in step, and
// every other client with it). Never destroyed: a worker may end after main has returned.
class RunningWorkers {
 public:
  void begin() {
    const std::lock_guard lock(mutex_);
    ++count_;
  }
  void end() {
    const std::lock_guard lock(mutex_);
    --count_;
    ended_.notify_all();
  }
  void wait_for_none(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    (void)ended_.wait_for(lock, bound, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int count_ = 0;
};

RunningWorkers& running_workers() {
  static auto* workers = new RunningWorkers;
  return *workers;
}

// Starts the update worker: a QThread, because it owns the serial port and Qt Serial Port
// wants its thread to be one. It is never joined; Qt deletes it once it has finished.
void start_update_worker(const WindowHandle& handle, const pemrin_core::Platform& platform,
                         const AppOptions& options, MainWindow& window) {
  // The worker's own copy of the handle is its view; it counts as running until its run has
  // unwound (its connections released).
  running_workers().begin();
  QThread* worker = QThread::create([view = handle, &platform]() mutable {
    util::run_thread([&] { run_update(view, platform); });
    running_workers().end();
  });
  if (worker == nullptr) {
    running_workers().end();
    util::fatal_error("Failed to create the update worker thread");
  }
  QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  if (options.on_update_finished) {
    // Queued to the window's thread: finished is emitted on the worker.
    QObject::connect(worker, &QThread::finished, &window, [callback = options.on_update_finished] { callback(); });
  }
  worker->start();
  if (!worker->isRunning() && !worker->isFinished()) util::fatal_error("Failed to start the update worker thread");
}

// A failed hand-over to the browser is ignored: nothing is logged or shown.
void open_page(const char* url) { (void)QDesktopServices::openUrl(QUrl(QString::fromLatin1(url))); }

}  // namespace

void on_start_clicked(const WindowHandle& handle, const pemrin_core::Platform& platform, const AppOptions& options) {
  MainWindow* window = handle.window();
  if (window == nullptr) return;
  const UpdateState state = window->state();
  if (state == UpdateState::updating || state == UpdateState::done) return;
  window->set_state(UpdateState::updating);
  start_update_worker(handle, platform, options, *window);
}

void on_exit_clicked(const WindowHandle& handle, const AppOptions& options) {
  MainWindow* window = handle.window();
  if (window == nullptr || window->state() == UpdateState::updating) return;
  // A worker that has shown its error or done may still be on its way out.
  running_workers().wait_for_none(worker_end_wait);
  if (options.before_exit) options.before_exit();
  // At once, closing nothing first: a worker may still hold ports, and the OS releases them.
  util::exit_process(0);
}

void install_window_handlers(MainWindow& window, const WindowHandle& handle, const pemrin_core::Platform& platform,
                             const AppOptions& options) {
  window.set_start_clicked_handler([handle, &platform, &options] { on_start_clicked(handle, platform, options); });
  window.set_exit_clicked_handler([handle, &options] { on_exit_clicked(handle, options); });
  const bool open_pages = options.open_pages;
  window.set_website_clicked_handler([open_pages] {
    if (open_pages) open_page(website_url);
  });
  window.set_release_notes_clicked_handler([open_pages] {
    if (open_pages) open_page(release_notes_url);
  });
}

int run_app(int& qt_argc, char** argv, const pemrin_core::Platform& platform, const AppOptions& options) {
  return util::run_main([&] {
    start_logger();
    VLOG_INFO(util::log::get("firmware_updater"), "Firmware version {}", firmware::firmware_version);
    if (firmware::carries_development_images()) {
      VLOG_WARN(util::log::get("firmware_updater"), "{}", firmware::development_images_warning);
    }
    install_qt_message_handler();
    pace_frames_to_the_display();
    const QGuiApplication application(qt_argc, argv);
    apply_renderer_choice();
    // The version check may finish before the window shows and the loop runs.
    const AcceptPosts accept_posts;

    auto created = MainWindow::create(options.color_scheme);
    if (!created) util::fatal_error("Failed to create the window: " + created.error());
    std::unique_ptr<MainWindow> window = std::move(*created);
    const WindowHandle handle(*window);

    window->set_target_version(QString::fromUtf8(firmware::firmware_version.data(),
                                                 static_cast<qsizetype>(firmware::firmware_version.size())));
    install_window_handlers(*window, handle, platform, options);

    try {
      std::thread([view = handle, &platform, ended = options.on_version_check_ended]() mutable {
        util::run_thread([&] { check_version(view, platform.midi, platform.clock); });
        if (ended) ended();
      }).detach();
    } catch (const std::system_error& e) {
      util::fatal_error(std::string("Failed to start the version check thread: ") + e.what());
    }
    if (options.on_window_created) options.on_window_created(*window);

    window->window()->show();
    const int loop_status = run_event_loop();
    if (loop_status != 0) util::fatal_error("The window system failed: event loop status " + std::to_string(loop_status));
    window->window()->hide();
    window.reset();
    return 0;
  });
}

}  // namespace firmware_updater
