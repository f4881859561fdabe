// RtMidi behind the MIDI port library seam. RtMidi reports errors by throwing RtMidiError,
// or, once an error callback is set, through that callback; both end here as error values.
// A RtMidi object's constructor can throw before any callback can be set: ALSA does so on a
// machine without /dev/snd/seq, so each MIDI system is tried on its own and a failing one
// counts as having no ports. JACK's ports are listed and opened here directly (see JackClient),
// each listing and each open within a time limit (see run_bounded).
// What RtMidi, ALSA and libjack report on their own goes into the log at debug level (targets
// "rtmidi", "alsa", "jack"), where a support person reads why there is no MIDI system; it
// would otherwise go to standard error, which a desktop user never sees.
#include "pemrin_core/platform/rtmidi_library.hpp"

#include <RtMidi.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "util/log.hpp"

#if defined(VANTREL_RTMIDI_ALSA)
#include <alsa/asoundlib.h>

#include <cstdarg>
#include <cstdio>
#endif

#if defined(VANTREL_RTMIDI_OWN_JACK)
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>
#endif

namespace pemrin_core {
namespace {

using ListedPort = RtMidiLibrary::ListedPort;

void log_library_report(std::string_view library, std::string_view text) {
  VLOG_DEBUG(util::log::get(library), "{}", text);
}

#if defined(VANTREL_RTMIDI_ALSA)
// ALSA's error handler, in the form of ALSA's own: "seq_hw.c:466:(snd_seq_hw_open) open
// /dev/snd/seq failed: No such file or directory".
__attribute__((format(printf, 5, 6))) void log_alsa_report(const char* file, int line, const char* function,
                                                           int error, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);  // NOLINT(cppcoreguidelines-pro-type-vararg)
  va_end(args);
  std::string report = std::string(file) + ":" + std::to_string(line) + ":(" + function + ") " + text;
  if (error != 0) report += std::string(": ") + snd_strerror(error);
  log_library_report("alsa", report);
}

// Whether the ALSA sequencer opens. RtMidi's ALSA back end prints to standard error when it
// cannot open it, before an error callback can be set; it is made only when this holds, and
// otherwise ALSA's own report says why.
bool alsa_sequencer_opens() {
  snd_seq_t* sequencer = nullptr;
  if (snd_seq_open(&sequencer, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) return false;
  snd_seq_close(sequencer);
  return true;
}
#endif

// Once per process, before the first call into the MIDI systems' libraries.
void route_library_reports() {
  static std::once_flag routed;
  std::call_once(routed, [] {
#if defined(VANTREL_RTMIDI_ALSA)
    snd_lib_error_set_handler(&log_alsa_report);
#endif
#if defined(VANTREL_RTMIDI_OWN_JACK)
    jack_set_error_function([](const char* text) { log_library_report("jack", text); });
    jack_set_info_function([](const char* text) { log_library_report("jack", text); });
#endif
  });
}

// Collects what RtMidi reports through its error callback, which may come from RtMidi's own
// input thread as well as from the caller's; each report also goes into the log.
class ErrorTrap {
 public:
  static void record(RtMidiError::Type, const std::string& text, void* self) {
    log_library_report("rtmidi", text);
    auto& trap = *static_cast<ErrorTrap*>(self);
    const std::lock_guard lock(trap.mutex_);
    if (!trap.text_) trap.text_ = text;
  }
  // The first report since the last take, if any.
  std::optional<std::string> take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(text_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

std::vector<RtMidi::Api> compiled_apis() {
  std::vector<RtMidi::Api> apis;
  RtMidi::getCompiledApi(apis);
  return apis;
}

MidiConnectError port_gone() { return {MidiConnectError::Kind::PortGone, {}}; }
MidiConnectError other_error(std::string text) { return {MidiConnectError::Kind::Other, std::move(text)}; }

#if defined(VANTREL_RTMIDI_OWN_JACK)
// A JACK server is a process of its own, and libjack waits for its answers without a bound: a
// server that accepts a client and never answers holds jack_client_open, jack_activate and
// jack_connect for good. So every call that talks to the server runs on a thread of its own,
// which owns everything that the call uses, and the caller waits for it up to the limit. Past
// the limit the caller goes on with an error; the call left behind finishes whenever the
// server answers (or goes) and its result, a late client included, is dropped on its own
// thread. Its thread is never joined.
constexpr auto jack_limit = std::chrono::seconds(5);

std::string no_answer() {
  return "JACK server did not answer within " + std::to_string(jack_limit.count()) + " s";
}

// The work's result, or the reason there is none: no answer within the limit, or no thread.
template <typename Work>
std::expected<std::invoke_result_t<Work&>, MidiConnectError> run_bounded(Work work) {
  using Result = std::invoke_result_t<Work&>;
  struct Call {
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<Result> result;
    bool given_up = false;
  };
  auto call = std::make_shared<Call>();
  try {
    std::thread([call, work = std::move(work)]() mutable {
      Result result = work();
      std::unique_lock lock(call->mutex);
      if (call->given_up) return;  // too late: the result goes here, with this thread's end
      call->result.emplace(std::move(result));
      call->finished.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(other_error(std::string("no thread for the JACK call: ") + e.what()));
  }
  std::unique_lock lock(call->mutex);
  if (!call->finished.wait_for(lock, jack_limit, [&] { return call->result.has_value(); })) {
    call->given_up = true;
    return std::unexpected(other_error(no_answer()));
  }
  return std::move(*call->result);
}

// The input handler of a JACK input whose open may be given up. Once closed, no call of the
// handler starts any more and the handler has been released, although the late open may still
// deliver messages to the gate.
class HandlerGate {
 public:
  explicit HandlerGate(MidiInputHandler handler) : handler_(std::move(handler)) {}
  void call(std::uint64_t timestamp_us, std::span<const std::uint8_t> message) {
    const std::lock_guard lock(mutex_);
    if (handler_) handler_(timestamp_us, message);
  }
  void close() {
    MidiInputHandler released;
    const std::lock_guard lock(mutex_);
    released = std::exchange(handler_, nullptr);
  }

 private:
  std::mutex mutex_;
  MidiInputHandler handler_;
};

// JACK's MIDI ports with the given flags (JackPortIsOutput: those that send, for our inputs),
// in JACK's order. The listing client is never activated: activating starts a process thread,
// which a listing does not need and which a failed activation leaves behind (see
// keep_open_for_good). RtMidi's JACK back end activates the client it lists with and closes it
// whether or not that succeeded. A server that does not answer within the limit lists nothing
// and says so.
std::expected<std::vector<ListedPort>, MidiConnectError> list_jack_ports(unsigned long flags) {
  return run_bounded([flags] {
    std::vector<ListedPort> listed;
    jack_client_t* client =
        jack_client_open(std::string(RtMidiLibrary::client_name).c_str(), JackNoStartServer, nullptr);
    if (client == nullptr) return listed;  // no JACK server: no JACK ports
    if (const char** names = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags)) {
      for (unsigned number = 0; names[number] != nullptr; ++number) {
        listed.push_back({static_cast<int>(RtMidi::UNIX_JACK), number, std::string(names[number])});
      }
      jack_free(static_cast<void*>(names));
    }
    jack_client_close(client);
    return listed;
  });
}
#endif

// The ports of every MIDI system, and why some may be missing: a system that did not answer.
struct Listing {
  std::vector<ListedPort> ports;
  std::optional<MidiConnectError> unanswered;
};

template <typename Rt>
Listing list_ports() {
  route_library_reports();
  Listing listing;
  auto& listed = listing.ports;
  for (const RtMidi::Api api : compiled_apis()) {
#if defined(VANTREL_RTMIDI_ALSA)
    if (api == RtMidi::LINUX_ALSA && !alsa_sequencer_opens()) continue;
#endif
#if defined(VANTREL_RTMIDI_OWN_JACK)
    if (api == RtMidi::UNIX_JACK) {
      auto jack = list_jack_ports(std::is_same_v<Rt, RtMidiIn> ? JackPortIsOutput : JackPortIsInput);
      if (jack) std::ranges::move(*jack, std::back_inserter(listed));
      else listing.unanswered = std::move(jack.error());
      continue;
    }
#endif
    try {
      ErrorTrap trap;
      Rt midi(api, std::string(RtMidiLibrary::client_name));
      midi.setErrorCallback(&ErrorTrap::record, &trap);
      const unsigned count = midi.getPortCount();
      for (unsigned number = 0; number < count; ++number) {
        (void)trap.take();
        std::string name = midi.getPortName(number);
        const bool unreadable = trap.take().has_value() || name.empty();
        listed.push_back({static_cast<int>(api), number, unreadable ? std::nullopt : std::optional(std::move(name))});
      }
    } catch (const std::exception& e) {
      // This MIDI system is not there: it lists nothing.
      log_library_report("rtmidi", e.what());
    }
  }
  return listing;
}

std::vector<MidiPort> ports_of(const std::vector<ListedPort>& listed) {
  std::vector<MidiPort> ports(listed.size());
  for (std::size_t i = 0; i < ports.size(); ++i) ports[i].index = static_cast<unsigned>(i);
  return ports;
}

std::optional<ListedPort> entry_of(const std::vector<ListedPort>& listed, MidiPort port) {
  if (port.index >= listed.size()) return std::nullopt;
  return listed[port.index];
}

// Makes a fresh RtMidi object for the listed port's MIDI system and checks that the port's
// number still carries its listed name: ports may have come and gone since the listing.
template <typename Rt>
std::optional<MidiConnectError> prepare(std::unique_ptr<Rt>& midi, ErrorTrap& trap, const ListedPort& listed) {
  midi = std::make_unique<Rt>(static_cast<RtMidi::Api>(listed.api), std::string(RtMidiLibrary::client_name));
  midi->setErrorCallback(&ErrorTrap::record, &trap);
  if (!listed.name || midi->getPortCount() <= listed.number || midi->getPortName(listed.number) != *listed.name) {
    return port_gone();
  }
  if (auto text = trap.take()) return other_error(std::move(*text));
  return std::nullopt;
}

class RtMidiInput final : public MidiInputConnection {
 public:
  explicit RtMidiInput(MidiInputHandler handler) : handler_(std::move(handler)) {}
  // Destroying the RtMidi object closes the port and waits for its input thread, so the
  // handler is released only when no call of it can start any more.
  ~RtMidiInput() override { midi_.reset(); }
  RtMidiInput(const RtMidiInput&) = delete;
  RtMidiInput& operator=(const RtMidiInput&) = delete;

  std::optional<MidiConnectError> open(const ListedPort& listed, std::string_view connection_name) {
    if (auto gone = prepare(midi_, trap_, listed)) return gone;
    // SysEx, timing clock and active sensing are all let through.
    midi_->ignoreTypes(false, false, false);
    // WinMM hands a long SysEx over in pieces of this size; the other systems hand it over
    // whole and on_message cuts it to the same size.
    midi_->setBufferSize(static_cast<unsigned>(RtMidiLibrary::max_piece), 4);
    midi_->setCallback(&RtMidiInput::on_message, this);
    midi_->openPort(listed.number, std::string(connection_name));
    if (auto text = trap_.take()) return other_error(std::move(*text));
    return std::nullopt;
  }

 private:
  static void on_message(double delta_seconds, std::vector<unsigned char>* message, void* self) {
    auto& input = *static_cast<RtMidiInput*>(self);
    if (delta_seconds > 0) input.elapsed_seconds_ += delta_seconds;
    const auto timestamp_us = static_cast<std::uint64_t>(input.elapsed_seconds_ * 1e6);
    std::span<const std::uint8_t> rest(*message);
    while (!rest.empty() && input.handler_) {
      const auto piece = rest.first(std::min(rest.size(), RtMidiLibrary::max_piece));
      input.handler_(timestamp_us, piece);
      rest = rest.subspan(piece.size());
    }
  }

  MidiInputHandler handler_;
  double elapsed_seconds_ = 0;  // only touched on RtMidi's input thread
  ErrorTrap trap_;
  std::unique_ptr<RtMidiIn> midi_;
};

class RtMidiOutput final : public MidiOutputConnection {
 public:
  RtMidiOutput() = default;
  ~RtMidiOutput() override { midi_.reset(); }
  RtMidiOutput(const RtMidiOutput&) = delete;
  RtMidiOutput& operator=(const RtMidiOutput&) = delete;

  std::optional<MidiConnectError> open(const ListedPort& listed, std::string_view connection_name) {
    if (auto gone = prepare(midi_, trap_, listed)) return gone;
    midi_->openPort(listed.number, std::string(connection_name));
    if (auto text = trap_.take()) return other_error(std::move(*text));
    return std::nullopt;
  }

  std::expected<void, MidiSendError> send(std::span<const std::uint8_t> message) override {
    try {
      (void)trap_.take();
      midi_->sendMessage(message.data(), message.size());
      if (auto text = trap_.take()) return std::unexpected(MidiSendError{std::move(*text)});
      return {};
    } catch (const std::exception& e) {
      return std::unexpected(MidiSendError{e.what()});
    }
  }

 private:
  ErrorTrap trap_;
  std::unique_ptr<RtMidiOut> midi_;
};

#if defined(VANTREL_RTMIDI_OWN_JACK)
// JACK is driven here directly, not through RtMidi's JACK back end: that one unregisters its
// port while its client is still active, so JACK's process thread can call into a port that
// is being closed (a crash in the client thread), and the message sent right before a close
// can be cut off. These connections end in the safe order: the last message out, the client
// deactivated (its process thread stopped), then the port unregistered and the client closed.

// Clients whose activation failed, kept open for the rest of the process's life. When
// jack_activate gives up waiting for the client's process thread to report running (about a
// second: it happens on a heavily loaded machine), that thread has been created all the same
// and starts later, and nothing in libjack stops it: jack_deactivate leaves an inactive client's
// thread alone. Once started, it reads its client and libjack's per-process state and then waits
// for a cycle. Closing the client would free all that under it (the last close of a process
// frees libjack's state too), so such a client is never closed. It is not active, so it is not
// in the server's graph: no cycle ever signals its thread and no server waits for it. Its port
// is gone; its name stays taken (the next client of ours gets a suffixed one).
void keep_open_for_good(jack_client_t* client) {
  static std::mutex mutex;
  static auto* const kept = new std::vector<jack_client_t*>;  // never freed, like the clients
  const std::lock_guard lock(mutex);
  kept->push_back(client);
}

// The JACK client of one connection, closed in that order.
class JackClient {
 public:
  ~JackClient() {
    if (client_ == nullptr) return;
    if (active_) jack_deactivate(client_);
    if (port_ != nullptr) jack_port_unregister(client_, port_);
    jack_client_close(client_);
  }
  JackClient() = default;
  JackClient(const JackClient&) = delete;
  JackClient& operator=(const JackClient&) = delete;

  // Opens the client and registers the port (not yet active); an error text on failure.
  std::optional<std::string> open(std::string_view port_name, unsigned long flags) {
    jack_status_t status{};
    client_ = jack_client_open(std::string(RtMidiLibrary::client_name).c_str(), JackNoStartServer, &status);
    if (client_ == nullptr) return "JACK client not opened, status " + std::to_string(static_cast<unsigned>(status));
    port_ = jack_port_register(client_, std::string(port_name).c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
    if (port_ == nullptr) return "JACK error creating port";
    return std::nullopt;
  }
  // Starts the process callback and connects our port with the listed one.
  std::optional<MidiConnectError> start(JackProcessCallback process, void* self, const std::string& listed,
                                        bool ours_is_output) {
    if (jack_port_by_name(client_, listed.c_str()) == nullptr) return port_gone();
    jack_set_process_callback(client_, process, self);
    if (jack_activate(client_) != 0) {
      keep_for_good();
      return other_error("JACK error activating the client");
    }
    active_ = true;
    const char* ours = jack_port_name(port_);
    const int connected =
        ours_is_output ? jack_connect(client_, ours, listed.c_str()) : jack_connect(client_, listed.c_str(), ours);
    if (connected != 0 && connected != EEXIST) return port_gone();
    // The server takes the connection into its graph at a later cycle: until then a message
    // sent would go nowhere. Ready once the graph holds it and two of our cycles have run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (jack_port_connected_to(port_, listed.c_str()) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return port_gone();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    wait_cycles(2, deadline);
    return std::nullopt;
  }
  // Called at the end of every process cycle of this client.
  void count_cycle() { cycles_.fetch_add(1); }
  // Waits until `count` more cycles have ended, or the deadline.
  void wait_cycles(std::uint64_t count, std::chrono::steady_clock::time_point deadline) const {
    const auto seen = cycles_.load();
    while (cycles_.load() < seen + count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Stops the process callback; nothing of it runs once this returns.
  void stop() {
    if (active_) jack_deactivate(client_);
    active_ = false;
  }
  [[nodiscard]] jack_port_t* port() const { return port_; }

 private:
  // After a failed activation (see keep_open_for_good). A thread that did start and reach the
  // server is stopped by the deactivation; one that libjack gave up on is not, and may still
  // start. Its process callback, which it could only reach after a cycle, is replaced while
  // the client is inactive (the only time libjack allows it) by one that touches nothing of
  // this connection, which is about to go.
  void keep_for_good() {
    jack_deactivate(client_);
    jack_set_process_callback(client_, &JackClient::process_nothing, nullptr);
    if (port_ != nullptr) jack_port_unregister(client_, port_);
    port_ = nullptr;
    keep_open_for_good(std::exchange(client_, nullptr));
  }
  static int process_nothing(jack_nframes_t, void*) { return 0; }

  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  bool active_ = false;
  std::atomic<std::uint64_t> cycles_ = 0;
};

class JackInput final : public MidiInputConnection {
 public:
  explicit JackInput(MidiInputHandler handler) : handler_(std::move(handler)) {}
  // The client stops before the handler goes: no call of it can start any more.
  ~JackInput() override { jack_.stop(); }
  JackInput(const JackInput&) = delete;
  JackInput& operator=(const JackInput&) = delete;

  std::optional<MidiConnectError> open(const ListedPort& listed, std::string_view connection_name) {
    if (!listed.name) return port_gone();
    if (auto text = jack_.open(connection_name, JackPortIsInput)) return other_error(std::move(*text));
    return jack_.start(&JackInput::process, this, *listed.name, false);
  }

 private:
  // On JACK's process thread. A long SysEx comes whole and goes to the handler in pieces.
  static int process(jack_nframes_t frames, void* self) {
    auto& input = *static_cast<JackInput*>(self);
    void* buffer = jack_port_get_buffer(input.jack_.port(), frames);
    if (buffer == nullptr) {
      input.jack_.count_cycle();
      return 0;
    }
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event{};
      if (jack_midi_event_get(&event, buffer, i) != 0) continue;
      const jack_time_t now = jack_get_time();
      if (!input.first_time_) input.first_time_ = now;
      const std::uint64_t timestamp_us = now - *input.first_time_;
      std::span<const std::uint8_t> rest(event.buffer, event.size);
      while (!rest.empty() && input.handler_) {
        const auto piece = rest.first(std::min(rest.size(), RtMidiLibrary::max_piece));
        input.handler_(timestamp_us, piece);
        rest = rest.subspan(piece.size());
      }
    }
    input.jack_.count_cycle();
    return 0;
  }

  MidiInputHandler handler_;
  std::optional<jack_time_t> first_time_;  // only touched on JACK's process thread
  JackClient jack_;                        // declared last: stopped and closed first
};

class JackOutput final : public MidiOutputConnection {
 public:
  JackOutput() : ring_(jack_ringbuffer_create(ring_size)) {}
  ~JackOutput() override {
    // The last messages go out first: the ring empties, then the cycle that took them ends.
    // Bounded, for a server that has stopped running cycles.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    if (started_) {
      while (ring_ != nullptr && jack_ringbuffer_read_space(ring_) > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      jack_.wait_cycles(2, deadline);
    }
    jack_.stop();
    if (ring_ != nullptr) jack_ringbuffer_free(ring_);
  }
  JackOutput(const JackOutput&) = delete;
  JackOutput& operator=(const JackOutput&) = delete;

  std::optional<MidiConnectError> open(const ListedPort& listed, std::string_view connection_name) {
    if (!listed.name) return port_gone();
    if (ring_ == nullptr) return other_error("JACK error creating the ring buffer");
    if (auto text = jack_.open(connection_name, JackPortIsOutput)) return other_error(std::move(*text));
    auto error = jack_.start(&JackOutput::process, this, *listed.name, true);
    started_ = !error.has_value();
    return error;
  }

  // Queued for the next cycle as one event: its length, then its bytes.
  std::expected<void, MidiSendError> send(std::span<const std::uint8_t> message) override {
    const std::lock_guard lock(mutex_);
    const auto size = static_cast<std::uint32_t>(message.size());
    if (jack_ringbuffer_write_space(ring_) < sizeof size + message.size()) {
      return std::unexpected(MidiSendError{"JACK output buffer full"});
    }
    std::vector<char> record(sizeof size + message.size());
    std::memcpy(record.data(), &size, sizeof size);
    std::memcpy(record.data() + sizeof size, message.data(), message.size());
    jack_ringbuffer_write(ring_, record.data(), record.size());
    return {};
  }

 private:
  static constexpr std::size_t ring_size = 16384;

  // On JACK's process thread: every whole message in the ring goes out in this cycle, as far
  // as the port's buffer takes them.
  static int process(jack_nframes_t frames, void* self) {
    auto& output = *static_cast<JackOutput*>(self);
    void* buffer = jack_port_get_buffer(output.jack_.port(), frames);
    if (buffer != nullptr) {
      jack_midi_clear_buffer(buffer);
      std::uint32_t size = 0;
      while (jack_ringbuffer_read_space(output.ring_) >= sizeof size) {
        jack_ringbuffer_peek(output.ring_, reinterpret_cast<char*>(&size), sizeof size);
        if (jack_ringbuffer_read_space(output.ring_) < sizeof size + size) break;
        jack_midi_data_t* event = jack_midi_event_reserve(buffer, 0, size);
        if (event == nullptr) break;  // the rest waits for the next cycle
        jack_ringbuffer_read_advance(output.ring_, sizeof size);
        jack_ringbuffer_read(output.ring_, reinterpret_cast<char*>(event), size);
      }
    }
    output.jack_.count_cycle();
    return 0;
  }

  std::mutex mutex_;  // one writer at a time
  jack_ringbuffer_t* ring_;
  bool started_ = false;
  JackClient jack_;  // declared last: stopped and closed before the ring is freed
};
#endif

template <typename Connection>
std::expected<std::unique_ptr<Connection>, MidiConnectError> open_listed(std::unique_ptr<Connection> connection,
                                                                        const std::optional<ListedPort>& listed,
                                                                        std::string_view connection_name) {
  if (!listed) return std::unexpected(port_gone());
  try {
    if (auto error = connection->open(*listed, connection_name)) return std::unexpected(std::move(*error));
  } catch (const std::exception& e) {
    return std::unexpected(other_error(e.what()));
  }
  return connection;
}

#if defined(VANTREL_RTMIDI_OWN_JACK)
// open_listed within the JACK limit, on a thread of its own (see run_bounded): the connection
// and the listed port move there, and a late one is closed there.
template <typename Connection>
std::expected<std::unique_ptr<Connection>, MidiConnectError> open_jack_listed(std::unique_ptr<Connection> connection,
                                                                             const ListedPort& listed,
                                                                             std::string_view connection_name) {
  auto opened = run_bounded([connection = std::move(connection), listed, name = std::string(connection_name)]() mutable {
    return open_listed(std::move(connection), listed, name);
  });
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(*opened);
}
#endif

}  // namespace

std::vector<MidiPort> RtMidiLibrary::list_input_ports() {
  auto listing = list_ports<RtMidiIn>();
  const std::lock_guard lock(mutex_);
  inputs_ = std::move(listing.ports);
  inputs_unanswered_ = std::move(listing.unanswered);
  return ports_of(inputs_);
}

std::vector<MidiPort> RtMidiLibrary::list_output_ports() {
  auto listing = list_ports<RtMidiOut>();
  const std::lock_guard lock(mutex_);
  outputs_ = std::move(listing.ports);
  outputs_unanswered_ = std::move(listing.unanswered);
  return ports_of(outputs_);
}

std::optional<MidiConnectError> RtMidiLibrary::input_listing_error() {
  const std::lock_guard lock(mutex_);
  return inputs_unanswered_;
}

std::optional<MidiConnectError> RtMidiLibrary::output_listing_error() {
  const std::lock_guard lock(mutex_);
  return outputs_unanswered_;
}

std::optional<std::string> RtMidiLibrary::input_port_name(MidiPort port) {
  const std::lock_guard lock(mutex_);
  const auto entry = entry_of(inputs_, port);
  return entry ? entry->name : std::nullopt;
}

std::optional<std::string> RtMidiLibrary::output_port_name(MidiPort port) {
  const std::lock_guard lock(mutex_);
  const auto entry = entry_of(outputs_, port);
  return entry ? entry->name : std::nullopt;
}

std::expected<std::unique_ptr<MidiInputConnection>, MidiConnectError> RtMidiLibrary::connect_input(
    MidiPort port, std::string_view connection_name, MidiInputHandler handler) {
  std::optional<ListedPort> listed;
  {
    const std::lock_guard lock(mutex_);
    listed = entry_of(inputs_, port);
  }
  // On failure the half-made connection, and with it the handler, is released here.
#if defined(VANTREL_RTMIDI_OWN_JACK)
  if (listed && listed->api == static_cast<int>(RtMidi::UNIX_JACK)) {
    // The handler goes behind a gate that this thread closes when it gives the open up.
    const auto gate = std::make_shared<HandlerGate>(std::move(handler));
    auto input = open_jack_listed(
        std::make_unique<JackInput>(
            [gate](std::uint64_t timestamp_us, std::span<const std::uint8_t> message) { gate->call(timestamp_us, message); }),
        *listed, connection_name);
    if (!input) gate->close();
    return input;
  }
#endif
  return open_listed(std::make_unique<RtMidiInput>(std::move(handler)), listed, connection_name);
}

std::expected<std::unique_ptr<MidiOutputConnection>, MidiConnectError> RtMidiLibrary::connect_output(
    MidiPort port, std::string_view connection_name) {
  std::optional<ListedPort> listed;
  {
    const std::lock_guard lock(mutex_);
    listed = entry_of(outputs_, port);
  }
#if defined(VANTREL_RTMIDI_OWN_JACK)
  if (listed && listed->api == static_cast<int>(RtMidi::UNIX_JACK)) {
    return open_jack_listed(std::make_unique<JackOutput>(), *listed, connection_name);
  }
#endif
  return open_listed(std::make_unique<RtMidiOutput>(), listed, connection_name);
}

}  // namespace pemrin_core
