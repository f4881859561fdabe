// The voice update firmware's UI-update peer: started by StartVoice when the voice flash holds
// the update firmware, it takes the segments and writes them into the UI board's flash.
#include <gtest/gtest.h>

#include <algorithm>

#include "firmware/images.hpp"
#include "sim_host.hpp"

namespace vantrel_sim::testing {
namespace {

struct PeerSynth {
  explicit PeerSynth(SynthConfig config = {}) : synth(clock, with_update_firmware(std::move(config))), host(synth) {}
  static SynthConfig with_update_firmware(SynthConfig c) {
    c.voice_holds_update_firmware = true;
    c.voice_mode = VoiceMode::Bootloader;  // so that StartVoice starts it while the port is open
    return c;
  }
  bool start() { return send_midi(synth, command_message(start_voice)); }

  // Sends a segment's header, then its chunks; the ready bytes seen in all.
  std::size_t send_segment(std::uint32_t offset, const Bytes& data) {
    host.write(le32(offset));
    host.write(le32(static_cast<std::uint32_t>(data.size())));
    std::size_t readies = host.read(1) == Bytes{0x31} ? 1 : 0;
    for (std::size_t at = 0; at < data.size(); at += 256) {
      const std::size_t n = std::min<std::size_t>(256, data.size() - at);
      host.write(Bytes(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n)));
      if (host.read(1) == Bytes{0x31}) ++readies;
    }
    return readies;
  }

  pemrin_core::VirtualClock clock;
  Synth synth;
  SerialHost host;
};

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

TEST(UiPeer, StoresBothSegmentsAtTheirOffsets) {
  PeerSynth p;
  ASSERT_TRUE(p.start());
  EXPECT_TRUE(p.synth.ui_peer_running());
  EXPECT_EQ(p.host.read(1), Bytes{0x31});
  p.host.write(le32(2));
  const Bytes first = pattern(1000, 1);
  const Bytes second = pattern(600, 9);
  EXPECT_EQ(p.send_segment(0, first), 1u + 4u);
  EXPECT_EQ(p.send_segment(0x1FF000, second), 1u + 3u);
  const auto flash = p.synth.ui_flash();
  EXPECT_TRUE(std::equal(first.begin(), first.end(), flash.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), flash.begin() + 0x1FF000));
  // The erase took each segment's sectors: the old image is gone up to the sector's end.
  EXPECT_TRUE(std::all_of(flash.begin() + 1000, flash.begin() + 0x1000, [](auto v) { return v == 0xFF; }));
  EXPECT_NE(flash[0x1000], 0xFF);
  // After the last segment the peer says nothing more.
  p.host.write({0x00, 0x01});
  EXPECT_TRUE(p.host.read(1).empty());
}

TEST(UiPeer, TheCarriedUiImageGivesTheCarriedHash) {
  PeerSynth p;
  ASSERT_TRUE(p.start());
  ASSERT_EQ(p.host.read(1), Bytes{0x31});
  p.host.write(le32(2));
  const auto program = firmware::ui_program_segment();
  const auto data = firmware::ui_data_segment();
  p.send_segment(0, Bytes(program.begin(), program.end()));
  p.send_segment(0x1A5000, Bytes(data.begin(), data.end()));
  EXPECT_EQ(p.synth.version_hashes().ui, carried_version_hash);
}

// The UI program finds its data block only on the last 2 KiB boundary from which the block
// still fits below the top of the 2 MiB flash: 0x1A5000 for the carried block of 372662 bytes.
// Anywhere else the board does not hold the carried set, whatever the updater thought.
TEST(UiPeer, OnlyTheDataBlockOnTheLastBoundaryBelowTheTopGivesTheCarriedHash) {
  const auto program = firmware::ui_program_segment();
  const auto data = firmware::ui_data_segment();
  ASSERT_EQ(data.size(), 372662u);
  struct Case {
    std::uint32_t offset;
    bool carried;
  };
  const Case cases[] = {
      {0x1A5000, true},
      {0x1A504A, false},  // flush with the top of the flash, off the 2 KiB grid
      {0x1A4800, false},  // one boundary lower
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    PeerSynth p;
    ASSERT_TRUE(p.start());
    ASSERT_EQ(p.host.read(1), Bytes{0x31});
    p.host.write(le32(2));
    p.send_segment(0, Bytes(program.begin(), program.end()));
    EXPECT_EQ(p.send_segment(c.offset, Bytes(data.begin(), data.end())), 1u + (data.size() + 255) / 256);
    EXPECT_EQ(p.synth.version_hashes().ui, c.carried ? carried_version_hash : other_version_hash);
  }
}

TEST(UiPeer, AnEmptySegmentIsAnsweredOnceAndNeedsNoChunk) {
  PeerSynth p;
  ASSERT_TRUE(p.start());
  ASSERT_EQ(p.host.read(1), Bytes{0x31});
  p.host.write(le32(2));
  EXPECT_EQ(p.send_segment(0x1000, {}), 1u);
  EXPECT_EQ(p.send_segment(0x2000, pattern(10, 0)), 2u);
}

TEST(UiPeer, ASegmentThatDoesNotFitIsRefusedBySilence) {
  PeerSynth p;
  ASSERT_TRUE(p.start());
  ASSERT_EQ(p.host.read(1), Bytes{0x31});
  const auto before = p.synth.ui_flash();
  p.host.write(le32(1));
  p.host.write(le32(0x1FFF00));
  p.host.write(le32(0x101));
  EXPECT_TRUE(p.host.read(1).empty());
  EXPECT_EQ(p.host.last_error()->kind, pemrin_core::IoErrorKind::TimedOut);
  p.host.write(Bytes(256, 0));
  EXPECT_TRUE(p.host.read(1).empty());
  EXPECT_EQ(p.synth.ui_flash(), before);
}

TEST(UiPeer, AnotherVoiceProgramIsSilent) {
  pemrin_core::VirtualClock clock;
  SynthConfig config;
  config.voice_mode = VoiceMode::Bootloader;
  config.voice_flash = FlashContents::Carried;
  Synth synth(clock, config);
  SerialHost host(synth);
  ASSERT_TRUE(send_midi(synth, command_message(start_voice)));
  EXPECT_FALSE(synth.ui_peer_running());
  host.write(le32(1));
  EXPECT_TRUE(host.read(1).empty());
}

TEST(UiPeer, RealisticTimingMakesTheHeaderWaitForTheErase) {
  SynthConfig config;
  config.timing = LinkTiming::realistic();
  PeerSynth p(config);
  ASSERT_TRUE(p.start());
  ASSERT_EQ(p.host.read(1), Bytes{0x31});
  p.host.write(le32(1));
  p.host.write(le32(0));
  const auto start = p.clock.now();
  p.host.write(le32(3 * 4096));
  EXPECT_EQ(p.host.read(1), Bytes{0x31});
  EXPECT_EQ(p.clock.now() - start, 3 * config.timing.ui_erase_per_sector + config.timing.reply_delay);
}

}  // namespace
}  // namespace vantrel_sim::testing
