// The faults the simulated synth can be told to show, chosen per run and named, so that a test
// or the demo's `--fault NAME` can ask for "nack-sync" or "device-gone:5000". Each fault shows
// itself on the wire as its name says; the model otherwise behaves as the healthy synth.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vantrel_sim {

enum class FaultKind : std::uint8_t {
  // The bootloader answers NACK at the value-th time the step comes (1 = the first time).
  NackSync,          // the synchronisation byte 0x7F
  NackEraseCommand,  // 44 BB
  NackEraseList,     // the page list and its checksum (nothing is erased)
  NackWriteCommand,  // 31 CE
  NackWriteAddress,  // the address and its checksum
  NackWriteData,     // the count, the data and their checksum (nothing is written)
  // The same steps answered by silence: the bootloader drops the frame without a reply (nothing
  // is erased or written) and waits for the next command; silence at the synchronisation leaves
  // it unsynchronised.
  SilentSync,
  SilentEraseCommand,
  SilentEraseList,
  SilentWriteCommand,
  SilentWriteAddress,
  SilentWriteData,
  // The UI-update peer keeps its ready byte back at the value-th time the step comes.
  SilentUiStart,    // the ready byte sent when the peer starts
  SilentUiSegment,  // the ready byte after a segment header (the segment is still erased)
  SilentUiChunk,    // the ready byte after a chunk (the chunk is still written)
  // value stray bytes (0x5A) go out before every answer of the bootloader and of the peer.
  StrayBytes,
  // The synth is unplugged once it has received value bytes from the host on the serial line:
  // the byte that would be number value + 1 is not taken, every later read and write fails with
  // an I/O error that is not a time-out, and its MIDI ports, serial port and drive disappear.
  DeviceGone,
  VersionCorrupt,  // the VersionReply's voice hash field is damaged, so the three hashes differ
  VersionMissing,  // RequestVersion goes unanswered
  // The line chatters: a byte 0x00 every 500 ms from the moment the port is opened, value bytes
  // in all (0 = for ever).
  Chatter,
  // Every erase takes value milliseconds in all (the bootloader's page erase and the peer's
  // segment erase), whatever the link timing model says.
  SlowErase,
  // The boot drive disappears once value bytes of "firmware.uf2" have been taken; later writes
  // fail with an I/O error and the board stays in boot drive mode, out of reach.
  DriveGone,
  // Another program holds the synth's MIDI input port: connecting to it fails with a connect
  // error.
  MidiPortHeld,
  // The UI board's flash keeps what it holds: the UI-update peer acknowledges every segment
  // and chunk as usual, but erases and writes nothing (a board whose flash is locked).
  UiFlashStuck,
};

struct Fault {
  FaultKind kind = FaultKind::NackSync;
  std::uint64_t value = 1;  // meaning given with each kind above
  friend bool operator==(const Fault&, const Fault&) = default;
};

struct FaultInfo {
  std::string_view name;         // "nack-sync", "device-gone", ...
  FaultKind kind;
  bool takes_value;              // "name:value" accepted
  bool needs_value;              // the bare name is refused
  std::uint64_t default_value;   // used for the bare name
  std::uint64_t min_value;       // the values "name:value" accepts, both included
  std::uint64_t max_value;
  std::string_view description;  // one short line, for `vantrel-sim --list-faults`
};

// Every fault, in the order of FaultKind.
std::span<const FaultInfo> fault_names() noexcept;

// "nack-write-data", "nack-write-data:3", "device-gone:5000", "chatter", ...; the error text
// says what was wrong ("unknown fault \"x\"", "fault \"device-gone\" needs a value", ...).
std::expected<Fault, std::string> parse_fault(std::string_view text);
// parse_fault for a program's --fault option: the error text starts with "--fault: " and lists
// every fault's name when the name is not one of them.
std::expected<Fault, std::string> parse_fault_option(std::string_view text);

// The list a program's "--fault list" prints: a line per fault, in the order of FaultKind,
// with its form, its description and, where it takes a value, the values it accepts:
// "stray-bytes[:VALUE]  stray bytes 0x5A before every answer (value: how many) (1 to 4096)".
std::string fault_list_text();

// The form parse_fault reads back: "device-gone:5000"; the bare name for a value-less fault.
std::string fault_text(const Fault& fault);

}  // namespace vantrel_sim
