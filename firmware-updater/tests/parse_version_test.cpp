#include <gtest/gtest.h>

#include "parse_version.hpp"

namespace firmware_updater {
namespace {

TEST(ParseVersion, TakesTheLeftmostDigitFullStopDigit) {
  struct Case {
    const char* text;
    std::optional<VersionNumber> expected;
  };
  const Case cases[] = {
      {"V2.0", VersionNumber{2, 0}},
      {"1.0", VersionNumber{1, 0}},
      {"V2.1", VersionNumber{2, 1}},
      {"12.34", VersionNumber{2, 3}},                // one digit on each side
      {"build 3.1 (was 2.9)", VersionNumber{3, 1}},  // leftmost
      {"V2..0 4.4", VersionNumber{4, 4}},
      {"Unknown", std::nullopt},
      {"Corrupted", std::nullopt},
      {"", std::nullopt},
      {"2.", std::nullopt},
      {".5", std::nullopt},
      {"V\xD9\xA2.0", std::nullopt},              // ARABIC-INDIC DIGIT TWO matches but does not convert
      {"V\xD9\xA2.0 then 1.5", std::nullopt},      // and being leftmost, it decides
      {"\xEF\xBC\x92.0", std::nullopt},             // FULLWIDTH DIGIT TWO
      {"\xFF" "3.7", VersionNumber{3, 7}},          // an invalid byte is no digit
      {"3.\xC0\xB3", std::nullopt},                 // an overlong "3" is no digit
      {"\xE0\x80\xB2.0 1.1", VersionNumber{1, 1}},  // nor is an overlong "2" of three bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
  }
}

TEST(ParseVersion, ComparesMajorThenMinor) {
  EXPECT_GT((VersionNumber{2, 1}), (VersionNumber{2, 0}));
  EXPECT_GT((VersionNumber{3, 0}), (VersionNumber{2, 9}));
  EXPECT_LT((VersionNumber{1, 9}), (VersionNumber{2, 0}));
}

}  // namespace
}  // namespace firmware_updater
