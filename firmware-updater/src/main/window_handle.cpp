// The window handle's weak reference and thread test, and what each of the view's posts does
// to the window. The values travel in the closures as Qt strings, converted on the posting
// thread. A post the UI event loop refuses is a fatal error of the posting thread.
#include "window_handle.hpp"

#include <functional>
#include <string>
#include <utility>

#include <QString>
#include <QThread>

#include "posts.hpp"
#include "util/fatal_error.hpp"

namespace firmware_updater {
namespace {

void post_or_fail(const WindowHandle& handle, std::function<void(MainWindow&)> closure,
                  std::string_view what = "Failed to post to the window") {
  if (!post(handle, std::move(closure))) {
    util::fatal_error(std::string(what) + ": the UI event loop is not running");
  }
}

QString from_utf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

WindowHandle::WindowHandle(MainWindow& window) : window_(&window), ui_thread_(std::this_thread::get_id()) {
  if (window.thread() != QThread::currentThread()) {
    util::fatal_error("A window handle was taken off the window's UI thread");
  }
}

MainWindow* WindowHandle::window() const {
  if (std::this_thread::get_id() != ui_thread_) return nullptr;
  return window_.data();
}

void WindowHandle::post_status(std::string_view text) {
  post_or_fail(*this, [status = from_utf8(text)](MainWindow& window) { window.set_status(status); });
}

void WindowHandle::post_busy(bool busy) {
  post_or_fail(*this, [busy](MainWindow& window) { window.set_progress_indeterminate(busy); });
}

void WindowHandle::post_progress(float fraction) {
  post_or_fail(*this, [fraction](MainWindow& window) { window.set_progress(fraction); });
}

void WindowHandle::post_stage(std::int32_t stage, std::int32_t stage_count) {
  post_or_fail(*this, [stage, stage_count](MainWindow& window) {
    window.set_stage(stage);
    window.set_stage_count(stage_count);
  });
}

void WindowHandle::post_error(std::string_view message) {
  post_or_fail(*this, [text = from_utf8(message)](MainWindow& window) {
    window.set_error_message(text);
    window.set_state(UpdateState::error);
  });
}

void WindowHandle::post_done() {
  post_or_fail(*this, [](MainWindow& window) { window.set_state(UpdateState::done); });
}

void WindowHandle::post_version(std::string_view synth_version, std::optional<std::string_view> target_version) {
  post_or_fail(
      *this,
      [synth = from_utf8(synth_version),
       target = target_version ? std::optional(from_utf8(*target_version)) : std::nullopt](MainWindow& window) {
        if (target) window.set_target_version(*target);
        window.set_synth_version(synth);
      },
      "Failed to post the synth's version to the window");
}

}  // namespace firmware_updater
