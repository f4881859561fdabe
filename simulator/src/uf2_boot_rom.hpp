// The RP2040 boot ROM's mass-storage side as the UF2 format describes it: every 512-byte block
// written to the drive is checked (both start magics and the end magic, the family ID flag and
// the RP2040 family 0xE48BFF56, a 256-byte payload, a 256-aligned target inside the flash, a
// block number below the block count) and its payload goes into the flash; a block that fails
// is ignored. Once every block of one file (by its block count) is in, the board restarts.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vantrel_sim::detail {

inline constexpr std::size_t uf2_block_size = 512;

class Uf2BootRom {
 public:
  explicit Uf2BootRom(std::vector<std::uint8_t>& flash) : flash_(flash) {}

  // Takes one block as the drive received it; true once the last missing block of the file is
  // in, when the board restarts.
  bool take_block(std::span<const std::uint8_t, uf2_block_size> block);
  // A restart forgets the blocks seen so far.
  void reset();

 private:
  std::vector<std::uint8_t>& flash_;
  std::uint32_t block_count_ = 0;
  std::vector<bool> seen_;
  std::uint32_t seen_count_ = 0;
};

// The payloads of a UF2 file's accepted blocks written into a flash image: how the carried
// usb_firmware lies in the USB board's flash once the boot ROM has taken it.
void apply_uf2(std::span<const std::uint8_t> file, std::vector<std::uint8_t>& flash);
// Whether the flash holds the payload of every block of the file that the boot ROM accepts.
bool flash_holds_uf2(std::span<const std::uint8_t> file, std::span<const std::uint8_t> flash);

}  // namespace vantrel_sim::detail
