// The Win32 volumes adapter on the drives of a Wine prefix, and the USB board update through
// it: C:\ and Z:\ are the prefix's fixed drives, and the CTest fixture maps the boot drive's
// letter to a folder that Wine calls a floppy, so GetDriveTypeW answers DRIVE_REMOVABLE, as
// it does for the synth's boot drive on Windows. The folder holds the boot drive's
// INFO_UF2.TXT. The simulated synth serves MIDI on virtual time; the drives and files are real.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board_fixture.hpp"
#include "firmware/images.hpp"
#include "pemrin_core/firmware_update.hpp"
#include "pemrin_core/platform/volumes.hpp"

namespace firmware_update_test {
namespace {

namespace fs = std::filesystem;
using pemrin_core::DriveType;
using pemrin_core::Duration;
using pemrin_core::IoErrorKind;
using pemrin_core::UpdateError;

const std::string board = std::string(1, VANTREL_BOOT_DRIVE_LETTER) + ":\\";
const std::string line = "DEBUG [pemrin_core::firmware_update] ";

std::u16string ascii16(const std::string& text) { return {text.begin(), text.end()}; }
fs::path from_utf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  return {text.begin(), text.end()};
}

// Every test starts without a firmware.uf2 on the boot drive and leaves none behind.
class Win32Volumes : public BoardFixture {
 protected:
  void SetUp() override { fs::remove(written_); }
  void TearDown() override { fs::remove(written_); }

  pemrin_core::Volumes& volumes_ = pemrin_core::system_volumes();
  const fs::path written_ = fs::path(board) / "firmware.uf2";
};

TEST_F(Win32Volumes, TheDriveListHasTheLengthsAndFormOfGetLogicalDriveStringsW) {
  const std::uint32_t needed = volumes_.logical_drive_strings({});
  const std::u16string expected = u"C:\\" + std::u16string(1, u'\0') + ascii16(board) + u'\0' + u"Z:\\" + u'\0';
  ASSERT_EQ(needed, expected.size() + 1);
  std::u16string list(needed, u'x');
  EXPECT_EQ(volumes_.logical_drive_strings(list), expected.size());
  EXPECT_EQ(list, expected + u'\0');
}

TEST_F(Win32Volumes, DriveTypes) {
  EXPECT_EQ(volumes_.drive_type("C:\\"), DriveType::Fixed);
  EXPECT_EQ(volumes_.drive_type("Z:\\"), DriveType::Fixed);
  EXPECT_EQ(volumes_.drive_type(board), DriveType::Removable);
  EXPECT_EQ(volumes_.drive_type("Q:\\"), DriveType::NoRootDir);
}

TEST_F(Win32Volumes, FilesWithNamesOutsideAsciiAreWrittenAndReadBackInPieces) {
  const std::string path = board + "Grüße \xE2\x9C\x93.bin";  // "Grüße ✓.bin" in UTF-8
  const Bytes bytes = pattern_image(70000);
  {
    auto file = volumes_.create_write(path);
    ASSERT_TRUE(file.has_value()) << file.error().debug();
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
      const auto taken = (*file)->write(rest.first(std::min<std::size_t>(rest.size(), 4096)));
      ASSERT_TRUE(taken.has_value()) << taken.error().debug();
      ASSERT_GT(*taken, 0U);
      rest = rest.subspan(*taken);
    }
  }
  auto file = volumes_.open_read(path);
  ASSERT_TRUE(file.has_value()) << file.error().debug();
  Bytes back;
  std::vector<std::uint8_t> piece(30000);
  for (;;) {
    const auto got = (*file)->read(piece);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    if (*got == 0) break;
    back.insert(back.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  file->reset();
  EXPECT_EQ(back, bytes);
  EXPECT_TRUE(fs::remove(from_utf8(path)));
}

TEST_F(Win32Volumes, AMissingFileIsNotFoundWithTheSystemsText) {
  const auto file = volumes_.open_read(board + "NO_SUCH.TXT");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind, IoErrorKind::NotFound);
  EXPECT_TRUE(file.error().description.ends_with("(os error 2)")) << file.error().description;
  EXPECT_GT(file.error().description.size(), std::string(" (os error 2)").size());
}

TEST_F(Win32Volumes, UpdateUsbFindsTheBootDriveByItsInfoFileAndCopiesTheImage) {
  make_synth({});
  const auto result = pemrin_core::update_usb(firmware::usb_firmware(), posts_, 20, Duration::from_secs(1),
                                              synth_->midi(), volumes_, clock_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(synth_->midi_received(), (std::vector<Bytes>{{0xF0, 0x00, 0x21, 0x3F, 0x7E, 0x03, 0x00, 0xF7}}));
  const Bytes written = read_file(written_);
  ASSERT_EQ(written.size(), 112640U);
  EXPECT_EQ(written, bytes_of(firmware::usb_firmware()));
  EXPECT_EQ(update_lines(), (Lines{
                                "INFO [pemrin_core::firmware_update] Connecting to USB",
                                line + "Booting to mass storage mode",
                                line + "Trying to copy USB firmware to mass storage",
                                line + "Checking drive C:\\",
                                line + "Not a removable drive",
                                line + "Checking drive " + board,
                                line + "Looking for info file in " + board,
                            }));
}

// Moves the boot drive's info file aside while it lives.
class InfoFileAway {
 public:
  InfoFileAway() { fs::rename(info_, away_); }
  ~InfoFileAway() {
    std::error_code ignored;  // a destructor must not throw; the fixture makes the file anew
    fs::rename(away_, info_, ignored);
  }
  InfoFileAway(const InfoFileAway&) = delete;
  InfoFileAway& operator=(const InfoFileAway&) = delete;

 private:
  fs::path info_ = fs::path(board) / "INFO_UF2.TXT";
  fs::path away_ = fs::path(board) / "INFO_UF2.TXT.away";
};

TEST_F(Win32Volumes, WithoutTheInfoFileEveryDriveIsPassedOverOnEveryScan) {
  const InfoFileAway away;
  vantrel_sim::SynthConfig config;
  config.midi_output_present = false;
  make_synth(config);
  const auto begin = clock_.now();
  const auto result = pemrin_core::update_usb(firmware::usb_firmware(), posts_, 2, Duration::from_secs(1),
                                              synth_->midi(), volumes_, clock_);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), UpdateError::Kind::ConnectionError);
  EXPECT_FALSE(fs::exists(written_));
  const Lines scan{
      line + "Trying to copy USB firmware to mass storage",
      line + "Checking drive C:\\",
      line + "Not a removable drive",
      line + "Checking drive " + board,
      line + "Looking for info file in " + board,
      line + "Info file not found",
      line + "Checking drive Z:\\",
      line + "Not a removable drive",
      line + "Found drive with empty name",
      line + "Found drive with empty name",
  };
  Lines expected{"INFO [pemrin_core::firmware_update] Connecting to USB"};
  expected.insert(expected.end(), scan.begin(), scan.end());
  expected.insert(expected.end(), scan.begin(), scan.end());
  EXPECT_EQ(update_lines(), expected);
  EXPECT_EQ(clock_.now() - begin, std::chrono::seconds(2));
}

// What a crafted stick may hold where the updater opens its files (craft_drives.sh makes
// them; Z: shows them): the info file is read only as a regular file of the drive, and no
// more than a bounded part of it; the image goes only into a regular file of the drive.
TEST_F(Win32Volumes, CraftedDrivesArePassedOverOrFailTheCopyAndNothingOutsideIsWritten) {
  const std::string crafted = std::string(VANTREL_CRAFTED_DRIVES) + "\\";
  struct InfoCase {
    const char* drive;
    std::string line;  // after "Looking for info file in ..."
  };
  for (const auto& c : std::vector<InfoCase>{{"info-link", line + "Info file not found"},
                                             {"info-folder", line + "Info file not found"},
                                             {"info-huge", line + "Not a RPI-RP2 info file"}}) {
    SCOPED_TRACE(c.drive);
    capture_.reset();
    const std::string root = crafted + c.drive + "\\";
    EXPECT_FALSE(pemrin_core::is_uf2_boot_drive(volumes_, root));
    EXPECT_EQ(update_lines(), (Lines{line + "Looking for info file in " + root, c.line}));
  }
  const Bytes notes = read_file(from_utf8(crafted + "outside\\notes.txt"));
  for (const char* drive : {"firmware-link", "firmware-dangling", "firmware-folder", "firmware-hardlink"}) {
    SCOPED_TRACE(drive);
    const std::string root = crafted + drive + "\\";
    ASSERT_TRUE(pemrin_core::is_uf2_boot_drive(volumes_, root));
    const auto result = pemrin_core::write_uf2_file(volumes_, firmware::usb_firmware(), root);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), UpdateError::Kind::IoError);
    EXPECT_EQ(read_file(from_utf8(crafted + "outside\\notes.txt")), notes);
    EXPECT_FALSE(fs::exists(from_utf8(crafted + "outside\\new.txt")));
  }
  EXPECT_FALSE(notes.empty());
}

}  // namespace
}  // namespace firmware_update_test
