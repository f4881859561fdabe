// Fuzz target: parse_version on any version text. A number it finds has one decimal digit on
// each side and stands in the text as ASCII digit, full stop, ASCII digit; on ASCII text it is
// exactly the leftmost such triple.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "parse_version.hpp"
#include "scripted_device.hpp"

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<firmware_updater::VersionNumber> leftmost_ascii(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (ascii_digit(text[i]) && text[i + 1] == '.' && ascii_digit(text[i + 2])) {
      return firmware_updater::VersionNumber{static_cast<unsigned>(text[i] - '0'), static_cast<unsigned>(text[i + 2] - '0')};
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto found = firmware_updater::parse_version(text);
  if (found) {
    vantrel_fuzz::check(found->major <= 9 && found->minor <= 9, "a version number of more than one digit");
    const char triple[] = {static_cast<char>('0' + found->major), '.', static_cast<char>('0' + found->minor)};
    vantrel_fuzz::check(text.find(std::string_view(triple, 3)) != std::string_view::npos,
                        "a version number that is not in the text");
  }
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) vantrel_fuzz::check(found == leftmost_ascii(text), "not the leftmost digit, full stop, digit");
  return 0;
}
