// A MIDI system of named ports behind the MIDI port library seam, for the connection's logic
// tests. It records what the connection does ("list inputs", "open input 1 as Vantrel",
// "close input 1", ...) in order, lets a test deliver messages to the handler of every open
// input (each connection keeps its own), and keeps what is sent. Like the real library it
// never throws: a port out of its lists has no name and does not connect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "pemrin_core/platform/midi_port_library.hpp"

namespace pemrin_core::fakes {

struct FakeMidiLibrary final : MidiPortLibrary {
  std::vector<std::optional<std::string>> inputs;   // port names; nothing: unreadable
  std::vector<std::optional<std::string>> outputs;
  std::set<unsigned> refused_inputs;   // connecting fails: held by another program
  std::set<unsigned> refused_outputs;
  std::set<unsigned> vanished_inputs;  // listed, but gone by the time they are connected
  std::set<unsigned> vanished_outputs;
  std::optional<MidiSendError> send_error;
  // A MIDI system that did not answer the listing of that direction (whose ports it lacks).
  std::optional<MidiConnectError> unanswered_inputs;
  std::optional<MidiConnectError> unanswered_outputs;

  std::vector<std::string> events;
  std::vector<std::vector<std::uint8_t>> sent;
  // Hands the message to the handler of every open input; returns how many took it.
  std::size_t deliver(const std::vector<std::uint8_t>& message) {
    for (Input* input : open_inputs) input->handler(0, message);
    return open_inputs.size();
  }
  [[nodiscard]] std::size_t open_input_count() const { return open_inputs.size(); }

  std::vector<MidiPort> list_input_ports() override {
    events.emplace_back("list inputs");
    return ports(inputs);
  }
  std::vector<MidiPort> list_output_ports() override {
    events.emplace_back("list outputs");
    return ports(outputs);
  }
  std::optional<std::string> input_port_name(MidiPort port) override { return name_of(inputs, port); }
  std::optional<std::string> output_port_name(MidiPort port) override { return name_of(outputs, port); }
  std::optional<MidiConnectError> input_listing_error() override { return unanswered_inputs; }
  std::optional<MidiConnectError> output_listing_error() override { return unanswered_outputs; }

  std::expected<std::unique_ptr<MidiInputConnection>, MidiConnectError> connect_input(
      MidiPort port, std::string_view name, MidiInputHandler handler) override {
    if (port.index >= inputs.size() || vanished_inputs.contains(port.index)) return std::unexpected(gone());
    if (refused_inputs.contains(port.index)) return std::unexpected(refused());
    events.push_back("open input " + std::to_string(port.index) + " as " + std::string(name));
    return std::make_unique<Input>(*this, port.index, std::move(handler));
  }
  std::expected<std::unique_ptr<MidiOutputConnection>, MidiConnectError> connect_output(MidiPort port,
                                                                                       std::string_view name) override {
    if (port.index >= outputs.size() || vanished_outputs.contains(port.index)) return std::unexpected(gone());
    if (refused_outputs.contains(port.index)) return std::unexpected(refused());
    events.push_back("open output " + std::to_string(port.index) + " as " + std::string(name));
    return std::make_unique<Output>(*this, port.index);
  }

 private:
  static std::vector<MidiPort> ports(const std::vector<std::optional<std::string>>& names) {
    std::vector<MidiPort> list;
    for (unsigned i = 0; i < names.size(); ++i) list.push_back({i});
    return list;
  }
  static std::optional<std::string> name_of(const std::vector<std::optional<std::string>>& names, MidiPort port) {
    return port.index < names.size() ? names[port.index] : std::nullopt;
  }
  static MidiConnectError refused() { return {MidiConnectError::Kind::Other, "held by another program"}; }
  static MidiConnectError gone() { return {MidiConnectError::Kind::PortGone, {}}; }

  struct Input;
  std::vector<Input*> open_inputs;

  struct Input final : MidiInputConnection {
    Input(FakeMidiLibrary& l, unsigned i, MidiInputHandler h) : library(l), index(i), handler(std::move(h)) {
      library.open_inputs.push_back(this);
    }
    ~Input() override {
      std::erase(library.open_inputs, this);
      library.events.push_back("close input " + std::to_string(index));
    }
    FakeMidiLibrary& library;
    unsigned index;
    MidiInputHandler handler;
  };

  struct Output final : MidiOutputConnection {
    Output(FakeMidiLibrary& l, unsigned i) : library(l), index(i) {}
    ~Output() override { library.events.push_back("close output " + std::to_string(index)); }
    std::expected<void, MidiSendError> send(std::span<const std::uint8_t> message) override {
      if (library.send_error) return std::unexpected(*library.send_error);
      library.sent.emplace_back(message.begin(), message.end());
      return {};
    }
    FakeMidiLibrary& library;
    unsigned index;
  };
};

}  // namespace pemrin_core::fakes
