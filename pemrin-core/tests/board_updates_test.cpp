// The three board procedures one after the other, in the update driver's order, against one
// simulated synth: afterwards each board's flash holds exactly its carried image, and the
// synth reports the carried set's version hash for every board.
#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "firmware/images.hpp"
#include "pemrin_core/firmware_update.hpp"

namespace firmware_update_test {
namespace {

using pemrin_core::Duration;

class BoardUpdatesTest : public BoardFixture {};

TEST_F(BoardUpdatesTest, EveryFlashHoldsItsImageAtItsAddress) {
  make_synth({});
  ASSERT_TRUE(pemrin_core::update_usb(firmware::usb_firmware(), posts_, 20, Duration::from_secs(1), synth_->midi(),
                                      synth_->volumes(), clock_)
                  .has_value());
  open_links();
  constexpr Duration timeout = Duration::from_secs(10);
  ASSERT_TRUE(
      pemrin_core::update_voice(firmware::voice_update_firmware(), *midi_, *serial_, posts_, timeout).has_value());
  const std::vector<pemrin_core::FlashSegment> segments{{0, firmware::ui_program_segment()},
                                                        {0x1A5000, firmware::ui_data_segment()}};
  ASSERT_TRUE(pemrin_core::update_ui(segments, *serial_, posts_, timeout).has_value());
  ASSERT_TRUE(pemrin_core::update_voice(firmware::voice_firmware(), *midi_, *serial_, posts_, timeout).has_value());

  // The voice flash: the voice firmware from its base, the rest of the six erased pages empty;
  // nothing of the update firmware is left.
  const auto voice = synth_->voice_flash();
  const auto program = firmware::voice_firmware();
  EXPECT_TRUE(std::equal(program.begin(), program.end(), voice.begin()));
  EXPECT_TRUE(std::all_of(voice.begin() + static_cast<std::ptrdiff_t>(program.size()), voice.begin() + 6 * 0x20000,
                          [](std::uint8_t b) { return b == 0xFF; }));

  const auto ui = synth_->ui_flash();
  for (const auto& s : segments) {
    EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), ui.begin() + s.offset)) << "offset " << s.offset;
  }

  // The USB board took the UF2 file: each block's 256 payload bytes (from byte 32) at
  // 0x10000000 + 256 k.
  const auto usb = synth_->usb_flash();
  const auto uf2 = firmware::usb_firmware();
  for (std::size_t k = 0; k < uf2.size() / 512; ++k) {
    const auto payload = uf2.subspan(512 * k + 32, 256);
    ASSERT_TRUE(std::equal(payload.begin(), payload.end(), usb.begin() + static_cast<std::ptrdiff_t>(256 * k)))
        << "block " << k;
  }

  const auto carried = firmware::updater_version_hash;
  EXPECT_EQ(synth_->version_hashes(), (vantrel_sim::VersionHashes{carried, carried, carried}));
  EXPECT_EQ(synth_->voice_mode(), vantrel_sim::VoiceMode::Program);
}

}  // namespace
}  // namespace firmware_update_test
