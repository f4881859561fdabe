// The JACK server and the synth clients of the RtMidi adapter's tests.
#include "jack_fixture.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace pemrin_core::fakes {

using namespace std::chrono_literals;

JackServer::JackServer() : server_("/dev/null") {}

JackSynth::JackSynth(const std::string& client_name, bool with_in, bool with_out)
    : to_jack_(jack_ringbuffer_create(ring_size)), from_jack_(jack_ringbuffer_create(ring_size)) {
  jack_status_t status{};
  client_ = jack_client_open(client_name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName),
                             &status);
  if (client_ == nullptr) {
    free_rings();
    throw std::runtime_error("Couldn't make the JACK client " + client_name);
  }
  if (with_in) in_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (with_out) out_ = jack_port_register(client_, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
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
  if (jack_ringbuffer_write_space(to_jack_) < sizeof size + message.size()) {
    throw std::runtime_error("the JACK synth's output ring is full");
  }
  jack_ringbuffer_write(to_jack_, reinterpret_cast<const char*>(&size), sizeof size);
  jack_ringbuffer_write(to_jack_, reinterpret_cast<const char*>(message.data()), message.size());
}

std::vector<std::vector<std::uint8_t>> JackSynth::received(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      const std::lock_guard lock(mutex_);
      std::uint32_t size = 0;
      while (jack_ringbuffer_read_space(from_jack_) >= sizeof size) {
        jack_ringbuffer_peek(from_jack_, reinterpret_cast<char*>(&size), sizeof size);
        if (jack_ringbuffer_read_space(from_jack_) < sizeof size + size) break;
        jack_ringbuffer_read_advance(from_jack_, sizeof size);
        std::vector<std::uint8_t> message(size);
        jack_ringbuffer_read(from_jack_, reinterpret_cast<char*>(message.data()), size);
        incoming_.push_back(std::move(message));
      }
      if (incoming_.size() >= count || std::chrono::steady_clock::now() > deadline) return incoming_;
    }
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
    jack_midi_clear_buffer(out);
    std::uint32_t size = 0;
    while (jack_ringbuffer_read_space(synth.to_jack_) >= sizeof size) {
      jack_ringbuffer_peek(synth.to_jack_, reinterpret_cast<char*>(&size), sizeof size);
      if (jack_ringbuffer_read_space(synth.to_jack_) < sizeof size + size) break;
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
  if (client == nullptr) return names;
  if (const char** ports = jack_get_ports(client, nullptr, nullptr, 0)) {
    for (const char** p = ports; *p; ++p) names.emplace_back(*p);
    jack_free(ports);
  }
  jack_client_close(client);
  return names;
}

namespace {

// The state of the LateActivationThread in use. Never destroyed: a thread may still be on its
// way out of start_when_released while the program ends.
struct LateStart {
  std::mutex mutex;
  std::condition_variable changed;
  int generation = 0;           // counts the LateActivationThread objects made
  int released_generation = 0;  // the held threads of this generation and older may run
  int held = 0;                 // threads held in this generation
  int through = 0;              // of those, how many have run their client's thread init
};
LateStart& late() {
  static auto* const state = new LateStart;
  return *state;
}

thread_local bool arming_thread = false;  // a LateActivationThread lives on this thread
thread_local bool in_activation = false;  // jack_activate runs on an arming thread
thread_local bool held_thread = false;    // this thread was held back

struct HeldStart {
  void* (*routine)(void*);
  void* arg;
  int generation;
};

void* start_when_released(void* start_arg) {
  const HeldStart start = *static_cast<HeldStart*>(start_arg);
  delete static_cast<HeldStart*>(start_arg);
  {
    std::unique_lock lock(late().mutex);
    late().changed.wait(lock, [&] { return late().released_generation >= start.generation; });
  }
  held_thread = true;
  return start.routine(start.arg);
}

// libjack calls a client's thread init callback when its process thread starts running.
void on_thread_init(void*) {
  if (!held_thread) return;
  const std::lock_guard lock(late().mutex);
  ++late().through;
  late().changed.notify_all();
}

template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

LateActivationThread::LateActivationThread() {
  const std::lock_guard lock(late().mutex);
  ++late().generation;
  late().held = late().through = 0;
  arming_thread = true;
}

LateActivationThread::~LateActivationThread() {
  arming_thread = false;
  const std::lock_guard lock(late().mutex);
  late().released_generation = late().generation;
  late().changed.notify_all();
}

int LateActivationThread::held() const {
  const std::lock_guard lock(late().mutex);
  return late().held;
}

bool LateActivationThread::release_and_wait() {
  std::unique_lock lock(late().mutex);
  late().released_generation = late().generation;
  late().changed.notify_all();
  return late().changed.wait_for(lock, 30s, [] { return late().held > 0 && late().through == late().held; });
}

}  // namespace pemrin_core::fakes

// These two definitions in the test program stand in for libc's and libjack's for every caller
// in the process (libjack's own calls included) and hand on to them (through the sanitizer's
// interceptor, when there is one), changing nothing unless a LateActivationThread lives on the
// calling thread.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = pemrin_core::fakes::next_definition<Create>("pthread_create");
  using pemrin_core::fakes::late;
  if (!pemrin_core::fakes::in_activation) return next(thread, attributes, routine, arg);
  auto* start = new pemrin_core::fakes::HeldStart{routine, arg, 0};
  {
    const std::lock_guard lock(late().mutex);
    start->generation = late().generation;
    ++late().held;
  }
  const int result = next(thread, attributes, &pemrin_core::fakes::start_when_released, start);
  if (result != 0) {
    delete start;
    const std::lock_guard lock(late().mutex);
    --late().held;
  }
  return result;
}

extern "C" int jack_activate(jack_client_t* client) {
  using Activate = int (*)(jack_client_t*);
  static const auto next = pemrin_core::fakes::next_definition<Activate>("jack_activate");
  if (!pemrin_core::fakes::arming_thread) return next(client);
  jack_set_thread_init_callback(client, &pemrin_core::fakes::on_thread_init, nullptr);
  pemrin_core::fakes::in_activation = true;
  const int result = next(client);
  pemrin_core::fakes::in_activation = false;
  return result;
}
