// The UI board update: the voice update firmware, just written into the voice processor,
// takes the UI board's segments over the serial link and writes them into that board's flash.
// The protocol is our own: little-endian headers from us, one ready byte '1' from the peer
// after every step, strictly stop-and-wait.
#include <algorithm>
#include <array>

#include "firmware_update_log.hpp"
#include "pemrin_core/firmware_update.hpp"

namespace pemrin_core {

namespace {

constexpr std::uint8_t ready_byte = 0x31;
constexpr std::size_t chunk_size = 256;
// The peer erases the segment's flash before it answers a segment header.
constexpr Duration header_timeout = Duration::from_secs(20);

std::array<std::uint8_t, 4> little_endian(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

}  // namespace

Result<> wait_for_ready(SerialConnection& serial, Duration timeout) {
  Clock& clock = serial.clock();
  const auto start = clock.now();
  for (;;) {
    std::array<std::uint8_t, 1> byte{};
    if (auto read = serial.read_exact_timeout(byte, timeout); !read) return read;
    if (byte[0] == ready_byte) return {};
    // Anything else is line noise; it only uses up the time-out.
    if (clock.elapsed_since(start) >= timeout) return fail(UpdateError::timeout());
  }
}

Result<> update_ui(std::span<const FlashSegment> segments, SerialConnection& serial, PostSink& posts,
                   Duration timeout) {
  const auto log = firmware_update_log();
  VLOG_INFO(log, "Connecting to UI");
  posts.set_status("Connecting...");
  posts.set_progress(0.0F);
  posts.set_busy(true);

  if (auto ready = wait_for_ready(serial, timeout); !ready) return ready;

  VLOG_INFO(log, "Erasing UI");
  posts.set_status("Erasing...");
  if (auto sent = serial.write_all_timeout(little_endian(static_cast<std::uint32_t>(segments.size())), timeout);
      !sent) {
    return sent;
  }

  // The divisor comes from the total length, not from the chunk counts of the segments.
  std::uint64_t total = 0;
  for (const auto& segment : segments) total += segment.data.size();
  const auto divisor = static_cast<float>((total + chunk_size - 1) / chunk_size);
  std::uint64_t chunks_sent = 0;

  for (const auto& segment : segments) {
    if (auto sent = serial.write_all_timeout(little_endian(segment.offset), timeout); !sent) return sent;
    // Only the low 32 bits of the length go on the wire.
    if (auto sent = serial.write_all_timeout(little_endian(static_cast<std::uint32_t>(segment.data.size())), timeout);
        !sent) {
      return sent;
    }
    VLOG_DEBUG(log, "Waiting for UI");
    if (auto ready = wait_for_ready(serial, header_timeout); !ready) return ready;

    VLOG_INFO(log, "Programming UI");
    posts.set_status("Programming...");
    posts.set_busy(false);

    auto rest = segment.data;
    while (!rest.empty()) {
      const auto chunk = rest.first(std::min(rest.size(), chunk_size));
      if (auto sent = serial.write_all_timeout(chunk, timeout); !sent) return sent;
      if (auto ready = wait_for_ready(serial, timeout); !ready) return ready;
      ++chunks_sent;
      posts.set_progress(static_cast<float>(chunks_sent) / divisor);
      rest = rest.subspan(chunk.size());
    }
  }
  posts.set_progress(1.0F);
  return {};
}

}  // namespace pemrin_core
