// The UTF-8 decoder: each lead byte admits a narrower range for its second byte where the
// wider one would allow overlong forms, surrogates or values above U+10FFFF (the table of
// well-formed sequences in RFC 3629), so the value never needs checking after the fact.
#include "util/utf8.hpp"

namespace util::utf8 {

Sequence decode_first(std::span<const std::uint8_t> bytes, Replace replace) {
  const std::uint8_t lead = bytes[0];
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  std::uint8_t low = 0x80;  // the range of the second byte
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // below U+0800: overlong
    if (lead == 0xED) high = 0x9F;  // U+D800 to U+DFFF: surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;   // below U+10000: overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {};  // a continuation byte, C0, C1 or F5 to FF: no sequence starts so
  }
  for (std::size_t i = 1; i < length; ++i) {
    const bool fits = i < bytes.size() && bytes[i] >= (i == 1 ? low : 0x80) && bytes[i] <= (i == 1 ? high : 0xBF);
    if (!fits) return {replacement_character, replace == Replace::each_byte ? 1 : i, false};
    value = (value << 6) | (bytes[i] & 0x3Fu);
  }
  return {value, length, true};
}

std::u32string decode(std::span<const std::uint8_t> bytes, Replace replace) {
  std::u32string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Sequence next = decode_first(bytes, replace);
    out.push_back(next.code_point);
    bytes = bytes.subspan(next.length);
  }
  return out;
}

std::u32string decode(std::string_view text, Replace replace) {
  return decode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), replace);
}

void append(std::string& out, char32_t code_point) {
  const auto put = [&out](std::uint32_t byte) { out.push_back(static_cast<char>(static_cast<unsigned char>(byte))); };
  const auto v = static_cast<std::uint32_t>(code_point);
  if (v < 0x80) {
    put(v);
  } else if (v < 0x800) {
    put(0xC0 | (v >> 6));
    put(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    put(0xE0 | (v >> 12));
    put(0x80 | ((v >> 6) & 0x3F));
    put(0x80 | (v & 0x3F));
  } else {
    put(0xF0 | (v >> 18));
    put(0x80 | ((v >> 12) & 0x3F));
    put(0x80 | ((v >> 6) & 0x3F));
    put(0x80 | (v & 0x3F));
  }
}

}  // namespace util::utf8
