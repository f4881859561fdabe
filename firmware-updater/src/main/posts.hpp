// Posting to the window: a worker queues a closure, with the values it carries, on the UI
// event loop and goes on at once; the closure runs on the UI thread and changes the window if
// it still exists. Closures posted from one thread run in the order they were posted. Posts
// are accepted from the moment the application object exists (an AcceptPosts made right after
// it): Qt keeps the events posted before its loop runs and delivers them in order once it
// does, so a worker that finishes before the window shows still reaches it. A post fails
// before that and once the UI event loop has ended; the window's UpdateView (WindowHandle)
// treats that as a fatal error of the posting thread.
#pragma once

#include <functional>

#include "main_window.hpp"
#include "window_handle.hpp"

namespace firmware_updater {

// Accepts posts from its construction until run_event_loop returns or it is destroyed,
// whichever comes first. Made on the UI thread right after the application object, and
// destroyed before it.
class AcceptPosts {
 public:
  AcceptPosts();
  ~AcceptPosts();
  AcceptPosts(const AcceptPosts&) = delete;
  AcceptPosts& operator=(const AcceptPosts&) = delete;
};

// Runs the UI event loop (QCoreApplication::exec) on the UI thread and returns its exit code.
// Posts are accepted while it runs, and refused once it has returned.
int run_event_loop();

// Queues `closure` to run on the UI thread with the window, and does nothing there if the
// handle yields no window by then. Returns false, queuing nothing, when posts are not
// accepted (no AcceptPosts yet, or the UI event loop has ended).
[[nodiscard]] bool post(const WindowHandle& handle, std::function<void(MainWindow&)> closure);

}  // namespace firmware_updater
