// The version reply handler. It runs on the MIDI input thread: the shared text is replaced
// under its lock, and the USB hash is one atomic 64-bit store, so the update driver sees
// either the old or the new value.
#include "version_reply.hpp"

#include <string_view>
#include <utility>

#include "firmware/images.hpp"
#include "pemrin_core/synth_command.hpp"
#include "util/log.hpp"

namespace firmware_updater {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// How many bytes of the sequence starting at bytes[0] form a valid character; 0 when the
// sequence is invalid, and then `invalid` is how many bytes one replacement stands for.
std::size_t valid_length(std::span<const std::uint8_t> bytes, std::size_t& invalid) {
  const std::uint8_t lead = bytes[0];
  invalid = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The range the second byte must fall in: it rules out overlong forms, surrogates and
  // values above U+10FFFF (RFC 3629).
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return 0;
    const std::uint8_t b = bytes[i];
    const bool fits = i == 1 ? (b >= low && b <= high) : is_continuation(b);
    if (!fits) return 0;
    invalid = i + 1;
  }
  return length;
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t invalid = 0;
    if (const std::size_t length = valid_length(bytes, invalid); length > 0) {
      text.append(reinterpret_cast<const char*>(bytes.data()), length);
      bytes = bytes.subspan(length);
    } else {
      text.append(replacement_character);
      bytes = bytes.subspan(invalid);
    }
  }
  return text;
}

std::atomic<std::uint64_t>& synth_usb_version_hash() {
  static std::atomic<std::uint64_t> hash{0};
  return hash;
}

pemrin_core::MidiInputHandler make_version_reply_handler(std::shared_ptr<SharedVersionText> text) {
  return [text = std::move(text)](std::uint64_t, std::span<const std::uint8_t> message) {
    const auto reply = pemrin_core::decode_version_reply(message);
    if (!reply) return;  // other traffic, and a reply's later pieces, pass silently
    synth_usb_version_hash().store(reply->usb_hash);

    const auto& log = util::log::get("firmware_updater");
    VLOG_DEBUG(log, "Got version hashes: UI {:x}, USB {:x}, Voice {:x}", reply->ui_hash, reply->usb_hash,
               reply->voice_hash);
    VLOG_DEBUG(log, "Updater version hash is {:x}", firmware::updater_version_hash);

    const bool agree = reply->ui_hash == reply->usb_hash && reply->usb_hash == reply->voice_hash;
    // Decoded before the lock is taken, which is held only for the replacement.
    std::string shown = agree ? utf8_lossy(reply->text) : std::string("Corrupted");
    text->set(std::move(shown));
  };
}

}  // namespace firmware_updater
