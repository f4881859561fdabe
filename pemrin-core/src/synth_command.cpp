// The five SysEx commands as constant data, and the decoding of the synth's VersionReply.
// Every message is F0, the three-byte manufacturer id 00 21 3F, the fixed bytes 7E 03 and a
// message code; a command then ends with F7.
#include "pemrin_core/synth_command.hpp"

#include <algorithm>
#include <cstddef>

namespace pemrin_core {
namespace {

constexpr std::array<std::uint8_t, 8> command(std::uint8_t code) {
  return {0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, code, 0xF7};
}

constexpr std::array<std::uint8_t, 7> version_reply_header = {0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x05};
constexpr std::size_t ui_hash_offset = 7;
constexpr std::size_t usb_hash_offset = 17;
constexpr std::size_t voice_hash_offset = 27;
constexpr std::size_t text_offset = 37;

std::uint64_t hash_at(std::span<const std::uint8_t> message, std::size_t offset) noexcept {
  return decode_version_hash(message.subspan(offset).first<10>());
}

}  // namespace

const std::array<std::array<std::uint8_t, 8>, 5> synth_command_table = {
    command(0),  // BootUsbMassStorage
    command(1),  // StartVoiceBootloader
    command(2),  // StartVoice
    command(3),  // RestoreUsbMidi
    command(4),  // RequestVersion
};

std::span<const std::uint8_t, 8> synth_command_bytes(SynthCommand command) noexcept {
  return synth_command_table[static_cast<std::size_t>(command)];
}

std::uint64_t decode_version_hash(std::span<const std::uint8_t, 10> groups) noexcept {
  // Shifting in 64 bits keeps the sum to 64 bits: of the tenth group (shifted by 63) only its
  // lowest bit survives.
  std::uint64_t hash = 0;
  for (std::size_t k = 0; k < groups.size(); ++k) hash += std::uint64_t{groups[k]} << (7 * k);
  return hash;
}

std::optional<VersionReply> decode_version_reply(std::span<const std::uint8_t> message) noexcept {
  if (message.size() < version_reply_min_length) return std::nullopt;
  if (!std::ranges::equal(message.first(version_reply_header.size()), version_reply_header)) return std::nullopt;
  return VersionReply{
      .ui_hash = hash_at(message, ui_hash_offset),
      .usb_hash = hash_at(message, usb_hash_offset),
      .voice_hash = hash_at(message, voice_hash_offset),
      // The last byte (F7 in a well-formed reply) is never part of the text.
      .text = message.subspan(text_offset, message.size() - version_reply_min_length),
  };
}

}  // namespace pemrin_core
