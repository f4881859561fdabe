// UTF-8 and UTF-16 conversions for the drive list and the Win32 file names. The drive list
// travels in the zero-separated UTF-16 form of GetLogicalDriveStringsW on every OS; the rest
// of the core works in UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace pemrin_core {

// Unpaired surrogates become U+FFFD, so every list converts to some text.
std::string utf16_to_utf8(std::u16string_view text);
// Bytes that are not valid UTF-8 become U+FFFD each.
std::u16string utf8_to_utf16(std::string_view text);

}  // namespace pemrin_core
