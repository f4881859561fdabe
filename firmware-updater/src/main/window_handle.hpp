// WindowHandle: how the workers refer to the window, and the window's UpdateView. It holds a
// weak reference to the MainWindow and the identity of the UI thread that created the window,
// and yields the window only on that thread and only while the window exists. Copies are
// cheap and may travel to any thread; a worker uses its copy only to post: each of the view's
// posts queues a closure on the UI event loop (posts.hpp) that changes the window if it still
// exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>

#include <QPointer>

#include "main_window.hpp"
#include "update_view.hpp"

namespace firmware_updater {

class WindowHandle final : public UpdateView {
 public:
  // Taken on the window's UI thread; anywhere else it is a fatal error.
  explicit WindowHandle(MainWindow& window);

  // The window, on the UI thread while it exists; nullptr on any other thread or once it is
  // gone.
  [[nodiscard]] MainWindow* window() const;

 private:
  void post_status(std::string_view text) override;
  void post_busy(bool busy) override;
  void post_progress(float fraction) override;
  void post_stage(std::int32_t stage, std::int32_t stage_count) override;
  void post_error(std::string_view message) override;
  void post_done() override;
  void post_version(std::string_view synth_version, std::optional<std::string_view> target_version) override;

  // QPointer's reference count is atomic, so copying and dropping it is safe on any thread;
  // it is read only on the UI thread, where the window is destroyed.
  QPointer<MainWindow> window_;
  std::thread::id ui_thread_;
};

}  // namespace firmware_updater
