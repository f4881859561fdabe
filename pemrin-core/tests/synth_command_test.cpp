// The command table and the decoding of VersionReply and of its 7-bit hash groups.
#include "pemrin_core/synth_command.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace pemrin_core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The messages differ only in their seventh byte, which counts from 0 to 4 in step with the enum's
// values.
TEST(SynthCommand, TheTableHoldsTheFiveCommandsByCode) {
  const std::vector<std::pair<SynthCommand, Bytes>> commands = {
      {SynthCommand::BootUsbMassStorage, {0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x00, 0xF7}},
      {SynthCommand::StartVoiceBootloader, {0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x01, 0xF7}},
      {SynthCommand::StartVoice, {0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x02, 0xF7}},
      {SynthCommand::RestoreUsbMidi, {0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x03, 0xF7}},
      {SynthCommand::RequestVersion, {0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x04, 0xF7}},
  };
  ASSERT_EQ(synth_command_table.size(), commands.size());
  for (const auto& [command, bytes] : commands) {
    const auto sent = synth_command_bytes(command);
    EXPECT_EQ(Bytes(sent.begin(), sent.end()), bytes);
    // Equal addresses prove that the bytes returned are a view into the table and not a copy, and
    // that the enum's value is the index of its row.
    EXPECT_EQ(sent.data(), synth_command_table[static_cast<std::size_t>(command)].data());
  }
}

// Group n is shifted left by 7 * n bits, so a 1 in the second group gives 0x80. Nine groups fill
// bits 0 to 62; of the tenth, shifted by 63, only the lowest bit fits, so 0x7F there counts like
// 0x01.
TEST(VersionHash, SevenBitGroupsLeastSignificantFirstWithOnlyBit63FromTheTenth) {
  const std::vector<std::pair<std::array<std::uint8_t, 10>, std::uint64_t>> cases = {
      {{0x70, 0x72, 0x4B, 0x49, 0x3B, 0x0D, 0, 0, 0, 0}, 0x6BB932F970},
      {{0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x01}, std::numeric_limits<std::uint64_t>::max()},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F}, std::uint64_t{1} << 63},
      {{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
      {{0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, 0x80},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const auto& [groups, hash] : cases) EXPECT_EQ(decode_version_hash(groups), hash) << std::hex << hash;
}

// Seven header bytes, three hashes of ten bytes each at 7, 17 and 27, then text from 37 and one
// end byte. The length must be at least 28, since the third hash is written without a check.
Bytes reply(std::uint8_t code, std::size_t length) {
  Bytes m = {0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, code};
  m.resize(length, 0);
  m[7] = 1;   // UI hash 1
  m[17] = 2;  // USB hash 2
  m[27] = 3;  // voice hash 3
  return m;
}

TEST(VersionReply, DecodesTheThreeHashesAndTheTextBeforeTheLastByte) {
  Bytes m = reply(0x05, 41);
  m[37] = 'V';
  m[38] = '2';
  m[39] = '!';
  m[40] = 'x';  // the end byte, whatever it holds, is not text
  const auto decoded = decode_version_reply(m);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->ui_hash, 1u);
  EXPECT_EQ(decoded->usb_hash, 2u);
  EXPECT_EQ(decoded->voice_hash, 3u);
  EXPECT_EQ(Bytes(decoded->text.begin(), decoded->text.end()), (Bytes{'V', '2', '!'}));

  // 38 is the least a reply can have: 37 bytes of header and hashes plus the end byte, which
  // leaves no text.
  const auto shortest = decode_version_reply(reply(0x05, 38));
  ASSERT_TRUE(shortest.has_value());
  EXPECT_TRUE(shortest->text.empty());
}

TEST(VersionReply, ShortMessagesAndOtherCodesAreNoReply) {
  EXPECT_FALSE(decode_version_reply(reply(0x05, 37)).has_value());
  EXPECT_FALSE(decode_version_reply(reply(0x04, 38)).has_value());
  Bytes other_maker = reply(0x05, 38);
  // Only the third byte changes, so the code and the length are still right and the header alone
  // must cause the refusal.
  other_maker[2] = 0x22;
  EXPECT_FALSE(decode_version_reply(other_maker).has_value());
  EXPECT_FALSE(decode_version_reply(Bytes{0x90, 0x40, 0x7F}).has_value());
}

}  // namespace
}  // namespace pemrin_core
