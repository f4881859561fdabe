// The one UTF-8 decoder of the program, for every text that comes from outside: the synth's
// version reply, the version text, and drive and file names. Valid UTF-8 is that of RFC 3629:
// the shortest form only, no surrogates, nothing above U+10FFFF. Where the bytes are not
// UTF-8, each caller says how much of them one U+FFFD stands for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace util::utf8 {

inline constexpr char32_t replacement_character = U'\uFFFD';

// How much of bytes that are not UTF-8 one U+FFFD replaces.
enum class Replace {
  // Every byte that starts no valid sequence: E2 82 cut short gives two.
  each_byte,
  // A lone byte, or the longest start of a valid sequence (Unicode's maximal subpart):
  // E2 82 cut short gives one. Overlong forms, surrogates and values above U+10FFFF still give
  // one per byte, since no valid sequence starts that way.
  each_maximal_subpart,
};

// What starts a non-empty run of bytes.
struct Sequence {
  char32_t code_point = replacement_character;  // U+FFFD when the bytes are not UTF-8
  std::size_t length = 1;  // the bytes taken: the character's, or those the U+FFFD stands for
  bool valid = false;
  friend bool operator==(const Sequence&, const Sequence&) = default;
};

// The character at the start of `bytes`, which must not be empty.
[[nodiscard]] Sequence decode_first(std::span<const std::uint8_t> bytes, Replace replace);

// Every character of the bytes, invalid stretches replaced as `replace` says.
[[nodiscard]] std::u32string decode(std::span<const std::uint8_t> bytes, Replace replace);
[[nodiscard]] std::u32string decode(std::string_view text, Replace replace);

// Appends the UTF-8 form of a Unicode scalar value (no surrogate, at most U+10FFFF).
void append(std::string& out, char32_t code_point);

}  // namespace util::utf8
