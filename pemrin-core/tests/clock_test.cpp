// The virtual clock shared by several threads: one timeline on which sleeps that run at the
// same time overlap, as they do on a real clock, instead of adding up.
#include "pemrin_core/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pemrin_core {
namespace {

using std::chrono::seconds;
using Times = std::vector<Clock::time_point>;

// Counts threads in; wait() returns once `expected` have arrived. Not std::latch: the MinGW
// runtime's std::latch waits on a condition variable after reading the count outside its mutex,
// so a count_down in between is never seen and the wait lasts forever.
class Arrivals {
 public:
  explicit Arrivals(int expected) : left_(expected) {}
  void arrive() {
    const std::lock_guard lock(mutex_);
    --left_;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int left_;
};

TEST(VirtualClockThreads, TwoThreadsSleepingAtOnceShareOneTimeline) {
  VirtualClock clock;
  Times long_wakes;
  Times short_wakes;
  Arrivals joined(2);
  {
    // The test's own thread holds the time until both sleepers have joined, so that neither
    // can run ahead of the other.
    std::optional<VirtualClock::Participant> hold;
    hold.emplace(clock);
    std::jthread long_sleeper([&] {
      const auto self = clock.join();
      joined.arrive();
      clock.sleep(seconds(10));
      long_wakes.push_back(clock.now());
    });
    std::jthread short_sleeper([&] {
      const auto self = clock.join();
      joined.arrive();
      for (int i = 0; i < 3; ++i) {
        clock.sleep(seconds(1));
        short_wakes.push_back(clock.now());
      }
    });
    joined.wait();
    hold.reset();
  }
  // The threads have ended (jthread joins); their results are read here, on the test's thread.
  EXPECT_EQ(short_wakes, (Times{seconds(1), seconds(2), seconds(3)}));
  EXPECT_EQ(long_wakes, (Times{seconds(10)}));
  EXPECT_EQ(clock.now(), seconds(10));
}

TEST(VirtualClockThreads, ASleeperWaitsWhileAJoinedThreadRunsAndAdvanceWakesIt) {
  VirtualClock clock;
  Times wakes;
  const auto hold = clock.join();
  {
    std::jthread sleeper([&] {
      clock.sleep(seconds(5));
      wakes.push_back(clock.now());
    });
    EXPECT_TRUE(clock.wait_for_sleepers(1, seconds(5)));
    // The joined test thread runs, so the sleeper cannot move the time on by itself.
    EXPECT_EQ(clock.now(), seconds(0));
    clock.advance(seconds(2));
    EXPECT_EQ(clock.now(), seconds(2));
    clock.advance(seconds(4));
  }
  EXPECT_EQ(wakes, (Times{seconds(6)}));
}

// A message due at 2 s on its way to its handler: a sleeper's time stops there until the
// delivery is over, so a reply can never come "after" a wait that gave up on it.
TEST(VirtualClockThreads, TimeDoesNotPassAnEventThatIsStillDue) {
  VirtualClock clock;
  const auto event = clock.begin_event(seconds(2));
  Times wakes;
  Clock::time_point at_end{};
  {
    std::jthread sleeper([&] {
      clock.sleep(seconds(5));
      wakes.push_back(clock.now());
    });
    EXPECT_TRUE(clock.wait_for_sleepers(1, seconds(5)));
    // The sleeper can move the time up to the event, not past it (given five seconds of real
    // time to get there).
    const auto give_up = std::chrono::steady_clock::now() + seconds(5);
    while (clock.now() < seconds(2) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    at_end = clock.now();
    clock.end_event(event);
  }
  EXPECT_EQ(at_end, seconds(2));
  EXPECT_EQ(wakes, (Times{seconds(5)}));
}

}  // namespace
}  // namespace pemrin_core
