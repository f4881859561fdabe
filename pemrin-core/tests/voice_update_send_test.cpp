// The MIDI side of the voice update failing: a command the synth cannot be sent ends the call
// with ConnectionError instead of being taken for done.
#include <gtest/gtest.h>

#include <algorithm>

#include "firmware/images.hpp"
#include "pemrin_core/firmware_update.hpp"
#include "post_recorder.hpp"
#include "vantrel_sim/synth.hpp"

namespace firmware_update_test {
namespace {

// One synth MIDI port pair whose output refuses one command (the synth unplugged from MIDI
// while its serial link still answers); it takes every other message.
class RefusesCommand final : public pemrin_core::MidiPortLibrary {
 public:
  explicit RefusesCommand(pemrin_core::SynthCommand refused) : refused_(refused) {}
  std::vector<pemrin_core::MidiPort> list_input_ports() override { return {{0}}; }
  std::vector<pemrin_core::MidiPort> list_output_ports() override { return {{0}}; }
  std::optional<std::string> input_port_name(pemrin_core::MidiPort) override { return "Vantrel MIDI 1"; }
  std::optional<std::string> output_port_name(pemrin_core::MidiPort) override { return "Vantrel MIDI 1"; }
  std::expected<std::unique_ptr<pemrin_core::MidiInputConnection>, pemrin_core::MidiConnectError> connect_input(
      pemrin_core::MidiPort, std::string_view, pemrin_core::MidiInputHandler) override {
    return std::make_unique<pemrin_core::MidiInputConnection>();
  }
  std::expected<std::unique_ptr<pemrin_core::MidiOutputConnection>, pemrin_core::MidiConnectError> connect_output(
      pemrin_core::MidiPort, std::string_view) override {
    return std::make_unique<Output>(refused_);
  }

 private:
  class Output final : public pemrin_core::MidiOutputConnection {
   public:
    explicit Output(pemrin_core::SynthCommand refused) : refused_(refused) {}
    std::expected<void, pemrin_core::MidiSendError> send(std::span<const std::uint8_t> message) override {
      const auto bytes = pemrin_core::synth_command_bytes(refused_);
      if (std::equal(message.begin(), message.end(), bytes.begin(), bytes.end())) {
        return std::unexpected(pemrin_core::MidiSendError{"device unplugged"});
      }
      return {};
    }

   private:
    pemrin_core::SynthCommand refused_;
  };
  pemrin_core::SynthCommand refused_;
};

TEST(VoiceUpdateMidi, ACommandThatCannotBeSentIsAConnectionError) {
  struct Case {
    pemrin_core::SynthCommand refused;
    bool image_written;  // whether the flash was programmed before the failed send
  };
  for (const auto c : {Case{pemrin_core::SynthCommand::StartVoiceBootloader, false},
                       Case{pemrin_core::SynthCommand::StartVoice, true}}) {
    SCOPED_TRACE(static_cast<int>(c.refused));
    pemrin_core::VirtualClock clock;
    vantrel_sim::SynthConfig config;
    config.voice_mode = vantrel_sim::VoiceMode::Bootloader;  // the serial side needs no MIDI here
    vantrel_sim::Synth synth(clock, config);
    RefusesCommand midi_library(c.refused);
    auto midi = pemrin_core::MidiConnection::connect(midi_library, [](std::uint64_t, std::span<const std::uint8_t>) {});
    ASSERT_TRUE(midi.has_value());
    auto serial = pemrin_core::SerialConnection::connect(synth.serial(), clock);
    ASSERT_TRUE(serial.has_value());
    synth.clear_records();
    PostRecorder posts(clock);

    const auto image = firmware::voice_update_firmware();
    const auto result = pemrin_core::update_voice(image, *midi, *serial, posts, pemrin_core::Duration::from_secs(10));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), pemrin_core::UpdateError::connection_error());
    // A refused StartVoiceBootloader ends the call before a serial byte goes out.
    EXPECT_EQ(synth.serial_writes().empty(), !c.image_written);
    const auto flash = synth.voice_flash();
    EXPECT_EQ(std::equal(image.begin(), image.end(), flash.begin()), c.image_written);
  }
}

}  // namespace
}  // namespace firmware_update_test
