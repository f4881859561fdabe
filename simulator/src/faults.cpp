// The table of named faults and the "name" / "name:value" form the demo and tests use.
#include "vantrel_sim/faults.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

namespace vantrel_sim {
namespace {

// "The n-th time" reaches no further than a whole update's steps ever go, and a count of bytes
// no further than a gibibyte: a value past either is a mistake, and some (stray bytes before
// every answer, an erase time) would cost memory or overflow.
constexpr std::uint64_t max_step = 1'000'000;
constexpr std::uint64_t max_bytes = std::uint64_t{1} << 30;

// Each row gives the name, the kind, whether a value may follow and whether one must, then the
// default, the smallest and the largest value. The size is written out: a new row needs a larger
// number, and a number too large would leave an empty row at the end. FaultPlan sizes its arrays
// by UiFlashStuck, so that kind must stay the highest of the enum.
constexpr std::array<FaultInfo, 24> table{{
    {"nack-sync", FaultKind::NackSync, true, false, 1, 1, max_step,
     "NACK to the synchronisation byte 0x7F (value: which time)"},
    {"nack-erase-command", FaultKind::NackEraseCommand, true, false, 1, 1, max_step,
     "NACK to the Extended Erase command 44 BB"},
    {"nack-erase-list", FaultKind::NackEraseList, true, false, 1, 1, max_step,
     "NACK to the erase page list and its checksum"},
    {"nack-write-command", FaultKind::NackWriteCommand, true, false, 1, 1, max_step,
     "NACK to the Write Memory command 31 CE"},
    {"nack-write-address", FaultKind::NackWriteAddress, true, false, 1, 1, max_step,
     "NACK to a Write Memory address"},
    {"nack-write-data", FaultKind::NackWriteData, true, false, 1, 1, max_step,
     "NACK to a Write Memory data frame"},
    {"silent-sync", FaultKind::SilentSync, true, false, 1, 1, max_step,
     "no answer to the synchronisation byte 0x7F"},
    {"silent-erase-command", FaultKind::SilentEraseCommand, true, false, 1, 1, max_step,
     "no answer to 44 BB"},
    {"silent-erase-list", FaultKind::SilentEraseList, true, false, 1, 1, max_step,
     "no answer to the erase page list"},
    {"silent-write-command", FaultKind::SilentWriteCommand, true, false, 1, 1, max_step,
     "no answer to 31 CE"},
    {"silent-write-address", FaultKind::SilentWriteAddress, true, false, 1, 1, max_step,
     "no answer to a Write Memory address"},
    {"silent-write-data", FaultKind::SilentWriteData, true, false, 1, 1, max_step,
     "no answer to a Write Memory data frame"},
    {"silent-ui-start", FaultKind::SilentUiStart, false, false, 1, 0, 0,
     "the UI-update peer sends no ready byte at its start"},
    {"silent-ui-segment", FaultKind::SilentUiSegment, true, false, 1, 1, max_step,
     "no ready byte after a UI segment header"},
    {"silent-ui-chunk", FaultKind::SilentUiChunk, true, false, 1, 1, max_step,
     "no ready byte after a UI chunk"},
    {"stray-bytes", FaultKind::StrayBytes, true, false, 2, 1, 4096,
     "stray bytes 0x5A before every answer (value: how many)"},
    {"device-gone", FaultKind::DeviceGone, true, true, 0, 0, max_bytes,
     "the synth is unplugged after value serial bytes from the host"},
    {"version-corrupt", FaultKind::VersionCorrupt, false, false, 1, 0, 0,
     "the VersionReply's hashes disagree"},
    {"version-missing", FaultKind::VersionMissing, false, false, 1, 0, 0,
     "RequestVersion goes unanswered"},
    {"chatter", FaultKind::Chatter, true, false, 0, 0, 1'000'000,
     "a byte every 500 ms on the serial line (value: how many, 0 = for ever)"},
    {"slow-erase", FaultKind::SlowErase, true, false, 25000, 0, 3'600'000,
     "every erase takes value ms"},
    {"drive-gone", FaultKind::DriveGone, true, false, 65536, 0, max_bytes,
     "the boot drive goes after value bytes of the UF2 file"},
    {"midi-port-held", FaultKind::MidiPortHeld, false, false, 1, 0, 0,
     "another program holds the synth's MIDI input port"},
    {"ui-flash-stuck", FaultKind::UiFlashStuck, false, false, 1, 0, 0,
     "the UI board's flash keeps its contents although every step is acknowledged"},
}};

}  // namespace

// The span points into the static table, so it stays valid for the whole run.
std::span<const FaultInfo> fault_names() noexcept { return table; }

// Looks for an exact, case-sensitive match of the name, then settles the value: stray-bytes gives
// 2, stray-bytes:7 gives 7 and stray-bytes:0 is refused.
std::expected<Fault, std::string> parse_fault(std::string_view text) {
  const auto colon = text.find(':');
  // Without a colon find returns npos, and substr then yields the whole text, so one line serves
  // both forms.
  const std::string_view name = text.substr(0, colon);
  for (const FaultInfo& info : table) {
    if (info.name != name) continue;
    if (colon == std::string_view::npos) {
      if (info.needs_value) return std::unexpected("fault \"" + std::string(name) + "\" needs a value");
      return Fault{info.kind, info.default_value};
    }
    if (!info.takes_value) return std::unexpected("fault \"" + std::string(name) + "\" takes no value");
    // Only the first colon splits, so chatter:1:2 leaves 1:2 here and fails the check that every
    // character was read.
    const std::string_view digits = text.substr(colon + 1);
    std::uint64_t value = 0;
    // For an unsigned value from_chars accepts no sign, space or 0x prefix and stops at the first
    // character that does not fit. So 12ms reads as 12 with end at the m, which the end test
    // catches, while a number past 64 bits is reported through ec.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
      return std::unexpected("fault \"" + std::string(name) + "\" has a bad value \"" + std::string(digits) + "\"");
    }
    // Both ends of the range are allowed: stray-bytes takes 1 and 4096 but not 4097.
    if (value < info.min_value || value > info.max_value) {
      return std::unexpected("fault \"" + std::string(name) + "\" takes a value from " + std::to_string(info.min_value) +
                             " to " + std::to_string(info.max_value) + ", not " + std::string(digits));
    }
    return Fault{info.kind, value};
  }
  return std::unexpected("unknown fault \"" + std::string(name) + "\"");
}

// Passes a good fault straight through and puts the option's name before the error of a bad one.
std::expected<Fault, std::string> parse_fault_option(std::string_view text) {
  auto fault = parse_fault(text);
  if (fault) return fault;
  std::string message = "--fault: " + fault.error();
  const std::string_view name = text.substr(0, text.find(':'));
  // The list of names is added only when the name itself is wrong: nack-sync:0 names a real fault
  // and gets just the range, while nack matches no row and gets the whole list.
  if (std::none_of(table.begin(), table.end(), [&](const FaultInfo& info) { return info.name == name; })) {
    message += "; the faults are";
    for (const FaultInfo& info : table) message += (&info == table.data() ? " " : ", ") + std::string(info.name);
  }
  return std::unexpected(message);
}

std::string fault_list_text() {
  std::string text;
  for (const FaultInfo& info : table) {
    text += info.name;
    // Brackets mark a value that may be left out: device-gone:VALUE, chatter[:VALUE] and plain
    // version-missing.
    text += info.needs_value ? ":VALUE" : info.takes_value ? "[:VALUE]" : "";
    text += "  ";
    text += info.description;
    if (info.takes_value) text += " (" + std::to_string(info.min_value) + " to " + std::to_string(info.max_value) + ")";
    text += '\n';
  }
  return text;
}

// For a fault that takes a value, the result parses back to the same fault as long as the value
// lies in the row's range. A default is written out too, so nack-sync becomes nack-sync:1.
std::string fault_text(const Fault& fault) {
  for (const FaultInfo& info : table) {
    if (info.kind != fault.kind) continue;
    if (!info.takes_value) return std::string(info.name);
    return std::string(info.name) + ":" + std::to_string(fault.value);
  }
  return "unknown";
}

}  // namespace vantrel_sim
