// The JACK server and the synth clients of the RtMidi adapter's tests.
#include "jack_fixture.hpp"

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace pemrin_core::fakes {

using namespace std::chrono_literals;

// Plays synths as real JACK clients. Messages cross between the callers' threads and JACK's
// process thread as records of a length and then the bytes: send() fills one ring, which process()
// empties into MIDI events, and process() fills the other from midi_in, which received() empties
// into a list. The mutex orders the callers among themselves only, so each ring has one writer and
// one reader at a time, as JACK's ring buffer requires.
JackServer::JackServer() : server_("/dev/null") {}

JackSynth::JackSynth(const std::string& client_name, bool with_in, bool with_out)
    : to_jack_(jack_ringbuffer_create(ring_size)), from_jack_(jack_ringbuffer_create(ring_size)) {
  jack_status_t status{};
  // A missing server or a name already in use makes the open fail, instead of starting a server or
  // changing the name.
  client_ = jack_client_open(client_name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
                             &status);
  if (client_ == nullptr) {
    // The destructor does not run when the constructor throws, so the rings are freed here.
    free_rings();
    throw std::runtime_error("Couldn't make the JACK client " + client_name);
  }
  if (with_in) in_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (with_out) out_ = jack_port_register(client_, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  // Set after the ports are registered and before activation, because process() reads in_ and out_
  // without a lock.
  jack_set_process_callback(client_, &JackSynth::process, this);
  if (jack_activate(client_) != 0) {
    // Not closed: libjack may still start the process thread it gave up waiting for, and that
    // thread uses the client (the product keeps such clients open too). Its process callback,
    // which uses the rings, is replaced first.
    jack_set_process_callback(client_, [](jack_nframes_t, void*) { return 0; }, nullptr);
    free_rings();
    throw std::runtime_error("Couldn't activate the JACK client " + client_name);
  }
}

JackSynth::~JackSynth() {
  jack_client_close(client_);  // deactivates first: the process thread has stopped after it
  free_rings();
}

void JackSynth::free_rings() {
  if (to_jack_ != nullptr) jack_ringbuffer_free(to_jack_);
  if (from_jack_ != nullptr) jack_ringbuffer_free(from_jack_);
  to_jack_ = from_jack_ = nullptr;
}

void JackSynth::send(std::vector<std::uint8_t> message) {
  const std::lock_guard lock(mutex_);
  const auto size = static_cast<std::uint32_t>(message.size());
  // Room for the whole record is checked before any of it is written: a 3-byte message needs 7
  // bytes.
  if (jack_ringbuffer_write_space(to_jack_) < sizeof size + message.size()) {
    throw std::runtime_error("the JACK synth's output ring is full");
  }
  jack_ringbuffer_write(to_jack_, reinterpret_cast<const char*>(&size), sizeof size);
  jack_ringbuffer_write(to_jack_, reinterpret_cast<const char*>(message.data()), message.size());
}

// The list is never emptied, so count is a total since construction: after two messages,
// received(3) waits for one more. The caller gets a copy.
std::vector<std::vector<std::uint8_t>> JackSynth::received(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      std::uint32_t size = 0;
      while (jack_ringbuffer_read_space(from_jack_) >= sizeof size) {
        jack_ringbuffer_peek(from_jack_, reinterpret_cast<char*>(&size), sizeof size);
        // The process thread may have written only the length so far. It was peeked, not consumed,
        // so the next pass reads it again.
        if (jack_ringbuffer_read_space(from_jack_) < sizeof size + size) break;
        jack_ringbuffer_read_advance(from_jack_, sizeof size);
        std::vector<std::uint8_t> message(size);
        jack_ringbuffer_read(from_jack_, reinterpret_cast<char*>(message.data()), size);
        incoming_.push_back(std::move(message));
      }
      if (incoming_.size() >= count || std::chrono::steady_clock::now() > deadline) return incoming_;
    }
    // Slept without the lock, so send() can run on another thread meanwhile.
    std::this_thread::sleep_for(10ms);
  }
}

int JackSynth::in_connections() const { return in_ ? jack_port_connected(in_) : 0; }
int JackSynth::out_connections() const { return out_ ? jack_port_connected(out_) : 0; }

// On JACK's process thread: takes no lock, so that it never waits for a caller.
int JackSynth::process(jack_nframes_t frames, void* self) {
  auto& synth = *static_cast<JackSynth*>(self);
  if (synth.in_) {
    void* in = jack_port_get_buffer(synth.in_, frames);
    const auto events = jack_midi_get_event_count(in);
    for (std::uint32_t i = 0; i < events; ++i) {
      jack_midi_event_t event{};
      if (jack_midi_event_get(&event, in, i) != 0) continue;
      const auto size = static_cast<std::uint32_t>(event.size);
      if (jack_ringbuffer_write_space(synth.from_jack_) < sizeof size + size) break;  // the test sees it missing
      jack_ringbuffer_write(synth.from_jack_, reinterpret_cast<const char*>(&size), sizeof size);
      jack_ringbuffer_write(synth.from_jack_, reinterpret_cast<const char*>(event.buffer), size);
    }
  }
  if (synth.out_) {
    void* out = jack_port_get_buffer(synth.out_, frames);
    // JACK needs the output buffer cleared in every cycle before events are reserved in it.
    jack_midi_clear_buffer(out);
    std::uint32_t size = 0;
    while (jack_ringbuffer_read_space(synth.to_jack_) >= sizeof size) {
      jack_ringbuffer_peek(synth.to_jack_, reinterpret_cast<char*>(&size), sizeof size);
      if (jack_ringbuffer_read_space(synth.to_jack_) < sizeof size + size) break;
      // Every event gets frame 0, and equal times keep the order of sending. Reserving comes
      // before the ring is advanced, so a refused record stays whole.
      jack_midi_data_t* event = jack_midi_event_reserve(out, 0, size);
      if (event == nullptr) break;  // the rest goes in the next cycle
      jack_ringbuffer_read_advance(synth.to_jack_, sizeof size);
      jack_ringbuffer_read(synth.to_jack_, reinterpret_cast<char*>(event), size);
    }
  }
  return 0;
}

std::vector<std::string> jack_port_names() {
  std::vector<std::string> names;
  jack_status_t status{};
  jack_client_t* client = jack_client_open("lister", JackNoStartServer, &status);
  // No reachable server gives an empty list, the same as a server without ports.
  if (client == nullptr) return names;
  if (const char** ports = jack_get_ports(client, nullptr, nullptr, 0)) {
    for (const char** p = ports; *p; ++p) names.emplace_back(*p);
    // The names were copied into strings above; the array belongs to the caller and is freed with
    // JACK's own function.
    jack_free(ports);
  }
  jack_client_close(client);
  return names;
}

}  // namespace pemrin_core::fakes
