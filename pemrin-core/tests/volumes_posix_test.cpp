// The POSIX volumes adapter on real folders and files: a mount table and a block-device tree
// of the kernel's form written into a temporary folder, a folder of volumes as macOS has it,
// and the file operations on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "pemrin_core/firmware_update.hpp"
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

TEST_F(PosixVolumesTest, AnUnreadableMountTableIsAFailureAndOneWithoutRemovableMountsAnEmptyList) {
  auto sources = linux_sources();
  sources.mountinfo = root_ / "missing";
  const auto failing = pemrin_core::make_posix_volumes(sources);
  EXPECT_EQ(failing->logical_drive_strings({}), 0U);
  EXPECT_EQ(failing->drive_type(stick_.string() + "/"), DriveType::Unknown);

  sources.mountinfo = root_ / "fixed-only";
  write_text(sources.mountinfo, "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n");
  const auto empty = pemrin_core::make_posix_volumes(sources);
  EXPECT_EQ(drive_list(*empty), std::u16string(1, u'\0'));
}

TEST_F(PosixVolumesTest, MountPointsComeBackFromTheirOctalEscapes) {
  auto sources = linux_sources();
  const auto media = root_.string() + "/media/";
  sources.mountinfo = root_ / "escaped";
  write_text(sources.mountinfo, "40 22 8:17 / " + media + "tab\\011stop rw - vfat /dev/sdb1 rw\n" +
                                    "41 22 8:17 / " + media + "two\\012lines rw - vfat /dev/sdb1 rw\n" +
                                    "42 22 8:17 / " + media + "back\\134slash rw - vfat /dev/sdb1 rw\n" +
                                    "43 22 8:17 / " + media + "not\\8an\\01escape rw - vfat /dev/sdb1 rw\n");
  const auto volumes = pemrin_core::make_posix_volumes(sources);
  std::u16string expected;
  for (const std::string name : {"tab\tstop", "two\nlines", "back\\slash", "not\\8an\\01escape"}) {
    expected += fs::path(media + name + "/").u16string();
    expected.push_back(u'\0');
  }
  expected.push_back(u'\0');
  EXPECT_EQ(drive_list(*volumes), expected);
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
}

TEST_F(PosixVolumesTest, ErrnoValuesMapToTheirKindsWithTheSystemsText) {
  const std::vector<std::pair<int, IoErrorKind>> cases{
      {EINTR, IoErrorKind::Interrupted},  {ENOENT, IoErrorKind::NotFound},   {EACCES, IoErrorKind::PermissionDenied},
      {EPERM, IoErrorKind::PermissionDenied}, {EPIPE, IoErrorKind::BrokenPipe}, {ETIMEDOUT, IoErrorKind::TimedOut},
      {ELOOP, IoErrorKind::Other},        {EIO, IoErrorKind::Other},
  };
  for (const auto& [error, kind] : cases) {
    SCOPED_TRACE(error);
    const auto info = pemrin_core::io_error_from_errno(error);
    EXPECT_EQ(info.kind, kind);
    EXPECT_EQ(info.description, std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")");
  }
}

// A file larger than the process may write fails the write with EFBIG (SIGXFSZ ignored).
TEST_F(PosixVolumesTest, AFailedWriteCarriesTheSystemsError) {
  const auto volumes = pemrin_core::make_posix_volumes({});
  auto file = volumes->create_write((root_ / "firmware.uf2").string());
  ASSERT_TRUE(file.has_value()) << file.error().debug();
  const std::array<std::uint8_t, 2048> bytes{};
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto first = (*file)->write(bytes);
  const auto second = (*file)->write(bytes);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(first, 1024U);  // up to the limit
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), pemrin_core::io_error_from_errno(EFBIG));
  EXPECT_TRUE((*file)->flush().has_value());
}

// What a crafted drive may hold where the updater opens its files: each is refused as the
// open, and the file it may lead to is left as it was.
TEST_F(PosixVolumesTest, OnlyARegularFileOfTheDriveItselfIsOpened) {
  const auto volumes = pemrin_core::make_posix_volumes({});
  const auto drive = root_ / "drive";
  const auto target = root_ / "home/notes.txt";
  write_text(target, "the user's own file");
  fs::create_directories(drive);
  fs::create_symlink(target, drive / "link");
  fs::create_symlink(root_ / "home/none.txt", drive / "dangling");
  fs::create_directory(drive / "folder");
  ASSERT_EQ(::mkfifo((drive / "fifo").c_str(), 0600), 0);
  fs::create_hard_link(target, drive / "hard");  // a second name of a file elsewhere
  const std::string refused = "Not a regular file of the drive";
  const std::string loop = pemrin_core::io_error_from_errno(ELOOP).description;
  const std::vector<std::tuple<fs::path, std::string, std::string>> cases{
      // path, refusal on reading, refusal on writing
      {drive / "link", loop, loop},
      {drive / "hard", refused, refused},
      {drive / "dangling", loop, loop},
      {drive / "folder", refused, refused},
      {drive / "fifo", refused, refused},
      {"/dev/null", refused, refused},
  };
  for (const auto& [path, on_read, on_write] : cases) {
    SCOPED_TRACE(path.string());
    const auto read = volumes->open_read(path.string());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().description, on_read);
    if (path.parent_path() != drive) continue;  // nothing of the system's is written
    const auto write = volumes->create_write(path.string());
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().description, on_write);
  }
  std::ifstream in(target);
  std::ostringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "the user's own file");
  EXPECT_FALSE(fs::exists(root_ / "home/none.txt"));
}

// The open itself, given the drive's folder, refuses what the look before it would have: the
// entry may change between the two.
TEST_F(PosixVolumesTest, TheOpenItselfRefusesALinkASpecialFileAndASecondLink) {
  const auto drive = root_ / "drive";
  const auto target = root_ / "home/notes.txt";
  write_text(target, "the user's own file");
  fs::create_directories(drive);
  fs::create_symlink(target, drive / "link");
  ASSERT_EQ(::mkfifo((drive / "fifo").c_str(), 0600), 0);
  fs::create_hard_link(target, drive / "hard");
  const int folder = ::open(drive.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  const std::string refused = "Not a regular file of the drive";
  const std::string loop = pemrin_core::io_error_from_errno(ELOOP).description;
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      // name, refusal on reading, refusal on writing
      {"link", loop, loop},
      {"fifo", refused, pemrin_core::io_error_from_errno(ENXIO).description},  // no reader: no open
      {"hard", refused, refused},
  };
  for (const auto& [name, on_read, on_write] : cases) {
    SCOPED_TRACE(name);
    const auto read = pemrin_core::open_drive_entry(folder, name, false);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().description, on_read);
    const auto write = pemrin_core::open_drive_entry(folder, name, true);
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().description, on_write);
  }
  ::close(folder);
  std::ifstream in(target);
  std::ostringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "the user's own file");
}

// A special file of the drive is refused by the look before the open: it is never opened
// (the watch sees every open in the folder as it happens).
TEST_F(PosixVolumesTest, ASpecialFileOfTheDriveIsNotEvenOpened) {
  const auto volumes = pemrin_core::make_posix_volumes({});
  const auto drive = root_ / "drive";
  fs::create_directories(drive / "folder");
  ASSERT_EQ(::mkfifo((drive / "fifo").c_str(), 0600), 0);
  write_text(drive / "INFO_UF2.TXT", "Board-ID: RPI-RP2\n");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, drive.c_str(), IN_OPEN), 0);
  const auto opened = [watch] {
    std::vector<std::string> names;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
      const auto n = ::read(watch, buffer.data(), buffer.size());
      if (n <= 0) return names;
      for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if (event->len > 0) names.emplace_back(event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
  };
  for (const std::string name : {"fifo", "folder"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(volumes->open_read((drive / name).string()).has_value());
    EXPECT_FALSE(volumes->create_write((drive / name).string()).has_value());
    EXPECT_EQ(opened(), std::vector<std::string>{});
  }
  // The watch itself sees an open of the drive's files.
  EXPECT_TRUE(volumes->open_read((drive / "INFO_UF2.TXT").string()).has_value());
  EXPECT_EQ(opened(), std::vector<std::string>{"INFO_UF2.TXT"});
  ::close(watch);
}

// fsync stands in for the system's in this test program: it fails with the errors queued in
// fsync_errors, one a call, then goes to the system.
std::vector<int> fsync_errors;

}  // namespace

extern "C" int fsync(int fd) {
  if (!fsync_errors.empty()) {
    errno = fsync_errors.front();
    fsync_errors.erase(fsync_errors.begin());
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

TEST_F(PosixVolumesTest, AFailedFlushIsTheSystemsErrorAndAnInterruptedOneIsTriedAgain) {
  const auto volumes = pemrin_core::make_posix_volumes({});
  auto file = volumes->create_write((root_ / "firmware.uf2").string());
  ASSERT_TRUE(file.has_value()) << file.error().debug();
  const std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
  ASSERT_EQ((*file)->write(bytes), 4U);
  fsync_errors = {EIO};
  const auto failed = (*file)->flush();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), pemrin_core::io_error_from_errno(EIO));
  fsync_errors = {EINTR, EINTR};
  EXPECT_TRUE((*file)->flush().has_value());
  EXPECT_EQ(fsync_errors, std::vector<int>{});
}

// The info file is read up to 4096 bytes: the board's line counts when it ends within them.
TEST_F(PosixVolumesTest, TheInfoFileIsReadToItsCapAndNoFurther) {
  const auto volumes = pemrin_core::make_posix_volumes({});
  const std::string line = "Board-ID: RPI-RP2";
  const std::vector<std::pair<std::size_t, bool>> cases{
      // bytes before the line, found
      {4000 - line.size(), true},
      {4096 - line.size(), true},  // its last byte is the 4096th
      {4096 - line.size() + 1, false},
      {4097, false},
  };
  for (const auto& [before, found] : cases) {
    SCOPED_TRACE(before);
    const auto drive = root_ / ("drive" + std::to_string(before));
    write_text(drive / "INFO_UF2.TXT", std::string(before, 'x') + line + "\nModel: Raspberry Pi RP2\n");
    EXPECT_EQ(pemrin_core::is_uf2_boot_drive(*volumes, drive.string() + "/"), found);
  }
}

// A file bound over a drive's file from elsewhere is refused: from another file system (its
// device differs), and from the drive's own file system (only its mount differs); so is a
// file of another device on the drive's own mount. Bind
// mounts need root: the child process makes them in a mount namespace of its own.
TEST_F(PosixVolumesTest, AFileBoundOverADriveFileFromAnotherPlaceIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  const auto volumes = pemrin_core::make_posix_volumes({});
  const auto drive = root_ / "drive";
  const auto other = root_ / "other";
  write_text(drive / "INFO_UF2.TXT", "Board-ID: RPI-RP2\n");
  write_text(drive / "firmware.uf2", "");
  write_text(root_ / "home/notes.txt", "the user's own file");
  fs::create_directories(other);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls and the adapter here; the result is the exit status.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
    if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=1m") != 0) _exit(11);
    write_text(other / "image.uf2", "another file system's file");
    if (::mount((other / "image.uf2").c_str(), (drive / "firmware.uf2").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(12);
    }
    if (::mount((root_ / "home/notes.txt").c_str(), (drive / "INFO_UF2.TXT").c_str(), nullptr, MS_BIND, nullptr) !=
        0) {
      _exit(13);
    }
    int status = 0;
    int bit = 1;
    for (const char* name : {"firmware.uf2", "INFO_UF2.TXT"}) {
      const auto path = (drive / name).string();
      for (const bool write : {false, true}) {
        const auto file = write ? volumes->create_write(path) : volumes->open_read(path);
        if (file.has_value() || file.error().description != "Not a regular file of the drive") status |= bit;
        bit <<= 1;
      }
    }
    // An overlay as the drive's folder: a file of its lower layer lies on the overlay's mount
    // but on a device of its own (where the kernel gives overlays one device, there is
    // nothing to see).
    const auto lower = root_ / "lower";
    const auto upper = root_ / "upper";
    const auto merged = root_ / "merged";
    for (const auto& folder : {lower, upper, merged}) fs::create_directories(folder);
    if (::mount("tmpfs", lower.c_str(), "tmpfs", 0, "size=1m") != 0 ||
        ::mount("tmpfs", upper.c_str(), "tmpfs", 0, "size=1m") != 0) {
      _exit(14);
    }
    write_text(lower / "INFO_UF2.TXT", "Board-ID: RPI-RP2\n");
    fs::create_directories(upper / "files");
    fs::create_directories(upper / "work");
    const std::string layers = "lowerdir=" + lower.string() + ",upperdir=" + (upper / "files").string() +
                               ",workdir=" + (upper / "work").string();
    if (::mount("overlay", merged.c_str(), "overlay", 0, layers.c_str()) != 0) _exit(15);
    struct stat folder_status {};
    struct stat file_status {};
    if (::stat(merged.c_str(), &folder_status) != 0 || ::stat((merged / "INFO_UF2.TXT").c_str(), &file_status) != 0) {
      _exit(16);
    }
    if (folder_status.st_dev != file_status.st_dev) {
      const auto file = volumes->open_read((merged / "INFO_UF2.TXT").string());
      if (file.has_value() || file.error().description != "Not a regular file of the drive") status |= bit;
    }
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 10 to 16: the namespace or a mount could not be made; otherwise one bit for each open
  // that was let through: firmware.uf2 read 1, written 2; INFO_UF2.TXT read 4, written 8;
  // the overlay's file 16.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(root_ / "home/notes.txt");
  std::ostringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "the user's own file");
}

// The machine's own mount table: a list (never the failure 0), empty on a machine without
// removable mounts, and every root in it is one the adapter calls removable.
TEST(SystemVolumes, TheKernelsMountTableGivesAConsistentList) {
  auto& volumes = pemrin_core::system_volumes();
  ASSERT_GT(volumes.logical_drive_strings({}), 0U);
  const auto list = drive_list(volumes);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back(), u'\0');
  std::vector<std::string> roots;
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i] != u'\0') continue;
    roots.push_back(fs::path(list.substr(start, i - start)).string());
    start = i + 1;
  }
  EXPECT_EQ(start, list.size() - 1);  // the closing zero follows the last root's
  for (const auto& root : roots) {
    SCOPED_TRACE(root);
    ASSERT_TRUE(root.ends_with('/'));
    EXPECT_EQ(volumes.drive_type(root), DriveType::Removable);
  }
  EXPECT_EQ(volumes.drive_type("/proc/"), DriveType::Fixed);
}

}  // namespace
