// The view's log lines: the status and the stage are logged before they are posted, on the
// posting thread, so the log reads in the order the workers post.
#include "update_view.hpp"

#include <string>

#include "util/log.hpp"

namespace firmware_updater {
namespace {

const auto& logger() {
  static const auto log = util::log::get("firmware_updater");
  return log;
}

}  // namespace

void UpdateView::set_status(std::string_view text) {
  VLOG_DEBUG(logger(), "Setting status to {}", text);
  post_status(text);
}

void UpdateView::set_busy(bool busy) { post_busy(busy); }

void UpdateView::set_progress(float fraction) { post_progress(fraction); }

void UpdateView::set_stage(std::optional<std::int32_t> stage) {
  VLOG_DEBUG(logger(), "Setting stage to {}/{}", stage ? "Some(" + std::to_string(*stage) + ")" : std::string("None"),
             update_stage_count);
  post_stage(stage.value_or(-1), update_stage_count);
}

void UpdateView::show_error(std::string_view text) { post_error(text); }

void UpdateView::show_done() { post_done(); }

void UpdateView::show_version(std::string_view synth_version, std::optional<std::string_view> target_version) {
  post_version(synth_version, target_version);
}

}  // namespace firmware_updater
