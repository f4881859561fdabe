/*
 * Turns an update's posts into text in one of three output forms, and keeps what they said for
 * callers to read afterwards. The posts, the state getters, say, json and reset hold one mutex for
 * their whole length, so calls from different threads neither mix their output nor see
 * half-changed state. A drawn bar stays on an unfinished line; bar_drawn_ remembers this, and the
 * next whole line ends it first.
 */
#include "terminal_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace firmware_updater::cli {
namespace {

constexpr int bar_width = 30;

}  // namespace

// The default also covers stage 0, the state before the first stage post.
std::string_view stage_board(std::int32_t stage) {
  switch (stage) {
    case 1: return "USB board";
    case 2: return "voice processor (update firmware)";
    case 3: return "UI board";
    case 4: return "voice processor";
    default: return "synth";
  }
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Plain char may be signed: the byte 0xC3 would then be negative and count as below 0x20. As
    // unsigned it reaches the last branch, so UTF-8 text is copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(u));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void TerminalView::say(std::string_view text) {
  const std::lock_guard lock(mutex_);
  if (mode_ == OutputMode::Json) return;
  line(text);
}

void TerminalView::json(std::string_view object) {
  const std::lock_guard lock(mutex_);
  if (mode_ != OutputMode::Json) return;
  out_.write(std::string(object) + "\n");
}

std::int32_t TerminalView::stage() const {
  const std::lock_guard lock(mutex_);
  return stage_;
}

// Returns a copy made under the lock, since a post on another thread may replace the message once
// the lock is released.
std::optional<std::string> TerminalView::error_message() const {
  const std::lock_guard lock(mutex_);
  return error_;
}

bool TerminalView::done() const {
  const std::lock_guard lock(mutex_);
  return done_;
}

std::optional<TerminalView::ShownVersion> TerminalView::version() const {
  const std::lock_guard lock(mutex_);
  return version_;
}

void TerminalView::reset() {
  const std::lock_guard lock(mutex_);
  // Ends an open bar first, so the next synth's output begins on a line of its own. stage_count_
  // is not reset, as each stage post sets it.
  end_bar();
  stage_ = 0;
  status_.clear();
  busy_ = false;
  percent_ = -1;
  quarter_ = 0;
  error_.reset();
  done_ = false;
  version_.reset();
}

void TerminalView::end_bar() {
  if (bar_drawn_) out_.write("\n");
  bar_drawn_ = false;
}

// Like end_bar and draw_bar, this must not lock: the callers hold the mutex already, and it is not
// recursive.
void TerminalView::line(std::string_view text) {
  end_bar();
  out_.write(std::string(text) + "\n");
}

void TerminalView::draw_bar() {
  // The carriage return goes back to the line's start and ESC[K clears to its end, so a shorter
  // status leaves nothing of a longer one behind.
  std::string text = "\r\x1b[K[" + std::to_string(stage_) + "/" + std::to_string(stage_count_) + "] " +
                     std::string(stage_board(stage_)) + ": " + status_;
  if (!busy_ && percent_ >= 0) {
    // Rounds down: 50% fills 15 of 30 places, 99% fills 29, and only 100% fills all. percent_ must
    // not exceed 100, or the count of dots would go below zero and wrap to a huge size.
    const int filled = percent_ * bar_width / 100;
    text += " [" + std::string(static_cast<std::size_t>(filled), '#') +
            std::string(static_cast<std::size_t>(bar_width - filled), '.') + "] " + std::to_string(percent_) + "%";
  }
  out_.write(text);
  bar_drawn_ = true;
}

void TerminalView::post_status(std::string_view text) {
  const std::lock_guard lock(mutex_);
  status_ = text;
  // Quarters count afresh under each status, so a quarter already written under the previous one
  // can be written again.
  quarter_ = 0;
  switch (mode_) {
    case OutputMode::Plain: line("  " + status_); break;
    case OutputMode::Redraw: draw_bar(); break;
    case OutputMode::Json:
      out_.write("{\"type\":\"status\",\"stage\":" + std::to_string(stage_) + ",\"text\":" + json_string(text) + "}\n");
      break;
  }
}

void TerminalView::post_busy(bool busy) {
  const std::lock_guard lock(mutex_);
  // A repeated value is dropped. In plain mode a change is recorded but writes nothing.
  if (busy_ == busy) return;
  busy_ = busy;
  if (mode_ == OutputMode::Redraw) draw_bar();
  if (mode_ == OutputMode::Json) {
    out_.write("{\"type\":\"busy\",\"stage\":" + std::to_string(stage_) + ",\"busy\":" + (busy ? "true" : "false") + "}\n");
  }
}

void TerminalView::post_progress(float fraction) {
  const std::lock_guard lock(mutex_);
  // A board procedure's progress ends its busy display, as the window's bar shows it.
  const int percent = static_cast<int>(std::clamp(std::floor(fraction * 100.0F), 0.0F, 100.0F));
  const bool was_busy = busy_;
  if (percent == percent_ && !was_busy) return;
  percent_ = percent;
  switch (mode_) {
    case OutputMode::Plain:
      if (!busy_ && percent / 25 > quarter_) {
        // Only the quarter reached is written, not those passed over: a jump from 10% to 80% gives
        // 80 / 25 = 3 and the single line "75%".
        quarter_ = percent / 25;
        line("  " + std::to_string(quarter_ * 25) + "%");
      }
      break;
    case OutputMode::Redraw: draw_bar(); break;
    case OutputMode::Json:
      out_.write("{\"type\":\"progress\",\"stage\":" + std::to_string(stage_) + ",\"percent\":" +
                 std::to_string(percent) + "}\n");
      break;
  }
}

void TerminalView::post_stage(std::int32_t stage, std::int32_t stage_count) {
  const std::lock_guard lock(mutex_);
  stage_ = stage;
  stage_count_ = stage_count;
  status_.clear();
  // -1 means no progress yet: the new board's status shows without the previous board's bar, and a
  // first 0% still counts as a change.
  percent_ = -1;
  quarter_ = 0;
  const std::string board(stage_board(stage));
  switch (mode_) {
    case OutputMode::Plain:
    case OutputMode::Redraw:
      line("Stage " + std::to_string(stage) + "/" + std::to_string(stage_count) + ": " + board);
      break;
    case OutputMode::Json:
      out_.write("{\"type\":\"stage\",\"stage\":" + std::to_string(stage) + ",\"count\":" + std::to_string(stage_count) +
                 ",\"board\":" + json_string(board) + "}\n");
      break;
  }
}

void TerminalView::post_error(std::string_view message) {
  const std::lock_guard lock(mutex_);
  // Stored in all modes, so error_message() also works with --json. The stage is left as it is and
  // tells where the update failed.
  error_ = message;
  if (mode_ == OutputMode::Json) {
    out_.write("{\"type\":\"error\",\"stage\":" + std::to_string(stage_) + ",\"message\":" + json_string(message) + "}\n");
  } else {
    line(message);
  }
}

void TerminalView::post_done() {
  const std::lock_guard lock(mutex_);
  done_ = true;
  if (mode_ == OutputMode::Json) {
    out_.write("{\"type\":\"done\"}\n");
  } else {
    line("All done, bleep away!");
  }
}

void TerminalView::post_version(std::string_view synth_version, std::optional<std::string_view> target_version) {
  const std::lock_guard lock(mutex_);
  // Writes nothing in any mode; version() hands it to whoever prints it. The views are copied into
  // strings because the caller's text need not outlast the call.
  version_ = ShownVersion{std::string(synth_version),
                          target_version ? std::optional<std::string>(*target_version) : std::nullopt};
}

}  // namespace firmware_updater::cli
