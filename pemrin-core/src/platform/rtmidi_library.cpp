// RtMidi behind the MIDI port library seam. RtMidi reports errors by throwing RtMidiError,
// or, once an error callback is set, through that callback; both end here as error values.
// A RtMidi object's constructor can throw before any callback can be set: ALSA does so on a
// machine without /dev/snd/seq, so each MIDI system is tried on its own and a failing one
// counts as having no ports.
#include "pemrin_core/platform/rtmidi_library.hpp"

#include <RtMidi.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace pemrin_core {
namespace {

using ListedPort = RtMidiLibrary::ListedPort;

// Collects what RtMidi reports through its error callback, which may come from RtMidi's own
// input thread as well as from the caller's.
class ErrorTrap {
 public:
  static void record(RtMidiError::Type, const std::string& text, void* self) {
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

template <typename Rt>
std::vector<ListedPort> list_ports() {
  std::vector<ListedPort> listed;
  for (const RtMidi::Api api : compiled_apis()) {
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
    } catch (const std::exception&) {
      // This MIDI system is not there (no ALSA sequencer, say): it lists nothing.
    }
  }
  return listed;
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

MidiConnectError port_gone() { return {MidiConnectError::Kind::PortGone, {}}; }
MidiConnectError other_error(std::string text) { return {MidiConnectError::Kind::Other, std::move(text)}; }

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

}  // namespace

std::vector<MidiPort> RtMidiLibrary::list_input_ports() {
  auto listed = list_ports<RtMidiIn>();
  const std::lock_guard lock(mutex_);
  inputs_ = std::move(listed);
  return ports_of(inputs_);
}

std::vector<MidiPort> RtMidiLibrary::list_output_ports() {
  auto listed = list_ports<RtMidiOut>();
  const std::lock_guard lock(mutex_);
  outputs_ = std::move(listed);
  return ports_of(outputs_);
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
  return open_listed(std::make_unique<RtMidiInput>(std::move(handler)), listed, connection_name);
}

std::expected<std::unique_ptr<MidiOutputConnection>, MidiConnectError> RtMidiLibrary::connect_output(
    MidiPort port, std::string_view connection_name) {
  std::optional<ListedPort> listed;
  {
    const std::lock_guard lock(mutex_);
    listed = entry_of(outputs_, port);
  }
  return open_listed(std::make_unique<RtMidiOutput>(), listed, connection_name);
}

}  // namespace pemrin_core
