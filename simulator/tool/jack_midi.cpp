#include "jack_midi.hpp"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "jack_ring.hpp"
#include "output.hpp"

namespace vantrel_sim::tool {

namespace {
constexpr std::size_t largest_message = 4096;

int process_nothing(jack_nframes_t, void*) { return 0; }

// On a loaded machine libjack may give up waiting (about a second) for the process thread
// that jack_activate started, and fail the activation; the thread still runs later, on the
// client. Closing the client would free what that thread uses, so such a client stays open,
// inactive and without ports, until the process ends; the server never runs it.
void keep_open_for_good(jack_client_t* client) {
  static auto* const kept = new std::vector<jack_client_t*>;  // never freed: the clients stay reachable
  kept->push_back(client);
}
}  // namespace

// The digest of every message taken, as received_summary describes it.
struct Received {
  std::uint64_t count = 0;
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  void add_byte(std::uint8_t b) { digest = (digest ^ b) * 0x100000001b3ULL; }
  void add(std::span<const std::uint8_t> message) {
    ++count;
    const auto size = static_cast<std::uint32_t>(message.size());
    for (unsigned k = 0; k < 4; ++k) add_byte(static_cast<std::uint8_t>(size >> (8 * k)));
    for (const std::uint8_t b : message) add_byte(b);
  }
};

class JackMidi::State {
 public:
  Received received;
  std::atomic<std::uint64_t> dropped{0};
  std::uint64_t dropped_reported = 0;
  jack_client_t* client = nullptr;
  std::atomic<jack_port_t*> in{nullptr};
  std::atomic<jack_port_t*> out{nullptr};
  jack_ringbuffer_t* from_host = nullptr;  // size-prefixed messages, process callback → main loop
  jack_ringbuffer_t* to_host = nullptr;    // size-prefixed messages, main loop → process callback
  bool shown = false;
  bool activation_failed = false;  // the client is kept open for good then

  ~State() {
    if (client != nullptr && activation_failed) {
      // Stops a thread that did start (the server refused the client after it), a no-op
      // otherwise; the callback is replaced while the client is inactive: this state goes.
      jack_deactivate(client);
      jack_set_process_callback(client, &process_nothing, nullptr);
      for (auto* port : {&in, &out}) {
        if (jack_port_t* p = port->exchange(nullptr)) jack_port_unregister(client, p);
      }
      keep_open_for_good(client);
    } else if (client != nullptr) {
      jack_deactivate(client);
      jack_client_close(client);
    }
    if (from_host != nullptr) jack_ringbuffer_free(from_host);
    if (to_host != nullptr) jack_ringbuffer_free(to_host);
  }

  static int process(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<State*>(arg);
    if (jack_port_t* in = self->in.load()) {
      void* buffer = jack_port_get_buffer(in, frames);
      const jack_nframes_t count = jack_midi_get_event_count(buffer);
      for (jack_nframes_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0) continue;
        if (!ring_put(self->from_host, std::span(event.buffer, event.size))) {
          self->dropped.fetch_add(1);  // reported by the main loop
        }
      }
    }
    if (jack_port_t* out = self->out.load()) {
      void* buffer = jack_port_get_buffer(out, frames);
      jack_midi_clear_buffer(buffer);
      std::uint32_t size = 0;
      while (jack_ringbuffer_peek(self->to_host, reinterpret_cast<char*>(&size), sizeof size) == sizeof size &&
             jack_ringbuffer_read_space(self->to_host) >= sizeof size + size) {
        jack_midi_data_t* slot = jack_midi_event_reserve(buffer, 0, size);
        if (slot == nullptr) break;  // the period's buffer is full: the rest goes next period
        jack_ringbuffer_read_advance(self->to_host, sizeof size);
        jack_ringbuffer_read(self->to_host, reinterpret_cast<char*>(slot), size);
      }
    }
    return 0;
  }

  // False when the client could not be activated again.
  [[nodiscard]] bool activate() {
    activation_failed = jack_activate(client) != 0;
    return !activation_failed;
  }

  std::expected<void, std::string> show(bool present) {
    if (present == shown) return {};
    // Deactivating waits for the process callback, so the ports never change under it.
    jack_deactivate(client);
    if (present) {
      in = jack_port_register(client, "MIDI 1 in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
      out = jack_port_register(client, "MIDI 1 out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    } else {
      for (auto* port : {&in, &out}) {
        if (jack_port_t* p = port->exchange(nullptr)) jack_port_unregister(client, p);
      }
    }
    shown = present;
    if (!activate()) return std::unexpected("cannot activate the JACK client");
    return {};
  }
};

std::expected<std::unique_ptr<JackMidi>, std::string> JackMidi::open(const std::string& client_name) {
  auto state = std::make_unique<State>();
  jack_status_t status{};
  state->client = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
  if (state->client == nullptr) return std::unexpected("cannot connect to a JACK server (status " + std::to_string(status) + ")");
  state->from_host = jack_ringbuffer_create(midi_queue_bytes);
  state->to_host = jack_ringbuffer_create(midi_queue_bytes);
  jack_set_process_callback(state->client, &State::process, state.get());
  if (!state->activate()) return std::unexpected("cannot activate the JACK client");
  return std::unique_ptr<JackMidi>(new JackMidi(std::move(state)));
}

JackMidi::JackMidi(std::unique_ptr<State> state) : state_(std::move(state)) {}

JackMidi::~JackMidi() = default;

std::expected<void, std::string> JackMidi::serve(Synth& synth) {
  State& s = *state_;
  if (const auto shown = s.show(synth.midi_present()); !shown) return shown;
  while (const auto message = ring_take(s.from_host)) {
    s.received.add(*message);
    // The model hands a long reply over in the pieces a MIDI library delivers; on JACK the
    // synth sends it as one SysEx event.
    std::vector<std::uint8_t> reply;
    for (const auto& piece : synth.midi_receive(*message)) reply.insert(reply.end(), piece.begin(), piece.end());
    if (reply.empty() || reply.size() > largest_message) continue;
    if (!ring_put(s.to_host, reply)) standard_error().line("vantrel-sim: a MIDI reply dropped: the output queue was full");
  }
  if (const auto shown = s.show(synth.midi_present()); !shown) return shown;
  if (const std::uint64_t dropped = s.dropped.load(); dropped != s.dropped_reported) {
    standard_error().line("vantrel-sim: " + std::to_string(dropped - s.dropped_reported) +
                          " MIDI messages dropped: the synth's input queue was full");
    s.dropped_reported = dropped;
  }
  return {};
}

std::string JackMidi::received_summary() const {
  char text[96];
  std::snprintf(text, sizeof text, "midi: %llu messages, digest %016llx", static_cast<unsigned long long>(state_->received.count),
                static_cast<unsigned long long>(state_->received.digest));
  return text;
}

}  // namespace vantrel_sim::tool
