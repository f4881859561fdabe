// A stop that the user asks for (a second Ctrl-C) during an update. The update driver knows no
// stop: it ends on the first failed step. So a stop is a failure of the links themselves: once
// asked for, the serial port's reads and writes, the drive's writes and new connections fail
// with "Stopped by the user", and pauses end at once. The board procedure then returns that
// error through its own steps and closes what it opened in its own order, and the driver tells
// the synth to return to USB MIDI where a MIDI connection is open: sends keep working.
#pragma once

#include <atomic>
#include <memory>

#include "pemrin_core/platform.hpp"

namespace firmware_updater::cli {

// The error text the links fail with after a stop.
inline constexpr const char* stopped_text = "Stopped by the user";

class StopControl {
 public:
  void request() noexcept { stopped_.store(true); }
  [[nodiscard]] bool requested() const noexcept { return stopped_.load(); }
  void reset() noexcept { stopped_.store(false); }

 private:
  std::atomic<bool> stopped_{false};
};

// The platform's four parts behind the stop. It must outlive every port and file opened
// through it.
class StoppablePlatform {
 public:
  StoppablePlatform(const pemrin_core::Platform& inner, const StopControl& stop);
  ~StoppablePlatform();
  StoppablePlatform(const StoppablePlatform&) = delete;
  StoppablePlatform& operator=(const StoppablePlatform&) = delete;

  [[nodiscard]] pemrin_core::Platform platform() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace firmware_updater::cli
