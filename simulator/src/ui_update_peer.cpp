/*
 * Runs the device side of a UI flash update as a state machine fed one byte at a time. Bytes
 * gather in frame_ until the current field has its expected length; then the field is acted on and
 * expect sets up the next one. The path is the segment count, then a header and its chunks for
 * each segment, ending in Done, or in Refused, where further bytes are ignored.
 */
#include "ui_update_peer.hpp"

#include <algorithm>

namespace vantrel_sim::detail {
namespace {

constexpr std::size_t chunk_size = 256;

std::uint32_t le32(const std::uint8_t* b) {
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

}  // namespace

// Work already done on the flash stands even when a fault swallows the ready byte; work only
// delays the answer.
void UiUpdatePeer::ready(time_point t, nanoseconds work, FaultKind silent_kind) {
  if (faults_.strikes(silent_kind)) return;
  const std::uint8_t byte[] = {ui_ready};
  line_.answer(t, work, byte);
}

// Clears frame_, so a caller must have finished with its bytes first.
void UiUpdatePeer::expect(State next, std::size_t count) {
  state_ = next;
  expected_ = count;
  frame_.clear();
}

void UiUpdatePeer::start(time_point t) {
  expect(State::Count, 4);
  ready(t, {}, FaultKind::SilentUiStart);
}

void UiUpdatePeer::next_segment() {
  --segments_left_;
  if (segments_left_ == 0) {
    expect(State::Done, 0);
  } else {
    expect(State::Header, 8);
  }
}

void UiUpdatePeer::receive(std::uint8_t byte, time_point t) {
  if (state_ == State::Done || state_ == State::Refused) return;
  frame_.push_back(byte);
  if (frame_.size() < expected_) return;

  switch (state_) {
    case State::Count:
      segments_left_ = le32(frame_.data());
      if (segments_left_ == 0) {
        expect(State::Done, 0);
      } else {
        expect(State::Header, 8);
      }
      break;
    case State::Header: {
      const std::uint64_t offset = le32(frame_.data());
      const std::uint64_t length = le32(frame_.data() + 4);
      // Both values are 64-bit, so the sum of two 32-bit fields cannot wrap past this check.
      if (offset + length > ui_flash_size) {
        expect(State::Refused, 0);
        break;
      }
      // Rounds the start down and the end up to whole sectors. If a sector were 4096 bytes, offset
      // 5000 with length 100 would erase 4096 up to 8192.
      const std::uint64_t first = offset / ui_sector_size * ui_sector_size;
      const std::uint64_t end = (offset + length + ui_sector_size - 1) / ui_sector_size * ui_sector_size;
      // Stuck flash keeps its old content while the answers go out as usual, so the ready bytes do
      // not reveal it.
      if (!faults_.has(FaultKind::UiFlashStuck)) {
        std::fill(flash_.begin() + static_cast<std::ptrdiff_t>(first),
                  flash_.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{0xFF});
      }
      // The SlowErase value is the whole time in milliseconds, whatever the number of sectors.
      const nanoseconds work =
          faults_.has(FaultKind::SlowErase)
              ? std::chrono::milliseconds(
                    static_cast<std::chrono::milliseconds::rep>(faults_.value(FaultKind::SlowErase)))
              : timing_.ui_erase_per_sector * static_cast<nanoseconds::rep>((end - first) / ui_sector_size);
      ready(t, work, FaultKind::SilentUiSegment);
      write_at_ = offset;
      remaining_ = length;
      // An empty segment has no chunk to wait for. Expecting 0 bytes would still swallow the first
      // byte of the next header, because receive stores a byte before it compares lengths.
      if (length == 0) {
        next_segment();
      } else {
        expect(State::Chunk, static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk_size)));
      }
      break;
    }
    case State::Chunk: {
      // NOR flash programming can only clear bits.
      auto at = flash_.begin() + static_cast<std::ptrdiff_t>(write_at_);
      for (const std::uint8_t b : frame_) {
        if (!faults_.has(FaultKind::UiFlashStuck)) *at = static_cast<std::uint8_t>(*at & b);
        ++at;
      }
      write_at_ += frame_.size();
      remaining_ -= frame_.size();
      ready(t, timing_.ui_write_per_chunk, FaultKind::SilentUiChunk);
      if (remaining_ == 0) {
        next_segment();
      } else {
        // The last chunk is shorter: 600 bytes arrive as 256, 256 and 88.
        expect(State::Chunk, static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, chunk_size)));
      }
      break;
    }
    case State::Done:
    case State::Refused: break;
  }
}

}  // namespace vantrel_sim::detail
