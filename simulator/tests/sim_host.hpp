// A small host for the tests: it talks to the simulated synth only through the platform seams
// it serves, as the updater does, on a VirtualClock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "pemrin_core/clock.hpp"
#include "vantrel_sim/synth.hpp"

namespace vantrel_sim::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t ack = 0x79;
inline constexpr std::uint8_t nack = 0x1F;

inline Bytes command_message(std::uint8_t code) { return {0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, code, 0xF7}; }
inline constexpr std::uint8_t boot_usb_mass_storage = 0;
inline constexpr std::uint8_t start_voice_bootloader = 1;
inline constexpr std::uint8_t start_voice = 2;
inline constexpr std::uint8_t restore_usb_midi = 3;
inline constexpr std::uint8_t request_version = 4;

inline std::uint8_t xor_of(const Bytes& b) {
  std::uint8_t x = 0;
  for (const auto v : b) x = static_cast<std::uint8_t>(x ^ v);
  return x;
}

inline Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

inline Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// An address frame of Write Memory or Read Memory: four bytes big-endian and their XOR.
inline Bytes address_frame(std::uint32_t address) {
  Bytes b = be32(address);
  b.push_back(xor_of(b));
  return b;
}

// The synth's serial port, opened as the updater opens it.
class SerialHost {
 public:
  explicit SerialHost(Synth& synth) : clock_(&synth.clock()) {
    auto port = synth.serial().open(synth_port_name(synth), pemrin_core::SerialSettings{});
    EXPECT_TRUE(port.has_value());
    if (port) port_ = std::move(*port);
  }

  static std::string synth_port_name(Synth& synth) {
    auto ports = synth.serial().list_ports();
    if (!ports) return {};
    for (const auto& p : *ports) {
      if (p.vendor_id == synth_vendor_id && p.product_id == synth_product_id) return p.name;
    }
    return {};
  }

  [[nodiscard]] bool open() const { return port_ != nullptr; }

  // One write call; false when the port took fewer bytes or failed.
  bool write(const Bytes& bytes) {
    if (!port_) return false;
    auto n = port_->write(bytes);
    return n && *n == bytes.size();
  }

  // Reads until count bytes came, or a read failed with anything but a time-out, or within
  // has passed (by default one port time-out: one silent read ends it).
  Bytes read(std::size_t count, std::chrono::nanoseconds within = std::chrono::seconds(1)) {
    Bytes out;
    last_error_.reset();
    const auto start = clock_->now();
    while (port_ && out.size() < count) {
      std::vector<std::uint8_t> buf(count - out.size());
      auto n = port_->read(buf);
      if (!n) {
        last_error_ = n.error();
        if (n.error().kind != pemrin_core::IoErrorKind::TimedOut || clock_->now() - start >= within) break;
        continue;
      }
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return out;
  }

  // Everything the synth sends until the line stays silent for a port time-out.
  Bytes drain() {
    Bytes out;
    for (;;) {
      Bytes b = read(1);
      if (b.empty()) return out;
      out.push_back(b[0]);
    }
  }

  [[nodiscard]] const std::optional<pemrin_core::IoErrorInfo>& last_error() const { return last_error_; }
  pemrin_core::SerialPort& port() { return *port_; }
  void close() { port_.reset(); }

 private:
  pemrin_core::Clock* clock_;
  std::unique_ptr<pemrin_core::SerialPort> port_;
  std::optional<pemrin_core::IoErrorInfo> last_error_;
};

// Sends one message on the synth's MIDI output; false when it has no output port or the send
// failed.
// Opens the synth's MIDI input and keeps every message it delivers.
class MidiListener {
 public:
  explicit MidiListener(Synth& synth) {
    auto& midi = synth.midi();
    for (const auto& port : midi.list_input_ports()) {
      if (midi.input_port_name(port).value_or("").starts_with("Vantrel")) {
        auto in = midi.connect_input(port, "Vantrel", [this](std::uint64_t t, std::span<const std::uint8_t> m) {
          const std::lock_guard lock(mutex_);
          messages_.emplace_back(m.begin(), m.end());
          threads_.push_back(std::this_thread::get_id());
          timestamps_.push_back(t);
          arrived_.notify_all();
        });
        if (in) input_ = std::move(*in);
        break;
      }
    }
  }
  [[nodiscard]] bool open() const { return input_ != nullptr; }
  // The messages once there are at least `count` (replies come on the input's own thread,
  // after the send); after five seconds without them, what there is.
  std::vector<Bytes> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return messages_.size() >= count; });
    return messages_;
  }
  std::vector<std::uint64_t> timestamps() {
    const std::lock_guard lock(mutex_);
    return timestamps_;
  }
  std::vector<std::thread::id> threads() {
    const std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Bytes> messages_;
  std::vector<std::thread::id> threads_;
  std::vector<std::uint64_t> timestamps_;
  std::unique_ptr<pemrin_core::MidiInputConnection> input_;
};

inline bool send_midi(Synth& synth, const Bytes& message) {
  auto& midi = synth.midi();
  for (const auto& port : midi.list_output_ports()) {
    const auto name = midi.output_port_name(port);
    if (!name || !name->starts_with("Vantrel")) continue;
    auto out = midi.connect_output(port, "Vantrel");
    if (!out) return false;
    return (*out)->send(message).has_value();
  }
  return false;
}

// The synth with its voice processor in the bootloader and synchronised, and its port open.
struct BootloaderHost {
  explicit BootloaderHost(SynthConfig config = {}) : synth(clock, with_bootloader(std::move(config))), host(synth) {}

  static SynthConfig with_bootloader(SynthConfig config) {
    config.voice_mode = VoiceMode::Bootloader;
    return config;
  }

  bool sync() { return host.write({0x7F}) && host.read(1) == Bytes{ack}; }

  // Sends command and complement; the first answer byte.
  std::uint8_t command(std::uint8_t code) {
    host.write({code, static_cast<std::uint8_t>(code ^ 0xFF)});
    const Bytes b = host.read(1);
    return b.empty() ? 0 : b[0];
  }

  // Extended Erase of the given pages; the final answer (0 for none).
  std::uint8_t erase(const std::vector<std::uint16_t>& pages) {
    if (command(0x44) != ack) return nack;
    Bytes list{static_cast<std::uint8_t>((pages.size() - 1) >> 8), static_cast<std::uint8_t>(pages.size() - 1)};
    for (const auto p : pages) {
      list.push_back(static_cast<std::uint8_t>(p >> 8));
      list.push_back(static_cast<std::uint8_t>(p));
    }
    list.push_back(xor_of(list));
    host.write(list);
    const Bytes b = host.read(1, std::chrono::seconds(30));
    return b.empty() ? 0 : b[0];
  }

  // Write Memory of data at address; the answer to the data frame, or the first refusal.
  std::uint8_t write_memory(std::uint32_t address, const Bytes& data) {
    if (const auto a = command(0x31); a != ack) return a;
    host.write(address_frame(address));
    if (const Bytes b = host.read(1); b != Bytes{ack}) return b.empty() ? 0 : b[0];
    Bytes frame{static_cast<std::uint8_t>(data.size() - 1)};
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(xor_of(frame));
    host.write(frame);
    const Bytes b = host.read(1);
    return b.empty() ? 0 : b[0];
  }

  pemrin_core::VirtualClock clock;
  Synth synth;
  SerialHost host;
};

}  // namespace vantrel_sim::testing
