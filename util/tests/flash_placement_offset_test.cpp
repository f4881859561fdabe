#include <gtest/gtest.h>

#include "util/fatal_error.hpp"
#include "util/flash_placement_offset.hpp"
#include "util/log_capture.hpp"

namespace {

struct Case {
  std::uint64_t size, flash, alignment, expected;
};

TEST(FlashPlacementOffset, PlacesTheSegmentAtTheHighestAlignedOffset) {
  const Case cases[] = {
      {372662, 0x200000, 2048, 0x1A5000},         // the carried UI data segment
      {0x200000, 0x200000, 2048, 0},              // fills the flash
      {0x200000 - 1, 0x200000, 2048, 0},          // one byte of room is not a whole alignment
      {372662, 0x200000, 1, 0x200000 - 372662},   // alignment 1: exactly the room
      {2048 * 100, 0x200000, 2048, 0x200000 - 2048 * 100},  // a multiple of 2048 ends at the top
      {0, 0x200000, 2048, 0x200000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::flash_placement_offset(c.size, c.flash, c.alignment), c.expected) << c.size;
  }
  EXPECT_EQ(util::flash_placement_offset(2048 * 100, 0x200000, 2048) + 2048 * 100, 0x200000u);
}

TEST(FlashPlacementOffset, BrokenPreconditionsAreFatal) {
  util::log::ScopedCapture capture;
  EXPECT_THROW(util::flash_placement_offset(0x200001, 0x200000, 2048), util::FatalErrorUnwind);
  EXPECT_THROW(util::flash_placement_offset(1, 0x200000, 0), util::FatalErrorUnwind);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("fatal error: assertion failed: size <= flash_size at "), std::string::npos);
  EXPECT_NE(lines[1].find("fatal error: assertion failed: alignment > 0 at "), std::string::npos);
}

}  // namespace
