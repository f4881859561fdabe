// The UDisks2 volumes adapter against a UDisks2 service of python-dbusmock (udisks2_mock.py)
// on a private bus that each test starts and ends: a dbus-daemon of its own and the mock
// service on it. The mount points are real folders, so the USB board update writes through
// the adapter for real.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusVariant>
#include <QtCore/QUuid>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "board_fixture.hpp"
#include "child_process.hpp"
#include "firmware/images.hpp"
#include "pemrin_core/firmware_update.hpp"
#include "pemrin_core/platform/udisks_volumes.hpp"
#include "util/temp_dir.hpp"

namespace firmware_update_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pemrin_core::DriveType;
using vantrel_sim::testing::ChildOptions;
using vantrel_sim::testing::ChildProcess;

// The mock's block names are appended to this to give the object paths that the calls use and the
// adapter's log lines show.
const std::string block_path = "/org/freedesktop/UDisks2/block_devices/";

// A private bus, and on it (unless asked otherwise) the mock UDisks2 with the drives and
// blocks of PARAMETERS; both end with the fixture.
class UdisksVolumesTest : public BoardFixture {
 protected:
  // The daemon stays in the foreground, so it remains a child that the fixture can end, and its
  // socket lies in the test's own folder, apart from the machine's buses.
  void SetUp() override {
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                                 "--print-address=1", "--address=unix:path=" + (dir_ / "bus").string()},
        ChildOptions{(dir_ / "dbus-daemon.log").string(), {}, {}});
    // The daemon prints its address on standard output; waiting for that line also waits until
    // there is a bus to connect to.
    const auto address = bus_->read_line(20s);
    ASSERT_TRUE(address.has_value()) << "the private bus did not start";
    address_ = *address;
    fs::create_directories(dir_ / "media");
  }

  // The adapter goes first, while the service and the bus are still there to answer it, then the
  // mock, then the bus. The pointers are checked because a start that failed, or a test that needs
  // no mock, leaves them empty.
  void TearDown() override {
    volumes_.reset();
    if (mock_) mock_->terminate(10s);
    if (bus_) bus_->terminate(10s);
    // The children write to log files in the temporary folder, which is about to be removed, so
    // after a failure they are copied to the test's output.
    if (HasFailure()) {
      for (const auto* log : {"mock.log", "dbus-daemon.log"}) {
        std::ifstream in(dir_ / log);
        std::cerr << log << ":\n" << in.rdbuf() << "\n";
      }
    }
  }

  // Starts the mock with PARAMETERS (JSON) and waits until it owns its name.
  void start_mock(const std::string& parameters) {
    // The mock is told to use the system bus, but the environment variable makes the private bus
    // the system bus for this child, so it can't claim the name on the machine's real one.
    mock_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{VANTREL_SYSTEM_PYTHON, "-m", "dbusmock", "--system", "--template",
                                 VANTREL_UDISKS2_MOCK, "--parameters", parameters},
        ChildOptions{(dir_ / "mock.log").string(), (dir_ / "mock.out").string(),
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}});
    // Qt keeps connections by name and gives back an existing one for a name it knows. A fresh
    // UUID avoids getting a connection to the bus of an earlier test.
    auto bus = QDBusConnection::connectToBus(QString::fromStdString(address_), QUuid::createUuid().toString());
    // Up to 400 waits of 50 ms, so about 20 seconds. A mock that ends early is noticed in the loop
    // instead of after the full wait. The assertions leave only this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    for (int i = 0; i < 400 && !bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.UDisks2"));
         ++i) {
      ASSERT_FALSE(mock_->ended()) << "the mock UDisks2 ended";
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.UDisks2")));
  }

  // The fixture owns the adapter. The reference is valid until the next call, which replaces the
  // adapter, or until TearDown.
  pemrin_core::Volumes& volumes(pemrin_core::PosixVolumeSources fallback = {}) {
    volumes_ = pemrin_core::make_udisks_volumes({address_, std::move(fallback), 15s, 15s});
    return *volumes_;
  }

  // The calls of METHOD on the block device NAME that the mock recorded: the options (a{sv})
  // each one was given.
  std::vector<QVariantMap> call_options(const std::string& name, const std::string& method) const {
    // The mock keeps a record of the calls made to each object. It is asked over a connection of
    // the test's own, so the adapter's connection takes no part in the check.
    auto bus = QDBusConnection::connectToBus(QString::fromStdString(address_), QUuid::createUuid().toString());
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.UDisks2"),
                                               QString::fromStdString(block_path + name),
                                               QStringLiteral("org.freedesktop.DBus.Mock"),
                                               QStringLiteral("GetMethodCalls"));
    call << QString::fromStdString(method);
    const auto reply = bus.call(call);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    std::vector<QVariantMap> options;
    if (reply.arguments().isEmpty()) return options;
    // The reply is an array of structures, each a time stamp and the list of arguments. They have
    // to be taken out in exactly this order, with each begin matched by its end.
    const auto list = reply.arguments().front().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
      list.beginStructure();
      qulonglong time = 0;
      QVariantList args;
      list >> time >> args;
      list.endStructure();
      QVariantMap given;
      // The map inside the argument list arrives still marshalled and needs a cast of its own. A
      // call without such an argument adds an empty map, so the number of entries remains the
      // number of calls.
      if (!args.isEmpty() && args.front().canConvert<QDBusArgument>()) {
        given = qdbus_cast<QVariantMap>(args.front().value<QDBusArgument>());
      }
      options.push_back(given);
    }
    list.endArray();
    return options;
  }

  std::size_t calls(const std::string& name, const std::string& method) const {
    return call_options(name, method).size();
  }

  // Whether the mock shows the block device NAME mounted.
  bool mounted(const std::string& name) const {
    auto bus = QDBusConnection::connectToBus(QString::fromStdString(address_), QUuid::createUuid().toString());
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.UDisks2"),
                                               QString::fromStdString(block_path + name),
                                               QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.UDisks2.Filesystem") << QStringLiteral("MountPoints");
    const auto reply = bus.call(call);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    if (reply.arguments().isEmpty()) return false;
    // Properties.Get wraps its value in a variant. Inside is an array of byte arrays, one for each
    // mount point, and an empty array means not mounted.
    const auto value = reply.arguments().front().value<QDBusVariant>().variant();
    return !qdbus_cast<QList<QByteArray>>(value.value<QDBusArgument>()).isEmpty();
  }

  // The path comes back without a trailing slash, while the adapter lists its roots with one; the
  // tests add it when they compare.
  std::string folder(const std::string& name) {
    const auto path = dir_ / "media" / name;
    fs::create_directories(path);
    return path.string();
  }

  Lines volumes_lines() const {
    Lines lines;
    // The capture also holds the lines of other parts, such as the update itself, so only those of
    // the adapter's own logger are kept.
    for (auto& line : capture_.lines()) {
      if (line.find("[pemrin_core::volumes]") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  static std::vector<std::string> roots(pemrin_core::Volumes& volumes) {
    // The first call, with no buffer, gives the size needed and the second fills the list. Each
    // root ends with a NUL and one more NUL ends the list: "A", NUL, "B", NUL, NUL gives A and B,
    // because the last NUL finds the name empty and adds nothing.
    std::vector<char16_t> buffer(volumes.logical_drive_strings({}));
    (void)volumes.logical_drive_strings(buffer);
    std::vector<std::string> names;
    std::u16string name;
    for (const char16_t c : buffer) {
      if (c != u'\0') {
        name.push_back(c);
      } else if (!name.empty()) {
        names.push_back(fs::path(name).string());
        name.clear();
      }
    }
    return names;
  }

  // Members are destroyed in reverse order, so the temporary folder, declared first, outlives the
  // child processes that keep their socket and logs in it.
  util::TempDir temp_{"udisks-volumes-test"};
  fs::path dir_ = temp_.path();
  std::string address_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> mock_;
  std::unique_ptr<pemrin_core::Volumes> volumes_;
};

// The user's own drives, mounted or not, as a desktop shows them, beside the board's boot drive
// in two forms: its volume label, and (with the label not read) its drive's vendor and model.
std::string users_drives() {
  // A bare list of JSON objects without brackets, so that a test can append drives of its own
  // after a comma. The list of blocks below works the same way.
  return R"({"name": "disk"}, {"name": "stick", "removable": true}, {"name": "backup", "removable": true},
            {"name": "card", "media_removable": true}, {"name": "hidden", "removable": true},
            {"name": "recovery", "removable": true}, {"name": "pico2", "removable": true, "vendor": "RPI", "model": "RP2350"})";
}

// Blocks with "mounted_at" are mounted from the start; "mount_at" is where a Mount call would put
// them. Each unmounted one has a reason to be left alone: sda2 is on a fixed disk, sdc1, sdc2 and
// mmcblk0p1 carry other labels, sdf1 and sdg1 have the boot drive's label but are hinted as
// ignored or system, and sdi1 has the label and drive of a different board.
std::string users_blocks(const std::string& stick) {
  return R"({"name": "sda1", "drive": "disk", "mounted_at": "/"},
            {"name": "sda2", "drive": "disk", "mount_at": "/mnt/system"},
            {"name": "sdb", "drive": "stick", "filesystem": false},
            {"name": "sdb1", "drive": "stick", "label": "STICK", "mounted_at": ")" + stick + R"("},
            {"name": "sdc1", "drive": "backup", "label": "Backup", "mount_at": "/media/u/Backup"},
            {"name": "sdc2", "drive": "backup", "label": "Backup2", "mount_at": "/media/u/Backup2"},
            {"name": "mmcblk0p1", "drive": "card", "label": "EOS_DIGITAL", "mount_at": "/media/u/EOS_DIGITAL"},
            {"name": "sdf1", "drive": "hidden", "label": "RPI-RP2", "hint_ignore": true, "mount_at": "/media/u/ignored"},
            {"name": "sdg1", "drive": "recovery", "label": "RPI-RP2", "hint_system": true, "mount_at": "/media/u/system"},
            {"name": "sdi1", "drive": "pico2", "label": "RP2350", "mount_at": "/media/u/RP2350"})";
}

// The blocks above that have a file system but are not mounted. sdb is absent because it has no
// file system, sda1 and sdb1 because they are mounted already.
const std::vector<std::string> users_unmounted{"sda2", "sdc1", "sdc2", "mmcblk0p1", "sdf1", "sdg1", "sdi1"};

TEST_F(UdisksVolumesTest, ListsTheMountedRemovableFileSystemsAndMountsOnlyWhatCanBeTheBootDrive) {
  const auto stick = folder("STICK");
  const auto by_label = folder("RPI-RP2");
  const auto by_drive = folder("board2");
  ASSERT_NO_FATAL_FAILURE(start_mock(R"({"drives": [)" + users_drives() + R"(,
                            {"name": "board", "removable": true, "vendor": "Generic", "model": "Flash Disk"},
                            {"name": "board2", "removable": true, "vendor": "RPI", "model": "RP2"}],
                 "blocks": [)" + users_blocks(stick) + R"(,
                            {"name": "sde1", "drive": "board", "label": "RPI-RP2", "mount_at": ")" + by_label + R"("},
                            {"name": "sdh1", "drive": "board2", "mount_at": ")" + by_drive + R"("}]})"));
  auto& adapter = volumes();
  // The stick is listed although the adapter didn't mount it, since it is removable and already
  // mounted. The root file system on sda1 is mounted too, but its disk is not removable.
  EXPECT_EQ(roots(adapter), (std::vector<std::string>{stick + "/", by_label + "/", by_drive + "/"}));
  // The two calls of a scan (the size, then the list) mount once, as the user without being
  // asked anything, and with nothing on the drive run or taken as a device.
  const QVariantMap options{{QStringLiteral("auth.no_user_interaction"), true},
                            {QStringLiteral("options"), QStringLiteral("nosuid,nodev,noexec")}};
  EXPECT_EQ(call_options("sde1", "Mount"), std::vector<QVariantMap>{options});
  EXPECT_EQ(call_options("sdh1", "Mount"), std::vector<QVariantMap>{options});
  for (const auto& name : users_unmounted) {
    SCOPED_TRACE(name);
    EXPECT_EQ(calls(name, "Mount"), 0U);
  }
  EXPECT_EQ(calls("sdb1", "Mount"), 0U);
  EXPECT_EQ(adapter.drive_type(by_label + "/"), DriveType::Removable);
  EXPECT_EQ(adapter.drive_type(stick + "/"), DriveType::Removable);

  // Only mounts that the adapter made itself are undone.
  adapter.release_drives();
  EXPECT_EQ(calls("sde1", "Unmount"), 1U);
  EXPECT_EQ(calls("sdh1", "Unmount"), 1U);
  EXPECT_EQ(calls("sdb1", "Unmount"), 0U);  // the user's own mount stays
  EXPECT_EQ(calls("sda1", "Unmount"), 0U);
  // A second release has nothing left to undo, so the count below stays at one.
  adapter.release_drives();
  EXPECT_EQ(calls("sde1", "Unmount"), 1U);
}

TEST_F(UdisksVolumesTest, AMountThatPolkitRefusesPassesTheDriveOverWithOneLine) {
  const auto stick = folder("STICK");
  ASSERT_NO_FATAL_FAILURE(start_mock(R"({"drives": [{"name": "stick", "removable": true}, {"name": "other", "removable": true}],
                 "blocks": [{"name": "sdc1", "drive": "stick", "label": "RPI-RP2", "mount_at": "/nowhere", "refuse": true},
                            {"name": "sdd1", "drive": "other", "mounted_at": ")" + stick + R"("}]})"));
  auto& adapter = volumes();
  EXPECT_EQ(roots(adapter), std::vector<std::string>{stick + "/"});
  // The second scan must neither try the refused drive again nor log it again; the single Mount
  // call and the single warning below cover both scans.
  EXPECT_EQ(roots(adapter), std::vector<std::string>{stick + "/"});
  EXPECT_EQ(calls("sdc1", "Mount"), 1U);
  EXPECT_EQ(volumes_lines(), Lines{"WARN [pemrin_core::volumes] Could not mount " + block_path +
                                   "sdc1: Not authorized to perform operation"});
  // The mount never came about, so there is nothing for the release to undo.
  adapter.release_drives();
  EXPECT_EQ(calls("sdc1", "Unmount"), 0U);
}

TEST_F(UdisksVolumesTest, WithoutTheServiceTheMountTableIsReadAndThatIsLoggedOnce) {
  // A mount table with one removable mount, as the POSIX adapter's tests build it.
  const auto stick = folder("RPI-RP2");
  // The removable flag belongs to the whole disk, sdb, while the mount is of its partition sdb1,
  // so the adapter has to go from the partition up to its parent to find it.
  fs::create_directories(dir_ / "sys/devices/usb/block/sdb/sdb1");
  std::ofstream(dir_ / "sys/devices/usb/block/sdb/removable") << "1\n";
  std::ofstream(dir_ / "sys/devices/usb/block/sdb/sdb1/partition") << "1\n";
  fs::create_directories(dir_ / "sys/dev/block");
  // The link is named after the device number 8:17, which also stands in the mount table's line
  // below; that number is what joins the mount to its device. Its target is relative to
  // sys/dev/block, so two steps up lead to sys.
  fs::create_directory_symlink("../../devices/usb/block/sdb/sdb1", dir_ / "sys/dev/block/8:17");
  std::ofstream(dir_ / "mountinfo") << "40 22 8:17 / " << stick << " rw - vfat /dev/sdb1 rw\n";
  // No mock was started, so the private bus is running but nobody owns the UDisks2 name on it.
  auto& adapter = volumes({pemrin_core::PosixVolumeSources::Listing::RemovableMounts, dir_ / "mountinfo",
                           dir_ / "sys/dev/block", {}});
  EXPECT_EQ(roots(adapter), std::vector<std::string>{stick + "/"});
  EXPECT_EQ(roots(adapter), std::vector<std::string>{stick + "/"});
  EXPECT_EQ(adapter.drive_type(stick + "/"), DriveType::Removable);
  const auto lines = volumes_lines();
  ASSERT_EQ(lines.size(), 1U);
  // The reason in the parentheses is left open; only the text around it is compared.
  EXPECT_TRUE(lines[0].starts_with("INFO [pemrin_core::volumes] UDisks2 is not available ("));
  EXPECT_TRUE(lines[0].ends_with("); reading the mount table instead")) << lines[0];
}

TEST_F(UdisksVolumesTest, TheUsbUpdateMountsTheBootDriveWritesTheImageAndUnmountsIt) {
  const auto drive = folder("RPI-RP2");
  // The folder stands in for the mounted drive and gets the info file that a UF2 boot drive shows.
  std::ofstream(fs::path(drive) / "INFO_UF2.TXT") << "UF2 Bootloader v3.0\nBoard-ID: RPI-RP2\n";
  const auto stick = folder("STICK");
  ASSERT_NO_FATAL_FAILURE(start_mock(R"({"drives": [)" + users_drives() + R"(,
                            {"name": "board", "removable": true, "vendor": "RPI", "model": "RP2"}],
                 "blocks": [)" + users_blocks(stick) + R"(,
                            {"name": "sde1", "drive": "board", "label": "RPI-RP2", "mount_at": ")" + drive + R"("}]})"));
  vantrel_sim::SynthConfig config;
  config.usb_mode = vantrel_sim::UsbMode::BootDrive;
  make_synth(config);
  // The update gets the adapter directly and the test never calls release_drives, so the Unmount
  // counted below is made by the update itself.
  const auto result = pemrin_core::update_usb(firmware::usb_firmware(), posts_, 20, pemrin_core::Duration::from_secs(1),
                                              synth_->midi(), volumes(), clock_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // Unmounting in the mock only changes what it reports; the folder stays, so the image can be
  // read back afterwards.
  std::ifstream written(fs::path(drive) / "firmware.uf2", std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()),
            bytes_of(firmware::usb_firmware()));
  EXPECT_EQ(calls("sde1", "Mount"), 1U);
  EXPECT_EQ(calls("sde1", "Unmount"), 1U);
  EXPECT_FALSE(mounted("sde1"));
  // The user's disks left unmounted stay so, and the mounted one stays mounted.
  for (const auto& name : users_unmounted) {
    SCOPED_TRACE(name);
    EXPECT_EQ(calls(name, "Mount"), 0U);
    EXPECT_FALSE(mounted(name));
  }
  EXPECT_TRUE(mounted("sdb1"));
  EXPECT_EQ(calls("sdb1", "Unmount"), 0U);
}

// A mount that answers after its call's bound: the drive is passed over, and the release
// waits for the mount to show and undoes it.
TEST_F(UdisksVolumesTest, AMountThatAnswersAfterItsBoundIsUndone) {
  const auto drive = folder("RPI-RP2");
  ASSERT_NO_FATAL_FAILURE(start_mock(R"({"drives": [{"name": "board", "removable": true}],
                 "blocks": [{"name": "sde1", "drive": "board", "label": "RPI-RP2", "mount_delay": 2,
                             "mount_at": ")" + drive + R"("}]})"));
  // The mount takes 2 seconds but its call is given only 200 ms, so the adapter gives up on the
  // answer while the service is still mounting.
  volumes_ = pemrin_core::make_udisks_volumes({address_, {}, 200ms, 60s});
  // A size of one is the closing NUL alone: the drive is not listed, because its mount point is
  // not known yet.
  EXPECT_EQ(volumes_->logical_drive_strings({}), 1U);  // an empty list
  // Released while the mount has not yet answered (the mock's answers wait behind it).
  volumes_->release_drives();
  EXPECT_EQ(calls("sde1", "Mount"), 1U);
  // Giving up on the answer doesn't cancel the mount. The release has to remember the call and
  // wait for its outcome, or the drive would stay mounted with nobody to undo it.
  EXPECT_EQ(calls("sde1", "Unmount"), 1U);
  EXPECT_FALSE(mounted("sde1"));
  EXPECT_EQ(volumes_lines(), (Lines{"WARN [pemrin_core::volumes] Mounting " + block_path + "sde1 did not answer in time",
                                    "DEBUG [pemrin_core::volumes] Unmounted " + block_path + "sde1"}));
}

// A process that ends while its drive search holds the boot drive mounted, in each way the
// updater can end, leaves nothing mounted.
TEST_F(UdisksVolumesTest, AProcessThatEndsMidSearchLeavesNothingMounted) {
  // The ways to end are table rows, each with the exit status that belongs to it. For a signal
  // that is 128 plus its number, so SIGTERM, 15, gives 143.
  struct Case {
    const char* how;
    int signal;  // sent by the test; 0: the probe ends on its own when told
    int status;
  };
  const std::vector<Case> cases{
      {"close", 0, 0},           {"fatal", 0, 101},          {"signal", SIGTERM, 128 + SIGTERM},
      {"signal", SIGINT, 128 + SIGINT}, {"signal", SIGHUP, 128 + SIGHUP},
  };
  const auto drive = folder("RPI-RP2");
  ASSERT_NO_FATAL_FAILURE(start_mock(R"({"drives": [{"name": "board", "removable": true}],
                 "blocks": [{"name": "sde1", "drive": "board", "label": "RPI-RP2", "mount_at": ")" + drive + R"("}]})"));
  // One mock serves all the cases and its record of calls is never wiped, so the counts add up:
  // after the third case there must be three Mounts and three Unmounts. Each new probe can mount
  // only because the one before it left the drive unmounted.
  std::size_t mounts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how) + " " + std::to_string(c.signal));
    ChildProcess probe({VANTREL_UDISKS_EXIT_PROBE, address_, c.how},
                       ChildOptions{(dir_ / "probe.log").string(), (dir_ / "probe.out").string(), {}});
    ++mounts;
    // The search has mounted the drive (or is waiting for the mount's answer).
    for (int i = 0; i < 400 && calls("sde1", "Mount") < mounts && !probe.ended(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(calls("sde1", "Mount"), mounts);
    if (c.signal != 0) {
      // The probe is still waiting for its input line when the signal arrives, so the end comes in
      // the middle of the search.
      probe.signal(c.signal);
    } else {
      // Any line will do; it only lets the probe's main thread go on to the ending that was chosen
      // on its command line.
      probe.write_stdin("end\n");
    }
    EXPECT_EQ(probe.wait(60s), std::optional<int>(c.status));
    // Checked after the probe has gone, so the unmount must have been made before its process
    // ended.
    EXPECT_EQ(calls("sde1", "Unmount"), mounts);
    EXPECT_FALSE(mounted("sde1"));
  }
}

}  // namespace
}  // namespace firmware_update_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // QtDBus is used throughout the tests and expects an application object, so it lives until the
  // last test has run. GoogleTest goes first and takes its own flags out of the arguments.
  const QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
