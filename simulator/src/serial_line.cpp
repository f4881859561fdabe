/*
 * Keeps a queue of answer bytes sorted by the time each becomes readable. Answers are queued as
 * soon as they are known, while chatter is worked out from the opening time and queued only when
 * the host reads or discards. Both pass through emit, which also records them.
 */
#include "serial_line.hpp"

#include <algorithm>

namespace vantrel_sim::detail {

time_point SerialLine::answer(time_point t, nanoseconds work, std::span<const std::uint8_t> bytes) {
  // Work starts when the device is free: busy until 10 ms, a write at 4 ms, 5 ms of work and a
  // delay of 1 ms give 16 ms.
  const time_point ready = std::max(t, busy_until_) + work + timing_.reply_delay;
  busy_until_ = ready;
  if (faults_.has(FaultKind::StrayBytes)) {
    for (std::uint64_t i = 0; i < faults_.value(FaultKind::StrayBytes); ++i) emit(ready, stray_byte);
  }
  for (const std::uint8_t b : bytes) emit(ready, b);
  return ready;
}

void SerialLine::emit(time_point ready, std::uint8_t value) {
  // Keeps the queue in time order; bytes of equal time stay in the order they were emitted.
  const auto at = std::upper_bound(queue_.begin(), queue_.end(), ready,
                                   [](time_point r, const Byte& b) { return r < b.ready; });
  queue_.insert(at, Byte{ready, value});
  record_.push_back(value);
}

std::optional<time_point> SerialLine::next_chatter() const {
  if (!open_ || !faults_.has(FaultKind::Chatter)) return std::nullopt;
  const std::uint64_t limit = faults_.value(FaultKind::Chatter);
  if (limit != 0 && chatter_sent_ >= limit) return std::nullopt;
  // The first chatter byte comes one period after opening; with two sent, the next is due at 1500
  // ms.
  return chatter_start_ + chatter_period * static_cast<nanoseconds::rep>(chatter_sent_ + 1);
}

void SerialLine::materialise_chatter(time_point now) {
  for (auto next = next_chatter(); next && *next <= now; next = next_chatter()) {
    ++chatter_sent_;
    emit(*next, chatter_byte);
  }
}

// Looks ahead without queueing chatter, so asking changes nothing.
std::optional<time_point> SerialLine::next_ready() const {
  std::optional<time_point> next = next_chatter();
  if (!queue_.empty() && (!next || queue_.front().ready < *next)) next = queue_.front().ready;
  return next;
}

std::vector<std::uint8_t> SerialLine::take_ready(time_point now, std::size_t max) {
  materialise_chatter(now);
  std::vector<std::uint8_t> out;
  while (!queue_.empty() && queue_.front().ready <= now && out.size() < max) {
    out.push_back(queue_.front().value);
    queue_.pop_front();
  }
  return out;
}

void SerialLine::discard_ready(time_point now) {
  materialise_chatter(now);
  while (!queue_.empty() && queue_.front().ready <= now) queue_.pop_front();
}

// The record and the open state survive; callers that end the connection call close as well.
void SerialLine::reset() {
  queue_.clear();
  busy_until_ = time_point{0};
}

void SerialLine::open(time_point now) {
  // Opening an open line must not restart the chatter count.
  if (open_) return;
  open_ = true;
  chatter_start_ = now;
  chatter_sent_ = 0;
}

void SerialLine::close() { open_ = false; }

}  // namespace vantrel_sim::detail
