// The MIDI port library seam: the operations the MIDI connection needs, mirrored from what a
// MIDI library offers. The real adapter wraps RtMidi; the simulated synth implements the same
// interface in-process. No method throws.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pemrin_core {

// Called on the library's input thread with a timestamp in microseconds and the bytes of one
// complete incoming message; a SysEx longer than 1024 bytes comes in consecutive pieces of at
// most 1024 bytes, one call each.
using MidiInputHandler = std::function<void(std::uint64_t timestamp_us, std::span<const std::uint8_t> message)>;

// A port as listed: its position in the library's list of that direction.
struct MidiPort {
  unsigned index = 0;
  friend bool operator==(const MidiPort&, const MidiPort&) = default;
};

struct MidiConnectError {
  enum class Kind : std::uint8_t { PortGone, Other };
  Kind kind = Kind::Other;
  std::string text;
  // "PortGone" or "Other(\"text\")": the kind and the text, for the Trace line.
  [[nodiscard]] std::string debug() const;
};

struct MidiSendError {
  std::string text;
};

// An open input connection. Destroying it closes the port; once the destructor has returned,
// the handler is not called again and has been released.
class MidiInputConnection {
 public:
  virtual ~MidiInputConnection() = default;
};

// An open output connection. Destroying it closes the port.
class MidiOutputConnection {
 public:
  virtual ~MidiOutputConnection() = default;
  // Sends one message (a SysEx when it starts with F0); returns once the system is done with
  // the bytes.
  virtual std::expected<void, MidiSendError> send(std::span<const std::uint8_t> message) = 0;
};

class MidiPortLibrary {
 public:
  virtual ~MidiPortLibrary() = default;

  // The system's ports of each direction in a stable order. No MIDI system at all: empty.
  virtual std::vector<MidiPort> list_input_ports() = 0;
  virtual std::vector<MidiPort> list_output_ports() = 0;
  virtual std::optional<std::string> input_port_name(MidiPort port) = 0;
  virtual std::optional<std::string> output_port_name(MidiPort port) = 0;
  // A MIDI system that did not answer the last listing of that direction in time, so that the
  // listing may lack its ports; nothing when every system answered.
  virtual std::optional<MidiConnectError> input_listing_error() { return std::nullopt; }
  virtual std::optional<MidiConnectError> output_listing_error() { return std::nullopt; }

  // Opens an input with a filter that lets everything through (SysEx, timing, active sensing,
  // channel messages). On failure the handler is released with the attempt.
  virtual std::expected<std::unique_ptr<MidiInputConnection>, MidiConnectError> connect_input(
      MidiPort port, std::string_view connection_name, MidiInputHandler handler) = 0;
  virtual std::expected<std::unique_ptr<MidiOutputConnection>, MidiConnectError> connect_output(
      MidiPort port, std::string_view connection_name) = 0;
};

}  // namespace pemrin_core
