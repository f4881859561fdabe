/*
 * Filters 512-byte UF2 blocks through one shared check and copies the payloads of those that pass
 * into a flash image. The drive path takes blocks one at a time, in any order, and tallies the
 * block numbers to know when a file is complete. The two free functions walk a whole file with the
 * same check, one writing the image and the other comparing it, so all three agree on which blocks
 * count.
 */
#include "uf2_boot_rom.hpp"

#include <algorithm>
#include <optional>

#include "vantrel_sim/synth.hpp"

namespace vantrel_sim::detail {
namespace {

// The UF2 block header (all fields little-endian 32-bit).
constexpr std::uint32_t magic_start0 = 0x0A324655;
constexpr std::uint32_t magic_start1 = 0x9E5D5157;
constexpr std::uint32_t magic_end = 0x0AB16F30;
constexpr std::uint32_t flag_not_main_flash = 0x00000001;
constexpr std::uint32_t flag_family_id = 0x00002000;
constexpr std::uint32_t rp2040_family = 0xE48BFF56;
constexpr std::uint32_t payload_size = 256;

// The caller guarantees four bytes from at; nothing is checked here. Bytes 00 01 00 00 give 256.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

struct Block {
  std::uint32_t target;
  std::uint32_t number;
  std::uint32_t count;
  std::span<const std::uint8_t> payload;
};

// The block as the boot ROM accepts it, or nothing.
std::optional<Block> accepted(std::span<const std::uint8_t> b) {
  if (le32(b, 0) != magic_start0 || le32(b, 4) != magic_start1 || le32(b, 508) != magic_end) return std::nullopt;
  const std::uint32_t flags = le32(b, 8);
  if ((flags & flag_not_main_flash) != 0 || (flags & flag_family_id) == 0 || le32(b, 28) != rp2040_family) {
    return std::nullopt;
  }
  const std::uint32_t target = le32(b, 12);
  if (le32(b, 16) != payload_size || target % payload_size != 0) return std::nullopt;
  // The sum is made in 64 bits: a target of 0xFFFFFF00 plus 256 would wrap to 0 in 32 bits and
  // pass as inside the flash.
  if (target < usb_flash_base || std::uint64_t{target} + payload_size > std::uint64_t{usb_flash_base} + usb_flash_size) {
    return std::nullopt;
  }
  const std::uint32_t number = le32(b, 20);
  const std::uint32_t count = le32(b, 24);
  // A number below the count is what keeps the index into seen_ valid in take_block.
  if (count == 0 || number >= count) return std::nullopt;
  // The payload is a view into the caller's block, starting after the eight 4-byte header fields,
  // and is valid only as long as that block.
  return Block{target, number, count, b.subspan(32, payload_size)};
}

}  // namespace

bool Uf2BootRom::take_block(std::span<const std::uint8_t, uf2_block_size> block) {
  const auto b = accepted(block);
  if (!b) return false;
  // A changed block count starts a new tally. After reset the stored count is 0, which no accepted
  // block has, so the first block always sets up seen_.
  if (b->count != block_count_) {
    block_count_ = b->count;
    seen_.assign(b->count, false);
    seen_count_ = 0;
  }
  std::ranges::copy(b->payload, flash_.begin() + static_cast<std::ptrdiff_t>(b->target - usb_flash_base));
  // A repeated block is written again but counted once: of three blocks, 0, 1, 1 leave the count
  // at 2, and 2 completes it.
  if (!seen_[b->number]) {
    seen_[b->number] = true;
    ++seen_count_;
  }
  return seen_count_ == block_count_;
}

void Uf2BootRom::reset() {
  block_count_ = 0;
  seen_.clear();
  seen_count_ = 0;
}

void apply_uf2(std::span<const std::uint8_t> file, std::vector<std::uint8_t>& flash) {
  for (std::size_t at = 0; at + uf2_block_size <= file.size(); at += uf2_block_size) {
    if (const auto b = accepted(file.subspan(at, uf2_block_size))) {
      std::ranges::copy(b->payload, flash.begin() + static_cast<std::ptrdiff_t>(b->target - usb_flash_base));
    }
  }
}

bool flash_holds_uf2(std::span<const std::uint8_t> file, std::span<const std::uint8_t> flash) {
  bool any = false;
  for (std::size_t at = 0; at + uf2_block_size <= file.size(); at += uf2_block_size) {
    if (const auto b = accepted(file.subspan(at, uf2_block_size))) {
      any = true;
      if (!std::ranges::equal(b->payload, flash.subspan(b->target - usb_flash_base, payload_size))) return false;
    }
  }
  // A file without an accepted block gives false, not a match by default.
  return any;
}

}  // namespace vantrel_sim::detail
