// The synth's MIDI ports on a JACK server: a client (named "Vantrel" unless told otherwise)
// with the ports "MIDI 1 in" (what the host sends the synth) and "MIDI 1 out" (what the synth
// sends back), so that a JACK client sees them as "Vantrel:MIDI 1 …". The process callback only
// moves events through lock-free ring buffers; the main loop hands them to the model, and takes
// the ports away while the model says the USB board's MIDI is not there.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "vantrel_sim/synth.hpp"

namespace vantrel_sim::tool {

class JackMidi {
 public:
  // Connects without starting a server; the error text says why it could not.
  static std::expected<std::unique_ptr<JackMidi>, std::string> open(const std::string& client_name);
  ~JackMidi();
  JackMidi(const JackMidi&) = delete;
  JackMidi& operator=(const JackMidi&) = delete;

  // Hands every message that came in to the model and queues its answers; shows or hides the
  // ports as the model's MIDI comes and goes. The error text says why the client stopped
  // serving (it is not active again after showing or hiding the ports).
  std::expected<void, std::string> serve(Synth& synth);

  // "midi: N messages, digest D": how many messages came in and the 64-bit FNV-1a digest of
  // each one's size (4 bytes, little-endian) and bytes in turn, so that a client can check
  // that every message it sent arrived whole and in order.
  [[nodiscard]] std::string received_summary() const;

  class State;

 private:
  explicit JackMidi(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vantrel_sim::tool
