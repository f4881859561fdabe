// The clock seam: a monotonic now and a sleep. The program runs on SystemClock; tests run on
// VirtualClock, where sleeping moves time on at once, so that retries with pauses, port
// time-outs and erase waits cost no wall time and give the same result on every run.
#pragma once

#include <atomic>
#include <chrono>

#include "pemrin_core/duration.hpp"

namespace pemrin_core {

class Clock {
 public:
  using time_point = std::chrono::nanoseconds;  // since an arbitrary, fixed origin

  virtual ~Clock() = default;
  [[nodiscard]] virtual time_point now() = 0;
  virtual void sleep(std::chrono::nanoseconds d) = 0;

  void sleep(Duration d) { sleep(d.to_chrono()); }
  void sleep_until(time_point t) {
    const auto n = now();
    if (t > n) sleep(t - n);
  }
  // Time passed since start; a clock that reads earlier than start gives zero.
  [[nodiscard]] Duration elapsed_since(time_point start) { return Duration::from_chrono(now() - start); }
};

// std::chrono::steady_clock and std::this_thread::sleep_for.
class SystemClock final : public Clock {
 public:
  time_point now() override;
  void sleep(std::chrono::nanoseconds d) override;
  using Clock::sleep;
};

// The process's real clock.
Clock& system_clock();

// Time that moves only when someone sleeps (or a test advances it). Safe to use from several
// threads: each sleep adds its length to the one shared time.
class VirtualClock final : public Clock {
 public:
  time_point now() override { return time_point(now_ns_.load()); }
  void sleep(std::chrono::nanoseconds d) override { advance(d); }
  using Clock::sleep;
  void advance(std::chrono::nanoseconds d) {
    if (d.count() > 0) now_ns_.fetch_add(d.count());
  }

 private:
  std::atomic<std::chrono::nanoseconds::rep> now_ns_{0};
};

}  // namespace pemrin_core
