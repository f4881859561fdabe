// Fuzz target: the version reply handler on any message the MIDI input thread may hand it.
// A message that is no VersionReply changes neither the shared text nor the USB hash; a reply
// sets the hash to its USB field (ten 7-bit groups, of the tenth only bit 63) and the text to
// its text as valid UTF-8, or to "Corrupted" when the three hashes differ. utf8_lossy always
// gives valid UTF-8 and leaves valid UTF-8 as it is.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pemrin_core/synth_command.hpp"
#include "scripted_device.hpp"
#include "version_reply.hpp"

namespace {

using vantrel_fuzz::check;

// RFC 3629, checked on the decoded value: the shortest form only, no surrogates, nothing
// above U+10FFFF.
bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned lead = p[i];
    const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (len == 0 || lead >= 0xF8 || n - i < len) return false;
    char32_t value = len == 1 ? lead : lead & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      value = (value << 6) | (p[i + k] & 0x3Fu);
    }
    constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest[len] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

// Ten 7-bit groups, least significant first; of the tenth only its lowest bit, as bit 63.
// Nothing when a group is no 7-bit value (a SysEx carries none).
std::optional<std::uint64_t> reference_hash(std::span<const std::uint8_t> groups) {
  std::uint64_t hash = 0;
  for (std::size_t k = 0; k < 10; ++k) {
    if (groups[k] > 0x7F) return std::nullopt;
    if (k < 9) hash |= std::uint64_t{groups[k]} << (7 * k);
  }
  return hash | (std::uint64_t{groups[9] & 1u} << 63);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> message(data, size);

  const std::string lossy = firmware_updater::utf8_lossy(message);
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  check(valid_utf8(lossy), "utf8_lossy gave invalid UTF-8");
  if (valid_utf8(raw)) check(lossy == raw, "utf8_lossy changed valid UTF-8");

  constexpr std::uint64_t before_hash = 0x0123456789ABCDEF;
  auto text = std::make_shared<firmware_updater::SharedVersionText>("before");
  firmware_updater::synth_usb_version_hash().store(before_hash);
  firmware_updater::make_version_reply_handler(text)(0, message);

  constexpr std::uint8_t header[] = {0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x05};
  const bool is_reply = size >= 38 && std::equal(std::begin(header), std::end(header), data);
  const auto reply = pemrin_core::decode_version_reply(message);
  check(reply.has_value() == is_reply, "decode_version_reply took a message it should not, or refused a reply");
  if (!reply) {
    check(text->get() == "before", "a message that is no reply changed the text");
    check(firmware_updater::synth_usb_version_hash().load() == before_hash, "a message that is no reply set the hash");
    return 0;
  }
  const std::pair<std::size_t, std::uint64_t> fields[] = {
      {7, reply->ui_hash}, {17, reply->usb_hash}, {27, reply->voice_hash}};
  for (const auto& [offset, decoded] : fields) {
    const auto reference = reference_hash(message.subspan(offset, 10));
    check(!reference || *reference == decoded, "a hash decoded wrongly");
  }
  check(reply->text.data() == data + 37 && reply->text.size() == size - 38, "the text is not bytes 37 to the last");
  check(firmware_updater::synth_usb_version_hash().load() == reply->usb_hash, "the USB hash is not the reply's");
  const std::string shown = text->get();
  if (reply->ui_hash == reply->usb_hash && reply->usb_hash == reply->voice_hash) {
    check(shown == firmware_updater::utf8_lossy(reply->text), "the text is not the reply's");
  } else {
    check(shown == "Corrupted", "hashes that differ did not give Corrupted");
  }
  check(valid_utf8(shown), "the shown text is invalid UTF-8");
  return 0;
}
