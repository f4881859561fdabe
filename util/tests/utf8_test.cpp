// The UTF-8 decoder on one table: each row gives the bytes and what they decode to with one
// U+FFFD per bad byte and with one per maximal subpart.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/utf8.hpp"

namespace util::utf8 {
namespace {

constexpr char32_t R = replacement_character;

struct Case {
  const char* what;
  std::vector<std::uint8_t> bytes;
  // One U+FFFD for every byte of a bad sequence: E2 82 at the end of input gives two.
  std::u32string each_byte;
  // One U+FFFD for the longest run that could still have begun a valid character: E2 82 gives one.
  // Where the second byte is already impossible, as in E0 80 AF, no run is longer than a byte and
  // both columns agree.
  std::u32string each_maximal_subpart;
};

const std::vector<Case>& cases() {
  // Built on the first call and then shared by the tests that loop over it. The "one byte" row
  // lists its characters singly because a string literal would end at its 0x00.
  static const std::vector<Case> table = {
      {"empty", {}, U"", U""},
      {"one byte", {'V', '2', 0x00, 0x7F}, {U'V', U'2', 0x00, 0x7F}, {U'V', U'2', 0x00, 0x7F}},
      {"two bytes, lowest and highest", {0xC2, 0x80, 0xDF, 0xBF}, U"\u0080\u07FF", U"\u0080\u07FF"},
      {"three bytes, lowest and highest", {0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF}, U"\u0800\uFFFF", U"\u0800\uFFFF"},
      {"three bytes around the surrogates", {0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80}, U"\uD7FF\uE000", U"\uD7FF\uE000"},
      {"four bytes, lowest and highest", {0xF0, 0x90, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF}, U"\U00010000\U0010FFFF",
       U"\U00010000\U0010FFFF"},
      {"a four-byte character among text", {'a', 0xF0, 0x9F, 0x8E, 0xB9, 'b'}, U"a\U0001F3B9b", U"a\U0001F3B9b"},
      {"overlong two bytes", {0xC0, 0xAF, 0xC1, 0xBF}, {R, R, R, R}, {R, R, R, R}},
      {"overlong three bytes", {0xE0, 0x80, 0xAF, 0xE0, 0x9F, 0xBF}, {R, R, R, R, R, R}, {R, R, R, R, R, R}},
      {"overlong four bytes", {0xF0, 0x8F, 0xBF, 0xBF}, {R, R, R, R}, {R, R, R, R}},
      {"a high surrogate", {0xED, 0xA0, 0x80}, {R, R, R}, {R, R, R}},
      {"a low surrogate", {0xED, 0xBF, 0xBF}, {R, R, R}, {R, R, R}},
      {"just above U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, {R, R, R, R}, {R, R, R, R}},
      {"lead bytes F5 to FF", {0xF5, 0x80, 0x80, 0x80, 0xF8, 0xFF}, {R, R, R, R, R, R}, {R, R, R, R, R, R}},
      {"two bytes cut short at the end", {'a', 0xC3}, {U'a', R}, {U'a', R}},
      {"three bytes cut short at the end", {0xE2, 0x82}, {R, R}, {R}},
      {"four bytes cut short at the end", {0xF0, 0x9F, 0x8E}, {R, R, R}, {R}},
      {"three bytes broken by text", {0xE2, 0x82, 'x'}, {R, R, U'x'}, {R, U'x'}},
      {"four bytes broken by a new lead", {0xF0, 0x9F, 0xC3, 0xA9}, {R, R, U'\u00E9'}, {R, U'\u00E9'}},
      {"stray continuation bytes", {0x80, 'a', 0xBF, 0x80}, {R, U'a', R, R}, {R, U'a', R, R}},
  };
  return table;
}

TEST(Utf8, DecodesEachCaseOfTheTable) {
  for (const auto& c : cases()) {
    // Continuation bytes just past the end: a decoder that reads beyond its bytes would take
    // them into a sequence cut short.
    std::vector<std::uint8_t> padded = c.bytes;
    // With E2 82, for example, an overrun would pick up 80 and yield U+2080 instead of
    // replacements.
    padded.insert(padded.end(), {0x80, 0x80, 0x80});
    // Taken only after the insert, which may move the vector's storage and leave an earlier span
    // dangling.
    const auto bytes = std::span<const std::uint8_t>(padded).first(c.bytes.size());
    EXPECT_EQ(decode(bytes, Replace::each_byte), c.each_byte) << c.what;
    EXPECT_EQ(decode(bytes, Replace::each_maximal_subpart), c.each_maximal_subpart) << c.what;
    // The same bytes as char, which may be signed: values from 0x80 up must decode as they do from
    // uint8_t.
    const std::string text(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(decode(text, Replace::each_byte), c.each_byte) << c.what;
  }
}

TEST(Utf8, TheFirstSequenceSaysHowManyBytesItTakes) {
  const std::vector<std::uint8_t> cut{0xF0, 0x9F, 0x8E};
  // The length tells a caller how far to advance. One byte here leaves 9F and 8E to be replaced in
  // turn, giving the table's three U+FFFD; the three bytes below use up the input with a single
  // one.
  EXPECT_EQ(decode_first(cut, Replace::each_byte), (Sequence{R, 1, false}));
  EXPECT_EQ(decode_first(cut, Replace::each_maximal_subpart), (Sequence{R, 3, false}));
  const std::vector<std::uint8_t> euro{0xE2, 0x82, 0xAC, 'x'};
  // E2 82 AC carries the bits 2, 02 and 2C, which join to 20AC. The length 3 leaves the 'x'
  // unread.
  EXPECT_EQ(decode_first(euro, Replace::each_byte), (Sequence{U'\u20AC', 3, true}));
}

TEST(Utf8, AppendWritesWhatDecodeReads) {
  // Valid input comes back byte for byte; what the table replaced comes back as EF BF BD.
  for (const auto& c : cases()) {
    std::string out;
    for (const char32_t code_point : c.each_maximal_subpart) append(out, code_point);
    // What append wrote is valid UTF-8, replacements included, so the choice of Replace should
    // make no difference to this second decode.
    const auto again = decode(out, Replace::each_byte);
    EXPECT_EQ(again, c.each_maximal_subpart) << c.what;
    // Only rows without a replacement can return their original bytes; E2 82, once replaced, comes
    // back as EF BF BD. No row holds a genuine U+FFFD, so finding R means the input was bad.
    if (c.each_byte.find(R) == std::u32string::npos) {
      EXPECT_EQ(out, std::string(c.bytes.begin(), c.bytes.end())) << c.what;
    }
  }
  std::string replacement;
  append(replacement, R);
  // Checked against fixed bytes, since a round trip alone would miss an error that append and
  // decode share.
  EXPECT_EQ(replacement, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace util::utf8
