// The carried firmware set: static read-only data embedded in the program, never copied or
// freed. The development build carries a generated set of the carried lengths and forms; a
// release build carries the vendor's images (VANTREL_FIRMWARE_DIR).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace firmware {

// The version of the carried set, shown in the window and logged at start-up.
inline constexpr std::string_view firmware_version = "V2.0";
// The version hash of the same set; the synth reports it for a board that holds the set.
inline constexpr std::uint64_t updater_version_hash = 0x6BB932F970;

// True when the embedded images are the generated development set: noise of the right forms
// under the real set's version hash, which must never be written to a synth.
bool carries_development_images() noexcept;
// What a program that carries them says at start-up.
inline constexpr std::string_view development_images_warning =
    "This program carries development firmware images, which must never be written to a synth";

// A complete UF2 file for the USB board's RP2040.
std::span<const std::uint8_t> usb_firmware() noexcept;
// The voice processor's helper program that writes the UI board's flash; runs from 0x08000000.
std::span<const std::uint8_t> voice_update_firmware() noexcept;
// The voice processor's program; runs from 0x08000000.
std::span<const std::uint8_t> voice_firmware() noexcept;
// The UI board's flash from offset 0: the boot block, then the program.
std::span<const std::uint8_t> ui_program_segment() noexcept;
// The UI board's data block, placed at the top of its flash.
std::span<const std::uint8_t> ui_data_segment() noexcept;

}  // namespace firmware
