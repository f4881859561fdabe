// Where a data segment goes so that it ends as near the top of a flash as its alignment lets.
#pragma once

#include <cstdint>

namespace util {

// The highest multiple of alignment at which size bytes still fit below flash_size. A size
// above flash_size or an alignment of 0 is a fatal error.
std::uint64_t flash_placement_offset(std::uint64_t size, std::uint64_t flash_size, std::uint64_t alignment);

}  // namespace util
