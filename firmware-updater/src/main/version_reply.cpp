// The version reply handler. It runs on the MIDI input thread: the shared text is replaced
// under its lock, and the USB hash is one atomic 64-bit store, so the update driver sees
// either the old or the new value.
#include "version_reply.hpp"

#include <utility>

#include "firmware/images.hpp"
#include "pemrin_core/synth_command.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace firmware_updater {

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char32_t c : util::utf8::decode(bytes, util::utf8::Replace::each_maximal_subpart)) {
    util::utf8::append(text, c);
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
