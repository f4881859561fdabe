// A PostSink that keeps every post in order, with the clock's time when it was made, so that
// a test can compare the whole sequence and measure a wait from the post before it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pemrin_core/clock.hpp"
#include "pemrin_core/post_sink.hpp"

namespace firmware_update_test {

// One post: which call it was and what it carried.
struct Post {
  enum class Kind : std::uint8_t { Status, Busy, Progress };
  Kind kind = Kind::Status;
  std::string text;
  bool busy = false;
  float fraction = 0.0F;
  friend bool operator==(const Post&, const Post&) = default;
};

// Spelling helpers for expected sequences: Status{"Erasing..."}, Busy{false}, Progress{0.5F}.
struct Status {
  std::string text;
  operator Post() const { return {Post::Kind::Status, text, false, 0.0F}; }
};
struct Busy {
  bool busy;
  operator Post() const { return {Post::Kind::Busy, {}, busy, 0.0F}; }
};
struct Progress {
  float fraction;
  operator Post() const { return {Post::Kind::Progress, {}, false, fraction}; }
};

inline std::ostream& operator<<(std::ostream& out, const Post& post) {
  switch (post.kind) {
    case Post::Kind::Status: return out << "Status(\"" << post.text << "\")";
    case Post::Kind::Busy: return out << "Busy(" << (post.busy ? "true" : "false") << ")";
    case Post::Kind::Progress: return out << "Progress(" << post.fraction << ")";
  }
  return out;
}

class PostRecorder final : public pemrin_core::PostSink {
 public:
  explicit PostRecorder(pemrin_core::Clock& clock) : clock_(&clock) {}

  void set_status(std::string_view text) override { add(Status{std::string(text)}); }
  void set_busy(bool busy) override { add(Busy{busy}); }
  void set_progress(float fraction) override { add(Progress{fraction}); }

  [[nodiscard]] const std::vector<Post>& posts() const { return posts_; }
  // When the last post was made; the clock's start when there was none.
  [[nodiscard]] pemrin_core::Clock::time_point last_post_time() const { return last_; }

 private:
  void add(Post post) {
    posts_.push_back(std::move(post));
    last_ = clock_->now();
  }

  pemrin_core::Clock* clock_;
  std::vector<Post> posts_;
  pemrin_core::Clock::time_point last_{};
};

}  // namespace firmware_update_test
