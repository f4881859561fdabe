// The synth's serial port as the serial port library shows it: found by its USB ids among
// other ports, open in one place at a time, reads that wait for the port time-out on a silent
// line, and a port that goes with the USB board's restart.
#include <gtest/gtest.h>

#include "sim_host.hpp"

namespace vantrel_sim::testing {
namespace {

using pemrin_core::IoErrorKind;
using pemrin_core::SerialPortType;

TEST(SerialPort, ListedAfterOtherPortsWithItsUsbIds) {
  pemrin_core::VirtualClock clock;
  SynthConfig config;
  // COM3 shares the vendor id 0x2E8A with the synth's own port and differs only in the product id,
  // so a search by vendor alone would stop at the wrong port.
  config.other_serial_ports = {{"COM1", SerialPortType::Pci, 0, 0}, {"COM3", SerialPortType::Usb, 0x2E8A, 0x000A}};
  Synth synth(clock, config);
  const auto ports = synth.serial().list_ports();
  ASSERT_TRUE(ports.has_value());
  ASSERT_EQ(ports->size(), 3u);
  EXPECT_EQ((*ports)[2].name, "COM5");
  EXPECT_EQ((*ports)[2].type, SerialPortType::Usb);
  EXPECT_EQ((*ports)[2].vendor_id, 0x2E8A);
  EXPECT_EQ((*ports)[2].product_id, 0x1088);
  // Another device's port opens as a silent line.
  auto other = synth.serial().open("COM3", {});
  ASSERT_TRUE(other.has_value());
  std::uint8_t buf[4];
  EXPECT_EQ((*other)->read(buf).error().kind, IoErrorKind::TimedOut);
  EXPECT_EQ(synth.serial().open("COM9", {}).error().kind, IoErrorKind::NotFound);
}

TEST(SerialPort, OpensInOnePlaceAtATimeAndKeepsTheSettings) {
  pemrin_core::VirtualClock clock;
  Synth synth(clock);
  pemrin_core::SerialSettings settings;
  // Zero serves as a marker: it must come back unchanged from serial_settings() below.
  settings.baud_rate = 0;
  auto first = synth.serial().open("COM5", settings);
  ASSERT_TRUE(first.has_value());
  const auto second = synth.serial().open("COM5", settings);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, IoErrorKind::PermissionDenied);
  // Resets the unique_ptr inside the result. Destroying the port is what frees COM5 for the next
  // open.
  first->reset();
  EXPECT_TRUE(synth.serial().open("COM5", settings).has_value());
  // The reopened port was a temporary and is already gone here, so the settings have to outlive
  // the port they were given to.
  EXPECT_EQ(synth.serial_settings()->baud_rate, 0u);
  EXPECT_TRUE(synth.serial_settings()->dtr);
  // Three opens were tried, but the refused one leaves no entry.
  EXPECT_EQ(synth.serial_opens(), (std::vector<std::string>{"COM5", "COM5"}));
}

TEST(SerialPort, ASilentLineTimesOutAfterThePortTimeOut) {
  pemrin_core::VirtualClock clock;
  Synth synth(clock);
  SerialHost host(synth);
  const auto start = clock.now();
  std::uint8_t buf[1];
  const auto r = host.port().read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
  // An exact match works because the clock is virtual: the silent read itself moves it on by the
  // time-out.
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(1));
}

TEST(SerialPort, ClearDropsWhatIsReadyButNotWhatComesLater) {
  SynthConfig config;
  // Without link timing the ACK would be ready at once, and the first clear would drop it.
  config.timing = LinkTiming::realistic();
  BootloaderHost b(config);
  b.host.write({0x7F});
  ASSERT_TRUE(b.host.port().clear().has_value());  // the ACK is not there yet
  EXPECT_EQ(b.host.read(1), Bytes{ack});
  b.host.write({0x01, 0xFE});
  // Lets the answer to the command arrive before the clear. Were it still under way, the read
  // below would get it.
  b.clock.advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(b.host.port().clear().has_value());
  EXPECT_TRUE(b.host.read(1).empty());
}

TEST(SerialPort, AnOpenPortDiesWithTheUsbRestartAndTheNewOneOpens) {
  pemrin_core::VirtualClock clock;
  SynthConfig config;
  config.voice_mode = VoiceMode::Bootloader;
  Synth synth(clock, config);
  SerialHost host(synth);
  ASSERT_TRUE(send_midi(synth, command_message(boot_usb_mass_storage)));
  EXPECT_TRUE(synth.serial().list_ports()->empty());
  std::uint8_t buf[1];
  const auto r = host.port().read(buf);
  ASSERT_FALSE(r.has_value());
  // SerialHost::read retries after a time-out while its limit lasts, so a dead port must report
  // another kind to end the wait at once.
  EXPECT_NE(r.error().kind, IoErrorKind::TimedOut);
  EXPECT_FALSE(host.port().write(Bytes{0x7F}).has_value());
  synth.power_cycle();
  EXPECT_EQ(synth.serial().list_ports()->size(), 1u);
  // The host still holds its dead port here, which must not count as COM5 being open.
  EXPECT_TRUE(synth.serial().open("COM5", {}).has_value());
}

TEST(SerialPort, KeepsEachHostWriteApart) {
  BootloaderHost b;
  b.host.write({0x7F});
  // 0x44 and its complement 0xBB (0x44 ^ 0xFF) form one command even when sent in two writes, so
  // three writes bring two ACKs: one for 0x7F, one for the pair.
  b.host.write({0x44});
  b.host.write({0xBB});
  EXPECT_EQ(b.synth.serial_writes(), (std::vector<SerialWrite>{{0x7F}, {0x44}, {0xBB}}));
  EXPECT_EQ(b.synth.serial_output(), (Bytes{ack, ack}));
}

}  // namespace
}  // namespace vantrel_sim::testing
