// The conversions behind the drive list and the Win32 file names: UTF-8 names become UTF-16
// with one U+FFFD for every byte that starts no valid sequence, and UTF-16 lists become UTF-8
// with one U+FFFD for every unpaired surrogate.
#include <gtest/gtest.h>

#include <string>

#include "../src/utf16.hpp"

namespace pemrin_core {
namespace {

TEST(Utf16, Utf8NamesBecomeUtf16WithOneReplacementPerBadByte) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"E:\\", u"E:\\"},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93", u"Gr\u00FC\u00DFe \u2713"},
      {"\xF0\x9F\x8E\xB9", u"\U0001F3B9"},                    // a surrogate pair
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"a\xFF" "b", u"a\uFFFD" "b"},
      {"\xE2\x82", u"\uFFFD\uFFFD"},                          // cut short: each byte on its own
      {"\xE2\x82x", u"\uFFFD\uFFFDx"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                          // overlong
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},                // a surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},      // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\x80\xBF", u"\uFFFD\uFFFD"},                          // stray continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
  }
}

TEST(Utf16, Utf16ListsBecomeUtf8WithOneReplacementPerUnpairedSurrogate) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
  };
  const std::u16string lone_high(1, char16_t{0xD83C});
  const std::u16string lone_low(1, char16_t{0xDFB9});
  const Case cases[] = {
      {u"C:\\", "C:\\"},
      {u"Gr\u00FC\u00DFe \u2713", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93"},
      {u"\U0001F3B9", "\xF0\x9F\x8E\xB9"},
      {lone_high + u"x", "\xEF\xBF\xBDx"},
      {lone_low + lone_high, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
  }
}

}  // namespace
}  // namespace pemrin_core
