#include "pemrin_core/clock.hpp"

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

}  // namespace pemrin_core
