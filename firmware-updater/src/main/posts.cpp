// The posts ride on Qt's queued calls: QMetaObject::invokeMethod with a queued connection
// appends an event to the UI thread's queue, which Qt delivers in the order of posting, also
// for the events queued before its loop runs. Qt would also accept events after its loop has
// ended, and keep them unseen; the open/closed flag here is what makes those posts fail
// instead.
#include "posts.hpp"

#include <mutex>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

#include "util/fatal_error.hpp"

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

}  // namespace firmware_updater
