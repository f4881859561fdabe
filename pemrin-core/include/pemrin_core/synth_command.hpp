// The five fixed SysEx commands the updater sends the synth, and the decoding of the synth's
// version reply. Every message starts F0 00 21 3F 7E 03 and its message code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace pemrin_core {

enum class SynthCommand : std::uint8_t {
  BootUsbMassStorage = 0,
  StartVoiceBootloader = 1,
  StartVoice = 2,
  RestoreUsbMidi = 3,
  RequestVersion = 4,
};

// Indexed by SynthCommand: header, code, F7.
extern const std::array<std::array<std::uint8_t, 8>, 5> synth_command_table;

std::span<const std::uint8_t, 8> synth_command_bytes(SynthCommand command) noexcept;

// A VersionReply: F0 00 21 3F 7E 03 05, three 10-byte hashes in 7-bit groups (UI, USB,
// voice), the version text, and one end byte that is never examined.
struct VersionReply {
  std::uint64_t ui_hash = 0;
  std::uint64_t usb_hash = 0;
  std::uint64_t voice_hash = 0;
  std::span<const std::uint8_t> text;  // the bytes between the hashes and the last byte
};

inline constexpr std::size_t version_reply_min_length = 38;

// Nothing when the message is shorter than 38 bytes or its first seven bytes differ.
std::optional<VersionReply> decode_version_reply(std::span<const std::uint8_t> message) noexcept;

// Ten 7-bit groups, least significant first; of the tenth only its lowest bit counts (bit 63).
std::uint64_t decode_version_hash(std::span<const std::uint8_t, 10> groups) noexcept;

}  // namespace pemrin_core
