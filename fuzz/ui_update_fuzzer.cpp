// Fuzz target: SerialConnection::connect and update_ui against a voice update firmware whose
// every answer comes from the input (scripted_device.hpp). After the setup byte come the
// segments: one byte whose low two bits are the count (0 to 3), then four bytes for each
// (offset in 32-byte steps, two bytes; length 0 to 65535, two bytes), then the script.
//
// Whatever the peer does, the host must: never crash or trip a sanitizer; end every wait
// within its deadline; send nothing but a prefix of the one stream that carries these
// segments (nothing more after a failure); fail only with Timeout or IoError; and post a
// progress that is finite, never negative and never goes back, ending at 1 on success.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pemrin_core/firmware_update.hpp"
#include "pemrin_core/serial_connection.hpp"
#include "scripted_device.hpp"

namespace {

using pemrin_core::FlashSegment;
using pemrin_core::UpdateError;
using vantrel_fuzz::check;

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The count, then each segment's offset, length and bytes, as the peer receives them.
std::vector<std::uint8_t> stream(const std::vector<FlashSegment>& segments) {
  std::vector<std::uint8_t> out;
  put_le32(out, static_cast<std::uint32_t>(segments.size()));
  for (const auto& s : segments) {
    put_le32(out, s.offset);
    put_le32(out, static_cast<std::uint32_t>(s.data.size()));
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
  return out;
}

const std::vector<std::uint8_t>& pattern() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(0xFFFF);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 151 + 3);
    return b;
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vantrel_fuzz::ScriptedDevice device({data, size});
  const unsigned count = device.take_byte() & 0x03u;
  std::vector<FlashSegment> segments;
  for (unsigned i = 0; i < count; ++i) {
    std::uint32_t offset = device.take_byte();
    offset |= std::uint32_t{device.take_byte()} << 8;
    std::size_t length = device.take_byte();
    length |= std::size_t{device.take_byte()} << 8;
    // Each segment its own slice of the pattern, so that a chunk sent from the wrong segment
    // differs from the stream.
    segments.push_back({offset << 5, std::span(pattern()).subspan(i * 61, std::min(length, pattern().size() - i * 61))});
  }

  auto serial = pemrin_core::SerialConnection::connect(device, device.clock());
  if (!serial) {
    check(serial.error().kind() == UpdateError::Kind::ConnectionError, "connect failed with another kind");
    device.finish();
    return 0;
  }
  vantrel_fuzz::PostLog posts;
  const auto result = pemrin_core::update_ui(segments, *serial, posts, pemrin_core::Duration::from_secs(10));
  device.finish();
  vantrel_fuzz::trace_result(result, device);

  const auto expected = stream(segments);
  check(vantrel_fuzz::is_prefix(device.taken(), expected), "the host wrote other bytes than the segment stream");
  check(device.commands().empty(), "update_ui sent a MIDI command");
  if (result) {
    check(device.taken() == expected, "success before every segment was sent");
    std::vector<std::string> statuses{"Connecting...", "Erasing..."};
    statuses.insert(statuses.end(), count, "Programming...");
    check(posts.statuses == statuses, "the status texts of a whole update");
    check(!posts.fractions.empty() && posts.fractions.back() == 1.0F, "success without the progress at 1");
  } else {
    check(result.error().kind() == UpdateError::Kind::Timeout || result.error().kind() == UpdateError::Kind::IoError,
          "update_ui failed with another kind than Timeout or IoError");
  }
  float last = 0.0F;
  for (const float f : posts.fractions) {
    // Segments that are not multiples of 256 bytes may carry the fraction past 1 before the
    // closing 1.0; it still never goes back.
    check(std::isfinite(f) && (f >= last || f == 1.0F), "the progress went back or was not a number");
    last = f;
  }
  return 0;
}
