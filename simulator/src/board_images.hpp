// What the boards' flashes hold when the model starts (blank, the carried images, or a fixed
// older set of the same forms), and the version hash each board reports for what it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vantrel_sim/synth.hpp"

namespace vantrel_sim::detail {

std::vector<std::uint8_t> initial_voice_flash(FlashContents contents, bool update_firmware);
std::vector<std::uint8_t> initial_ui_flash(FlashContents contents);
std::vector<std::uint8_t> initial_usb_flash(FlashContents contents);

// Where the UI program finds a data block of this length in the UI board's flash; nowhere when
// the block is larger than the flash.
std::optional<std::size_t> ui_data_offset(std::size_t length);

bool voice_holds_carried(std::span<const std::uint8_t> flash);
bool voice_holds_update_firmware(std::span<const std::uint8_t> flash);
bool ui_holds_carried(std::span<const std::uint8_t> flash);
bool usb_holds_carried(std::span<const std::uint8_t> flash);

}  // namespace vantrel_sim::detail
