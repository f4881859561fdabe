/*
 * Pins down the value types the updates report and wait with: the text and order of UpdateError,
 * the comparison and conversion of Duration, and the steps of VirtualClock.
 */
#include <gtest/gtest.h>

#include "pemrin_core/clock.hpp"
#include "pemrin_core/duration.hpp"
#include "pemrin_core/update_error.hpp"

namespace pemrin_core {
namespace {

TEST(UpdateError, TextNamesTheKindAndCarriesTheOsDescription) {
  EXPECT_EQ(UpdateError::connection_error().text(), "ConnectionError");
  EXPECT_EQ(UpdateError::device_not_found().text(), "DeviceNotFoundError");
  EXPECT_EQ(UpdateError::timeout().text(), "Timeout");
  // The text in brackets is the description handed in; the IoErrorKind does not show in it and is
  // read through io().
  const auto io = UpdateError::io_error({IoErrorKind::BrokenPipe, "Broken pipe (os error 32)"});
  EXPECT_EQ(io.text(), "IoError (Broken pipe (os error 32))");
  EXPECT_EQ(io.kind(), UpdateError::Kind::IoError);
  EXPECT_EQ(io.io().kind, IoErrorKind::BrokenPipe);
}

TEST(UpdateError, KindsKeepTheirOrder) {
  using K = UpdateError::Kind;
  EXPECT_LT(static_cast<int>(K::ConnectionError), static_cast<int>(K::DeviceNotFoundError));
  EXPECT_LT(static_cast<int>(K::DeviceNotFoundError), static_cast<int>(K::IoError));
  EXPECT_LT(static_cast<int>(K::IoError), static_cast<int>(K::Timeout));
}

TEST(Duration, ComparesSecondsThenNanoseconds) {
  EXPECT_LT((Duration{0, 999'999'999}), (Duration{1, 0}));
  EXPECT_LT((Duration{1, 0}), (Duration{1, 1}));
  EXPECT_EQ(Duration::from_millis(1500), (Duration{1, 500'000'000}));
  // A negative span of time becomes zero.
  EXPECT_EQ(Duration::from_chrono(std::chrono::milliseconds(-5)), Duration{});
  // Cut off, not rounded: 5.999999999 s is 5999 ms, not 6000.
  EXPECT_EQ((Duration{5, 999'999'999}).as_millis(), 5999u);
}

TEST(VirtualClock, SleepingMovesTimeAndElapsedNeverGoesNegative) {
  VirtualClock clock;
  const auto start = clock.now();
  clock.sleep(Duration::from_secs(20));
  EXPECT_EQ(clock.elapsed_since(start), Duration::from_secs(20));
  // A start one second ahead of now gives zero, where plain subtraction would give -1 s.
  EXPECT_EQ(clock.elapsed_since(clock.now() + std::chrono::seconds(1)), Duration{});
}

}  // namespace
}  // namespace pemrin_core
