/*
 * Rounds the free space down, once checks rule out a wrapped subtraction and a zero divisor.
 */
#include "util/flash_placement_offset.hpp"

#include "util/fatal_error.hpp"

namespace util {

std::uint64_t flash_placement_offset(std::uint64_t size, std::uint64_t flash_size, std::uint64_t alignment) {
  if (size > flash_size) fatal_error("assertion failed: size <= flash_size");
  if (alignment == 0) fatal_error("assertion failed: alignment > 0");
  const std::uint64_t room = flash_size - size;
  // With 1724490 bytes free and alignment 2048, 74 comes off, giving 1724416.
  return room - room % alignment;
}

}  // namespace util
