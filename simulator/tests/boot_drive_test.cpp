// The USB board's boot drive: it shows up after BootUsbMassStorage with the RP2040 info file,
// takes "firmware.uf2" block by block as the boot ROM does, and restarts the board once every
// block of a valid file is in; files it does not accept leave the board in boot drive mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>

#include "firmware/images.hpp"
#include "sim_host.hpp"

namespace vantrel_sim::testing {
namespace {

std::vector<std::string> drive_list(pemrin_core::Volumes& volumes) {
  const std::uint32_t needed = volumes.logical_drive_strings({});
  std::u16string buffer(needed, u'\0');
  volumes.logical_drive_strings(buffer);
  std::vector<std::string> names;
  std::string name;
  for (std::size_t i = 0; i + 1 < buffer.size(); ++i) {
    if (buffer[i] == u'\0') {
      names.push_back(name);
      name.clear();
    } else {
      name.push_back(static_cast<char>(buffer[i]));
    }
  }
  return names;
}

std::string read_all(pemrin_core::Volumes& volumes, const std::string& path) {
  auto file = volumes.open_read(path);
  if (!file) return "<" + file.error().description + ">";
  std::string out;
  std::uint8_t buf[64];
  for (;;) {
    auto n = (*file)->read(buf);
    if (!n) return "<" + n.error().description + ">";
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Writes the file in pieces of the given size; false when a write failed.
bool write_file(pemrin_core::Volumes& volumes, const std::string& path, const Bytes& bytes, std::size_t piece) {
  auto file = volumes.create_write(path);
  if (!file) return false;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    auto w = (*file)->write(std::span(bytes).subspan(at, n));
    if (!w || *w != n) return false;
  }
  return true;
}

Bytes carried_uf2() { return Bytes(firmware::usb_firmware().begin(), firmware::usb_firmware().end()); }

void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct BootDriveSynth {
  BootDriveSynth() : synth(clock, config()) {}
  static SynthConfig config() {
    SynthConfig c;
    c.drives = {{"D:\\", pemrin_core::DriveType::CdRom, {}, false},
                {"F:\\", pemrin_core::DriveType::Removable, {{"info_uf2.txt", "board-id: rpi-rp2\r\n"}}, false}};
    return c;
  }
  pemrin_core::VirtualClock clock;
  Synth synth;
};

TEST(BootDrive, AppearsInLetterOrderOnlyInBootDriveMode) {
  BootDriveSynth s;
  auto& volumes = s.synth.volumes();
  EXPECT_EQ(drive_list(volumes), (std::vector<std::string>{"C:\\", "D:\\", "F:\\"}));
  EXPECT_FALSE(SerialHost::synth_port_name(s.synth).empty());
  ASSERT_TRUE(send_midi(s.synth, command_message(boot_usb_mass_storage)));
  EXPECT_EQ(drive_list(volumes), (std::vector<std::string>{"C:\\", "D:\\", "E:\\", "F:\\"}));
  EXPECT_EQ(volumes.drive_type("E:\\"), pemrin_core::DriveType::Removable);
  EXPECT_EQ(volumes.drive_type("C:\\"), pemrin_core::DriveType::Fixed);
  EXPECT_EQ(volumes.drive_type("G:\\"), pemrin_core::DriveType::NoRootDir);
  EXPECT_NE(read_all(volumes, "E:\\INFO_UF2.TXT").find("Board-ID: RPI-RP2"), std::string::npos);
  EXPECT_EQ(read_all(volumes, "F:\\INFO_UF2.TXT"), "board-id: rpi-rp2\r\n");
  EXPECT_EQ(read_all(volumes, "D:\\INFO_UF2.TXT"), "<The system cannot find the file specified.>");
  EXPECT_TRUE(SerialHost::synth_port_name(s.synth).empty());
}

TEST(BootDrive, TheBootDriveAppearsOnlyAfterTheRestartTime) {
  pemrin_core::VirtualClock clock;
  SynthConfig config;
  config.timing = LinkTiming::realistic();
  Synth synth(clock, config);
  ASSERT_TRUE(send_midi(synth, command_message(boot_usb_mass_storage)));
  EXPECT_EQ(drive_list(synth.volumes()), std::vector<std::string>{"C:\\"});
  clock.advance(config.timing.usb_restart);
  EXPECT_EQ(drive_list(synth.volumes()), (std::vector<std::string>{"C:\\", "E:\\"}));
}

TEST(BootDrive, AValidFileRestartsTheBoardIntoTheNewImage) {
  BootDriveSynth s;
  ASSERT_NE(s.synth.version_hashes().usb, carried_version_hash);
  ASSERT_TRUE(send_midi(s.synth, command_message(boot_usb_mass_storage)));
  ASSERT_TRUE(write_file(s.synth.volumes(), "E:\\firmware.uf2", carried_uf2(), 4096));
  EXPECT_EQ(s.synth.usb_mode(), UsbMode::Program);
  EXPECT_EQ(drive_list(s.synth.volumes()), (std::vector<std::string>{"C:\\", "D:\\", "F:\\"}));
  EXPECT_FALSE(SerialHost::synth_port_name(s.synth).empty());
  EXPECT_EQ(s.synth.midi().list_input_ports().size(), 1u);
  EXPECT_EQ(s.synth.version_hashes().usb, carried_version_hash);
  const auto flash = s.synth.usb_flash();
  const Bytes uf2 = carried_uf2();
  EXPECT_TRUE(std::equal(uf2.begin() + 32, uf2.begin() + 32 + 256, flash.begin()));
  const auto files = s.synth.written_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "E:\\firmware.uf2");
  EXPECT_EQ(files[0].bytes, uf2);
}

// Each row damages the carried file; the boot ROM ignores what it does not accept, so the
// board stays in boot drive mode.
struct Rejected {
  const char* name;
  std::function<void(Bytes&)> damage;
  // The row's name is how the test runner shows it, so the test's name stays the same from
  // build to build (it would otherwise show the bytes of the object, pointers included).
  friend void PrintTo(const Rejected& row, std::ostream* out) { *out << row.name; }
};

class BootDriveRejects : public ::testing::TestWithParam<Rejected> {};

TEST_P(BootDriveRejects, AndTheBoardStaysInBootDriveMode) {
  BootDriveSynth s;
  ASSERT_TRUE(send_midi(s.synth, command_message(boot_usb_mass_storage)));
  Bytes file = carried_uf2();
  GetParam().damage(file);
  EXPECT_TRUE(write_file(s.synth.volumes(), "E:\\firmware.uf2", file, 512));
  EXPECT_EQ(s.synth.usb_mode(), UsbMode::BootDrive);
  EXPECT_EQ(s.synth.volumes().drive_type("E:\\"), pemrin_core::DriveType::Removable);
  EXPECT_NE(s.synth.version_hashes().usb, carried_version_hash);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootDriveRejects,
    ::testing::Values(Rejected{"wrong_family", [](Bytes& f) { put_le32(f, 100 * 512 + 28, 0xADA52840); }},
                      Rejected{"family_flag_missing", [](Bytes& f) { put_le32(f, 7 * 512 + 8, 0); }},
                      Rejected{"not_main_flash", [](Bytes& f) { put_le32(f, 7 * 512 + 8, 0x00002001); }},
                      Rejected{"block_number_past_count", [](Bytes& f) { put_le32(f, 219 * 512 + 20, 220); }},
                      Rejected{"short_payload", [](Bytes& f) { put_le32(f, 219 * 512 + 16, 128); }},
                      Rejected{"bad_start_magic", [](Bytes& f) { put_le32(f, 3 * 512, 0x0A324656); }},
                      Rejected{"bad_end_magic", [](Bytes& f) { put_le32(f, 3 * 512 + 508, 0); }},
                      Rejected{"target_not_aligned", [](Bytes& f) { put_le32(f, 5 * 512 + 12, 0x10000580); }},
                      Rejected{"target_outside_flash", [](Bytes& f) { put_le32(f, 5 * 512 + 12, 0x20000000); }},
                      Rejected{"truncated_file", [](Bytes& f) { f.resize(f.size() - 512 - 100); }}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BootDrive, ADamagedBlockSentAgainCompletesTheFile) {
  BootDriveSynth s;
  ASSERT_TRUE(send_midi(s.synth, command_message(boot_usb_mass_storage)));
  Bytes file = carried_uf2();
  put_le32(file, 42 * 512 + 28, 0);
  ASSERT_TRUE(write_file(s.synth.volumes(), "E:\\firmware.uf2", file, 512));
  ASSERT_EQ(s.synth.usb_mode(), UsbMode::BootDrive);
  // The board restarts as soon as block 42 is in, so the rest of this copy finds no drive.
  EXPECT_FALSE(write_file(s.synth.volumes(), "E:\\firmware.uf2", carried_uf2(), 512));
  EXPECT_EQ(s.synth.usb_mode(), UsbMode::Program);
  EXPECT_EQ(s.synth.version_hashes().usb, carried_version_hash);
}

}  // namespace
}  // namespace vantrel_sim::testing
