// The UI board update against the simulated synth's UI-update peer (the voice update firmware
// running in the voice processor): the stream of the carried UI image write by write, small
// segment lists at the edges, the posts and lines, the UI flash afterwards, and the failures.
#include <gtest/gtest.h>

#include <chrono>

#include "board_fixture.hpp"
#include "firmware/images.hpp"
#include "pemrin_core/firmware_update.hpp"

namespace firmware_update_test {
namespace {

using namespace std::chrono_literals;
using pemrin_core::Duration;
using pemrin_core::FlashSegment;
using pemrin_core::UpdateError;
using vantrel_sim::Fault;
using vantrel_sim::FaultKind;

// Shorter than the 20 s allowed after a segment header, so the failure cases can tell which of the
// two bounds ended a wait.
constexpr Duration timeout = Duration::from_secs(10);

// Least significant byte first, the order of counts, offsets and sizes on the wire: 801876 is
// 0x000C3C54 and becomes 54 3C 0C 00.
Bytes little_endian32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// Cuts the data as the update sends it: 256 bytes at a time with a shorter last chunk and no
// padding. 300 bytes give chunks of 256 and 44; empty data gives none.
std::vector<Bytes> chunks_of(std::span<const std::uint8_t> data) {
  std::vector<Bytes> chunks;
  for (std::size_t at = 0; at < data.size(); at += 256) {
    chunks.push_back(bytes_of(data.subspan(at, std::min<std::size_t>(256, data.size() - at))));
  }
  return chunks;
}

Bytes joined(const std::vector<Bytes>& writes) {
  Bytes all;
  for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
  return all;
}

std::vector<FlashSegment> carried_segments() {
  return {{0, firmware::ui_program_segment()}, {0x1A5000, firmware::ui_data_segment()}};
}

// A test calls start_peer() first and update() after it, since the ready bytes that pace the
// update come from the voice update firmware that start_peer() leaves running.
class UiUpdateTest : public BoardFixture {
 protected:
  // The driver's order: the voice update firmware is written and started first; it is the peer.
  void start_peer(vantrel_sim::SynthConfig config = {}) {
    start(std::move(config));
    ASSERT_TRUE(pemrin_core::update_voice(firmware::voice_update_firmware(), *midi_, *serial_, posts_, timeout)
                    .has_value());
    ASSERT_TRUE(synth_->ui_peer_running());
    // The voice update has left writes, log lines and posts of its own; they are dropped so that a
    // test sees those of the UI update alone. The ready byte sent at the firmware's start still
    // waits to be read, and the update needs it before its first write.
    synth_->clear_records();
    capture_.reset();
    posts_ = PostRecorder(clock_);
  }
  pemrin_core::Result<> update(std::span<const FlashSegment> segments) {
    return pemrin_core::update_ui(segments, *serial_, posts_, timeout);
  }
  void expect_flash_holds(std::span<const FlashSegment> segments) {
    const auto flash = synth_->ui_flash();
    for (const auto& s : segments) {
      EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), flash.begin() + s.offset)) << "offset " << s.offset;
    }
  }
};

TEST_F(UiUpdateTest, TheCarriedImageStreamsAsTwoSegmentsOfChunks) {
  start_peer();
  const auto segments = carried_segments();
  ASSERT_TRUE(update(segments).has_value());

  const auto writes = synth_->serial_writes();
  // One segment count, then for each segment an offset, a size and its chunks: 1 + 2 + 3133 + 2 +
  // 1456 = 4594 writes. The indexes below rely on this count, hence the ASSERT.
  ASSERT_EQ(writes.size(), 1 + 2 + 3133 + 2 + 1456);
  EXPECT_EQ(writes[0], (Bytes{0x02, 0x00, 0x00, 0x00}));
  EXPECT_EQ(writes[1], (Bytes{0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(writes[2], (Bytes{0x54, 0x3C, 0x0C, 0x00}));
  const auto program = chunks_of(firmware::ui_program_segment());
  ASSERT_EQ(program.size(), 3133U);
  EXPECT_EQ(program.back().size(), 84U);
  EXPECT_TRUE(std::equal(program.begin(), program.end(), writes.begin() + 3));
  EXPECT_EQ(writes[3 + 3133], (Bytes{0x00, 0x50, 0x1A, 0x00}));
  EXPECT_EQ(writes[3 + 3133 + 1], (Bytes{0xB6, 0xAF, 0x05, 0x00}));
  const auto data = chunks_of(firmware::ui_data_segment());
  ASSERT_EQ(data.size(), 1456U);
  // The size 0x5AFB6 is 372662: 1455 full chunks make 372480, which leaves 182.
  EXPECT_EQ(data.back().size(), 182U);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), writes.begin() + 3 + 3133 + 2));
  // A ready byte after each header and each chunk; the one to start came when the voice update
  // firmware started, before the records were cleared.
  EXPECT_EQ(synth_->serial_output(), Bytes(1 + 3133 + 1 + 1456, 0x31));

  std::vector<Post> expected{Status{"Connecting..."}, Progress{0.0F}, Busy{true}, Status{"Erasing..."},
                             Status{"Programming..."}, Busy{false}};
  // Progress counts chunks across both segments, 3133 + 1456 = 4589, and does not start again at
  // the second. The second header falls between chunks 3133 and 3134, so its Programming and Busy
  // posts stand before the progress of chunk 3134.
  for (int n = 1; n <= 4589; ++n) {
    if (n == 3134) {
      expected.push_back(Status{"Programming..."});
      expected.push_back(Busy{false});
    }
    expected.push_back(Progress{static_cast<float>(n) / 4589.0F});
  }
  // The closing post comes on top of the last chunk's 4589 / 4589, so the posts end with 1.0
  // twice.
  expected.push_back(Progress{1.0F});
  EXPECT_EQ(posts_.posts(), expected);
  EXPECT_EQ(posts_.posts()[posts_.posts().size() - 2].fraction, 1.0F);

  EXPECT_EQ(update_lines(), (Lines{
                                "INFO [pemrin_core::firmware_update] Connecting to UI",
                                "INFO [pemrin_core::firmware_update] Erasing UI",
                                "DEBUG [pemrin_core::firmware_update] Waiting for UI",
                                "INFO [pemrin_core::firmware_update] Programming UI",
                                "DEBUG [pemrin_core::firmware_update] Waiting for UI",
                                "INFO [pemrin_core::firmware_update] Programming UI",
                            }));
  expect_flash_holds(segments);
}

// One row of the edge table. segment_data and offsets run in parallel: element i of each makes
// segment i, so both need the same length.
struct UiEdge {
  const char* name;
  std::vector<Bytes> segment_data;
  std::vector<std::uint32_t> offsets;
  std::vector<Bytes> writes;
  std::vector<Post> posts;
};

TEST_F(UiUpdateTest, SmallSegmentListsAtTheEdges) {
  const Bytes ten = pattern_image(10);
  const Bytes three_hundred = pattern_image(300);
  const auto head = [](std::vector<Post> rest) {
    std::vector<Post> posts{Status{"Connecting..."}, Progress{0.0F}, Busy{true}, Status{"Erasing..."}};
    posts.insert(posts.end(), rest.begin(), rest.end());
    return posts;
  };
  // Progress is divided by the chunk count of the bytes taken together, not by the sum over the
  // segments. In the first case 10 bytes make one chunk, which gives 1.0. In the second, 600 bytes
  // make 3 chunks while two segments of 300 send 2 each, so progress reaches 4/3 before the
  // closing 1.0.
  const std::vector<UiEdge> cases{
      {"an empty segment sends its header and no chunk",
       {{}, ten},
       {0x1000, 0x2000},
       {{0x02, 0, 0, 0}, {0x00, 0x10, 0, 0}, {0, 0, 0, 0}, {0x00, 0x20, 0, 0}, {0x0A, 0, 0, 0}, ten},
       head({Status{"Programming..."}, Busy{false}, Status{"Programming..."}, Busy{false}, Progress{1.0F},
             Progress{1.0F}})},
      {"chunks of single segments add up past the total's",
       {three_hundred, three_hundred},
       {0x0, 0x10000},
       {{0x02, 0, 0, 0},
        {0, 0, 0, 0},
        {0x2C, 0x01, 0, 0},
        Bytes(three_hundred.begin(), three_hundred.begin() + 256),
        Bytes(three_hundred.begin() + 256, three_hundred.end()),
        {0x00, 0x00, 0x01, 0x00},
        {0x2C, 0x01, 0, 0},
        Bytes(three_hundred.begin(), three_hundred.begin() + 256),
        Bytes(three_hundred.begin() + 256, three_hundred.end())},
       head({Status{"Programming..."}, Busy{false}, Progress{1.0F / 3.0F}, Progress{2.0F / 3.0F},
             Status{"Programming..."}, Busy{false}, Progress{3.0F / 3.0F}, Progress{4.0F / 3.0F},
             Progress{1.0F}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_peer();
    std::vector<FlashSegment> segments;
    for (std::size_t i = 0; i < c.segment_data.size(); ++i) segments.push_back({c.offsets[i], c.segment_data[i]});
    ASSERT_TRUE(update(segments).has_value());
    EXPECT_EQ(synth_->serial_writes(), c.writes);
    EXPECT_EQ(posts_.posts(), c.posts);
    expect_flash_holds(segments);
  }
}

// at_least and at_most bound the time from the last post to the return of the update, so they
// measure the one wait that failed and not the run before it.
struct UiFailure {
  const char* name;
  Fault fault;
  std::size_t writes;  // writes of the healthy stream that went out
  std::chrono::nanoseconds at_least;
  std::chrono::nanoseconds at_most;
};

TEST_F(UiUpdateTest, ASilentPeerTimesOutWithinItsBoundAndNothingMoreIsSent) {
  const auto segments = carried_segments();
  // Holds the stream up to the end of the program segment, 3 + 3133 = 3136 writes. The last case
  // goes past it, so its contents are compared for those 3136 and its count for the full 4594.
  std::vector<Bytes> healthy{little_endian32(2), little_endian32(0), little_endian32(801876)};
  const auto program = chunks_of(firmware::ui_program_segment());
  healthy.insert(healthy.end(), program.begin(), program.end());
  // The header waits are 20 s although the caller's time-out is 10 s.
  const std::vector<UiFailure> cases{
      {"no ready byte to start", {FaultKind::SilentUiStart, 1}, 0, 10s, 11s},
      {"no ready byte after the first header", {FaultKind::SilentUiSegment, 1}, 3, 20s, 21s},
      {"no ready byte after the fifth chunk", {FaultKind::SilentUiChunk, 5}, 3 + 5, 10s, 11s},
      {"no ready byte after the last chunk", {FaultKind::SilentUiChunk, 4589}, 3 + 3133 + 2 + 1456, 10s, 11s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vantrel_sim::SynthConfig config;
    config.faults = {c.fault};
    start_peer(config);
    const auto result = update(segments);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), UpdateError::Kind::Timeout);
    const auto writes = synth_->serial_writes();
    ASSERT_EQ(writes.size(), c.writes);
    const auto compared = std::min(c.writes, healthy.size());
    EXPECT_TRUE(std::equal(healthy.begin(), healthy.begin() + static_cast<std::ptrdiff_t>(compared), writes.begin()));
    EXPECT_GE(since_last_post(), c.at_least);
    EXPECT_LE(since_last_post(), c.at_most);
  }
}

TEST_F(UiUpdateTest, TheSynthGoneMidChunkIsAnIoError) {
  // The fault counts the host's bytes from the start of the run: those of the voice update
  // firmware (8 to open the exchange, 9 besides the image bytes per chunk) come first.
  const std::uint64_t voice_bytes = 8 + 164 * 9 + firmware::voice_update_firmware().size();
  // Gone 100 bytes into the fourth chunk: 12 header bytes and three chunks before it.
  const std::uint64_t ui_bytes = 12 + 3 * 256 + 100;
  vantrel_sim::SynthConfig config;
  config.faults = {{FaultKind::DeviceGone, voice_bytes + ui_bytes}};
  start_peer(config);
  const auto result = update(carried_segments());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), UpdateError::Kind::IoError);
  Bytes healthy = joined({little_endian32(2), little_endian32(0), little_endian32(801876)});
  healthy.insert(healthy.end(), firmware::ui_program_segment().begin(), firmware::ui_program_segment().end());
  // 12 + 768 + 100 = 880 bytes: the fourth chunk's first 100 bytes arrive and nothing after them.
  // The comparison is of one run of bytes, whatever pieces the cut write was recorded in.
  healthy.resize(ui_bytes);
  EXPECT_EQ(joined(synth_->serial_writes()), healthy);
}

// Bytes other than 0x31 must be read past, not taken for a ready byte or an error.
TEST_F(UiUpdateTest, StrayBytesAndASlowEraseAreRiddenOut) {
  vantrel_sim::SynthConfig config;
  config.faults = {{FaultKind::StrayBytes, 2}, {FaultKind::SlowErase, 15000}};
  start_peer(config);
  const auto segments = carried_segments();
  ASSERT_TRUE(update(segments).has_value());
  const auto output = synth_->serial_output();
  // Two stray bytes for each of the 4591 ready bytes, 9182 together.
  EXPECT_EQ(std::count(output.begin(), output.end(), 0x5A), 2 * (1 + 3133 + 1 + 1456));
  expect_flash_holds(segments);
}

class WaitForReadyTest : public BoardFixture {};

TEST_F(WaitForReadyTest, AByteJustBeforeTheTimeOutStartsOneMoreFullWait) {
  // The bootloader's ACK is no ready byte: it comes at 9.5 s, the next read waits 10 s more.
  vantrel_sim::SynthConfig config;
  // In bootloader mode the byte 0x7F is answered with 0x79, which gives a reply that is not the
  // ready byte 0x31.
  config.voice_mode = vantrel_sim::VoiceMode::Bootloader;
  config.timing.reply_delay = 9500ms;
  start(config);
  ASSERT_TRUE(serial_->write_all_timeout(Bytes{0x7F}, timeout).has_value());
  const auto begin = clock_.now();
  const auto result = pemrin_core::wait_for_ready(*serial_, timeout);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), UpdateError::Kind::Timeout);
  EXPECT_EQ(synth_->serial_output(), Bytes{0x79});
  // The time-out bounds one read, not the whole wait, so an unexpected byte starts it afresh: 9.5
  // s to the byte and 10 s after it make 19.5 s, between the two bounds.
  EXPECT_GT(clock_.now() - begin, 19s);
  EXPECT_LE(clock_.now() - begin, 21s);
}

// Nothing is sent, so nothing answers and the first read already runs out: one time-out, not two.
TEST_F(WaitForReadyTest, ASilentLineTimesOutAfterTheTimeOut) {
  start();
  const auto begin = clock_.now();
  const auto result = pemrin_core::wait_for_ready(*serial_, timeout);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), UpdateError::Kind::Timeout);
  EXPECT_GE(clock_.now() - begin, 10s);
  EXPECT_LE(clock_.now() - begin, 11s);
}

}  // namespace
}  // namespace firmware_update_test
