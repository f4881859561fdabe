// Real MIDI for the RtMidi adapter's tests: a JACK server of the test's own, on the dummy
// driver (no sound hardware), and JACK clients that play synths with MIDI ports.
#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jack_server.hpp"
#include "late_activation_thread.hpp"

namespace pemrin_core::fakes {

// A JACK server of the test's own on its dummy driver, with JACK_DEFAULT_SERVER pointed at
// it; stopped on destruction within a bound (see jack_server.hpp). Throws std::runtime_error
// when none comes up.
class JackServer {
 public:
  JackServer();

 private:
  vantrel_sim::testing::JackServerProcess server_;
};

// A JACK client with an output port "midi_out" (what the synth sends; an input for us) and
// an input port "midi_in" (what reaches the synth), either of which may be left out.
class JackSynth {
 public:
  explicit JackSynth(const std::string& client_name, bool with_in = true, bool with_out = true);
  ~JackSynth();
  JackSynth(const JackSynth&) = delete;
  JackSynth& operator=(const JackSynth&) = delete;

  // Goes out as one JACK MIDI event in the next cycle.
  void send(std::vector<std::uint8_t> message);
  // The messages that arrived at midi_in, once there are at least `count` of them (or after
  // 30 seconds, with what there is: a bound for a loaded machine, never reached when they arrive).
  std::vector<std::vector<std::uint8_t>> received(std::size_t count);
  // How many connections each port has.
  int in_connections() const;
  int out_connections() const;

 private:
  static int process(jack_nframes_t frames, void* self);
  void free_rings();
  static constexpr std::size_t ring_size = 1 << 20;

  // Between this object's callers and JACK's process thread the messages go through two
  // lock-free rings (a length, then the bytes), so that the process thread never waits and
  // never drops an event because a caller holds a lock.
  jack_client_t* client_ = nullptr;
  jack_port_t* in_ = nullptr;
  jack_port_t* out_ = nullptr;
  jack_ringbuffer_t* to_jack_ = nullptr;
  jack_ringbuffer_t* from_jack_ = nullptr;
  std::mutex mutex_;  // the callers' side of both rings, and incoming_
  std::vector<std::vector<std::uint8_t>> incoming_;
};

// The full names ("client:port") of every port the server has now.
std::vector<std::string> jack_port_names();

// The process thread of jack_activate held back (late_activation_thread.hpp).
using vantrel_sim::testing::LateActivationThread;

}  // namespace pemrin_core::fakes
