// The clock seam: a monotonic now and a sleep. The program runs on SystemClock; tests run on
// VirtualClock, where sleeping moves time on at once, so that retries with pauses, port
// time-outs and erase waits cost no wall time and give the same result on every run.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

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
  // An event due at `at` that another thread carries out (a message on its way to its
  // handler): a virtual clock lets time reach `at` but not pass it until the event has ended,
  // as real time cannot run ahead of a thread that has work due. The real clock needs nothing.
  virtual std::uint64_t begin_event(time_point at) {
    (void)at;
    return 0;
  }
  virtual void end_event(std::uint64_t event) { (void)event; }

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

// Time that moves only when someone sleeps (or a test advances it), on one timeline that
// every thread shares: a sleep of d returns when the timeline reaches the time it began plus
// d, and the timeline moves on to the earliest wake-up that is due once nothing else can
// happen first. Two threads that sleep at once therefore overlap, as on a real clock: a
// thread's 1 s sleep during another's 20 s erase wait ends after 1 s, not after 21.
//
// "Nothing else can happen first" means: no thread that has joined the clock is running. A
// thread that has not joined counts only while it sleeps, so without joiners the earliest
// sleeper moves the time on at once. A test that needs a fixed interleaving of its threads
// has each of them join (join() on that thread, held for as long as the thread runs on the
// clock); a joined thread must not block on anything but the clock, or time stops.
class VirtualClock final : public Clock {
 public:
  time_point now() override;
  void sleep(std::chrono::nanoseconds d) override;
  using Clock::sleep;
  // Moves the time on by d at once and wakes every sleeper whose time has come.
  void advance(std::chrono::nanoseconds d);
  // Waits until at least n threads are inside sleep, for at most real_limit of real time;
  // false when they never were.
  bool wait_for_sleepers(std::size_t n, std::chrono::nanoseconds real_limit);
  std::uint64_t begin_event(time_point at) override;
  void end_event(std::uint64_t event) override;

  // While it lives, the thread that made it counts as running: time does not pass it by.
  class Participant {
   public:
    explicit Participant(VirtualClock& clock);
    ~Participant();
    Participant(const Participant&) = delete;
    Participant& operator=(const Participant&) = delete;

   private:
    VirtualClock& clock_;
    std::thread::id thread_;
  };
  [[nodiscard]] Participant join() { return Participant(*this); }

 private:
  // With the lock held: moves the time to the earliest wake-up when no joined thread runs.
  void move_on_if_idle();

  std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_{0};
  std::multiset<time_point> wakes_;                    // one entry per sleeping thread or event
  std::unordered_map<std::uint64_t, std::multiset<time_point>::iterator> events_;
  std::uint64_t last_event_ = 0;
  std::size_t sleepers_ = 0;
  std::unordered_map<std::thread::id, int> joined_;    // joins held, per thread
  int running_ = 0;                                     // joined threads not inside sleep
};

}  // namespace pemrin_core
