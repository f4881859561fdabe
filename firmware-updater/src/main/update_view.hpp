// UpdateView: what the update driver, the board procedures and the version check show of
// their work, without knowing who shows it. Six posts (status, busy, progress, stage, error,
// done) and the synth's version. The public operations are the workers'; each writes its log
// line here, in one place for every view, then hands its values to the view's own post. The
// window's view is WindowHandle (closures queued on the UI event loop); the tests' records.
// A view's post that cannot be made is a fatal error inside it, so nothing returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pemrin_core/post_sink.hpp"

namespace firmware_updater {

// Every update has this many stages.
inline constexpr std::int32_t update_stage_count = 4;

class UpdateView : public pemrin_core::PostSink {
 public:
  ~UpdateView() override = default;

  // Logs "Setting status to {text}", then posts `status` := text.
  void set_status(std::string_view text) final;
  // Posts `progress-indeterminate` := busy.
  void set_busy(bool busy) final;
  // Posts `progress` := fraction.
  void set_progress(float fraction) final;
  // Logs "Setting stage to Some(n)/4" or "Setting stage to None/4", then posts `stage` := n
  // (-1 for none) and `stage-count` := 4.
  void set_stage(std::optional<std::int32_t> stage);
  // Posts `error-message` := text, then `state` := error.
  void show_error(std::string_view text);
  // Posts `state` := done.
  void show_done();
  // Posts `target-version` := target_version when one is given (a downgrade), then
  // `synth-version` := synth_version.
  void show_version(std::string_view synth_version, std::optional<std::string_view> target_version);

 protected:
  UpdateView() = default;
  UpdateView(const UpdateView&) = default;
  UpdateView& operator=(const UpdateView&) = default;

 private:
  // The view's own posts, one per operation above, called after its log line. A post that
  // sets two properties sets them in one go, in the order given above, so that nothing
  // shows one without the other (an error panel with a stale text).
  virtual void post_status(std::string_view text) = 0;
  virtual void post_busy(bool busy) = 0;
  virtual void post_progress(float fraction) = 0;
  virtual void post_stage(std::int32_t stage, std::int32_t stage_count) = 0;
  virtual void post_error(std::string_view message) = 0;
  virtual void post_done() = 0;
  virtual void post_version(std::string_view synth_version, std::optional<std::string_view> target_version) = 0;
};

}  // namespace firmware_updater
