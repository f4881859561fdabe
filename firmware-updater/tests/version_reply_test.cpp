// The version reply handler: which messages it takes, the text and USB hash it leaves, its two
// Debug lines, and the readable text it makes of bytes that are not UTF-8.
#include "version_reply.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "util/log_capture.hpp"

namespace firmware_updater {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;
using Groups = std::array<std::uint8_t, 10>;

constexpr Groups hash_1 = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr Groups hash_2 = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr Groups hash_3 = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Seven bits per byte, least significant group first: 0x70 + (0x72 << 7) gives 0x3970, and the
// remaining groups bring it to 0x6bb932f970, the value in updater_line.
constexpr Groups updater_hash = {0x70, 0x72, 0x4B, 0x49, 0x3B, 0x0D, 0, 0, 0, 0};
// Nine groups of seven bits make 63, and the tenth byte's single bit makes 64, so this decodes to
// the largest uint64_t.
constexpr Groups all_bits = {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x01};

// Lays out a reply as 7 header bytes, three 10-byte hashes in the order UI, USB, Voice, then the
// text from index 37 and one closing byte. With no text that is 38 bytes, the shortest message the
// handler takes.
Bytes reply(const Groups& ui, const Groups& usb, const Groups& voice, const Bytes& text, std::uint8_t end = 0xF7) {
  Bytes m = {0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x05};
  m.insert(m.end(), ui.begin(), ui.end());
  m.insert(m.end(), usb.begin(), usb.end());
  m.insert(m.end(), voice.begin(), voice.end());
  m.insert(m.end(), text.begin(), text.end());
  m.push_back(end);
  return m;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Hashes are given as the log prints them: lowercase hex without prefix or leading zeros.
std::string hashes_line(std::string_view ui, std::string_view usb, std::string_view voice) {
  return "DEBUG [firmware_updater] Got version hashes: UI " + std::string(ui) + ", USB " + std::string(usb) +
         ", Voice " + std::string(voice);
}
const std::string updater_line = "DEBUG [firmware_updater] Updater version hash is 6bb932f970";

// Calls the handler directly, with no MIDI connection or thread. The USB hash outlives each test,
// so the constructor overwrites what the previous one left with a value that no reply here
// carries. `text` must be declared before `handler`, whose initializer uses it.
class VersionReplyTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t untouched = 0xDEADBEEF;
  std::shared_ptr<SharedVersionText> text = std::make_shared<SharedVersionText>("1.0");
  pemrin_core::MidiInputHandler handler = make_version_reply_handler(text);
  util::log::ScopedCapture capture;

  VersionReplyTest() { synth_usb_version_hash().store(untouched); }
  void receive(const Bytes& message) { handler(12345, message); }
};

// The 1, 2, 3 case also pins the field order: the stored hash is the middle one, and it is stored
// even when the text becomes "Corrupted".
TEST_F(VersionReplyTest, RepliesSetTheTextAndTheUsbHash) {
  struct Case {
    std::string name;
    Bytes message;
    std::string text;
    std::uint64_t usb_hash;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"agreeing hashes: the text", reply(hash_2, hash_2, hash_2, text_bytes("V2.0")), "V2.0", 2,
       {hashes_line("2", "2", "2"), updater_line}},
      {"exactly 38 bytes: the empty text", reply(hash_1, hash_1, hash_1, {}), "", 1,
       {hashes_line("1", "1", "1"), updater_line}},
      {"hashes 1, 2, 3: Corrupted", reply(hash_1, hash_2, hash_3, text_bytes("V2.0")), "Corrupted", 2,
       {hashes_line("1", "2", "3"), updater_line}},
      {"the updater's own hash three times", reply(updater_hash, updater_hash, updater_hash, text_bytes("V2.0")),
       "V2.0", 0x6BB932F970, {hashes_line("6bb932f970", "6bb932f970", "6bb932f970"), updater_line}},
      {"all 64 bits", reply(all_bits, all_bits, all_bits, text_bytes("V9.9")), "V9.9",
       std::numeric_limits<std::uint64_t>::max(),
       {hashes_line("ffffffffffffffff", "ffffffffffffffff", "ffffffffffffffff"), updater_line}},
      {"the last byte is never text", reply(hash_1, hash_1, hash_1, text_bytes("V1.9"), 'X'), "V1.9", 1,
       {hashes_line("1", "1", "1"), updater_line}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text and log start afresh for each case. The hash is not reset, but neighbouring cases
    // expect different values, so a missed store would still show.
    text->set("1.0");
    capture.reset();
    receive(c.message);
    EXPECT_EQ(text->get(), c.text);
    EXPECT_EQ(synth_usb_version_hash().load(), c.usb_hash);
    EXPECT_EQ(capture.lines(), c.lines);
  }
}

// The echo is long enough to be a reply, so only its command byte at index 6 can rule it out,
// while the short reply has the right header and fails on length alone.
TEST_F(VersionReplyTest, OtherMessagesChangeNothingAndLogNothing) {
  Bytes short_reply = reply(hash_1, hash_1, hash_1, {});
  short_reply.pop_back();  // 37 bytes
  Bytes echo = reply(hash_1, hash_1, hash_1, text_bytes("V2.0"));
  echo[6] = 0x04;  // the RequestVersion code
  const std::vector<Bytes> messages = {
      short_reply, echo, {0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x04, 0xF7}, {0x90, 0x40, 0x7F}, {0xB0, 0x07, 0x64},
      {0xF8}, {0xFE},
  };
  for (const auto& m : messages) receive(m);
  EXPECT_EQ(text->get(), "1.0");
  EXPECT_EQ(synth_usb_version_hash().load(), untouched);
  EXPECT_TRUE(capture.lines().empty());
}

// Text starts at index 37, so long_text[986] is byte 1023 of the message. The first piece drops it
// as its closing byte and keeps 1024 - 38 = 986 letters. The second piece has 476 bytes, enough
// for a reply by length, but lacks the header and is ignored.
TEST_F(VersionReplyTest, OfAReplyInPiecesOnlyTheFirstPieceCounts) {
  Bytes long_text(1500 - 38, 'a');
  long_text[1023 - 37] = 'Z';  // the first piece's last byte: not text
  const Bytes whole = reply(hash_1, hash_1, hash_1, long_text);
  ASSERT_EQ(whole.size(), 1500u);
  receive(Bytes(whole.begin(), whole.begin() + 1024));
  const std::string first_text = text->get();
  receive(Bytes(whole.begin() + 1024, whole.end()));
  EXPECT_EQ(text->get(), first_text);
  EXPECT_EQ(first_text, std::string(1024 - 38, 'a'));
}

// The first reply leaves "Corrupted" and hash 2, and neither may stick once a good one arrives.
TEST_F(VersionReplyTest, ALaterReplyReplacesAnEarlierOne) {
  receive(reply(hash_1, hash_2, hash_3, {}));
  receive(reply(hash_3, hash_3, hash_3, text_bytes("V2.1")));
  EXPECT_EQ(text->get(), "V2.1");
  EXPECT_EQ(synth_usb_version_hash().load(), 3u);
}

TEST_F(VersionReplyTest, TheHandlerHoldsTheTextUntilItIsReleased) {
  const std::weak_ptr<SharedVersionText> watch = text;
  // Drops the fixture's own reference, so that only the handler's can keep the text alive.
  text.reset();
  EXPECT_FALSE(watch.expired());
  handler = nullptr;
  EXPECT_TRUE(watch.expired());
}

// Each case goes through utf8_lossy alone and then through a whole reply, where the closing byte
// has to come off before decoding so that it adds no replacement of its own.
TEST_F(VersionReplyTest, TextThatIsNotUtf8BecomesReadableText) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  // U+FFFD, the replacement character, encoded as UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {text_bytes("V2.0 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB9"), "V2.0 \xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB9"},
      {{'V', 0xFF, '2'}, "V" + fffd + "2"},
      {{0xC3}, fffd},                          // cut short at the end
      {{0xE2, 0x82, 'x'}, fffd + "x"},         // one replacement for the started sequence
      {{0xC0, 0xAF}, fffd + fffd},             // overlong form: each byte on its own
      {{0xED, 0xA0, 0x80}, fffd + fffd + fffd},  // a surrogate
      {{0xF4, 0x90, 0x80, 0x80}, fffd + fffd + fffd + fffd},  // above U+10FFFF
      {{0x80, 0x80}, fffd + fffd},             // lone continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text);
    receive(reply(hash_1, hash_1, hash_1, c.bytes));
    EXPECT_EQ(text->get(), c.text);
  }
}

}  // namespace
}  // namespace firmware_updater
