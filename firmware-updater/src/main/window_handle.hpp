// WindowHandle: how the workers refer to the window. It holds a weak reference to the
// MainWindow and the identity of the UI thread that created the window, and yields the window
// only on that thread and only while the window exists. Copies are cheap and may travel to any
// thread; a worker uses its copy only to post (posts.hpp). It is also the board procedures'
// post sink.
#pragma once

#include <string_view>
#include <thread>

#include <QPointer>

#include "main_window.hpp"
#include "pemrin_core/post_sink.hpp"

namespace firmware_updater {

class WindowHandle final : public pemrin_core::PostSink {
 public:
  // Taken on the window's UI thread; anywhere else it is a fatal error.
  explicit WindowHandle(MainWindow& window);

  // The window, on the UI thread while it exists; nullptr on any other thread or once it is
  // gone.
  [[nodiscard]] MainWindow* window() const;

  // The board procedures' posts: set_status, set_busy and set_progress of posts.hpp.
  void set_status(std::string_view text) override;
  void set_busy(bool busy) override;
  void set_progress(float fraction) override;

 private:
  // QPointer's reference count is atomic, so copying and dropping it is safe on any thread;
  // it is read only on the UI thread, where the window is destroyed.
  QPointer<MainWindow> window_;
  std::thread::id ui_thread_;
};

}  // namespace firmware_updater
