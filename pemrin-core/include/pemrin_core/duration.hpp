// A time-out as the procedures take it: whole seconds plus nanoseconds, compared as a pair.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace pemrin_core {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1'000'000'000

  static constexpr Duration from_secs(std::uint64_t s) noexcept { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) noexcept {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  // Negative inputs count as zero; the clock seam never goes backwards, but a caller's
  // subtraction may.
  static constexpr Duration from_chrono(std::chrono::nanoseconds d) noexcept {
    if (d.count() <= 0) return {};
    const auto n = static_cast<std::uint64_t>(d.count());
    return {n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
  }
  [[nodiscard]] constexpr std::chrono::nanoseconds to_chrono() const noexcept {
    return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
  }
  // Whole milliseconds: seconds times 1000 plus the whole milliseconds of the nanoseconds.
  [[nodiscard]] constexpr std::uint64_t as_millis() const noexcept {
    return secs * 1000 + nanos / 1'000'000;
  }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

}  // namespace pemrin_core
