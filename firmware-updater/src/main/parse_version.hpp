// The version number in a version text: the leftmost match of (\d)\.(\d), where \d is any
// Unicode decimal digit, as a regular expression engine with Unicode classes sees it.
#pragma once

#include <compare>
#include <optional>
#include <string_view>

namespace firmware_updater {

struct VersionNumber {
  unsigned major = 0;
  unsigned minor = 0;
  friend auto operator<=>(const VersionNumber&, const VersionNumber&) = default;
};

// "V2.0" → 2.0; "12.34" → 2.3 (one digit each side); "Unknown" → none. A matched digit of
// another script than ASCII does not convert, and then there is no version number.
std::optional<VersionNumber> parse_version(std::string_view text);

}  // namespace firmware_updater
