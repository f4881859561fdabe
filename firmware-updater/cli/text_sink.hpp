// Where the terminal updater's text goes. The program writes standard output and standard
// error through DescriptorSink, which never holds the update up: a reader that stops reading
// (a stopped terminal, a full pipe) or goes away (`| head`, a closed terminal) costs lines,
// never a board. What was lost, and why, is kept for the end of the run.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace firmware_updater::cli {

class TextSink {
 public:
  virtual ~TextSink() = default;
  // Takes the text and returns at once.
  virtual void write(std::string_view text) = 0;
  // Whether the text reaches a terminal, where a line can be redrawn in place.
  [[nodiscard]] virtual bool is_terminal() const { return false; }
  // Why text was lost (the first write error, or a reader that kept too far behind); nothing
  // when everything was taken.
  [[nodiscard]] virtual std::optional<std::string> failure() const { return std::nullopt; }
};

// Keeps everything, for tests.
class StringSink final : public TextSink {
 public:
  explicit StringSink(bool terminal = false) : terminal_(terminal) {}
  void write(std::string_view text) override {
    const std::lock_guard lock(mutex_);
    text_ += text;
  }
  [[nodiscard]] bool is_terminal() const override { return terminal_; }
  [[nodiscard]] std::string text() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
  bool terminal_;
};

// A file descriptor written by a thread of its own from a bounded queue. Text that finds the
// queue full is dropped; after a write error (EPIPE with SIGPIPE ignored, EIO from a terminal
// that went away) everything later is dropped.
class DescriptorSink final : public TextSink {
 public:
  static constexpr std::size_t default_limit = 256 * 1024;
  explicit DescriptorSink(int fd, std::size_t limit = default_limit);
  // Leaves the writer to end by itself: it may sit in a write that a reader never takes.
  ~DescriptorSink() override;
  DescriptorSink(const DescriptorSink&) = delete;
  DescriptorSink& operator=(const DescriptorSink&) = delete;

  void write(std::string_view text) override;
  [[nodiscard]] bool is_terminal() const override { return terminal_; }
  [[nodiscard]] std::optional<std::string> failure() const override;
  // Waits until everything queued has been written, for at most `bound`; false if it was not.
  bool drain(std::chrono::milliseconds bound);

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool terminal_;
};

}  // namespace firmware_updater::cli
