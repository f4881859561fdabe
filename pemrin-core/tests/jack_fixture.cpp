// The JACK server and the synth clients of the RtMidi adapter's tests.
#include "jack_fixture.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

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

JackServer::JackServer() : name_("vantrel-test-" + std::to_string(::getpid())) {
  ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"jackd", "--no-realtime", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "256"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("Couldn't start jackd (package jackd2)");

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!server_answers()) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("jackd ended at start");
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("jackd does not answer");
    std::this_thread::sleep_for(50ms);
  }
}

JackServer::~JackServer() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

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
