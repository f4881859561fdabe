// The named faults: their names parse back, and each shows itself on the wire as its name says.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "sim_host.hpp"

namespace vantrel_sim::testing {
namespace {

// The list the programs print: a line per fault in the table's order, each with its form, its
// description and, where it takes a value, its bounds.
TEST(FaultNames, TheListHasALinePerFaultWithItsFormDescriptionAndBounds) {
  const std::string list = fault_list_text();
  // Start of the line under test. It moves past each newline, so every fault must have its line at
  // exactly this place in the table's order.
  std::size_t at = 0;
  for (const FaultInfo& info : fault_names()) {
    const auto end = list.find('\n', at);
    // Stops the test here, because a missing newline gives npos and end + 1 would wrap round to 0.
    ASSERT_NE(end, std::string::npos) << info.name << " has no line in\n" << list;
    const std::string line = list.substr(at, end - at);
    at = end + 1;
    const std::string form =
        std::string(info.name) + (info.needs_value ? ":VALUE" : info.takes_value ? "[:VALUE]" : "") + "  ";
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    EXPECT_EQ(line.rfind(form + std::string(info.description), 0), 0u) << line;
    const std::string bounds = " (" + std::to_string(info.min_value) + " to " + std::to_string(info.max_value) + ")";
    // Checks both ways: the bounds must end the line of a fault that takes a value and must be
    // absent from the others.
    EXPECT_EQ(line.ends_with(bounds), info.takes_value) << line;
  }
  // Nothing may follow the last fault's line, so an extra line or trailing text in the list fails
  // here.
  EXPECT_EQ(at, list.size()) << list;
  EXPECT_NE(list.find("\nstray-bytes[:VALUE]  stray bytes 0x5A before every answer (value: how many) (1 to 4096)\n"),
            std::string::npos)
      << list;
}

TEST(FaultNames, EveryNameParsesBackToItsFault) {
  for (const FaultInfo& info : fault_names()) {
    const auto bare = parse_fault(info.name);
    if (info.needs_value) {
      EXPECT_FALSE(bare.has_value()) << info.name;
    } else {
      // An assertion rather than an expectation, since the lines below dereference the result and
      // that needs a value.
      ASSERT_TRUE(bare.has_value()) << info.name;
      EXPECT_EQ(bare->kind, info.kind);
      EXPECT_EQ(bare->value, info.default_value);
      // Turning the fault into text and parsing it again must give an equal fault, so fault_text
      // has to write a form that parse_fault accepts.
      EXPECT_EQ(parse_fault(fault_text(*bare)), bare);
    }
    EXPECT_FALSE(info.description.empty());
    // A value is taken up to its bounds, both included, and refused one past either.
    if (!info.takes_value) continue;
    const std::string with = std::string(info.name) + ":";
    EXPECT_LE(info.min_value, info.max_value) << info.name;
    if (!info.needs_value) {
      EXPECT_TRUE(info.default_value >= info.min_value && info.default_value <= info.max_value) << info.name;
    }
    EXPECT_EQ(parse_fault(with + std::to_string(info.min_value)), (Fault{info.kind, info.min_value}));
    EXPECT_EQ(parse_fault(with + std::to_string(info.max_value)), (Fault{info.kind, info.max_value}));
    EXPECT_FALSE(parse_fault(with + std::to_string(info.max_value + 1)).has_value()) << info.name;
    // A minimum of 0, as slow-erase has, leaves no smaller value to try.
    if (info.min_value > 0) {
      EXPECT_FALSE(parse_fault(with + std::to_string(info.min_value - 1)).has_value()) << info.name;
    }
  }
  EXPECT_EQ(parse_fault("device-gone:5000"), (Fault{FaultKind::DeviceGone, 5000}));
  EXPECT_EQ(parse_fault("nack-write-data:3"), (Fault{FaultKind::NackWriteData, 3}));
  EXPECT_EQ(fault_text(Fault{FaultKind::DeviceGone, 5000}), "device-gone:5000");
}

TEST(FaultNames, BadTextsAreRefusedWithAReason) {
  EXPECT_EQ(parse_fault("nack-everything").error(), "unknown fault \"nack-everything\"");
  EXPECT_EQ(parse_fault("device-gone").error(), "fault \"device-gone\" needs a value");
  EXPECT_EQ(parse_fault("version-missing:2").error(), "fault \"version-missing\" takes no value");
  EXPECT_EQ(parse_fault("chatter:x").error(), "fault \"chatter\" has a bad value \"x\"");
  // A colon with nothing after it is a bad value, not a missing one: plain "chatter" parses,
  // "chatter:" does not.
  EXPECT_EQ(parse_fault("chatter:").error(), "fault \"chatter\" has a bad value \"\"");
  // Values that would cost gigabytes (stray bytes before every answer) or overflow a time.
  EXPECT_EQ(parse_fault("stray-bytes:3000000000").error(), "fault \"stray-bytes\" takes a value from 1 to 4096, not 3000000000");
  // This is 2^63, one more than a signed 64-bit integer holds. It must still be read as a number,
  // so that the answer names the bounds.
  EXPECT_EQ(parse_fault("slow-erase:9223372036854775808").error(),
            "fault \"slow-erase\" takes a value from 0 to 3600000, not 9223372036854775808");
  EXPECT_EQ(parse_fault("nack-sync:0").error(), "fault \"nack-sync\" takes a value from 1 to 1000000, not 0");
  // Twenty nines are more than 2^64 - 1, so this text is refused as unreadable and the message
  // gives no bounds.
  EXPECT_EQ(parse_fault("device-gone:99999999999999999999").error(),
            "fault \"device-gone\" has a bad value \"99999999999999999999\"");
}

// The updater's voice exchange, step by step: sync, erase (command, list), then two chunks
// (command, address, data each). Returns the answer to each step (0 for silence) until the
// first that is not ACK.
Bytes voice_exchange(BootloaderHost& b) {
  Bytes answers;
  // Sends one frame and records one answer byte. It returns true only for ACK, so each caller
  // below stops at the first refusal or silence, with that answer already recorded.
  auto step = [&](const Bytes& frame) {
    b.host.write(frame);
    const Bytes a = b.host.read(1);
    answers.push_back(a.empty() ? 0 : a[0]);
    return !a.empty() && a[0] == ack;
  };
  if (!step({0x7F})) return answers;
  if (!step({0x44, 0xBB})) return answers;
  // Two bytes of page count less one (0 for one page), two bytes for page 0, then the XOR of them
  // all, which is 0.
  if (!step({0x00, 0x00, 0x00, 0x00, 0x00})) return answers;
  // Two chunks, so that a fault set for the second occurrence of a step, such as
  // "nack-write-address:2", has one to act on. With no fault the exchange gives 3 + 2 * 3 = 9
  // answers.
  for (std::uint32_t chunk = 0; chunk < 2; ++chunk) {
    if (!step({0x31, 0xCE})) return answers;
    if (!step(address_frame(0x08000000 + chunk * 256))) return answers;
    // The count byte is the data length less one: 0xFF for 256 bytes.
    Bytes data{0xFF};
    data.insert(data.end(), 256, static_cast<std::uint8_t>(chunk));
    // The checksum covers the count byte as well as the data, so it must be added last. Here 256
    // equal bytes cancel out under XOR, which leaves 0xFF for both chunks.
    data.push_back(xor_of(data));
    if (!step(data)) return answers;
  }
  return answers;
}

// A row pairs a fault with the answers up to and including the one it changes; voice_exchange
// stops there, so nothing follows.
struct StepFault {
  const char* fault;
  Bytes answers;  // the answers of voice_exchange
  // Shown by its fault's name, so that the test's name stays the same from build to build.
  friend void PrintTo(const StepFault& row, std::ostream* out) { *out << row.fault; }
};

class BootloaderFault : public ::testing::TestWithParam<StepFault> {};

TEST_P(BootloaderFault, ShowsAtItsStep) {
  SynthConfig config;
  // value() throws if the row's text does not parse, so a misspelt fault fails the test instead of
  // running it without a fault.
  config.faults = {parse_fault(GetParam().fault).value()};
  BootloaderHost b(config);
  EXPECT_EQ(voice_exchange(b), GetParam().answers);
}

// Short forms that keep the rows below readable. The position in a row is the step: sync, erase
// command, erase list, then command, address and data for each chunk.
constexpr std::uint8_t A = ack;
constexpr std::uint8_t N = nack;

// A ":2" row passes the first chunk. For "nack-write-address:2" that is 3 answers up to the erase
// list, 3 for chunk 1 and 1 for the second write command: seven ACKs, then the NACK. A stray byte
// arrives ahead of the ACK to the sync, so that row ends at its first answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootloaderFault,
    ::testing::Values(StepFault{"nack-sync", {N}}, StepFault{"silent-sync", {0}},
                      StepFault{"nack-erase-command", {A, N}}, StepFault{"silent-erase-command", {A, 0}},
                      StepFault{"nack-erase-list", {A, A, N}}, StepFault{"silent-erase-list", {A, A, 0}},
                      StepFault{"nack-write-command", {A, A, A, N}}, StepFault{"silent-write-command", {A, A, A, 0}},
                      StepFault{"nack-write-address:2", {A, A, A, A, A, A, A, N}},
                      StepFault{"silent-write-address", {A, A, A, A, 0}},
                      StepFault{"nack-write-data", {A, A, A, A, A, N}},
                      StepFault{"silent-write-data:2", {A, A, A, A, A, A, A, A, 0}},
                      StepFault{"stray-bytes", {0x5A}}),
    [](const auto& p) {
      // GoogleTest allows only letters, digits and underscores here, so "silent-write-data:2"
      // becomes "silent_write_data_2".
      std::string name = p.param.fault;
      std::ranges::replace_if(name, [](char c) { return c == '-' || c == ':'; }, '_');
      return name;
    });

TEST(Faults, StrayBytesComeBeforeEveryAnswer) {
  SynthConfig config;
  config.faults = {parse_fault("stray-bytes:3").value()};
  BootloaderHost b(config);
  b.host.write({0x7F});
  EXPECT_EQ(b.host.read(4), (Bytes{0x5A, 0x5A, 0x5A, ack}));
  b.host.write({0x01, 0xFE});
  // The five-byte answer to Get Version gets one group of three stray bytes in front, not three
  // before each of its bytes.
  EXPECT_EQ(b.host.read(8), (Bytes{0x5A, 0x5A, 0x5A, ack, 0x31, 0x00, 0x00, ack}));
}

TEST(Faults, DeviceGoneAfterNBytes) {
  SynthConfig config;
  config.faults = {parse_fault("device-gone:3").value()};
  BootloaderHost b(config);
  ASSERT_TRUE(b.sync());
  auto& port = b.host.port();
  const Bytes frame{0x44, 0xBB, 0x00};
  // The sync byte already counted as one of the three, so only two bytes of this frame are taken
  // and the write is short rather than failed.
  EXPECT_EQ(port.write(frame), (std::expected<std::size_t, pemrin_core::IoErrorInfo>(2)));
  const auto write = port.write(Bytes{0x00});
  ASSERT_FALSE(write.has_value());
  // A time-out would look like a device that is merely slow; a device that is gone must give
  // another kind of error, for reads too.
  EXPECT_NE(write.error().kind, pemrin_core::IoErrorKind::TimedOut);
  std::uint8_t buf[1];
  const auto read = port.read(buf);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().kind, pemrin_core::IoErrorKind::TimedOut);
  EXPECT_TRUE(b.synth.unplugged());
  EXPECT_TRUE(b.synth.serial().list_ports()->empty());
  EXPECT_TRUE(b.synth.midi().list_input_ports().empty());
  // The record holds only the bytes that were taken: the third byte of the frame and the failed
  // write leave no trace.
  EXPECT_EQ(b.synth.serial_writes(), (std::vector<SerialWrite>{{0x7F}, {0x44, 0xBB}}));
}

TEST(Faults, ChatterSendsAByteEvery500MillisecondsFromTheOpen) {
  pemrin_core::VirtualClock clock;
  SynthConfig config;
  config.faults = {parse_fault("chatter:5").value()};
  Synth synth(clock, config);
  SerialHost host(synth);
  // Read straight after the host is built, so that the span measured below counts from the opening
  // of the port.
  const auto start = clock.now();
  EXPECT_EQ(host.drain(), Bytes(5, 0x00));
  // The last byte came at 2.5 s, and one port time-out of silence ended the drain.
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(3500));
}

TEST(Faults, ChatterForEverKeepsTheLineBusy) {
  pemrin_core::VirtualClock clock;
  SynthConfig config;
  config.faults = {parse_fault("chatter").value()};
  Synth synth(clock, config);
  SerialHost host(synth);
  // A fixed number of reads, because drain ends only after a second of silence and a byte every
  // 500 ms never leaves one.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(host.read(1), Bytes{0x00});
  EXPECT_EQ(synth.serial_output().size(), 100u);
}

TEST(Faults, SlowEraseHoldsTheAckBackPastTwentySeconds) {
  SynthConfig config;
  config.faults = {parse_fault("slow-erase").value()};
  BootloaderHost b(config);
  ASSERT_TRUE(b.sync());
  ASSERT_EQ(b.command(0x44), ack);
  b.host.write({0x00, 0x00, 0x00, 0x00, 0x00});
  const auto start = b.clock.now();
  // The first read gives up at 20 s without losing the answer; the ACK then comes 5 s into the
  // second read, 25 s after the list was sent.
  EXPECT_TRUE(b.host.read(1, std::chrono::seconds(20)).empty());
  EXPECT_EQ(b.host.read(1, std::chrono::seconds(10)), Bytes{ack});
  EXPECT_EQ(b.clock.now() - start, std::chrono::milliseconds(25000));
}

TEST(Faults, VersionFaults) {
  for (const char* name : {"version-corrupt", "version-missing"}) {
    pemrin_core::VirtualClock clock;
    SynthConfig config;
    config.faults = {parse_fault(name).value()};
    Synth synth(clock, config);
    MidiListener listener(synth);
    // The listener must be open before the request goes out, or it could miss the answer.
    ASSERT_TRUE(listener.open());
    ASSERT_TRUE(send_midi(synth, command_message(request_version)));
    if (std::string(name) == "version-missing") {
      // The synth keeps what it sends in order: nothing went out, so nothing can arrive.
      EXPECT_TRUE(synth.midi_sent().empty());
      continue;
    }
    const auto got = listener.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    // The voice hash field differs from the other two, which still match each other.
    const Bytes& m = got[0];
    // The three hash fields are ten bytes each, at offsets 7, 17 and 27. The first is compared
    // with the second, then with the third, which is the voice hash.
    EXPECT_TRUE(std::equal(m.begin() + 7, m.begin() + 17, m.begin() + 17));
    EXPECT_FALSE(std::equal(m.begin() + 7, m.begin() + 17, m.begin() + 27));
  }
}

TEST(Faults, MidiPortHeldByAnotherProgram) {
  pemrin_core::VirtualClock clock;
  SynthConfig config;
  config.faults = {parse_fault("midi-port-held").value()};
  Synth synth(clock, config);
  auto in = synth.midi().connect_input(pemrin_core::MidiPort{0}, "Vantrel", {});
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().kind, pemrin_core::MidiConnectError::Kind::Other);
  // Only the input is held: the output of the same synth still connects.
  EXPECT_TRUE(synth.midi().connect_output(pemrin_core::MidiPort{0}, "Vantrel").has_value());
}

TEST(Faults, DriveGoneDuringTheCopy) {
  pemrin_core::VirtualClock clock;
  SynthConfig config;
  config.usb_mode = UsbMode::BootDrive;
  config.faults = {parse_fault("drive-gone:1000").value()};
  Synth synth(clock, config);
  auto file = synth.volumes().create_write("E:\\firmware.uf2");
  ASSERT_TRUE(file.has_value());
  // A block of zeros has no UF2 start magic, so these writes cannot complete a file and restart
  // the board, which would also remove the drive.
  const Bytes block(512, 0);
  EXPECT_EQ((*file)->write(block), (std::expected<std::size_t, pemrin_core::IoErrorInfo>(512)));
  // 512 bytes are in, so 1000 - 512 = 488 of this block still fit before the drive goes.
  EXPECT_EQ((*file)->write(block), (std::expected<std::size_t, pemrin_core::IoErrorInfo>(488)));
  const auto failed = (*file)->write(block);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().kind, pemrin_core::IoErrorKind::TimedOut);
  EXPECT_EQ(synth.volumes().drive_type("E:\\"), pemrin_core::DriveType::NoRootDir);
  // The mode has not changed, so the drive went because of the fault and not through a restart.
  EXPECT_EQ(synth.usb_mode(), UsbMode::BootDrive);
}

TEST(Faults, SilentUiSteps) {
  using Readies = std::vector<std::size_t>;
  struct Case {
    const char* fault;
    Readies readies;  // ready bytes after start, header, chunk 1, chunk 2
  };
  for (const Case& c : {Case{"silent-ui-start", {0, 1, 1, 1}}, Case{"silent-ui-segment", {1, 0, 1, 1}},
                        Case{"silent-ui-chunk:2", {1, 1, 1, 0}}}) {
    // A new clock and synth for each case, so that neither the flash nor the count of chunks
    // carries over.
    pemrin_core::VirtualClock clock;
    SynthConfig config;
    config.voice_holds_update_firmware = true;
    config.voice_mode = VoiceMode::Bootloader;
    config.faults = {parse_fault(c.fault).value()};
    Synth synth(clock, config);
    SerialHost host(synth);
    ASSERT_TRUE(send_midi(synth, command_message(start_voice)));
    // The size is 1 when a ready byte came and 0 when the read timed out; the value of the byte is
    // not checked.
    Readies readies{host.read(1).size()};
    host.write(le32(1));
    host.write(le32(0));
    // The last word of the header matches the data sent below: 256 + 44 = 300 bytes.
    host.write(le32(300));
    readies.push_back(host.read(1).size());
    host.write(Bytes(256, 1));
    readies.push_back(host.read(1).size());
    host.write(Bytes(44, 2));
    readies.push_back(host.read(1).size());
    EXPECT_EQ(readies, c.readies) << c.fault;
    const auto flash = synth.ui_flash();
    // Offset 299 is the last of the 300 bytes and belongs to the second chunk, filled with 2, so
    // the transfer was stored to its end even where a ready byte was held back.
    EXPECT_EQ(flash[299], 2) << c.fault;  // the peer went on with the transfer
  }
}

}  // namespace
}  // namespace vantrel_sim::testing
