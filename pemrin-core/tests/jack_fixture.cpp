// The JACK server and the synth clients of the RtMidi adapter's tests.
#include "jack_fixture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

namespace pemrin_core::fakes {
namespace {

using namespace std::chrono_literals;

bool server_answers() {
  jack_status_t status{};
  jack_client_t* probe = jack_client_open("probe", JackNoStartServer, &status);
  if (probe == nullptr) return false;
  jack_client_close(probe);
  return true;
}

}  // namespace

JackServer::JackServer() {
  std::random_device random;
  name_ = "vantrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(random());
  ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);

  try {
    jackd_ = std::make_unique<vantrel_sim::testing::ChildProcess>(
        std::vector<std::string>{"jackd", "--no-realtime", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "256"},
        vantrel_sim::testing::ChildOptions{.stderr_file = "/dev/null", .stdout_file = "/dev/null", .environment = {}});
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("Couldn't start jackd (package jackd2): ") + e.what());
  }
  // From here a throw destroys jackd_, which kills and reaps the server.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!server_answers()) {
    if (jackd_->ended()) throw std::runtime_error("jackd ended at start");
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("jackd does not answer");
    std::this_thread::sleep_for(50ms);
  }
}

// SIGTERM, and SIGKILL when it has not ended within the bound.
JackServer::~JackServer() { (void)jackd_->terminate(10s); }

JackSynth::JackSynth(const std::string& client_name, bool with_in, bool with_out) {
  jack_status_t status{};
  client_ = jack_client_open(client_name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
                             &status);
  if (client_ == nullptr) throw std::runtime_error("Couldn't make the JACK client " + client_name);
  if (with_in) in_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (with_out) out_ = jack_port_register(client_, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  jack_set_process_callback(client_, &JackSynth::process, this);
  if (jack_activate(client_) != 0) throw std::runtime_error("Couldn't activate the JACK client " + client_name);
}

JackSynth::~JackSynth() { jack_client_close(client_); }

void JackSynth::send(std::vector<std::uint8_t> message) {
  const std::lock_guard lock(mutex_);
  outgoing_.push_back(std::move(message));
}

std::vector<std::vector<std::uint8_t>> JackSynth::received(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      if (incoming_.size() >= count || std::chrono::steady_clock::now() > deadline) return incoming_;
    }
    std::this_thread::sleep_for(10ms);
  }
}

int JackSynth::in_connections() const { return in_ ? jack_port_connected(in_) : 0; }
int JackSynth::out_connections() const { return out_ ? jack_port_connected(out_) : 0; }

// On JACK's process thread. A cycle that finds the lock taken leaves its work to the next.
int JackSynth::process(jack_nframes_t frames, void* self) {
  auto& synth = *static_cast<JackSynth*>(self);
  void* out = synth.out_ ? jack_port_get_buffer(synth.out_, frames) : nullptr;
  if (out) jack_midi_clear_buffer(out);
  const std::unique_lock lock(synth.mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  if (synth.in_) {
    void* in = jack_port_get_buffer(synth.in_, frames);
    const auto events = jack_midi_get_event_count(in);
    for (std::uint32_t i = 0; i < events; ++i) {
      jack_midi_event_t event{};
      if (jack_midi_event_get(&event, in, i) == 0) synth.incoming_.emplace_back(event.buffer, event.buffer + event.size);
    }
  }
  while (out && !synth.outgoing_.empty()) {
    const auto& message = synth.outgoing_.front();
    if (jack_midi_event_write(out, 0, message.data(), message.size()) != 0) break;
    synth.outgoing_.pop_front();
  }
  return 0;
}

std::vector<std::string> jack_port_names() {
  std::vector<std::string> names;
  jack_status_t status{};
  jack_client_t* client = jack_client_open("lister", JackNoStartServer, &status);
  if (client == nullptr) return names;
  if (const char** ports = jack_get_ports(client, nullptr, nullptr, 0)) {
    for (const char** p = ports; *p; ++p) names.emplace_back(*p);
    jack_free(ports);
  }
  jack_client_close(client);
  return names;
}

}  // namespace pemrin_core::fakes
