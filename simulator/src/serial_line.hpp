// The device end of the synth's serial line: the bytes the synth has put on the line, each with
// the time it becomes readable, the time the device is busy until, and the chatter of a noisy
// line. The bootloader and the UI-update peer answer through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "fault_plan.hpp"
#include "pemrin_core/clock.hpp"
#include "vantrel_sim/synth.hpp"

namespace vantrel_sim::detail {

using time_point = pemrin_core::Clock::time_point;
using std::chrono::nanoseconds;

inline constexpr std::uint8_t stray_byte = 0x5A;
inline constexpr std::uint8_t chatter_byte = 0x00;
inline constexpr nanoseconds chatter_period = std::chrono::milliseconds(500);

class SerialLine {
 public:
  SerialLine(const LinkTiming& timing, FaultPlan& faults) : timing_(timing), faults_(faults) {}

  // One answer to what the host wrote at t: ready once the device is free, has done work and
  // the reply delay has passed; stray bytes go first when that fault is set.
  // Returns the time the answer is ready.
  time_point answer(time_point t, nanoseconds work, std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::optional<time_point> next_ready() const;
  // How many bytes wait on the line, ready or not.
  [[nodiscard]] std::size_t queued() const { return queue_.size(); }
  // Every byte ready by now, at most max of them, in order.
  std::vector<std::uint8_t> take_ready(time_point now, std::size_t max);
  // Drops what is ready by now (a buffer clear of the host).
  void discard_ready(time_point now);
  // Drops everything queued and forgets the device's work (the device restarted or went).
  void reset();

  void open(time_point now);
  void close();

  [[nodiscard]] const std::vector<std::uint8_t>& record() const { return record_; }
  void clear_record() { record_.clear(); }

 private:
  struct Byte {
    time_point ready;
    std::uint8_t value;
  };
  void emit(time_point ready, std::uint8_t value);
  [[nodiscard]] std::optional<time_point> next_chatter() const;
  void materialise_chatter(time_point now);

  const LinkTiming& timing_;
  FaultPlan& faults_;
  std::deque<Byte> queue_;
  time_point busy_until_{0};
  bool open_ = false;
  time_point chatter_start_{0};
  std::uint64_t chatter_sent_ = 0;
  std::vector<std::uint8_t> record_;
};

}  // namespace vantrel_sim::detail
