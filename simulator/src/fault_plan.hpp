// The faults of one run, with a count per kind of how often its step has come, so that a fault
// "at the n-th time" strikes exactly once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "vantrel_sim/faults.hpp"

namespace vantrel_sim::detail {

class FaultPlan {
 public:
  explicit FaultPlan(const std::vector<Fault>& faults) {
    for (const Fault& f : faults) value_[index(f.kind)] = f.value;
  }

  [[nodiscard]] bool has(FaultKind kind) const { return value_[index(kind)].has_value(); }
  [[nodiscard]] std::uint64_t value(FaultKind kind) const { return value_[index(kind)].value_or(0); }

  // Counts one more occurrence of the step the kind names; true when this occurrence is the
  // one the fault asks for.
  bool strikes(FaultKind kind) {
    const std::size_t i = index(kind);
    ++seen_[i];
    return value_[i].has_value() && seen_[i] == *value_[i];
  }

 private:
  static constexpr std::size_t count = static_cast<std::size_t>(FaultKind::UiFlashStuck) + 1;
  static std::size_t index(FaultKind kind) { return static_cast<std::size_t>(kind); }

  std::array<std::optional<std::uint64_t>, count> value_{};
  std::array<std::uint64_t, count> seen_{};
};

}  // namespace vantrel_sim::detail
