// The MIDI port library over RtMidi. Every MIDI system RtMidi was built with is asked in turn
// (ALSA then JACK on Linux, CoreMIDI on macOS, WinMM on Windows), and their ports are listed
// one after the other, so a machine without an ALSA sequencer still reaches JACK and one
// with no MIDI system at all simply has no ports. Nothing RtMidi throws leaves this adapter.
// Every call that waits for a JACK server has a time limit: a server that does not answer is a
// connection error, never a wait for good.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pemrin_core/platform/midi_port_library.hpp"

namespace pemrin_core {

class RtMidiLibrary final : public MidiPortLibrary {
 public:
  std::vector<MidiPort> list_input_ports() override;
  std::vector<MidiPort> list_output_ports() override;
  std::optional<std::string> input_port_name(MidiPort port) override;
  std::optional<std::string> output_port_name(MidiPort port) override;
  std::optional<MidiConnectError> input_listing_error() override;
  std::optional<MidiConnectError> output_listing_error() override;

  std::expected<std::unique_ptr<MidiInputConnection>, MidiConnectError> connect_input(
      MidiPort port, std::string_view connection_name, MidiInputHandler handler) override;
  std::expected<std::unique_ptr<MidiOutputConnection>, MidiConnectError> connect_output(
      MidiPort port, std::string_view connection_name) override;

  // Our own client's name in the MIDI system. It must not start with the synth's product
  // name: on JACK and ALSA our own open input is listed among the outputs as
  // "<client>:Vantrel".
  static constexpr std::string_view client_name = "Firmware Update";

  // The largest piece of a SysEx message handed to an input handler in one call.
  static constexpr std::size_t max_piece = 1024;

  // One entry of the last listing: which MIDI system, its own port number there, the name.
  struct ListedPort {
    int api = 0;
    unsigned number = 0;
    std::optional<std::string> name;
  };

 private:
  std::mutex mutex_;  // the listings; a library may serve several threads one after another
  std::vector<ListedPort> inputs_;
  std::vector<ListedPort> outputs_;
  std::optional<MidiConnectError> inputs_unanswered_;  // a MIDI system that did not answer
  std::optional<MidiConnectError> outputs_unanswered_;
};

}  // namespace pemrin_core
