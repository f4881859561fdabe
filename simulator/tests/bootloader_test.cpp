// The STM32 system bootloader as an AN3155 client sees it on the synth's serial line: its
// answers to Get, Get Version and Get ID, a whole erase-write-read cycle, and a NACK wherever
// a real bootloader refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "sim_host.hpp"

namespace vantrel_sim::testing {
namespace {

TEST(Bootloader, AnswersNothingButTheSynchronisationByteUntilSynchronised) {
  BootloaderHost b;
  b.host.write({0x00, 0xFF, 0x44});
  EXPECT_TRUE(b.host.read(1).empty());
  EXPECT_EQ(b.host.last_error()->kind, pemrin_core::IoErrorKind::TimedOut);
  EXPECT_FALSE(b.synth.bootloader_synchronised());
  EXPECT_TRUE(b.sync());
  EXPECT_TRUE(b.synth.bootloader_synchronised());
}

TEST(Bootloader, GetCommandsDescribeAPartWithTwoMebibytesOfFlash) {
  BootloaderHost b;
  ASSERT_TRUE(b.sync());
  b.host.write({0x00, 0xFF});
  EXPECT_EQ(b.host.read(10), (Bytes{ack, 6, 0x31, 0x00, 0x01, 0x02, 0x11, 0x31, 0x44, ack}));
  b.host.write({0x01, 0xFE});
  EXPECT_EQ(b.host.read(5), (Bytes{ack, 0x31, 0x00, 0x00, ack}));
  b.host.write({0x02, 0xFD});
  EXPECT_EQ(b.host.read(5), (Bytes{ack, 0x01, 0x04, 0x50, ack}));
}

TEST(Bootloader, ErasesWritesAndReadsBack) {
  BootloaderHost b;
  ASSERT_TRUE(b.sync());
  ASSERT_EQ(b.erase({0, 1}), ack);
  const auto erased = b.synth.voice_flash();
  EXPECT_TRUE(std::all_of(erased.begin(), erased.begin() + 2 * voice_page_size, [](auto v) { return v == 0xFF; }));
  EXPECT_NE(erased[2 * voice_page_size], 0xFF);  // page 2 still holds the old image

  Bytes data(205);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  ASSERT_EQ(b.write_memory(0x08020100, data), ack);
  const auto flash = b.synth.voice_flash();
  EXPECT_TRUE(std::equal(data.begin(), data.end(), flash.begin() + 0x20100));

  ASSERT_EQ(b.command(0x11), ack);
  b.host.write(address_frame(0x08020100));
  ASSERT_EQ(b.host.read(1), Bytes{ack});
  b.host.write({0x0F, 0xF0});
  Bytes expected{ack};
  expected.insert(expected.end(), data.begin(), data.begin() + 16);
  EXPECT_EQ(b.host.read(17), expected);
}

TEST(Bootloader, ParsesTheByteStreamWhateverTheWrites) {
  BootloaderHost b;
  ASSERT_TRUE(b.sync());
  ASSERT_EQ(b.erase({0}), ack);
  // A whole Write Memory exchange sent one byte per write, answers read only at the end.
  Bytes stream{0x31, 0xCE};
  const Bytes address = address_frame(0x08000000);
  stream.insert(stream.end(), address.begin(), address.end());
  const Bytes frame{0x03, 0xDE, 0xAD, 0xBE, 0xEF, static_cast<std::uint8_t>(0x03 ^ 0xDE ^ 0xAD ^ 0xBE ^ 0xEF)};
  stream.insert(stream.end(), frame.begin(), frame.end());
  for (const auto byte : stream) ASSERT_TRUE(b.host.write({byte}));
  EXPECT_EQ(b.host.read(3), (Bytes{ack, ack, ack}));
  const auto flash = b.synth.voice_flash();
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(b.synth.serial_writes().size(), 3 + stream.size());  // sync, erase command, erase list
}

// Each row: an exchange after synchronisation (a page 0 erase done first) whose last answer a
// real bootloader gives as NACK.
struct Refusal {
  const char* name;
  Bytes exchange;  // written in one go after the erase
  std::size_t answers;  // bytes to read; the last must be NACK
  // Shown by its name, so that the test's name stays the same from build to build.
  friend void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }
};

Bytes write_frame(std::uint32_t address, Bytes data, bool good_checksum = true) {
  Bytes b{0x31, 0xCE};
  const Bytes a = address_frame(address);
  b.insert(b.end(), a.begin(), a.end());
  Bytes f{static_cast<std::uint8_t>(data.size() - 1)};
  f.insert(f.end(), data.begin(), data.end());
  f.push_back(static_cast<std::uint8_t>(xor_of(f) ^ (good_checksum ? 0 : 1)));
  b.insert(b.end(), f.begin(), f.end());
  return b;
}

class BootloaderRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(BootloaderRefusal, AnswersNack) {
  BootloaderHost b;
  ASSERT_TRUE(b.sync());
  ASSERT_EQ(b.erase({0}), ack);
  const auto before = b.synth.voice_flash();
  b.host.write(GetParam().exchange);
  const Bytes answers = b.host.read(GetParam().answers);
  ASSERT_EQ(answers.size(), GetParam().answers);
  EXPECT_EQ(answers.back(), nack);
  EXPECT_TRUE(std::all_of(answers.begin(), answers.end() - 1, [](auto v) { return v == ack; }));
  EXPECT_EQ(b.synth.voice_flash(), before);
  // The bootloader takes the next command afterwards.
  EXPECT_EQ(b.command(0x01), ack);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootloaderRefusal,
    ::testing::Values(
        Refusal{"command_without_its_complement", {0x31, 0xCF}, 1},
        Refusal{"unknown_command", {0x21 + 0x50, static_cast<std::uint8_t>((0x21 + 0x50) ^ 0xFF)}, 1},
        Refusal{"erase_list_with_bad_checksum", {0x44, 0xBB, 0x00, 0x00, 0x00, 0x01, 0x00}, 2},
        Refusal{"erase_page_out_of_range", {0x44, 0xBB, 0x00, 0x00, 0x00, 0x10, 0x10}, 2},
        Refusal{"erase_one_good_one_bad_page", {0x44, 0xBB, 0x00, 0x01, 0x00, 0x01, 0x00, 0x11, 0x11}, 2},
        Refusal{"write_address_with_bad_checksum", {0x31, 0xCE, 0x08, 0x00, 0x00, 0x00, 0x09}, 2},
        Refusal{"write_address_below_flash", {0x31, 0xCE, 0x07, 0xFF, 0xFF, 0xFC, 0x07 ^ 0xFF ^ 0xFF ^ 0xFC}, 2},
        Refusal{"write_address_above_flash", {0x31, 0xCE, 0x08, 0x20, 0x00, 0x00, 0x28}, 2},
        Refusal{"write_data_with_bad_checksum", write_frame(0x08000000, Bytes(16, 0x42), false), 3},
        Refusal{"write_running_past_the_end_of_flash", write_frame(0x081FFF80, Bytes(256, 0x42)), 3},
        Refusal{"write_into_memory_not_erased", write_frame(0x08020000, Bytes(16, 0x42)), 3},
        Refusal{"read_address_outside_flash", {0x11, 0xEE, 0x20, 0x00, 0x00, 0x00, 0x20}, 2},
        Refusal{"read_count_without_its_complement", {0x11, 0xEE, 0x08, 0x00, 0x00, 0x00, 0x08, 0x0F, 0xF1}, 3}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Bootloader, RefusesToWriteTwiceIntoTheSameBytes) {
  BootloaderHost b;
  ASSERT_TRUE(b.sync());
  ASSERT_EQ(b.erase({0}), ack);
  ASSERT_EQ(b.write_memory(0x08000000, Bytes(256, 0x00)), ack);
  EXPECT_EQ(b.write_memory(0x08000080, Bytes(4, 0x00)), nack);
}

TEST(Bootloader, MassEraseClearsEveryPage) {
  BootloaderHost b;
  ASSERT_TRUE(b.sync());
  ASSERT_EQ(b.command(0x44), ack);
  b.host.write({0xFF, 0xFF, 0x00});
  EXPECT_EQ(b.host.read(1), Bytes{ack});
  const auto flash = b.synth.voice_flash();
  EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](auto v) { return v == 0xFF; }));
}

TEST(Bootloader, RealisticTimingMakesTheEraseAckWaitForTheErase) {
  SynthConfig config;
  config.timing = LinkTiming::realistic();
  BootloaderHost b(config);
  ASSERT_TRUE(b.sync());
  const auto start = b.clock.now();
  ASSERT_EQ(b.erase({0, 1, 2}), ack);
  // 44 BB answered after one reply delay, the list after three page erases and one more.
  EXPECT_EQ(b.clock.now() - start, 3 * config.timing.voice_erase_per_page + 2 * config.timing.reply_delay);
}

TEST(Bootloader, ProgrammingTimingSpansFirstWriteCommandToLastDataAck) {
  SynthConfig config;
  config.timing = LinkTiming::realistic();
  BootloaderHost b(config);
  ASSERT_TRUE(b.sync());
  ASSERT_EQ(b.erase({0}), ack);
  const auto first = b.clock.now();
  ASSERT_EQ(b.write_memory(0x08000000, Bytes(256, 1)), ack);
  ASSERT_EQ(b.write_memory(0x08000100, Bytes(100, 2)), ack);
  const ProgrammingTiming timing = b.synth.programming_timing();
  EXPECT_EQ(timing.first_write_command, first);
  EXPECT_EQ(timing.last_data_ack, b.clock.now());
  EXPECT_EQ(timing.chunks, 2u);
  EXPECT_EQ(timing.bytes, 356u);
}

}  // namespace
}  // namespace vantrel_sim::testing
