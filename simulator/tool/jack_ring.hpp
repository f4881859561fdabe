// Size-prefixed messages in a JACK ring buffer, between the process callback and the main
// loop: a message goes in whole or not at all, and comes out only once its size and its body
// are both there (the writer puts them in one after the other, and the reader may look in
// between). Neither side locks or blocks.
#pragma once

#include <jack/ringbuffer.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantrel_sim::tool {

// The room of each ring between the process callback and the main loop. JACK MIDI has no flow
// control: what comes in while the main loop is held off waits here, and a message that finds
// no room is dropped (and reported), so a sender keeps less than this in flight.
inline constexpr std::size_t midi_queue_bytes = 1 << 16;

// False when the ring has no room for the whole message (nothing is written then).
inline bool ring_put(jack_ringbuffer_t* ring, std::span<const std::uint8_t> message) {
  const auto size = static_cast<std::uint32_t>(message.size());
  if (jack_ringbuffer_write_space(ring) < sizeof size + size) return false;
  jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&size), sizeof size);
  jack_ringbuffer_write(ring, reinterpret_cast<const char*>(message.data()), size);
  return true;
}

// The next whole message; nothing while it is not all there yet.
inline std::optional<std::vector<std::uint8_t>> ring_take(jack_ringbuffer_t* ring) {
  std::uint32_t size = 0;
  if (jack_ringbuffer_peek(ring, reinterpret_cast<char*>(&size), sizeof size) != sizeof size) return std::nullopt;
  if (jack_ringbuffer_read_space(ring) < sizeof size + size) return std::nullopt;
  jack_ringbuffer_read_advance(ring, sizeof size);
  std::vector<std::uint8_t> message(size);
  jack_ringbuffer_read(ring, reinterpret_cast<char*>(message.data()), size);
  return message;
}

}  // namespace vantrel_sim::tool
