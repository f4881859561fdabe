/*
 * Builds each board's starting flash as a full-size vector of 0xFF and writes images over it, so
 * whatever an image does not cover reads as erased. The matching checks compare a flash with the
 * same carried images at the same offsets, so a flash built as Carried and one programmed later by
 * the host are judged alike. Both sides take the UI data block's place from one function and must
 * keep doing so. No state is kept between calls.
 */
#include "board_images.hpp"

#include <algorithm>
#include <bit>

#include "firmware/images.hpp"
#include "uf2_boot_rom.hpp"

namespace vantrel_sim::detail {
namespace {

// The older set: the same forms as the carried one, filled from a fixed generator so that
// every run starts from the same bytes.
class OldBytes {
 public:
  explicit OldBytes(std::uint32_t seed) : state_(seed) {}
  std::uint8_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    // The top byte is used because the low bits of a generator modulo 2^32 repeat after short
    // periods.
    return static_cast<std::uint8_t>(state_ >> 24);
  }

 private:
  std::uint32_t state_;
};

void put_le32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void fill_old(std::vector<std::uint8_t>& flash, std::size_t at, std::size_t length, std::uint32_t seed) {
  OldBytes bytes(seed);
  for (std::size_t i = 0; i < length; ++i) flash[at + i] = bytes.next();
}

// Does no bounds check: the caller must make sure that the image ends inside the flash.
void copy_into(std::vector<std::uint8_t>& flash, std::size_t at, std::span<const std::uint8_t> image) {
  std::ranges::copy(image, flash.begin() + static_cast<std::ptrdiff_t>(at));
}

// The size test comes first because subspan needs a range inside the flash. Bytes outside the
// image are ignored, so leftovers beyond it do not change the answer.
bool holds(std::span<const std::uint8_t> flash, std::size_t at, std::span<const std::uint8_t> image) {
  return at + image.size() <= flash.size() && std::ranges::equal(flash.subspan(at, image.size()), image);
}

// Five full 128 KiB pages plus 417 bytes, so the image ends partway into a sixth page.
constexpr std::size_t old_voice_length = 655'360 + 417;
constexpr std::size_t old_ui_program_length = 760'000;
constexpr std::size_t old_ui_data_length = 300'000;
constexpr std::size_t old_usb_length = 200 * 256;

// The UI program looks for its data block at the top of the board's flash: the block starts on
// the last 2 KiB boundary from which it still ends inside the flash.
constexpr std::size_t ui_data_alignment = 2048;
// The mask in ui_data_offset rounds down correctly only for a power of two.
static_assert(std::has_single_bit(ui_data_alignment));

}  // namespace

std::optional<std::size_t> ui_data_offset(std::size_t length) {
  if (length > ui_flash_size) return std::nullopt;
  // For 300,000 bytes, 2,097,152 - 300,000 = 1,797,152 rounds down to 1,796,096, and the block
  // ends 1,056 bytes below the top.
  return (ui_flash_size - length) & ~(ui_data_alignment - 1);
}

std::vector<std::uint8_t> initial_voice_flash(FlashContents contents, bool update_firmware) {
  std::vector<std::uint8_t> flash(voice_flash_size, 0xFF);
  if (update_firmware) {
    copy_into(flash, 0, firmware::voice_update_firmware());
    return flash;
  }
  switch (contents) {
    case FlashContents::Blank: break;
    case FlashContents::Carried: copy_into(flash, 0, firmware::voice_firmware()); break;
    case FlashContents::Old:
      fill_old(flash, 0, old_voice_length, 0x766F6963);
      // Written after the fill, since these two words replace its first eight bytes.
      put_le32(flash, 0, 0x20020000);       // initial stack pointer
      put_le32(flash, 4, 0x08000199);       // reset address, inside the image
      break;
  }
  return flash;
}

std::vector<std::uint8_t> initial_ui_flash(FlashContents contents) {
  std::vector<std::uint8_t> flash(ui_flash_size, 0xFF);
  switch (contents) {
    case FlashContents::Blank: break;
    case FlashContents::Carried:
      copy_into(flash, 0, firmware::ui_program_segment());
      if (const auto at = ui_data_offset(firmware::ui_data_segment().size())) {
        copy_into(flash, *at, firmware::ui_data_segment());
      }
      break;
    case FlashContents::Old:
      fill_old(flash, 0, old_ui_program_length, 0x75692D70);
      fill_old(flash, ui_flash_size - 2048 - old_ui_data_length, old_ui_data_length, 0x75692D64);
      break;
  }
  return flash;
}

std::vector<std::uint8_t> initial_usb_flash(FlashContents contents) {
  std::vector<std::uint8_t> flash(usb_flash_size, 0xFF);
  switch (contents) {
    case FlashContents::Blank: break;
    // The USB image is a UF2 container, so its blocks are applied to the flash rather than copied
    // as they stand.
    case FlashContents::Carried: apply_uf2(firmware::usb_firmware(), flash); break;
    case FlashContents::Old: fill_old(flash, 0, old_usb_length, 0x75736221); break;
  }
  return flash;
}

bool voice_holds_carried(std::span<const std::uint8_t> flash) { return holds(flash, 0, firmware::voice_firmware()); }

bool voice_holds_update_firmware(std::span<const std::uint8_t> flash) {
  return holds(flash, 0, firmware::voice_update_firmware());
}

bool ui_holds_carried(std::span<const std::uint8_t> flash) {
  const auto data_at = ui_data_offset(firmware::ui_data_segment().size());
  return holds(flash, 0, firmware::ui_program_segment()) && data_at && holds(flash, *data_at, firmware::ui_data_segment());
}

bool usb_holds_carried(std::span<const std::uint8_t> flash) { return flash_holds_uf2(firmware::usb_firmware(), flash); }

}  // namespace vantrel_sim::detail
