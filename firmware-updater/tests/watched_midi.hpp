// The synth's MIDI with a watch on the update's side of it: sending RestoreUsbMidi fails when
// told (the synth unplugged right after its last byte of flash); on_send runs before each
// message goes out and on_close as each output connection closes, so that a test can record
// what the worker had done by then (its posts, its log lines).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemrin_core/platform/midi_port_library.hpp"
#include "pemrin_core/synth_command.hpp"

namespace firmware_updater::testing {

class WatchedMidi final : public pemrin_core::MidiPortLibrary {
 public:
  WatchedMidi(pemrin_core::MidiPortLibrary& inner, bool restore_fails, std::function<void()> on_close = {},
              std::function<void(std::span<const std::uint8_t>)> on_send = {})
      : inner_(inner), restore_fails_(restore_fails), on_close_(std::move(on_close)), on_send_(std::move(on_send)) {}
  std::vector<pemrin_core::MidiPort> list_input_ports() override { return inner_.list_input_ports(); }
  std::vector<pemrin_core::MidiPort> list_output_ports() override { return inner_.list_output_ports(); }
  std::optional<std::string> input_port_name(pemrin_core::MidiPort p) override { return inner_.input_port_name(p); }
  std::optional<std::string> output_port_name(pemrin_core::MidiPort p) override { return inner_.output_port_name(p); }
  std::expected<std::unique_ptr<pemrin_core::MidiInputConnection>, pemrin_core::MidiConnectError> connect_input(
      pemrin_core::MidiPort p, std::string_view name, pemrin_core::MidiInputHandler h) override {
    return inner_.connect_input(p, name, std::move(h));
  }
  std::expected<std::unique_ptr<pemrin_core::MidiOutputConnection>, pemrin_core::MidiConnectError> connect_output(
      pemrin_core::MidiPort p, std::string_view name) override {
    auto out = inner_.connect_output(p, name);
    if (!out) return out;
    ++open_outputs_;
    return std::make_unique<Output>(std::move(*out), *this);
  }
  // The output connections made and not yet closed.
  [[nodiscard]] int open_outputs() const { return open_outputs_.load(); }

  // Whether `message` is the bytes of `command`.
  static bool is(std::span<const std::uint8_t> message, pemrin_core::SynthCommand command) {
    const auto bytes = pemrin_core::synth_command_bytes(command);
    return std::equal(message.begin(), message.end(), bytes.begin(), bytes.end());
  }

 private:
  class Output final : public pemrin_core::MidiOutputConnection {
   public:
    Output(std::unique_ptr<pemrin_core::MidiOutputConnection> inner, WatchedMidi& library)
        : inner_(std::move(inner)), library_(library) {}
    ~Output() override {
      inner_.reset();
      --library_.open_outputs_;
      if (library_.on_close_) library_.on_close_();
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    std::expected<void, pemrin_core::MidiSendError> send(std::span<const std::uint8_t> message) override {
      if (library_.on_send_) library_.on_send_(message);
      if (library_.restore_fails_ && is(message, pemrin_core::SynthCommand::RestoreUsbMidi)) {
        return std::unexpected(pemrin_core::MidiSendError{"device unplugged"});
      }
      return inner_->send(message);
    }

   private:
    std::unique_ptr<pemrin_core::MidiOutputConnection> inner_;
    WatchedMidi& library_;
  };
  pemrin_core::MidiPortLibrary& inner_;
  bool restore_fails_;
  std::function<void()> on_close_;
  std::function<void(std::span<const std::uint8_t>)> on_send_;
  std::atomic<int> open_outputs_ = 0;
};

}  // namespace firmware_updater::testing
