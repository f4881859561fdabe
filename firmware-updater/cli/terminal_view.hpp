// The terminal updater's UpdateView: the driver's and the version check's posts as text. On a
// terminal, the stage (k/4), its board, the status and a bar redrawn in place; elsewhere (a
// pipe, a file) plain lines: one per stage and status, and one per quarter of a board's
// progress; with --json one JSON object per line (README.md, "vantrel-update --json").
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "text_sink.hpp"
#include "update_view.hpp"

namespace firmware_updater::cli {

enum class OutputMode : std::uint8_t { Plain, Redraw, Json };

// What each stage writes, for the lines and for the first Ctrl-C's notice.
std::string_view stage_board(std::int32_t stage);

// A text as a JSON string, quotes included.
std::string json_string(std::string_view text);

class TerminalView final : public UpdateView {
 public:
  TerminalView(TextSink& out, OutputMode mode) : out_(out), mode_(mode) {}

  [[nodiscard]] OutputMode mode() const { return mode_; }
  // A line of the program's own (not in --json); a bar on screen is ended first.
  void say(std::string_view line);
  // One JSON object, written as one line (only with --json).
  void json(std::string_view object);

  // What the posts left: the stage now (0 before the first), the error message shown, and
  // the version shown.
  struct ShownVersion {
    std::string synth;
    std::optional<std::string> target;  // the carried version marked as a downgrade
  };
  [[nodiscard]] std::int32_t stage() const;
  [[nodiscard]] std::optional<std::string> error_message() const;
  [[nodiscard]] bool done() const;
  [[nodiscard]] std::optional<ShownVersion> version() const;
  // Forgets all of it, for the next synth.
  void reset();

 private:
  void post_status(std::string_view text) override;
  void post_busy(bool busy) override;
  void post_progress(float fraction) override;
  void post_stage(std::int32_t stage, std::int32_t stage_count) override;
  void post_error(std::string_view message) override;
  void post_done() override;
  void post_version(std::string_view synth_version, std::optional<std::string_view> target_version) override;

  // With the lock held.
  void end_bar();
  void draw_bar();
  void line(std::string_view text);

  TextSink& out_;
  const OutputMode mode_;
  mutable std::mutex mutex_;
  std::int32_t stage_ = 0;
  std::int32_t stage_count_ = update_stage_count;
  std::string status_;
  bool busy_ = false;
  int percent_ = -1;   // the last percent shown (bar, --json)
  int quarter_ = 0;    // the last quarter written as a plain line
  bool bar_drawn_ = false;
  std::optional<std::string> error_;
  bool done_ = false;
  std::optional<ShownVersion> version_;
};

}  // namespace firmware_updater::cli
