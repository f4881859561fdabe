// How the board procedures show their state: the window's status text, its progress bar's
// busy (indeterminate) display and its progress fraction. The application's WindowHandle
// implements this by queuing closures on the UI event loop; tests record the posts in order.
// A post that cannot be made is a fatal error inside the implementation, so nothing returns.
#pragma once

#include <string_view>

namespace pemrin_core {

class PostSink {
 public:
  virtual ~PostSink() = default;
  virtual void set_status(std::string_view text) = 0;
  virtual void set_busy(bool busy) = 0;
  virtual void set_progress(float fraction) = 0;
};

}  // namespace pemrin_core
