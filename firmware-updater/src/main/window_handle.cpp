// The window handle's weak reference and thread test.
#include "window_handle.hpp"

#include <QThread>

#include "posts.hpp"
#include "util/fatal_error.hpp"

namespace firmware_updater {

WindowHandle::WindowHandle(MainWindow& window) : window_(&window), ui_thread_(std::this_thread::get_id()) {
  if (window.thread() != QThread::currentThread()) {
    util::fatal_error("A window handle was taken off the window's UI thread");
  }
}

MainWindow* WindowHandle::window() const {
  if (std::this_thread::get_id() != ui_thread_) return nullptr;
  return window_.data();
}

void WindowHandle::set_status(std::string_view text) { firmware_updater::set_status(*this, text); }
void WindowHandle::set_busy(bool busy) { firmware_updater::set_busy(*this, busy); }
void WindowHandle::set_progress(float fraction) { firmware_updater::set_progress(*this, fraction); }

}  // namespace firmware_updater
