// The USB board update against the simulated synth: the MIDI command that boots the board into
// its UF2 drive, the scans of the drive list, the test of each drive's INFO_UF2.TXT, the copy
// of the image, the posts and lines; and the same procedure over real folders through the
// POSIX volumes adapter.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>

#include "board_fixture.hpp"
#include "firmware/images.hpp"
#include "pemrin_core/firmware_update.hpp"
#if !defined(_WIN32)
#include "pemrin_core/platform/posix_volumes.hpp"
#endif

namespace firmware_update_test {
namespace {

using namespace std::chrono_literals;
using pemrin_core::DriveType;
using pemrin_core::Duration;
using pemrin_core::UpdateError;
using vantrel_sim::DriveSpec;
using vantrel_sim::FaultKind;

const Bytes boot_usb_mass_storage{0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x00, 0xF7};
const std::string line = "DEBUG [pemrin_core::firmware_update] ";

class UsbUpdateTest : public BoardFixture {
 protected:
  pemrin_core::Result<> update(std::uint64_t attempts = 20) {
    return pemrin_core::update_usb(firmware::usb_firmware(), posts_, attempts, Duration::from_secs(1),
                                   synth_->midi(), synth_->volumes(), clock_);
  }
  // The lines of each scan, from its "Trying ..." line to the next.
  std::vector<Lines> scans() const {
    std::vector<Lines> groups;
    for (const auto& l : update_lines()) {
      if (l == line + "Trying to copy USB firmware to mass storage") groups.emplace_back();
      if (!groups.empty()) groups.back().push_back(l);
    }
    return groups;
  }
};

// What the board's flash holds after taking a UF2 file: each 512-byte block's 256 payload
// bytes (from byte 32) at 0x10000000 + 256 k.
void expect_flash_holds_uf2(const Bytes& flash, std::span<const std::uint8_t> uf2) {
  for (std::size_t k = 0; k < uf2.size() / 512; ++k) {
    const auto payload = uf2.subspan(512 * k + 32, 256);
    ASSERT_TRUE(std::equal(payload.begin(), payload.end(), flash.begin() + static_cast<std::ptrdiff_t>(256 * k)))
        << "block " << k;
  }
}

TEST_F(UsbUpdateTest, BootsTheBoardAndCopiesTheImageOntoItsDrive) {
  make_synth({});
  ASSERT_TRUE(update().has_value());
  EXPECT_EQ(synth_->midi_received(), std::vector<Bytes>{boot_usb_mass_storage});
  const auto files = synth_->written_files();
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].path, "E:\\firmware.uf2");
  ASSERT_EQ(files[0].bytes.size(), 112640U);
  EXPECT_EQ(files[0].bytes, bytes_of(firmware::usb_firmware()));
  EXPECT_EQ(posts_.posts(),
            (std::vector<Post>{Status{"Connecting..."}, Progress{0.0F}, Busy{true}, Status{"Programming..."}}));
  EXPECT_EQ(update_lines(), (Lines{
                                "INFO [pemrin_core::firmware_update] Connecting to USB",
                                line + "Booting to mass storage mode",
                                line + "Trying to copy USB firmware to mass storage",
                                line + "Checking drive C:\\",
                                line + "Not a removable drive",
                                line + "Checking drive E:\\",
                                line + "Looking for info file in E:\\",
                            }));
  // The boot ROM took the file and restarted the board into it.
  EXPECT_EQ(synth_->usb_mode(), vantrel_sim::UsbMode::Program);
  expect_flash_holds_uf2(synth_->usb_flash(), firmware::usb_firmware());
}

TEST_F(UsbUpdateTest, ABoardAlreadyInItsBootDriveIsWrittenOnTheFirstScan) {
  vantrel_sim::SynthConfig config;
  config.usb_mode = vantrel_sim::UsbMode::BootDrive;
  make_synth(config);
  ASSERT_TRUE(update().has_value());
  EXPECT_TRUE(synth_->midi_received().empty());
  EXPECT_EQ(scans().size(), 1U);
  ASSERT_EQ(synth_->written_files().size(), 1U);
  EXPECT_EQ(synth_->written_files()[0].bytes, bytes_of(firmware::usb_firmware()));
}

TEST_F(UsbUpdateTest, DrivesAreTriedInListOrderAndThoseAfterTheBoardAreNotLookedAt) {
  vantrel_sim::SynthConfig config;
  config.boot_drive_root = "F:\\";
  config.drives = {
      {"D:\\", DriveType::Removable, {}, false},
      {"E:\\", DriveType::Removable, {{"INFO_UF2.TXT", "UF2 Bootloader v1.0\nBoard-ID: SAMD21\n"}}, false},
      {"G:\\", DriveType::Removable, {{"INFO_UF2.TXT", "Board-ID: RPI-RP2\n"}}, false},
      {"H:\\", DriveType::Remote, {}, false},
  };
  make_synth(config);
  ASSERT_TRUE(update().has_value());
  EXPECT_EQ(update_lines(), (Lines{
                                "INFO [pemrin_core::firmware_update] Connecting to USB",
                                line + "Booting to mass storage mode",
                                line + "Trying to copy USB firmware to mass storage",
                                line + "Checking drive C:\\",
                                line + "Not a removable drive",
                                line + "Checking drive D:\\",
                                line + "Looking for info file in D:\\",
                                line + "Info file not found",
                                line + "Checking drive E:\\",
                                line + "Looking for info file in E:\\",
                                line + "Not a RPI-RP2 info file",
                                line + "Checking drive F:\\",
                                line + "Looking for info file in F:\\",
                            }));
  const auto files = synth_->written_files();
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].path, "F:\\firmware.uf2");
}

struct InfoFile {
  const char* name;
  std::string contents;
  bool board;
  Lines lines;  // after "Looking for info file in G:\"
};

TEST_F(UsbUpdateTest, TheInfoFileMustNameTheBoardByteForByte) {
  const std::vector<InfoFile> cases{
      {"on a line among others",
       "UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n", true, {}},
      {"alone, without a line end", "Board-ID: RPI-RP2", true, {}},
      {"inside other text", "xxBoard-ID: RPI-RP2xx", true, {}},
      {"in other letter case", "board-id: rpi-rp2\n", false, {line + "Not a RPI-RP2 info file"}},
      {"cut short", "Board-ID: RPI-RP\n", false, {line + "Not a RPI-RP2 info file"}},
      {"empty", "", false, {line + "Not a RPI-RP2 info file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vantrel_sim::SynthConfig config;
    config.drives = {{"G:\\", DriveType::Removable, {{"INFO_UF2.TXT", c.contents}}, false}};
    make_synth(config);
    capture_.reset();
    EXPECT_EQ(pemrin_core::is_uf2_boot_drive(synth_->volumes(), "G:\\"), c.board);
    Lines expected{line + "Looking for info file in G:\\"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(update_lines(), expected);
  }
}

TEST_F(UsbUpdateTest, AnInfoFileThatCannotBeReadIsPassedOverWithAnError) {
  vantrel_sim::SynthConfig config;
  config.drives = {{"G:\\", DriveType::Removable, {{"INFO_UF2.TXT", "Board-ID: RPI-RP2\n"}}, true}};
  make_synth(config);
  EXPECT_FALSE(pemrin_core::is_uf2_boot_drive(synth_->volumes(), "G:\\"));
  const auto lines = update_lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[1].starts_with("ERROR [pemrin_core::firmware_update] Error reading UF2 info file: "))
      << lines[1];
  EXPECT_GT(lines[1].size(), std::string("ERROR [pemrin_core::firmware_update] Error reading UF2 info file: ").size());
}

TEST_F(UsbUpdateTest, WithoutTheBoardEveryScanFailsAndTheUpdateGivesUpAfterTheLast) {
  // The synth shows no MIDI output, so it is never asked to boot into its drive.
  vantrel_sim::SynthConfig config;
  config.midi_output_present = false;
  config.drives = {{"D:\\", DriveType::Removable, {}, false}};
  make_synth(config);
  const auto begin = clock_.now();
  const auto result = update();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), UpdateError::Kind::ConnectionError);
  EXPECT_TRUE(synth_->midi_received().empty());
  EXPECT_TRUE(synth_->written_files().empty());
  const auto groups = scans();
  ASSERT_EQ(groups.size(), 20U);
  for (const auto& scan : groups) {
    EXPECT_EQ(scan, (Lines{
                        line + "Trying to copy USB firmware to mass storage",
                        line + "Checking drive C:\\",
                        line + "Not a removable drive",
                        line + "Checking drive D:\\",
                        line + "Looking for info file in D:\\",
                        line + "Info file not found",
                        line + "Found drive with empty name",
                        line + "Found drive with empty name",
                    }));
  }
  // One pause after every scan, the last one included.
  EXPECT_EQ(clock_.now() - begin, 20s);
}

TEST_F(UsbUpdateTest, ABoardSlowToShowItsDriveIsFoundOnALaterScan) {
  vantrel_sim::SynthConfig config;
  config.timing.usb_restart = 1500ms;
  make_synth(config);
  const auto begin = clock_.now();
  ASSERT_TRUE(update().has_value());
  // Scans at 0 s and 1 s find nothing; the drive is there at 1.5 s, the scan at 2 s takes it.
  EXPECT_EQ(scans().size(), 3U);
  EXPECT_EQ(clock_.now() - begin, 2s);
  EXPECT_EQ(synth_->written_files().size(), 1U);
}

TEST_F(UsbUpdateTest, ADriveGoneDuringTheCopyIsAnIoErrorNotASuccess) {
  vantrel_sim::SynthConfig config;
  config.faults = {{FaultKind::DriveGone, 50000}};
  make_synth(config);
  const auto result = update();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), UpdateError::Kind::IoError);
  EXPECT_EQ(synth_->usb_mode(), vantrel_sim::UsbMode::BootDrive);
}

#if !defined(_WIN32)
// The procedure over real folders: a mount of a removable disk in a mount table and block
// device tree of the kernel's form, a name outside ASCII, a real INFO_UF2.TXT and a real file
// written. The board is in its drive already, so the synth serves only its (empty) MIDI side.
TEST_F(UsbUpdateTest, CopiesOntoARealRemovableMount) {
  namespace fs = std::filesystem;
  const auto root = fs::temp_directory_path() / ("usb_update_test_" + std::to_string(std::random_device{}()));
  const auto mount = root / "media/RPI-RP2 Ü";
  fs::create_directories(mount);
  fs::create_directories(root / "sys/devices/usb/block/sdc/sdc1");
  std::ofstream(root / "sys/devices/usb/block/sdc/removable") << "1\n";
  std::ofstream(root / "sys/devices/usb/block/sdc/sdc1/partition") << "1\n";
  fs::create_directories(root / "sys/dev/block");
  fs::create_directory_symlink("../../devices/usb/block/sdc/sdc1", root / "sys/dev/block/8:33");
  std::ofstream(root / "mountinfo") << "50 22 8:33 / " << (root / "media/RPI-RP2\\040Ü").string()
                                    << " rw - vfat /dev/sdc1 rw\n";
  std::ofstream(mount / "INFO_UF2.TXT") << "UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\nBoard-ID: RPI-RP2\n";
  const auto volumes = pemrin_core::make_posix_volumes(
      {pemrin_core::PosixVolumeSources::Listing::RemovableMounts, root / "mountinfo", root / "sys/dev/block", {}});

  vantrel_sim::SynthConfig config;
  config.usb_mode = vantrel_sim::UsbMode::BootDrive;
  make_synth(config);
  const auto result = pemrin_core::update_usb(firmware::usb_firmware(), posts_, 20, Duration::from_secs(1),
                                              synth_->midi(), *volumes, clock_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  std::ifstream written(mount / "firmware.uf2", std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, bytes_of(firmware::usb_firmware()));
  const auto lines = update_lines();
  EXPECT_NE(std::ranges::find(lines, line + "Looking for info file in " + mount.string() + "/"), lines.end());
  fs::remove_all(root);
}
#endif

}  // namespace
}  // namespace firmware_update_test
