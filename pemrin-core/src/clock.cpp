/*
 * Gives callers the time and a way to sleep, either from the steady system clock or from a virtual
 * one that moves without real waiting. Virtual time jumps to the earliest pending wake-up once no
 * joined thread is running, and can also be advanced by hand. Sleepers and open events both hold
 * wake-ups, and one mutex and condition variable guard and announce every change to them.
 */
#include "pemrin_core/clock.hpp"

#include <algorithm>
#include <thread>

namespace pemrin_core {

Clock::time_point SystemClock::now() {
  return std::chrono::duration_cast<time_point>(std::chrono::steady_clock::now().time_since_epoch());
}

void SystemClock::sleep(std::chrono::nanoseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Clock::time_point VirtualClock::now() {
  const std::lock_guard lock(mutex_);
  return now_;
}

void VirtualClock::sleep(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  std::unique_lock lock(mutex_);
  const time_point wake = now_ + d;
  // Two sleepers may share a wake time, so each keeps its own entry to erase later.
  const auto entry = wakes_.insert(wake);
  const bool joined = joined_.contains(std::this_thread::get_id());
  // A joined thread stops counting as running while it sleeps; otherwise its own sleep would hold
  // time still.
  if (joined) --running_;
  ++sleepers_;
  changed_.notify_all();  // for wait_for_sleepers
  for (;;) {
    move_on_if_idle();
    if (now_ >= wake) break;
    changed_.wait(lock);
  }
  wakes_.erase(entry);
  --sleepers_;
  if (joined) ++running_;
  // The next wake-up may be due now that this sleeper has left.
  changed_.notify_all();
}

void VirtualClock::advance(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  const std::lock_guard lock(mutex_);
  now_ += d;
  changed_.notify_all();
}

bool VirtualClock::wait_for_sleepers(std::size_t n, std::chrono::nanoseconds real_limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_limit, [&] { return sleepers_ >= n; });
}

// An event is a wake-up without a sleeper: idle time can reach it but not jump past it until
// end_event removes it. A time already past is raised to now.
std::uint64_t VirtualClock::begin_event(time_point at) {
  const std::lock_guard lock(mutex_);
  events_.emplace(++last_event_, wakes_.insert(std::max(at, now_)));
  return last_event_;
}

void VirtualClock::end_event(std::uint64_t event) {
  const std::lock_guard lock(mutex_);
  const auto it = events_.find(event);
  if (it == events_.end()) return;
  wakes_.erase(it->second);
  events_.erase(it);
  changed_.notify_all();
}

void VirtualClock::move_on_if_idle() {
  if (running_ > 0 || wakes_.empty()) return;
  // A wake-up that is already due belongs to a sleeper that has not left yet: it goes first.
  const time_point earliest = *wakes_.begin();
  if (earliest <= now_) return;
  now_ = earliest;
  changed_.notify_all();
}

VirtualClock::Participant::Participant(VirtualClock& clock) : clock_(clock), thread_(std::this_thread::get_id()) {
  const std::lock_guard lock(clock_.mutex_);
  // Nested participants on one thread count as one running thread.
  if (++clock_.joined_[thread_] == 1) ++clock_.running_;
}

VirtualClock::Participant::~Participant() {
  const std::lock_guard lock(clock_.mutex_);
  const auto it = clock_.joined_.find(thread_);
  if (it != clock_.joined_.end() && --it->second == 0) {
    clock_.joined_.erase(it);
    --clock_.running_;
  }
  clock_.changed_.notify_all();
}

}  // namespace pemrin_core
