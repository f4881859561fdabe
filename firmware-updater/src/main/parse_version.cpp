#include "parse_version.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "util/utf8.hpp"

namespace firmware_updater {
namespace {

// The first code point of every run of ten decimal digits (general category Nd) in Unicode.
constexpr std::array<char32_t, 67> digit_zeros{
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,  0x0CE6,
    0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,
    0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,
    0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0,
    0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
    0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0, 0x11F50,
};

bool is_decimal_digit(char32_t c) {
  return std::any_of(digit_zeros.begin(), digit_zeros.end(), [c](char32_t zero) { return c >= zero && c < zero + 10; });
}

}  // namespace

std::optional<VersionNumber> parse_version(std::string_view text) {
  // A byte that starts no valid sequence stands for itself as U+FFFD, which is no digit and no
  // full stop; an overlong C0 B3 is no "3".
  const auto cps = util::utf8::decode(text, util::utf8::Replace::each_byte);
  for (std::size_t i = 0; i + 2 < cps.size(); ++i) {
    if (!is_decimal_digit(cps[i]) || cps[i + 1] != U'.' || !is_decimal_digit(cps[i + 2])) continue;
    // The leftmost match decides; a digit of another script does not convert.
    const auto ascii = [](char32_t c) { return c >= U'0' && c <= U'9'; };
    if (!ascii(cps[i]) || !ascii(cps[i + 2])) return std::nullopt;
    return VersionNumber{static_cast<unsigned>(cps[i] - U'0'), static_cast<unsigned>(cps[i + 2] - U'0')};
  }
  return std::nullopt;
}

}  // namespace firmware_updater
