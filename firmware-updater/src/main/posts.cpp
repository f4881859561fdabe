// The posts ride on Qt's queued calls: QMetaObject::invokeMethod with a queued connection
// appends an event to the UI thread's queue, which Qt delivers in the order of posting, also
// for the events queued before its loop runs. Qt would also accept events after its loop has
// ended, and keep them unseen; the open/closed flag here is what makes those posts fail
// instead.
#include "posts.hpp"

#include <mutex>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>

#include "util/fatal_error.hpp"
#include "util/log.hpp"

namespace firmware_updater {
namespace {

// Whether posts are accepted; the lock keeps the application object alive for a post that
// has seen the flag set.
struct LoopState {
  std::mutex mutex;
  bool accepting = false;
};

LoopState& loop_state() {
  static LoopState state;
  return state;
}

void set_accepting(bool accepting) {
  auto& state = loop_state();
  const std::lock_guard lock(state.mutex);
  state.accepting = accepting;
}

void post_or_fail(const WindowHandle& handle, std::function<void(MainWindow&)> closure) {
  if (!post(handle, std::move(closure))) {
    util::fatal_error("Failed to post to the window: the UI event loop is not running");
  }
}

QString from_utf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const auto& logger() {
  static const auto log = util::log::get("firmware_updater");
  return log;
}

}  // namespace

AcceptPosts::AcceptPosts() {
  if (QCoreApplication::instance() == nullptr) util::fatal_error("Posts accepted before the application object exists");
  set_accepting(true);
}

AcceptPosts::~AcceptPosts() { set_accepting(false); }

int run_event_loop() {
  // Closed again also when a fatal error unwinds out of the loop.
  struct Open {
    Open() { set_accepting(true); }
    ~Open() { set_accepting(false); }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
  } const open;
  return QCoreApplication::exec();
}

bool post(const WindowHandle& handle, std::function<void(MainWindow&)> closure) {
  auto& state = loop_state();
  const std::lock_guard lock(state.mutex);
  if (!state.accepting) return false;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [handle, closure = std::move(closure)] {
        if (MainWindow* window = handle.window()) closure(*window);
      },
      Qt::QueuedConnection);
  return true;
}

void set_status(const WindowHandle& handle, std::string_view text) {
  VLOG_DEBUG(logger(), "Setting status to {}", text);
  post_or_fail(handle, [status = from_utf8(text)](MainWindow& window) { window.set_status(status); });
}

void set_busy(const WindowHandle& handle, bool busy) {
  post_or_fail(handle, [busy](MainWindow& window) { window.set_progress_indeterminate(busy); });
}

void set_progress(const WindowHandle& handle, float fraction) {
  post_or_fail(handle, [fraction](MainWindow& window) { window.set_progress(fraction); });
}

void set_stage(const WindowHandle& handle, std::optional<std::int32_t> stage) {
  VLOG_DEBUG(logger(), "Setting stage to {}/{}", stage ? "Some(" + std::to_string(*stage) + ")" : std::string("None"),
             update_stage_count);
  post_or_fail(handle, [number = stage.value_or(-1)](MainWindow& window) {
    window.set_stage(number);
    window.set_stage_count(update_stage_count);
  });
}

void show_error(const WindowHandle& handle, std::string_view text) {
  post_or_fail(handle, [message = from_utf8(text)](MainWindow& window) {
    window.set_error_message(message);
    window.set_state(UpdateState::error);
  });
}

void show_done(const WindowHandle& handle) {
  post_or_fail(handle, [](MainWindow& window) { window.set_state(UpdateState::done); });
}

}  // namespace firmware_updater
