// The voice board update against the simulated synth's STM32 bootloader: the bytes it took,
// write by write, for the carried images and for lengths at the edges of a page and a chunk;
// the posts and log lines; what the flash holds afterwards; and every way a step can fail.
#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "board_fixture.hpp"
#include "firmware/images.hpp"
#include "pemrin_core/firmware_update.hpp"
#include "util/fatal_error.hpp"

namespace firmware_update_test {
namespace {

using namespace std::chrono_literals;
using pemrin_core::Duration;
using pemrin_core::UpdateError;
using vantrel_sim::Fault;
using vantrel_sim::FaultKind;

constexpr Duration timeout = Duration::from_secs(10);
const Bytes start_voice_bootloader{0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x01, 0xF7};
const Bytes start_voice{0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x02, 0xF7};

Bytes joined(const std::vector<Bytes>& writes) {
  Bytes all;
  for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
  return all;
}

class VoiceUpdateTest : public BoardFixture {
 protected:
  pemrin_core::Result<> update(std::span<const std::uint8_t> image, Duration t = timeout) {
    return pemrin_core::update_voice(image, *midi_, *serial_, posts_, t);
  }
  // The writes of a healthy call on a fresh synth, whose bootloader checked every frame and
  // its checksum: the reference for calls that meet a fault.
  std::vector<Bytes> healthy_run(std::span<const std::uint8_t> image) {
    start();
    EXPECT_TRUE(update(image).has_value());
    return synth_->serial_writes();
  }
};

struct VoiceTrace {
  const char* name;
  Bytes image;
  unsigned pages;
  std::vector<Bytes> erase;  // 44 BB, the page count less one, each page number, the checksum
  std::size_t chunks;
  std::uint8_t last_count;
  Bytes last_address;  // big-endian
};

// Every byte of a two-chunk call as AN3155 gives it, checksums worked out by hand: a full
// chunk whose data XOR to 0x80 (count FF, so checksum 7F) and a one-byte chunk 3C (count 00,
// checksum 3C); address frames 08000000 (XOR 08) and 08000100 (XOR 09); one page erased.
TEST_F(VoiceUpdateTest, TheBytesOfATwoChunkImageAreTheAn3155Frames) {
  Bytes image(257);
  std::iota(image.begin(), image.begin() + 256, std::uint8_t{0});  // 00..FF XOR to 00
  image[0] = 0x80;
  image[256] = 0x3C;
  start();
  posts_ = PostRecorder(clock_);
  ASSERT_TRUE(update(image).has_value());
  const Bytes first_data(image.begin(), image.begin() + 256);
  EXPECT_EQ(synth_->serial_writes(), (std::vector<Bytes>{
                                         {0x7F},
                                         {0x44, 0xBB},
                                         {0x00, 0x00},
                                         {0x00, 0x00},
                                         {0x00},
                                         {0x31, 0xCE},
                                         {0x08, 0x00, 0x00, 0x00},
                                         {0x08},
                                         {0xFF},
                                         first_data,
                                         {0x7F},
                                         {0x31, 0xCE},
                                         {0x08, 0x00, 0x01, 0x00},
                                         {0x09},
                                         {0x00},
                                         {0x3C},
                                         {0x3C},
                                     }));
  EXPECT_EQ(posts_.posts(), (std::vector<Post>{Status{"Connecting..."}, Progress{0.0F}, Busy{true},
                                               Status{"Erasing..."}, Status{"Programming..."}, Busy{false},
                                               Progress{0.0F}, Progress{1.0F}}));
}

TEST_F(VoiceUpdateTest, ProgressStepsEvenlyFromTheFirstChunkToTheLast) {
  start();
  ASSERT_TRUE(update(pattern_image(3 * 256)).has_value());
  const auto posts = posts_.posts();
  EXPECT_EQ(std::vector<Post>(posts.end() - 3, posts.end()),
            (std::vector<Post>{Progress{0.0F}, Progress{0.5F}, Progress{1.0F}}));
}

TEST_F(VoiceUpdateTest, WireTracePostsLinesAndFlashForEachLength) {
  const std::vector<VoiceTrace> cases{
      {"voice update firmware", bytes_of(firmware::voice_update_firmware()), 1,
       {{0x44, 0xBB}, {0x00, 0x00}, {0x00, 0x00}, {0x00}}, 164, 0xDF, {0x08, 0x00, 0xA3, 0x00}},
      {"voice firmware", bytes_of(firmware::voice_firmware()), 6,
       {{0x44, 0xBB}, {0x00, 0x05}, {0x00, 0x00}, {0x00, 0x01}, {0x00, 0x02}, {0x00, 0x03}, {0x00, 0x04},
        {0x00, 0x05}, {0x04}},
       2824, 0xCC, {0x08, 0x0B, 0x07, 0x00}},
      {"one page exactly", pattern_image(0x20000), 1, {{0x44, 0xBB}, {0x00, 0x00}, {0x00, 0x00}, {0x00}}, 512, 0xFF,
       {0x08, 0x01, 0xFF, 0x00}},
      {"one byte past a page", pattern_image(0x20001), 2,
       {{0x44, 0xBB}, {0x00, 0x01}, {0x00, 0x00}, {0x00, 0x01}, {0x00}}, 513, 0x00, {0x08, 0x02, 0x00, 0x00}},
      {"one short chunk", pattern_image(100), 1, {{0x44, 0xBB}, {0x00, 0x00}, {0x00, 0x00}, {0x00}}, 1, 0x63,
       {0x08, 0x00, 0x00, 0x00}},
      {"one full chunk", pattern_image(256), 1, {{0x44, 0xBB}, {0x00, 0x00}, {0x00, 0x00}, {0x00}}, 1, 0xFF,
       {0x08, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    posts_ = PostRecorder(clock_);
    ASSERT_TRUE(update(c.image).has_value());

    // The bootloader checks every checksum (a wrong one is a NACK, and the call fails), so
    // these rows look at the frame layout; the bytes themselves are in the two-chunk test.
    const auto writes = synth_->serial_writes();
    ASSERT_EQ(writes.size(), 1 + c.erase.size() + 6 * c.chunks);
    EXPECT_EQ(writes[0], Bytes{0x7F});
    EXPECT_EQ(std::vector<Bytes>(writes.begin() + 1, writes.begin() + 1 + static_cast<std::ptrdiff_t>(c.erase.size())),
              c.erase);
    // Every full chunk carries the count byte FF; the last one its own, at its own address.
    const std::size_t first = 1 + c.erase.size();
    EXPECT_EQ(writes[first + 3], (c.image.size() >= 256 ? Bytes{0xFF} : Bytes{c.last_count}));
    EXPECT_EQ(writes[first + 1], (Bytes{0x08, 0x00, 0x00, 0x00}));
    EXPECT_EQ(writes[first + 2], Bytes{0x08});
    const std::size_t last = writes.size() - 6;
    EXPECT_EQ(writes[last + 1], c.last_address);
    EXPECT_EQ(writes[last + 3], Bytes{c.last_count});
    EXPECT_EQ(writes[last + 4].size(), std::size_t{c.last_count} + 1);
    // Three acknowledgements to open the exchange, three per chunk; then the voice update
    // firmware, once started, greets its peer with a ready byte.
    Bytes answers(3 + 3 * c.chunks, 0x79);
    if (c.image == bytes_of(firmware::voice_update_firmware())) answers.push_back(0x31);
    EXPECT_EQ(synth_->serial_output(), answers);
    EXPECT_EQ(synth_->midi_received(), (std::vector<Bytes>{start_voice_bootloader, start_voice}));

    // One progress post per chunk, from 0 to 1 (a single chunk is 1 at once); the steps
    // between are in the two-chunk and three-chunk tests.
    const std::vector<Post> opening{Status{"Connecting..."}, Progress{0.0F}, Busy{true}, Status{"Erasing..."},
                                    Status{"Programming..."}, Busy{false}};
    const auto posts = posts_.posts();
    ASSERT_EQ(posts.size(), opening.size() + c.chunks);
    EXPECT_EQ(std::vector<Post>(posts.begin(), posts.begin() + static_cast<std::ptrdiff_t>(opening.size())), opening);
    EXPECT_EQ(posts[opening.size()], Post(Progress{c.chunks == 1 ? 1.0F : 0.0F}));
    EXPECT_EQ(posts.back(), Post(Progress{1.0F}));

    EXPECT_EQ(update_lines(), (Lines{
                                  "INFO [pemrin_core::firmware_update] Connecting to voice",
                                  "DEBUG [pemrin_core::firmware_update] Starting bootloader",
                                  "DEBUG [pemrin_core::firmware_update] Connecting to bootloader",
                                  "INFO [pemrin_core::firmware_update] Erasing voice: " + std::to_string(c.pages) +
                                      " pages",
                                  "DEBUG [pemrin_core::firmware_update] Sending checksum",
                                  "DEBUG [pemrin_core::firmware_update] Waiting for voice",
                                  "INFO [pemrin_core::firmware_update] Programming voice",
                                  "DEBUG [pemrin_core::firmware_update] Starting voice",
                              }));

    const auto flash = synth_->voice_flash();
    EXPECT_TRUE(std::equal(c.image.begin(), c.image.end(), flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(c.image.size()),
                            flash.begin() + static_cast<std::ptrdiff_t>(c.pages * 0x20000),
                            [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(synth_->voice_mode(), vantrel_sim::VoiceMode::Program);
  }
}

TEST_F(VoiceUpdateTest, TheUpdateFirmwareIsLeftRunningAsTheUiPeer) {
  start();
  ASSERT_TRUE(update(firmware::voice_update_firmware()).has_value());
  EXPECT_TRUE(synth_->ui_peer_running());
}

struct VoiceFailure {
  const char* name;
  Fault fault;
  UpdateError::Kind kind;
  std::size_t writes;  // how many writes of the healthy call went out, the last the one refused
  // For a silent device: how long after the last post the call gave up.
  std::chrono::nanoseconds at_least{0};
  std::chrono::nanoseconds at_most{0};
};

TEST_F(VoiceUpdateTest, AFailedStepEndsTheCallAndNothingMoreIsSent) {
  using K = UpdateError::Kind;
  // The voice update firmware: 5 writes open the exchange (P = 1), 6 per chunk, 164 chunks.
  const std::vector<VoiceFailure> cases{
      {"NACK of the synchronisation", {FaultKind::NackSync, 1}, K::ConnectionError, 1},
      {"NACK of the erase command", {FaultKind::NackEraseCommand, 1}, K::ConnectionError, 2},
      {"NACK of the page list", {FaultKind::NackEraseList, 1}, K::ConnectionError, 5},
      {"NACK of the first Write Memory", {FaultKind::NackWriteCommand, 1}, K::ConnectionError, 6},
      {"NACK of the second address", {FaultKind::NackWriteAddress, 2}, K::ConnectionError, 5 + 6 + 3},
      {"NACK of the last data", {FaultKind::NackWriteData, 164}, K::ConnectionError, 5 + 6 * 164},
      // The clear after StartVoiceBootloader comes between the last post and the wait: 1 s.
      {"silent synchronisation", {FaultKind::SilentSync, 1}, K::Timeout, 1, 11s, 12s},
      {"silent erase command", {FaultKind::SilentEraseCommand, 1}, K::Timeout, 2, 10s, 11s},
      {"silent erase", {FaultKind::SilentEraseList, 1}, K::Timeout, 5, 20s, 21s},
      {"silent third Write Memory", {FaultKind::SilentWriteCommand, 3}, K::Timeout, 5 + 12 + 1, 10s, 11s},
      {"silent first address", {FaultKind::SilentWriteAddress, 1}, K::Timeout, 5 + 3, 10s, 11s},
      {"silent last data", {FaultKind::SilentWriteData, 164}, K::Timeout, 5 + 6 * 164, 10s, 11s},
  };
  const auto image = firmware::voice_update_firmware();
  // The writes of a healthy call, whose every frame the bootloader has checked: each failed
  // call sent the same up to the step that failed, and nothing after it.
  const auto healthy = healthy_run(image);
  ASSERT_EQ(healthy.size(), 5 + 6 * 164u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vantrel_sim::SynthConfig config;
    config.faults = {c.fault};
    start(config);
    posts_ = PostRecorder(clock_);
    const auto result = update(image);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(synth_->serial_writes(), std::vector<Bytes>(healthy.begin(), healthy.begin() + static_cast<std::ptrdiff_t>(c.writes)));
    EXPECT_EQ(synth_->midi_received(), std::vector<Bytes>{start_voice_bootloader});
    if (c.kind == K::Timeout) {
      EXPECT_GE(since_last_post(), c.at_least);
      EXPECT_LE(since_last_post(), c.at_most);
    }
  }
}

TEST_F(VoiceUpdateTest, TheSynthGoneMidChunkIsAnIoErrorAndAnEndOfTheTalk) {
  const auto image = firmware::voice_update_firmware();
  const auto healthy = joined(healthy_run(image));
  // 8 bytes open the exchange and every full chunk takes 265: gone 100 bytes into the data of
  // the third chunk.
  const std::uint64_t gone_at = 8 + 2 * 265 + 8 + 100;
  vantrel_sim::SynthConfig config;
  config.faults = {{FaultKind::DeviceGone, gone_at}};
  start(config);
  const auto result = update(image);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), UpdateError::Kind::IoError);
  EXPECT_EQ(joined(synth_->serial_writes()), Bytes(healthy.begin(), healthy.begin() + gone_at));
  EXPECT_EQ(synth_->midi_received(), std::vector<Bytes>{start_voice_bootloader});

  // The next call cannot start the bootloader of a synth that has gone.
  synth_->clear_records();
  const auto again = update(image);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), UpdateError::Kind::ConnectionError);
  EXPECT_TRUE(synth_->serial_writes().empty());
}

// Each log line comes before the step it announces: a synth unplugged after a given number of
// serial bytes ends the call in the middle of a step, and the lines stop there.
TEST_F(VoiceUpdateTest, EachLogLineComesBeforeTheStepItAnnounces) {
  const Lines all{
      "INFO [pemrin_core::firmware_update] Connecting to voice",
      "DEBUG [pemrin_core::firmware_update] Starting bootloader",
      "DEBUG [pemrin_core::firmware_update] Connecting to bootloader",
      "INFO [pemrin_core::firmware_update] Erasing voice: 1 pages",
      "DEBUG [pemrin_core::firmware_update] Sending checksum",
      "DEBUG [pemrin_core::firmware_update] Waiting for voice",
      "INFO [pemrin_core::firmware_update] Programming voice",
  };
  struct Case {
    const char* step;
    std::uint64_t gone_at;  // serial bytes the synth takes before it goes
    std::size_t lines;
  };
  // The opening writes: 7F | 44 BB | 00 00 (count) | 00 00 (page 0) | 00 (checksum) | 31 CE.
  const Case cases[] = {
      {"the wait for the synchronisation", 1, 3},
      {"the wait for the erase command", 3, 4},
      {"the write of the page number", 5, 4},
      {"the write of the checksum", 7, 5},
      {"the wait for the erase", 8, 6},
      {"the wait for the first Write Memory", 10, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    vantrel_sim::SynthConfig config;
    config.faults = {{FaultKind::DeviceGone, c.gone_at}};
    start(config);
    const auto result = update(firmware::voice_update_firmware());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), UpdateError::Kind::IoError);
    EXPECT_EQ(update_lines(), Lines(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.lines)));
  }
}

TEST_F(VoiceUpdateTest, StrayBytesBeforeEveryAnswerAreSkipped) {
  const auto image = firmware::voice_update_firmware();
  const auto healthy = healthy_run(image);
  vantrel_sim::SynthConfig config;
  config.faults = {{FaultKind::StrayBytes, 3}};
  start(config);
  ASSERT_TRUE(update(image).has_value());
  EXPECT_EQ(synth_->serial_writes(), healthy);
  const auto output = synth_->serial_output();
  // Before each of the bootloader's answers and before the started program's ready byte.
  EXPECT_EQ(std::count(output.begin(), output.end(), 0x5A), 3 * (3 + 3 * 164 + 1));
  const auto flash = synth_->voice_flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

TEST_F(VoiceUpdateTest, TheEraseMayTakeLongerThanTheCallersTimeOut) {
  vantrel_sim::SynthConfig config;
  config.faults = {{FaultKind::SlowErase, 15000}};
  start(config);
  const auto image = firmware::voice_update_firmware();
  ASSERT_TRUE(update(image).has_value());
  const auto flash = synth_->voice_flash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

TEST_F(VoiceUpdateTest, AnEmptyImageIsABrokenPreconditionNotAMassErase) {
  start();
  EXPECT_THROW((void)update({}), util::FatalErrorUnwind);
  EXPECT_TRUE(synth_->serial_writes().empty());
  EXPECT_TRUE(synth_->midi_received().empty());
}

class WaitForAckTest : public BoardFixture {};

TEST_F(WaitForAckTest, ASilentLineTimesOutAfterTheTimeOut) {
  start();
  const auto begin = clock_.now();
  const auto result = pemrin_core::wait_for_ack(*serial_, timeout);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), UpdateError::Kind::Timeout);
  EXPECT_GE(clock_.now() - begin, 10s);
  EXPECT_LE(clock_.now() - begin, 11s);
}

TEST_F(WaitForAckTest, AnAckAfterStrayBytesCountsWithinTheTimeOut) {
  vantrel_sim::SynthConfig config;
  config.voice_mode = vantrel_sim::VoiceMode::Bootloader;
  config.timing.reply_delay = 9500ms;
  config.faults = {{FaultKind::StrayBytes, 2}};
  start(config);
  ASSERT_TRUE(serial_->write_all_timeout(Bytes{0x7F}, timeout).has_value());
  EXPECT_TRUE(pemrin_core::wait_for_ack(*serial_, timeout).has_value());
  EXPECT_EQ(synth_->serial_output(), (Bytes{0x5A, 0x5A, 0x79}));
}

TEST_F(WaitForAckTest, AByteJustBeforeTheTimeOutStartsOneMoreFullWait) {
  // The UI-update peer's ready byte is no ACK: it answers a segment header at 9.5 s, and the
  // next read waits the full 10 s again.
  vantrel_sim::SynthConfig config;
  config.voice_holds_update_firmware = true;
  config.timing.reply_delay = 9500ms;
  start(config);
  ASSERT_TRUE(pemrin_core::wait_for_ready(*serial_, timeout).has_value());  // the peer's greeting
  synth_->clear_records();
  for (const Bytes& header : {Bytes{1, 0, 0, 0}, Bytes{0, 0, 0, 0}, Bytes{0, 1, 0, 0}}) {
    ASSERT_TRUE(serial_->write_all_timeout(header, timeout).has_value());
  }
  const auto begin = clock_.now();
  const auto result = pemrin_core::wait_for_ack(*serial_, timeout);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), UpdateError::Kind::Timeout);
  EXPECT_EQ(synth_->serial_output(), Bytes{0x31});
  EXPECT_GT(clock_.now() - begin, 19s);
  EXPECT_LE(clock_.now() - begin, 21s);
}

TEST_F(WaitForAckTest, SendBootloaderCommandSendsTheCommandAndItsComplement) {
  vantrel_sim::SynthConfig config;
  config.voice_mode = vantrel_sim::VoiceMode::Bootloader;
  config.faults = {{FaultKind::NackWriteCommand, 1}};
  start(config);
  ASSERT_TRUE(serial_->write_all_timeout(Bytes{0x7F}, timeout).has_value());
  ASSERT_TRUE(pemrin_core::wait_for_ack(*serial_, timeout).has_value());
  const auto refused = pemrin_core::send_bootloader_command(*serial_, 0x31, timeout);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), UpdateError::Kind::ConnectionError);
  EXPECT_TRUE(pemrin_core::send_bootloader_command(*serial_, 0x31, timeout).has_value());
  EXPECT_EQ(synth_->serial_writes(), (std::vector<Bytes>{{0x7F}, {0x31, 0xCE}, {0x31, 0xCE}}));
  EXPECT_EQ(synth_->serial_output(), (Bytes{0x79, 0x1F, 0x79}));
}

}  // namespace
}  // namespace firmware_update_test
