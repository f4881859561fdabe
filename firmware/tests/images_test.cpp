// The carried images' lengths and forms, as embedded in the program.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>

#include "firmware/images.hpp"

namespace {

// Checks the embedded images' sizes and header words. The words are assembled lowest byte first,
// so bytes 55 46 32 0A give 0x0A324655 on a host of either byte order. Indexing has no bounds
// check: a caller must keep at + 3 inside the image.
std::uint32_t le32(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 |
         static_cast<std::uint32_t>(d[at + 2]) << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}

TEST(CarriedImages, HaveTheirExactLengths) {
  // 112640 is 220 × 512, the exact extent the block loop below walks.
  EXPECT_EQ(firmware::usb_firmware().size(), 112640u);
  EXPECT_EQ(firmware::voice_update_firmware().size(), 41952u);
  EXPECT_EQ(firmware::voice_firmware().size(), 722893u);
  EXPECT_EQ(firmware::ui_program_segment().size(), 801876u);
  EXPECT_EQ(firmware::ui_data_segment().size(), 372662u);
}

TEST(CarriedImages, UsbFirmwareIsA220BlockRp2040Uf2File) {
  const auto d = firmware::usb_firmware();
  for (std::uint32_t k = 0; k < 220; ++k) {
    const std::size_t b = std::size_t{k} * 512;
    SCOPED_TRACE(k);
    EXPECT_EQ(le32(d, b + 0), 0x0A324655u);
    EXPECT_EQ(le32(d, b + 4), 0x9E5D5157u);
    EXPECT_EQ(le32(d, b + 8), 0x00002000u);
    // Payloads are contiguous in flash: block 219 lands at 0x10000000 + 0xDB00.
    EXPECT_EQ(le32(d, b + 12), 0x10000000u + 256 * k);
    EXPECT_EQ(le32(d, b + 16), 256u);
    EXPECT_EQ(le32(d, b + 20), k);
    EXPECT_EQ(le32(d, b + 24), 220u);
    EXPECT_EQ(le32(d, b + 28), 0xE48BFF56u);
    EXPECT_EQ(le32(d, b + 508), 0x0AB16F30u);
  }
}

TEST(CarriedImages, ProgramsStartWithTheirVectorTables) {
  for (const auto image : {firmware::voice_update_firmware(), firmware::voice_firmware()}) {
    EXPECT_EQ(le32(image, 0), 0x20020000u);
    const std::uint32_t reset = le32(image, 4);
    EXPECT_EQ(reset & 1u, 1u);
    EXPECT_GE(reset & ~1u, 0x08000000u);
    // Bit 0 only marks Thumb code, so it is masked off before the address is compared.
    EXPECT_LT((reset & ~1u) - 0x08000000u, image.size());
  }
  const auto ui = firmware::ui_program_segment();
  // The table follows a 256-byte boot block, hence 0x100 here and the lower bound 0x10000100
  // below.
  const std::uint32_t stack = le32(ui, 0x100);
  EXPECT_GE(stack, 0x20000000u);
  EXPECT_LE(stack, 0x20042000u);
  const std::uint32_t reset = le32(ui, 0x104);
  EXPECT_EQ(reset & 1u, 1u);
  EXPECT_GE(reset & ~1u, 0x10000100u);
  EXPECT_LT((reset & ~1u) - 0x10000000u, ui.size());
}

}  // namespace
