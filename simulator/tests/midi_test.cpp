// The synth's MIDI side: its ports, the VersionReply and what the five commands do to the
// model, seen through the MIDI port library it serves.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "sim_host.hpp"

namespace vantrel_sim::testing {
namespace {

using pemrin_core::MidiPort;

// Builds the whole reply a test expects: seven header bytes, ten bytes for each of the three
// hashes in the order ui, usb, voice, then the text as it stands and the closing 0xF7. A reply is
// thus 38 bytes plus the length of the text.
Bytes reply_for(std::uint64_t ui, std::uint64_t usb, std::uint64_t voice, const std::string& text) {
  Bytes out{0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x05};
  for (const auto h : {ui, usb, voice}) {
    // SysEx data bytes must stay below 0x80, so a hash goes out seven bits at a time, lowest
    // first. Ten groups cover 70 bits, enough for all 64; the last holds bit 63 alone. A hash of
    // 300 (0x12C) would give 0x2C, 0x02 and eight zeros.
    for (unsigned k = 0; k < 10; ++k) out.push_back(static_cast<std::uint8_t>((h >> (7 * k)) & 0x7F));
  }
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0xF7);
  return out;
}

TEST(Midi, PortsBeginWithTheProductNameAndComeAfterOtherPorts) {
  pemrin_core::VirtualClock clock;
  SynthConfig config;
  config.other_midi_inputs = {"Midi Through Port-0"};
  Synth synth(clock, config);
  auto& midi = synth.midi();
  const auto inputs = midi.list_input_ports();
  // An ASSERT, not an EXPECT: with fewer ports the indexing below would read past the end of the
  // vector.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(midi.input_port_name(inputs[0]), "Midi Through Port-0");
  EXPECT_EQ(midi.input_port_name(inputs[1]), "Vantrel MIDI 1");
  const auto outputs = midi.list_output_ports();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(midi.output_port_name(outputs[0]), "Vantrel MIDI 1");
}

TEST(Midi, RequestVersionIsAnsweredWithTheHashesOfWhatEachBoardHolds) {
  struct Case {
    FlashContents ui, usb, voice;
    std::uint64_t ui_hash, usb_hash, voice_hash;
    std::string text;
  };
  // The last row mixes the boards, so a reply with the usb hash in another board's place fails. It
  // also shows that a blank voice flash reports the same hash as an old one, and that a carried
  // usb flash beside an old ui flash leaves the text at "V1.3".
  const Case cases[] = {
      {FlashContents::Carried, FlashContents::Carried, FlashContents::Carried, carried_version_hash,
       carried_version_hash, carried_version_hash, "V2.0"},
      {FlashContents::Old, FlashContents::Old, FlashContents::Old, other_version_hash, other_version_hash,
       other_version_hash, "V1.3"},
      {FlashContents::Old, FlashContents::Carried, FlashContents::Blank, other_version_hash, carried_version_hash,
       other_version_hash, "V1.3"},
  };
  for (const Case& c : cases) {
    pemrin_core::VirtualClock clock;
    SynthConfig config;
    config.ui_flash = c.ui;
    config.usb_flash = c.usb;
    config.voice_flash = c.voice;
    Synth synth(clock, config);
    MidiListener listener(synth);
    ASSERT_TRUE(listener.open());
    ASSERT_TRUE(send_midi(synth, command_message(request_version)));
    EXPECT_EQ(listener.wait_for(1), std::vector<Bytes>{reply_for(c.ui_hash, c.usb_hash, c.voice_hash, c.text)});
    EXPECT_TRUE(listener.threads().at(0) != std::this_thread::get_id());  // on the input thread
  }
}

TEST(Midi, CarriedHashTravelsInSevenBitGroupsLeastSignificantFirst) {
  pemrin_core::VirtualClock clock;
  Synth synth(clock, SynthConfig{.usb_flash = FlashContents::Carried,
                                 .ui_flash = FlashContents::Carried,
                                 .voice_flash = FlashContents::Carried,
                                 .version_text = std::string()});
  MidiListener listener(synth);
  ASSERT_TRUE(send_midi(synth, command_message(request_version)));
  const auto messages = listener.wait_for(1);
  ASSERT_EQ(messages.size(), 1u);
  // Written out by hand instead of through reply_for, so that a mistake in that helper cannot hide
  // here. Put together again, 0x70 + (0x72 << 7) + (0x4B << 14) + (0x49 << 21) + (0x3B << 28) +
  // (0x0D << 35) is 0x6bb932f970.
  const Bytes group{0x70, 0x72, 0x4B, 0x49, 0x3B, 0x0D, 0x00, 0x00, 0x00, 0x00};
  // The first hash follows the seven header bytes, and each further one starts ten bytes later.
  for (const std::size_t at : {7u, 17u, 27u}) {
    EXPECT_EQ(Bytes(messages[0].begin() + static_cast<std::ptrdiff_t>(at),
                    messages[0].begin() + static_cast<std::ptrdiff_t>(at + 10)),
              group);
  }
  EXPECT_EQ(messages[0].size(), 38u);
}

TEST(Midi, AReplyLongerThan1024BytesArrivesInPieces) {
  pemrin_core::VirtualClock clock;
  SynthConfig config;
  // 1500 bytes of text and the 38 others make a reply of 1538 bytes: one piece of 1024 and one of
  // 514.
  config.version_text = std::string(1500, 'v');
  Synth synth(clock, config);
  MidiListener listener(synth);
  ASSERT_TRUE(send_midi(synth, command_message(request_version)));
  const auto messages = listener.wait_for(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].size(), 1024u);
  EXPECT_EQ(messages[1].size(), 1538u - 1024u);
  // The end byte comes with the second piece, so a receiver must join what it is handed until it
  // sees 0xF7.
  EXPECT_EQ(messages[1].back(), 0xF7);
}

TEST(Midi, CommandsDriveTheModel) {
  // One synth goes through all the steps, so each expectation rests on the commands before it.
  // Booting into the boot drive has to come last, because it takes away the ports that the other
  // sends need.
  pemrin_core::VirtualClock clock;
  Synth synth(clock);
  EXPECT_EQ(synth.voice_mode(), VoiceMode::Program);
  ASSERT_TRUE(send_midi(synth, command_message(start_voice_bootloader)));
  EXPECT_EQ(synth.voice_mode(), VoiceMode::Bootloader);
  ASSERT_TRUE(send_midi(synth, command_message(start_voice)));
  EXPECT_EQ(synth.voice_mode(), VoiceMode::Program);
  EXPECT_FALSE(synth.ui_peer_running());  // the old voice program is no update firmware
  ASSERT_TRUE(send_midi(synth, command_message(restore_usb_midi)));
  EXPECT_EQ(synth.restore_usb_midi_count(), 1u);
  // A message that is no command changes nothing.
  ASSERT_TRUE(send_midi(synth, {0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x01, 0x00, 0xF7}));
  ASSERT_TRUE(send_midi(synth, {0x90, 0x3C, 0x40}));
  EXPECT_EQ(synth.voice_mode(), VoiceMode::Program);
  // Three commands and the two messages that are none: the synth records everything it receives,
  // not just what it acts on.
  EXPECT_EQ(synth.midi_received().size(), 5u);
  ASSERT_TRUE(send_midi(synth, command_message(boot_usb_mass_storage)));
  EXPECT_EQ(synth.usb_mode(), UsbMode::BootDrive);
  EXPECT_TRUE(synth.midi().list_input_ports().empty());
  EXPECT_TRUE(synth.midi().list_output_ports().empty());
}

TEST(Midi, AnOpenOutputFailsOnceThePortsHaveGone) {
  pemrin_core::VirtualClock clock;
  Synth synth(clock);
  auto out = synth.midi().connect_output(MidiPort{0}, "Vantrel");
  ASSERT_TRUE(out.has_value());
  // The command that removes the ports is itself still delivered and reported as sent; only the
  // next send on the same open connection fails.
  ASSERT_TRUE((*out)->send(command_message(boot_usb_mass_storage)).has_value());
  EXPECT_FALSE((*out)->send(command_message(request_version)).has_value());
}

TEST(Midi, NoOutputPortWhenTheSynthShowsOnlyAnInput) {
  pemrin_core::VirtualClock clock;
  SynthConfig config;
  config.midi_output_present = false;
  Synth synth(clock, config);
  EXPECT_EQ(synth.midi().list_input_ports().size(), 1u);
  EXPECT_TRUE(synth.midi().list_output_ports().empty());
}

TEST(Midi, ClosingTheInputEndsDelivery) {
  pemrin_core::VirtualClock clock;
  Synth synth(clock);
  // Held in an optional so that the test can destroy the listener while the synth lives on.
  std::optional<MidiListener> listener(std::in_place, synth);
  ASSERT_TRUE(send_midi(synth, command_message(request_version)));
  EXPECT_EQ(listener->wait_for(1).size(), 1u);
  listener.reset();  // the handler is released here: a later call would touch a dead listener
  ASSERT_TRUE(send_midi(synth, command_message(request_version)));
  // The synth still makes and records its second reply although no input is open to take it.
  EXPECT_EQ(synth.midi_sent().size(), 2u);
}

// As an OS MIDI library does, the synth hands its reply over on the input's thread after the
// send has returned: a handler that waits for the sender to go on still gets the reply.
TEST(Midi, AReplyReachesTheHandlerAfterTheSendHasReturned) {
  pemrin_core::VirtualClock clock;
  Synth synth(clock);
  std::mutex mutex;
  std::condition_variable changed;
  bool send_returned = false;
  std::vector<bool> saw_send_return;
  // Declared after everything the handler captures by reference, so the connection is destroyed
  // before the mutex, the condition variable and the vector.
  auto in = synth.midi().connect_input(MidiPort{0}, "Vantrel", [&](std::uint64_t, std::span<const std::uint8_t>) {
    std::unique_lock lock(mutex);
    // Bounded, so that a send that waits for this handler fails the test instead of hanging it.
    saw_send_return.push_back(changed.wait_for(lock, std::chrono::seconds(5), [&] { return send_returned; }));
    changed.notify_all();
  });
  ASSERT_TRUE(in.has_value());
  ASSERT_TRUE(send_midi(synth, command_message(request_version)));
  // Locked only after the send has returned. If the handler ran inside the send, it would wait out
  // its five seconds, record false and fail the comparison below.
  std::unique_lock lock(mutex);
  // Set under the mutex, so the handler cannot check the flag, miss the change and then sleep
  // through the notification.
  send_returned = true;
  changed.notify_all();
  // Waiting gives up the mutex, which the handler needs to wake and record its result. On a
  // timeout the vector is still empty and the comparison fails.
  changed.wait_for(lock, std::chrono::seconds(5), [&] { return !saw_send_return.empty(); });
  EXPECT_EQ(saw_send_return, std::vector<bool>{true});
}

// With a MIDI reply delay the reply comes that much later on the synth's clock.
TEST(Midi, TheMidiReplyDelayPostponesTheReply) {
  pemrin_core::VirtualClock clock;
  SynthConfig config;
  config.timing.midi_reply_delay = std::chrono::milliseconds(7);
  Synth synth(clock, config);
  MidiListener listener(synth);
  // Starting the request at 3 ms instead of zero tells a timestamp on the synth's clock from one
  // counted since the request: 3 ms + 7 ms is 10'000 microseconds, where the delay alone would be
  // 7'000.
  clock.advance(std::chrono::milliseconds(3));
  ASSERT_TRUE(send_midi(synth, command_message(request_version)));
  EXPECT_EQ(listener.wait_for(1).size(), 1u);
  EXPECT_EQ(listener.timestamps(), std::vector<std::uint64_t>{10'000});
}

}  // namespace
}  // namespace vantrel_sim::testing
