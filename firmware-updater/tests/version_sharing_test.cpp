// The two values the version reply handler shares across threads: the shared version text and
// synth_usb_version_hash. Replies arrive on the simulated synths' MIDI input threads while a
// reader thread, as the window and the update worker do, reads both without waiting for them;
// every value it sees must be a whole one that some thread stored. Run under ThreadSanitizer
// (the tsan preset), an unlocked text or a non-atomic hash is reported as a data race.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <stop_token>
#include <thread>

#include "pemrin_core/clock.hpp"
#include "pemrin_core/midi_connection.hpp"
#include "vantrel_sim/synth.hpp"
#include "version_reply.hpp"

namespace firmware_updater {
namespace {

vantrel_sim::SynthConfig current_synth() {
  vantrel_sim::SynthConfig config;
  config.usb_flash = config.ui_flash = config.voice_flash = vantrel_sim::FlashContents::Carried;
  return config;
}

TEST(VersionSharing, RepliesOnTheInputThreadsReachAConcurrentReaderWhole) {
  pemrin_core::VirtualClock clock;
  vantrel_sim::Synth current(clock, current_synth());  // "V2.0", the carried hash
  vantrel_sim::Synth old(clock);                       // "V1.3", another hash
  auto text = std::make_shared<SharedVersionText>("1.0");
  synth_usb_version_hash().store(0);
  auto to_current = pemrin_core::MidiConnection::connect(current.midi(), make_version_reply_handler(text));
  auto to_old = pemrin_core::MidiConnection::connect(old.midi(), make_version_reply_handler(text));
  ASSERT_TRUE(to_current.has_value());
  ASSERT_TRUE(to_old.has_value());

  std::set<std::string> texts;
  std::set<std::uint64_t> hashes;
  int failed_sends = 0;
  {
    // The reader stops and is joined when this scope ends, also on an early return.
    std::jthread reader([&](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        texts.insert(text->get());
        hashes.insert(synth_usb_version_hash().load());
      }
    });
    for (int round = 0; round < 200; ++round) {
      if (!to_current->send_command(pemrin_core::SynthCommand::RequestVersion)) ++failed_sends;
      if (!to_old->send_command(pemrin_core::SynthCommand::RequestVersion)) ++failed_sends;
    }
    // Sleeping on virtual time lets every reply that is due reach its handler first.
    clock.sleep(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(failed_sends, 0);

  const std::set<std::string> shown{"1.0", "V1.3", "V2.0"};
  EXPECT_TRUE(std::includes(shown.begin(), shown.end(), texts.begin(), texts.end()));
  const std::set<std::uint64_t> stored{0, vantrel_sim::carried_version_hash, vantrel_sim::other_version_hash};
  EXPECT_TRUE(std::includes(stored.begin(), stored.end(), hashes.begin(), hashes.end()));
  // One more reply, from the old synth alone, is the one that stays.
  ASSERT_TRUE(to_old->send_command(pemrin_core::SynthCommand::RequestVersion).has_value());
  clock.sleep(std::chrono::milliseconds(1));
  EXPECT_EQ(text->get(), "V1.3");
  EXPECT_EQ(synth_usb_version_hash().load(), vantrel_sim::other_version_hash);
}

}  // namespace
}  // namespace firmware_updater
