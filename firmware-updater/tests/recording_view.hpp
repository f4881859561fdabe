// An UpdateView that keeps every post in order, so that a test of the driver or the version
// check compares what would reach the window without a window or an event loop. The log
// lines come from UpdateView itself, as for the window. One worker posts at a time; the test
// reads the record once that worker has been joined.
#pragma once

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "update_view.hpp"

namespace firmware_updater::testing {

// One value per post, spelled as the expected sequences spell them: Status{"Erasing..."}.
// GoogleTest prints a Post as its kind's name and the value below.
struct Status {
  std::string text;
  friend bool operator==(const Status&, const Status&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Status& p) { return out << '"' << p.text << '"'; }
};
struct Busy {
  bool busy = false;
  friend bool operator==(const Busy&, const Busy&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Busy& p) { return out << (p.busy ? "true" : "false"); }
};
struct Progress {
  float fraction = 0.0F;
  friend bool operator==(const Progress&, const Progress&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Progress& p) { return out << p.fraction; }
};
struct Stage {
  std::int32_t stage = 0;
  std::int32_t count = 0;
  friend bool operator==(const Stage&, const Stage&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Stage& p) { return out << p.stage << '/' << p.count; }
};
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Error& p) { return out << '"' << p.message << '"'; }
};
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Done&) { return out << "done"; }
};
struct Version {
  std::string synth;
  std::optional<std::string> target;
  friend bool operator==(const Version&, const Version&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Version& p) {
    return out << '"' << p.synth << "\", target " << (p.target ? '"' + *p.target + '"' : std::string("unchanged"));
  }
};

using Post = std::variant<Status, Busy, Progress, Stage, Error, Done, Version>;

class RecordingView final : public UpdateView {
 public:
  [[nodiscard]] const std::vector<Post>& posts() const { return posts_; }

  // The posts of one kind, in order.
  template <typename Kind>
  [[nodiscard]] std::vector<Kind> posts_of() const {
    std::vector<Kind> out;
    for (const auto& post : posts_) {
      if (const auto* p = std::get_if<Kind>(&post)) out.push_back(*p);
    }
    return out;
  }

  // The posts without the progress fractions (a board's chunks post hundreds of them).
  [[nodiscard]] std::vector<Post> posts_but_progress() const {
    std::vector<Post> out;
    std::copy_if(posts_.begin(), posts_.end(), std::back_inserter(out),
                 [](const Post& post) { return !std::holds_alternative<Progress>(post); });
    return out;
  }

 private:
  void post_status(std::string_view text) override { posts_.emplace_back(Status{std::string(text)}); }
  void post_busy(bool busy) override { posts_.emplace_back(Busy{busy}); }
  void post_progress(float fraction) override { posts_.emplace_back(Progress{fraction}); }
  void post_stage(std::int32_t stage, std::int32_t count) override { posts_.emplace_back(Stage{stage, count}); }
  void post_error(std::string_view message) override { posts_.emplace_back(Error{std::string(message)}); }
  void post_done() override { posts_.emplace_back(Done{}); }
  void post_version(std::string_view synth, std::optional<std::string_view> target) override {
    posts_.emplace_back(Version{std::string(synth), target ? std::optional<std::string>(*target) : std::nullopt});
  }

  std::vector<Post> posts_;
};

}  // namespace firmware_updater::testing
