// A MIDI system of named ports behind the MIDI port library seam, for the connection's logic
// tests. It records what the connection does ("list inputs", "open input 1 as Vantrel",
// "close input 1", ...) in order, lets a test deliver messages to the open input's handler,
// and keeps what is sent.
#pragma once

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
  std::optional<MidiSendError> send_error;

  std::vector<std::string> events;
  std::vector<std::vector<std::uint8_t>> sent;
  MidiInputHandler* live_handler = nullptr;  // the open input's handler

  void deliver(std::vector<std::uint8_t> message) { (*live_handler)(0, message); }

  std::vector<MidiPort> list_input_ports() override {
    events.emplace_back("list inputs");
    return ports(inputs);
  }
  std::vector<MidiPort> list_output_ports() override {
    events.emplace_back("list outputs");
    return ports(outputs);
  }
  std::optional<std::string> input_port_name(MidiPort port) override { return inputs.at(port.index); }
  std::optional<std::string> output_port_name(MidiPort port) override { return outputs.at(port.index); }

  std::expected<std::unique_ptr<MidiInputConnection>, MidiConnectError> connect_input(
      MidiPort port, std::string_view name, MidiInputHandler handler) override {
    if (refused_inputs.contains(port.index)) return std::unexpected(refused());
    events.push_back("open input " + std::to_string(port.index) + " as " + std::string(name));
    return std::make_unique<Input>(*this, port.index, std::move(handler));
  }
  std::expected<std::unique_ptr<MidiOutputConnection>, MidiConnectError> connect_output(MidiPort port,
                                                                                       std::string_view name) override {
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
  static MidiConnectError refused() { return {MidiConnectError::Kind::Other, "held by another program"}; }

  struct Input final : MidiInputConnection {
    Input(FakeMidiLibrary& l, unsigned i, MidiInputHandler h) : library(l), index(i), handler(std::move(h)) {
      library.live_handler = &handler;
    }
    ~Input() override {
      library.live_handler = nullptr;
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
