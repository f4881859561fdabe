// The synth's MIDI input and output ports, found by a name that begins with "Vantrel" and
// opened under the connection name "Vantrel". Either both are open or nothing is.
#pragma once

#include <expected>
#include <memory>

#include "pemrin_core/platform/midi_port_library.hpp"
#include "pemrin_core/synth_command.hpp"
#include "pemrin_core/update_error.hpp"

namespace pemrin_core {

class MidiConnection {
 public:
  // DeviceNotFoundError when a port is missing, ConnectionError when one cannot be opened.
  static Result<MidiConnection> connect(MidiPortLibrary& library, MidiInputHandler handler);

  MidiConnection(MidiConnection&&) noexcept = default;
  MidiConnection& operator=(MidiConnection&&) noexcept;
  ~MidiConnection();  // closes the input first, then the output

  // Sends the 8 bytes of the command as one message; the library's send error unchanged.
  std::expected<void, MidiSendError> send_command(SynthCommand command);

 private:
  MidiConnection(std::unique_ptr<MidiInputConnection> input, std::unique_ptr<MidiOutputConnection> output);
  void close() noexcept;

  std::unique_ptr<MidiInputConnection> input_;
  std::unique_ptr<MidiOutputConnection> output_;
};

}  // namespace pemrin_core
