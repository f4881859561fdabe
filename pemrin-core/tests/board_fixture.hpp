// The fixture of the board procedure tests: a simulated synth on virtual time, the MIDI and
// serial connections to it as the update driver holds them, the recorded posts, and the log
// lines of the procedures.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pemrin_core/clock.hpp"
#include "pemrin_core/midi_connection.hpp"
#include "pemrin_core/serial_connection.hpp"
#include "post_recorder.hpp"
#include "util/log_capture.hpp"
#include "vantrel_sim/synth.hpp"

namespace firmware_update_test {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

inline Bytes bytes_of(std::span<const std::uint8_t> span) { return {span.begin(), span.end()}; }

inline std::uint8_t xor_of(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (const auto b : bytes) x = static_cast<std::uint8_t>(x ^ b);
  return x;
}

// A deterministic image of any length, for lengths the carried set does not have.
inline Bytes pattern_image(std::size_t length) {
  Bytes image(length);
  for (std::size_t i = 0; i < length; ++i) image[i] = static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF);
  return image;
}

class BoardFixture : public testing::Test {
 protected:
  // Starts the synth and opens both links; the records of the opening are dropped.
  void start(vantrel_sim::SynthConfig config = {}) {
    make_synth(std::move(config));
    open_links();
  }
  void make_synth(vantrel_sim::SynthConfig config) {
    serial_.reset();
    midi_.reset();
    synth_ = std::make_unique<vantrel_sim::Synth>(clock_, std::move(config));
  }
  void open_links() {
    auto midi = pemrin_core::MidiConnection::connect(synth_->midi(), [](std::uint64_t, std::span<const std::uint8_t>) {});
    ASSERT_TRUE(midi.has_value()) << midi.error().text();
    midi_.emplace(std::move(*midi));
    auto serial = pemrin_core::SerialConnection::connect(synth_->serial(), clock_);
    ASSERT_TRUE(serial.has_value()) << serial.error().text();
    serial_.emplace(std::move(*serial));
    synth_->clear_records();
    capture_.reset();
  }

  // The lines of the board procedures, without those of the links.
  Lines update_lines() const {
    Lines lines;
    for (auto& line : capture_.lines()) {
      if (line.find("[pemrin_core::firmware_update]") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  // Time since the last post, in the synth's (virtual) time.
  std::chrono::nanoseconds since_last_post() { return clock_.now() - posts_.last_post_time(); }

  pemrin_core::VirtualClock clock_;
  util::log::ScopedCapture capture_;
  PostRecorder posts_{clock_};
  // Declared after the synth: the links close before it goes.
  std::unique_ptr<vantrel_sim::Synth> synth_;
  std::optional<pemrin_core::MidiConnection> midi_;
  std::optional<pemrin_core::SerialConnection> serial_;
};

}  // namespace firmware_update_test
