// One piece of a board's flash: where it goes and the bytes that go there.
#pragma once

#include <cstdint>
#include <span>

namespace pemrin_core {

struct FlashSegment {
  std::uint32_t offset = 0;              // byte offset in the target flash
  std::span<const std::uint8_t> data;    // only the low 32 bits of the length go on the wire
};

}  // namespace pemrin_core
