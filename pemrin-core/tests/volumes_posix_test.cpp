// The POSIX volumes adapter on real folders and files: a mount table and a block-device tree
// of the kernel's form written into a temporary folder, a folder of volumes as macOS has it,
// and the file operations on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pemrin_core/platform/posix_volumes.hpp"

namespace {

namespace fs = std::filesystem;
using pemrin_core::DriveType;
using pemrin_core::IoErrorKind;
using pemrin_core::PosixVolumeSources;

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::u16string drive_list(pemrin_core::Volumes& volumes) {
  const auto needed = volumes.logical_drive_strings({});
  std::vector<char16_t> buffer(needed, u'\x7F');
  const auto written = volumes.logical_drive_strings(buffer);
  EXPECT_EQ(written + 1, needed);
  return {buffer.begin(), buffer.end()};
}

class PosixVolumesTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("volumes_posix_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A USB stick (partition 8:17 of the removable disk sdb), the system disk's partition 8:2,
  // a card without partitions (179:0) and a kernel file system without a block device.
  PosixVolumeSources linux_sources() {
    const auto devices = root_ / "sys/devices";
    write_text(devices / "usb/block/sdb/removable", "1\n");
    write_text(devices / "usb/block/sdb/sdb1/partition", "1\n");
    write_text(devices / "ata/block/sda/removable", "0\n");
    write_text(devices / "ata/block/sda/sda2/partition", "2\n");
    write_text(devices / "mmc/block/mmcblk0/removable", "1\n");
    const auto dev_block = root_ / "sys/dev/block";
    fs::create_directories(dev_block);
    fs::create_directory_symlink("../../devices/usb/block/sdb/sdb1", dev_block / "8:17");
    fs::create_directory_symlink("../../devices/ata/block/sda/sda2", dev_block / "8:2");
    fs::create_directory_symlink("../../devices/mmc/block/mmcblk0", dev_block / "179:0");

    stick_ = root_ / "media/RPI-RP2";
    card_ = root_ / "media/Kärtchen A";
    fs::create_directories(stick_);
    fs::create_directories(card_);
    write_text(root_ / "mountinfo",
               "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
               "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
               "40 22 8:17 / " + stick_.string() + " rw,nosuid shared:20 - vfat /dev/sdb1 rw\n"
               "41 22 179:0 / " + (root_ / "media/Kärtchen\\040A").string() + " rw - exfat /dev/mmcblk0 rw\n");
    return {PosixVolumeSources::Listing::RemovableMounts, root_ / "mountinfo", dev_block, {}};
  }

  fs::path root_;
  fs::path stick_;
  fs::path card_;
};

TEST_F(PosixVolumesTest, ListsRemovableMountsInTableOrderInTheZeroSeparatedForm) {
  const auto volumes = pemrin_core::make_posix_volumes(linux_sources());
  std::u16string expected;
  for (const auto& root : {stick_.u16string() + u"/", card_.u16string() + u"/"}) {
    expected += root;
    expected.push_back(u'\0');
  }
  expected.push_back(u'\0');
  EXPECT_EQ(drive_list(*volumes), expected);
}

TEST_F(PosixVolumesTest, ABufferTooSmallGetsTheLengthNeededAndStaysUntouched) {
  const auto volumes = pemrin_core::make_posix_volumes(linux_sources());
  const auto needed = volumes->logical_drive_strings({});
  std::vector<char16_t> buffer(needed - 1, u'x');
  EXPECT_EQ(volumes->logical_drive_strings(buffer), needed);
  EXPECT_EQ(buffer, std::vector<char16_t>(needed - 1, u'x'));
}

TEST_F(PosixVolumesTest, DriveTypeFollowsTheDiskOfAPartition) {
  const auto volumes = pemrin_core::make_posix_volumes(linux_sources());
  EXPECT_EQ(volumes->drive_type(stick_.string() + "/"), DriveType::Removable);
  EXPECT_EQ(volumes->drive_type(card_.string() + "/"), DriveType::Removable);
  EXPECT_EQ(volumes->drive_type("/"), DriveType::Fixed);
  EXPECT_EQ(volumes->drive_type("/proc/"), DriveType::Fixed);
  EXPECT_EQ(volumes->drive_type((root_ / "media").string() + "/"), DriveType::NoRootDir);
}

TEST_F(PosixVolumesTest, AnUnreadableMountTableIsAFailure) {
  auto sources = linux_sources();
  sources.mountinfo = root_ / "missing";
  const auto volumes = pemrin_core::make_posix_volumes(sources);
  EXPECT_EQ(volumes->logical_drive_strings({}), 0U);
  EXPECT_EQ(volumes->drive_type(stick_.string() + "/"), DriveType::Unknown);
}

TEST_F(PosixVolumesTest, VolumesFolderListsItsFoldersSorted) {
  const auto folder = root_ / "Volumes";
  fs::create_directories(folder / "Zeta");
  fs::create_directories(folder / "Alpha");
  write_text(folder / "not-a-volume.txt", "x");
  const auto volumes =
      pemrin_core::make_posix_volumes({PosixVolumeSources::Listing::VolumesFolder, {}, {}, folder});
  std::u16string expected = (folder / "Alpha").u16string() + u"/";
  expected.push_back(u'\0');
  expected += (folder / "Zeta").u16string() + u"/";
  expected.push_back(u'\0');
  expected.push_back(u'\0');
  EXPECT_EQ(drive_list(*volumes), expected);
  // A plain folder lies on the folder's own device: no volume of its own.
  EXPECT_EQ(volumes->drive_type((folder / "Alpha").string() + "/"), DriveType::Fixed);
  EXPECT_EQ(volumes->drive_type((folder / "Missing").string() + "/"), DriveType::NoRootDir);
  EXPECT_EQ(volumes->drive_type(root_.string() + "/"), DriveType::NoRootDir);
}

TEST_F(PosixVolumesTest, AFolderOnAnotherDeviceIsARemovableVolume) {
  const auto folder = root_ / "Volumes";
  fs::create_directories(folder);
  // /dev/shm is a file system of its own on Linux; where it is not, there is nothing to see.
  struct stat shm {};
  struct stat tmp {};
  struct stat system_root {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(folder.c_str(), &tmp) != 0 || ::stat("/", &system_root) != 0 ||
      shm.st_dev == tmp.st_dev || shm.st_dev == system_root.st_dev) {
    GTEST_SKIP() << "no folder on a device of its own here";
  }
  fs::create_directory_symlink("/dev/shm", folder / "STICK");
  const auto volumes =
      pemrin_core::make_posix_volumes({PosixVolumeSources::Listing::VolumesFolder, {}, {}, folder});
  EXPECT_EQ(volumes->drive_type((folder / "STICK").string() + "/"), DriveType::Removable);
}

TEST_F(PosixVolumesTest, FilesAreCreatedEmptiedWrittenAndReadBack) {
  const auto volumes = pemrin_core::make_posix_volumes({});
  const auto path = (root_ / "firmware.uf2").string();
  write_text(path, std::string(1000, 'o'));  // older and longer: creating empties it
  {
    auto file = volumes->create_write(path);
    ASSERT_TRUE(file.has_value()) << file.error().debug();
    const std::array<std::uint8_t, 5> bytes{1, 2, 3, 0, 255};
    EXPECT_EQ((*file)->write(bytes), 5U);
  }
  auto file = volumes->open_read(path);
  ASSERT_TRUE(file.has_value()) << file.error().debug();
  std::array<std::uint8_t, 16> buffer{};
  EXPECT_EQ((*file)->read(buffer), 5U);
  EXPECT_EQ((std::array<std::uint8_t, 5>{buffer[0], buffer[1], buffer[2], buffer[3], buffer[4]}),
            (std::array<std::uint8_t, 5>{1, 2, 3, 0, 255}));
  EXPECT_EQ((*file)->read(buffer), 0U);
}

TEST_F(PosixVolumesTest, FileErrorsCarryTheirKindAndTheSystemsText) {
  const auto volumes = pemrin_core::make_posix_volumes({});
  const auto missing = volumes->open_read((root_ / "INFO_UF2.TXT").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(missing.error().description, "No such file or directory (os error 2)");
  const auto no_folder = volumes->create_write((root_ / "gone/firmware.uf2").string());
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind, IoErrorKind::NotFound);
  // Reading a folder fails on read, not on open.
  auto folder = volumes->open_read(root_.string());
  ASSERT_TRUE(folder.has_value());
  std::array<std::uint8_t, 4> buffer{};
  const auto read = (*folder)->read(buffer);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, IoErrorKind::Other);
}

TEST(SystemVolumes, TheKernelsMountTableGivesAConsistentList) {
  auto& volumes = pemrin_core::system_volumes();
  const auto list = drive_list(volumes);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back(), u'\0');
  // Every listed root ends with "/".
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i] != u'\0') continue;
    const std::u16string root = list.substr(start, i - start);
    EXPECT_EQ(root.back(), u'/');
    start = i + 1;
  }
}

}  // namespace
