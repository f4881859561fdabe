// The USB board update against the simulated synth: the MIDI command that boots the board into
// its UF2 drive, the scans of the drive list, the test of each drive's INFO_UF2.TXT, the copy
// of the image, the posts and lines; and the same procedure over real folders through the
// POSIX volumes adapter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "board_fixture.hpp"
#include "firmware/images.hpp"
#include "pemrin_core/firmware_update.hpp"
#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/sysmacros.h>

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

// A complete System Exclusive message, from F0 to F7. The first test below expects it once and as
// the only MIDI message.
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
    // Lines before the first scan, such as those on connecting and booting, belong to no group and
    // are dropped. The marker line opens a new group and is its first element.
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

// The test is a search for the text Board-ID: RPI-RP2 anywhere in the file, without regard to
// lines but with regard to letter case: xx on both sides still matches, a missing final 2 does
// not.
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
    // is_uf2_boot_drive() is called directly, without a scan or a MIDI command, so a case logs the
    // search line and at most a verdict. The reset drops the lines of the case before.
    capture_.reset();
    EXPECT_EQ(pemrin_core::is_uf2_boot_drive(synth_->volumes(), "G:\\"), c.board);
    Lines expected{line + "Looking for info file in G:\\"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(update_lines(), expected);
  }
}

TEST_F(UsbUpdateTest, AnInfoFileThatCannotBeReadIsPassedOverWithAnError) {
  vantrel_sim::SynthConfig config;
  // The file does name the board, so the answer false can come from the failed read alone. The
  // true at the end of the drive's entry makes the read fail.
  config.drives = {{"G:\\", DriveType::Removable, {{"INFO_UF2.TXT", "Board-ID: RPI-RP2\n"}}, true}};
  make_synth(config);
  EXPECT_FALSE(pemrin_core::is_uf2_boot_drive(synth_->volumes(), "G:\\"));
  const auto lines = update_lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[1].starts_with("ERROR [pemrin_core::firmware_update] Error reading UF2 info file: "))
      << lines[1];
  // The description after the colon depends on the volumes, so it has to be there but its words
  // are left open.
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
  // ConnectionError means that the drive was not found; a failure once the copy has begun is an
  // IoError.
  EXPECT_EQ(result.error().kind(), UpdateError::Kind::ConnectionError);
  EXPECT_TRUE(synth_->midi_received().empty());
  EXPECT_TRUE(synth_->written_files().empty());
  const auto groups = scans();
  ASSERT_EQ(groups.size(), 20U);
  for (const auto& scan : groups) {
    // The two empty names come from the end of the drive list. A scan that finds the board stops
    // before that end, which is why the successful runs above do not log them.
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
  // The scan that finds the drive is followed by no pause, and the copy takes no time on the
  // clock.
  EXPECT_EQ(clock_.now() - begin, 2s);
  EXPECT_EQ(synth_->written_files().size(), 1U);
}

TEST_F(UsbUpdateTest, ADriveGoneDuringTheCopyIsAnIoErrorNotASuccess) {
  vantrel_sim::SynthConfig config;
  config.faults = {{FaultKind::DriveGone, 50000}};
  make_synth(config);
  const auto result = update();
  ASSERT_FALSE(result.has_value());
  // The copy's error is the result: it is not swallowed by a search that goes on and ends in a
  // ConnectionError.
  EXPECT_EQ(result.error().kind(), UpdateError::Kind::IoError);
  // After a complete copy the board is in Program mode; still in BootDrive, it has not restarted
  // into a partial image.
  EXPECT_EQ(synth_->usb_mode(), vantrel_sim::UsbMode::BootDrive);
}

// The sim's volumes with the writes and the flush of "firmware.uf2" going as a script says,
// and every call on the file recorded, its close included.
struct WriteScript {
  // Interrupt returns an error of kind Interrupted, TakeNothing succeeds with 0 bytes taken and
  // Fail returns an error of kind Other. None of the three reaches the sim's file; Pass does.
  enum class Step : std::uint8_t { Pass, Interrupt, TakeNothing, Fail };
  std::vector<Step> writes;  // the first writes; the later ones pass
  std::optional<pemrin_core::IoErrorInfo> flush_error;
};

// Wraps other volumes and keeps one shared list of calls, in which the written file's writes,
// flush and close and the volumes' release stand in the order they came. Listing drives and
// reading go through unrecorded, so the search for the board leaves no entry. The inner volumes
// are held by reference and must outlive this object.
class ScriptedVolumes final : public pemrin_core::Volumes {
 public:
  ScriptedVolumes(pemrin_core::Volumes& inner, WriteScript script) : inner_(inner), script_(std::move(script)) {}

  std::uint32_t logical_drive_strings(std::span<char16_t> buffer) override {
    return inner_.logical_drive_strings(buffer);
  }
  DriveType drive_type(const std::string& root) override { return inner_.drive_type(root); }
  std::expected<std::unique_ptr<pemrin_core::VolumeFile>, pemrin_core::IoErrorInfo> open_read(
      const std::string& path) override {
    return inner_.open_read(path);
  }
  std::expected<std::unique_ptr<pemrin_core::VolumeFile>, pemrin_core::IoErrorInfo> create_write(
      const std::string& path) override {
    auto file = inner_.create_write(path);
    if (!file) return file;
    return std::make_unique<File>(*this, std::move(*file));
  }
  // Recorded but not passed on to the inner volumes.
  void release_drives() override { calls.emplace_back("release"); }

  // Public for the tests to compare. The files append to it through their owner, so a file must be
  // gone before its ScriptedVolumes is.
  std::vector<std::string> calls;

 private:
  class File final : public pemrin_core::VolumeFile {
   public:
    File(ScriptedVolumes& owner, std::unique_ptr<pemrin_core::VolumeFile> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    // The destructor stands for the close. Its body runs before inner_ is destroyed, so the entry
    // is made just before the sim's file is given up.
    ~File() override { owner_.calls.emplace_back("close"); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::expected<std::size_t, pemrin_core::IoErrorInfo> read(std::span<std::uint8_t> buffer) override {
      return inner_->read(buffer);
    }
    std::expected<std::size_t, pemrin_core::IoErrorInfo> write(std::span<const std::uint8_t> bytes) override {
      // next_ counts calls of write, not bytes or blocks, so an interrupted call uses up its step
      // and the retry gets the next one.
      const auto step = next_ < owner_.script_.writes.size() ? owner_.script_.writes[next_] : WriteScript::Step::Pass;
      ++next_;
      owner_.calls.emplace_back("write");
      switch (step) {
        case WriteScript::Step::Interrupt:
          return std::unexpected(pemrin_core::IoErrorInfo{pemrin_core::IoErrorKind::Interrupted, "Interrupted"});
        case WriteScript::Step::TakeNothing: return 0U;
        case WriteScript::Step::Fail:
          return std::unexpected(pemrin_core::IoErrorInfo{pemrin_core::IoErrorKind::Other, "No space left"});
        case WriteScript::Step::Pass: break;
      }
      // Partial writes: at most one block at a time.
      return inner_->write(bytes.first(std::min<std::size_t>(bytes.size(), 512)));
    }
    std::expected<void, pemrin_core::IoErrorInfo> flush() override {
      // Recorded before the script is looked at, so a failing flush is in the list too.
      owner_.calls.emplace_back("flush");
      if (owner_.script_.flush_error) return std::unexpected(*owner_.script_.flush_error);
      return inner_->flush();
    }

   private:
    ScriptedVolumes& owner_;
    std::unique_ptr<pemrin_core::VolumeFile> inner_;
    std::size_t next_ = 0;
  };

  pemrin_core::Volumes& inner_;
  WriteScript script_;
};

TEST_F(UsbUpdateTest, TheCopyGoesOnAfterInterruptionsAndIsFlushedBeforeItIsClosedOrFails) {
  using Step = WriteScript::Step;
  const pemrin_core::IoErrorInfo flush_failed{pemrin_core::IoErrorKind::Other, "Input/output error (os error 5)"};
  struct Case {
    const char* name;
    WriteScript script;
    std::optional<pemrin_core::IoErrorInfo> error;  // none: the copy succeeds
    std::size_t writes;                             // calls of write, the scripted ones included
    // Whether flush is called, not whether it succeeds: it is true for the failing flush.
    bool flushed;
  };
  // 112640 / 512 = 220, the writes needed when nothing goes wrong, because File takes at most 512
  // bytes per call.
  const std::size_t blocks = firmware::usb_firmware().size() / 512;
  // The script Interrupt, Pass, Interrupt costs two extra calls: the first block goes on call 2
  // and the second on call 4, so 220 blocks take 222. A write that takes nothing counts as an
  // error, since trying it again might never get further; here it ends the copy at call 2.
  const std::vector<Case> cases{
      {"every write passes", {}, std::nullopt, blocks, true},
      {"interrupted writes are tried again", {{Step::Interrupt, Step::Pass, Step::Interrupt}, {}}, std::nullopt,
       blocks + 2, true},
      {"a write that takes nothing", {{Step::Pass, Step::TakeNothing}, {}},
       pemrin_core::IoErrorInfo{pemrin_core::IoErrorKind::WriteZero, "failed to write whole buffer"}, 2, false},
      {"a failed write", {{Step::Fail}, {}},
       pemrin_core::IoErrorInfo{pemrin_core::IoErrorKind::Other, "No space left"}, 1, false},
      {"a failed flush", {{}, flush_failed}, flush_failed, blocks, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vantrel_sim::SynthConfig config;
    config.usb_mode = vantrel_sim::UsbMode::BootDrive;
    make_synth(config);
    ScriptedVolumes volumes(synth_->volumes(), c.script);
    const auto result = pemrin_core::update_usb(firmware::usb_firmware(), posts_, 20, Duration::from_secs(1),
                                                synth_->midi(), volumes, clock_);
    // The order matters: the flush comes before the close, and the drives are released after the
    // close, on failure as well as on success. A failed write closes the file with no flush.
    std::vector<std::string> expected(c.writes, "write");
    if (c.flushed) expected.emplace_back("flush");
    expected.emplace_back("close");
    expected.emplace_back("release");
    EXPECT_EQ(volumes.calls, expected);
    if (!c.error) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(synth_->written_files().at(0).bytes, bytes_of(firmware::usb_firmware()));
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), UpdateError::Kind::IoError);
    EXPECT_EQ(result.error().io(), *c.error);
  }
}

TEST_F(UsbUpdateTest, ASearchThatFindsNoBoardGivesItsDrivesBackToo) {
  vantrel_sim::SynthConfig config;
  config.midi_output_present = false;
  make_synth(config);
  ScriptedVolumes volumes(synth_->volumes(), {});
  ASSERT_FALSE(pemrin_core::update_usb(firmware::usb_firmware(), posts_, 3, Duration::from_secs(1), synth_->midi(),
                                       volumes, clock_)
                   .has_value());
  // Three scans but one release, at the end, and no file was created.
  EXPECT_EQ(volumes.calls, std::vector<std::string>{"release"});
}

#if !defined(_WIN32)
// The procedure over real folders: a mount of a removable disk in a mount table and block
// device tree of the kernel's form, a name outside ASCII, a real INFO_UF2.TXT and a real file
// written. The board is in its drive already, so the synth serves only its (empty) MIDI side.
class RealMountTest : public UsbUpdateTest {
 protected:
  // Builds under root_ what the adapter reads: the mount table gives device 8:33 and its mount
  // point, the link sys/dev/block/8:33 leads to the partition sdc1, and the file removable in the
  // folder above holds 1 for the disk.
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(drive_);
    fs::create_directories(outside_);
    fs::create_directories(root_ / "sys/devices/usb/block/sdc/sdc1");
    std::ofstream(root_ / "sys/devices/usb/block/sdc/removable") << "1\n";
    std::ofstream(root_ / "sys/devices/usb/block/sdc/sdc1/partition") << "1\n";
    fs::create_directories(root_ / "sys/dev/block");
    // The target is relative to the link's own folder: two levels up from sys/dev/block is sys.
    fs::create_directory_symlink("../../devices/usb/block/sdc/sdc1", root_ / "sys/dev/block/8:33");
    // The mount table writes a space in a path as \040, so this entry stands for drive_,
    // media/RPI-RP2 Ü. The adapter has to undo the escape to find the folder.
    std::ofstream(root_ / "mountinfo") << "50 22 8:33 / " << (root_ / "media/RPI-RP2\\040Ü").string()
                                       << " rw - vfat /dev/sdc1 rw\n";
    write_info_file(drive_ / "INFO_UF2.TXT");
    vantrel_sim::SynthConfig config;
    config.usb_mode = vantrel_sim::UsbMode::BootDrive;
    make_synth(config);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static void write_info_file(const std::filesystem::path& file) {
    std::ofstream(file) << "UF2 Bootloader v3.0\nModel: Raspberry Pi RP2\nBoard-ID: RPI-RP2\n";
  }
  pemrin_core::Result<> update(std::uint64_t attempts) {
    return pemrin_core::update_usb(firmware::usb_firmware(), posts_, attempts, Duration::from_secs(1),
                                   synth_->midi(), *volumes_, clock_);
  }
  // The names and contents of the files in and under FOLDER.
  static std::map<std::string, std::string> tree(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      const auto name = std::filesystem::relative(entry.path(), folder).string();
      // Links are asked for first because is_regular_file() follows them: a link to a file would
      // otherwise be read as the file itself. Links and folders get a fixed text, so one that
      // newly appears still changes the map.
      if (!entry.is_symlink() && entry.is_regular_file()) {
        std::ifstream in(entry.path(), std::ios::binary);
        files[name] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      } else {
        files[name] = "(not a file)";
      }
    }
    return files;
  }

  // volumes_ is made from root_, so root_ must be declared before it. Both exist before SetUp()
  // writes the mount table, so the adapter has to read the table when it lists the drives, not
  // when it is made. The random number keeps the folders of separate runs apart.
  const std::filesystem::path root_ =
      std::filesystem::temp_directory_path() / ("usb_update_test_" + std::to_string(std::random_device{}()));
  const std::filesystem::path drive_ = root_ / "media/RPI-RP2 Ü";
  const std::filesystem::path outside_ = root_ / "home";
  std::unique_ptr<pemrin_core::Volumes> volumes_ = pemrin_core::make_posix_volumes(
      {pemrin_core::PosixVolumeSources::Listing::RemovableMounts, root_ / "mountinfo", root_ / "sys/dev/block", {}});
};

TEST_F(RealMountTest, CopiesOntoARealRemovableMount) {
  const auto result = update(20);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  std::ifstream written(drive_ / "firmware.uf2", std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, bytes_of(firmware::usb_firmware()));
  const auto lines = update_lines();
  EXPECT_NE(std::ranges::find(lines, line + "Looking for info file in " + drive_.string() + "/"), lines.end());
}

// A crafted stick decides what lies on it: whatever its INFO_UF2.TXT is, the updater reads a
// regular file of the drive and a bounded part of it, or passes the drive over; nothing hangs.
TEST_F(RealMountTest, AnInfoFileThatIsNoPlainFileOfTheDriveIsNotFound) {
  namespace fs = std::filesystem;
  const auto info = drive_ / "INFO_UF2.TXT";
  const auto real_info = outside_ / "INFO_UF2.TXT";
  // This file has the right text but lies outside the drive, so an updater that followed the link
  // would take the drive for the board.
  write_info_file(real_info);
  struct Case {
    const char* name;
    std::function<bool()> craft;  // false: this system cannot make it
    std::string line;             // after "Looking for info file in ..."
  };
  // The FIFO and the endless device test more than the verdict: a plain open of a FIFO for reading
  // blocks while nobody writes, and reading /dev/zero never reaches an end.
  const std::vector<Case> cases{
      {"a link to a board's info file elsewhere", [&] { fs::create_symlink(real_info, info); return true; },
       "Info file not found"},
      {"a link to an endless device", [&] { fs::create_symlink("/dev/zero", info); return true; },
       "Info file not found"},
      {"a FIFO that nobody writes", [&] { return ::mkfifo(info.c_str(), 0600) == 0; }, "Info file not found"},
      {"a device node", [&] { return ::mknod(info.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; },
       "Info file not found"},
      {"a folder", [&] { fs::create_directory(info); return true; }, "Info file not found"},
      // 64 MiB of nothing, then the board's name, beyond what is read.
      {"a huge file",
       [&] {
         std::ofstream out(info, std::ios::binary);
         // Seeking past the end leaves 67108864 bytes that read as zeros before the board's name.
         // The bounded read does not get that far, so the verdict is that of a file without the
         // name.
         out.seekp(64 << 20);
         out << "Board-ID: RPI-RP2\n";
         return true;
       },
       "Not a RPI-RP2 info file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the case before left, or SetUp()'s own file in the first round. remove_all()
    // takes away a link and not what it points to.
    fs::remove_all(info);
    if (!c.craft()) {
      // Only a privileged user makes device nodes.
      if (errno != EPERM) ADD_FAILURE() << "cannot make " << c.name << ": " << std::strerror(errno);
      continue;
    }
    capture_.reset();
    const auto result = update(1);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), UpdateError::Kind::ConnectionError);
    const auto lines = update_lines();
    const auto looking = std::ranges::find(lines, line + "Looking for info file in " + drive_.string() + "/");
    ASSERT_NE(looking, lines.end());
    ASSERT_NE(looking + 1, lines.end());
    EXPECT_EQ(*(looking + 1), line + c.line);
    // symlink_status() looks at the entry itself; exists() on the path would miss a link with no
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(drive_ / "firmware.uf2")));
  }
}

// Nor does the stick decide where the image goes: a firmware.uf2 that is no plain file of the
// drive fails the copy, and nothing outside the drive is written.
TEST_F(RealMountTest, AFirmwareFileThatIsNoPlainFileOfTheDriveIsAnIoErrorAndNothingElseIsWritten) {
  namespace fs = std::filesystem;
  const auto firmware_file = drive_ / "firmware.uf2";
  std::ofstream(outside_ / "notes.txt") << "the user's own file\n";
  struct Case {
    const char* name;
    std::function<void()> craft;
  };
  // The second link points to nothing: a create that followed it would make home/new.txt. A plain
  // open of a FIFO for writing blocks while it has no reader.
  const std::vector<Case> cases{
      {"a link to the user's file", [&] { fs::create_symlink(outside_ / "notes.txt", firmware_file); }},
      {"a link to a file not there yet", [&] { fs::create_symlink(outside_ / "new.txt", firmware_file); }},
      {"a folder", [&] { fs::create_directory(firmware_file); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(firmware_file.c_str(), 0600), 0) << std::strerror(errno); }},
  };
  // Taken once, before the first case, and compared after each, so a new file or changed contents
  // in outside_ show up from the case that caused them.
  const auto before = tree(outside_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(firmware_file);
    c.craft();
    const auto result = update(1);
    ASSERT_FALSE(result.has_value());
    // The info file from SetUp() is still in place, so the drive is accepted as the board and the
    // failure is the copy's.
    EXPECT_EQ(result.error().kind(), UpdateError::Kind::IoError);
    EXPECT_EQ(tree(outside_), before);
  }
}
#endif

}  // namespace
}  // namespace firmware_update_test
