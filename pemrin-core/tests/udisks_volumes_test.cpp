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
#include <QtCore/QUuid>
#include <chrono>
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

const std::string block_path = "/org/freedesktop/UDisks2/block_devices/";

// A private bus, and on it (unless asked otherwise) the mock UDisks2 with the drives and
// blocks of PARAMETERS; both end with the fixture.
class UdisksVolumesTest : public BoardFixture {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                                 "--print-address=1", "--address=unix:path=" + (dir_ / "bus").string()},
        ChildOptions{(dir_ / "dbus-daemon.log").string(), {}, {}});
    const auto address = bus_->read_line(20s);
    ASSERT_TRUE(address.has_value()) << "the private bus did not start";
    address_ = *address;
    fs::create_directories(dir_ / "media");
  }

  void TearDown() override {
    volumes_.reset();
    if (mock_) mock_->terminate(10s);
    if (bus_) bus_->terminate(10s);
    if (HasFailure()) {
      for (const auto* log : {"mock.log", "dbus-daemon.log"}) {
        std::ifstream in(dir_ / log);
        std::cerr << log << ":\n" << in.rdbuf() << "\n";
      }
    }
  }

  // Starts the mock with PARAMETERS (JSON) and waits until it owns its name.
  void start_mock(const std::string& parameters) {
    mock_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{VANTREL_SYSTEM_PYTHON, "-m", "dbusmock", "--system", "--template",
                                 VANTREL_UDISKS2_MOCK, "--parameters", parameters},
        ChildOptions{(dir_ / "mock.log").string(), (dir_ / "mock.out").string(),
                     {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}});
    auto bus = QDBusConnection::connectToBus(QString::fromStdString(address_), QUuid::createUuid().toString());
    for (int i = 0; i < 400 && !bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.UDisks2"));
         ++i) {
      ASSERT_FALSE(mock_->ended()) << "the mock UDisks2 ended";
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.UDisks2")));
  }

  pemrin_core::Volumes& volumes(pemrin_core::PosixVolumeSources fallback = {}) {
    volumes_ = pemrin_core::make_udisks_volumes({address_, std::move(fallback)});
    return *volumes_;
  }

  // The calls of METHOD on the block device NAME that the mock recorded.
  std::size_t calls(const std::string& name, const std::string& method) const {
    auto bus = QDBusConnection::connectToBus(QString::fromStdString(address_), QUuid::createUuid().toString());
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.UDisks2"),
                                               QString::fromStdString(block_path + name),
                                               QStringLiteral("org.freedesktop.DBus.Mock"),
                                               QStringLiteral("GetMethodCalls"));
    call << QString::fromStdString(method);
    const auto reply = bus.call(call);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    if (reply.arguments().isEmpty()) return 0;
    const auto list = reply.arguments().front().value<QDBusArgument>();
    std::size_t count = 0;
    list.beginArray();
    while (!list.atEnd()) {
      list.beginStructure();
      qulonglong time = 0;
      QVariantList args;
      list >> time >> args;
      list.endStructure();
      ++count;
    }
    list.endArray();
    return count;
  }

  std::string folder(const std::string& name) {
    const auto path = dir_ / "media" / name;
    fs::create_directories(path);
    return path.string();
  }

  Lines volumes_lines() const {
    Lines lines;
    for (auto& line : capture_.lines()) {
      if (line.find("[pemrin_core::volumes]") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  static std::vector<std::string> roots(pemrin_core::Volumes& volumes) {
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

  util::TempDir temp_{"udisks-volumes-test"};
  fs::path dir_ = temp_.path();
  std::string address_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> mock_;
  std::unique_ptr<pemrin_core::Volumes> volumes_;
};

TEST_F(UdisksVolumesTest, ListsRemovableFileSystemsMountingThoseNotMountedAndGivesThoseBack) {
  const auto stick = folder("STICK");
  const auto card = folder("CARD");
  ASSERT_NO_FATAL_FAILURE(start_mock(R"({"drives": [{"name": "stick", "removable": true}, {"name": "card", "media_removable": true},
                            {"name": "disk"}],
                 "blocks": [{"name": "sda1", "drive": "disk", "mounted_at": "/"},
                            {"name": "sda2", "drive": "disk", "mount_at": "/mnt/system"},
                            {"name": "sdb", "drive": "stick", "filesystem": false},
                            {"name": "sdb1", "drive": "stick", "mounted_at": ")" + stick + R"("},
                            {"name": "mmcblk0p1", "drive": "card", "mount_at": ")" + card + R"("}]})"));
  auto& adapter = volumes();
  EXPECT_EQ(roots(adapter), (std::vector<std::string>{card + "/", stick + "/"}));
  // The two calls of a scan (the size, then the list) mount once.
  EXPECT_EQ(calls("mmcblk0p1", "Mount"), 1U);
  EXPECT_EQ(calls("sda2", "Mount"), 0U);
  EXPECT_EQ(calls("sdb1", "Mount"), 0U);
  EXPECT_EQ(adapter.drive_type(card + "/"), DriveType::Removable);
  EXPECT_EQ(adapter.drive_type(stick + "/"), DriveType::Removable);

  adapter.release_drives();
  EXPECT_EQ(calls("mmcblk0p1", "Unmount"), 1U);
  EXPECT_EQ(calls("sdb1", "Unmount"), 0U);  // the user's own mount stays
  EXPECT_EQ(calls("sda1", "Unmount"), 0U);
  EXPECT_EQ(calls("sda2", "Unmount"), 0U);
  adapter.release_drives();
  EXPECT_EQ(calls("mmcblk0p1", "Unmount"), 1U);
}

TEST_F(UdisksVolumesTest, AMountThatPolkitRefusesPassesTheDriveOverWithOneLine) {
  const auto stick = folder("STICK");
  ASSERT_NO_FATAL_FAILURE(start_mock(R"({"drives": [{"name": "stick", "removable": true}, {"name": "other", "removable": true}],
                 "blocks": [{"name": "sdc1", "drive": "stick", "mount_at": "/nowhere", "refuse": true},
                            {"name": "sdd1", "drive": "other", "mounted_at": ")" + stick + R"("}]})"));
  auto& adapter = volumes();
  EXPECT_EQ(roots(adapter), std::vector<std::string>{stick + "/"});
  EXPECT_EQ(roots(adapter), std::vector<std::string>{stick + "/"});
  EXPECT_EQ(calls("sdc1", "Mount"), 1U);
  EXPECT_EQ(volumes_lines(), Lines{"WARN [pemrin_core::volumes] Could not mount " + block_path +
                                   "sdc1: Not authorized to perform operation"});
  adapter.release_drives();
  EXPECT_EQ(calls("sdc1", "Unmount"), 0U);
}

TEST_F(UdisksVolumesTest, WithoutTheServiceTheMountTableIsReadAndThatIsLoggedOnce) {
  // A mount table with one removable mount, as the POSIX adapter's tests build it.
  const auto stick = folder("RPI-RP2");
  fs::create_directories(dir_ / "sys/devices/usb/block/sdb/sdb1");
  std::ofstream(dir_ / "sys/devices/usb/block/sdb/removable") << "1\n";
  std::ofstream(dir_ / "sys/devices/usb/block/sdb/sdb1/partition") << "1\n";
  fs::create_directories(dir_ / "sys/dev/block");
  fs::create_directory_symlink("../../devices/usb/block/sdb/sdb1", dir_ / "sys/dev/block/8:17");
  std::ofstream(dir_ / "mountinfo") << "40 22 8:17 / " << stick << " rw - vfat /dev/sdb1 rw\n";
  auto& adapter = volumes({pemrin_core::PosixVolumeSources::Listing::RemovableMounts, dir_ / "mountinfo",
                           dir_ / "sys/dev/block", {}});
  EXPECT_EQ(roots(adapter), std::vector<std::string>{stick + "/"});
  EXPECT_EQ(roots(adapter), std::vector<std::string>{stick + "/"});
  EXPECT_EQ(adapter.drive_type(stick + "/"), DriveType::Removable);
  const auto lines = volumes_lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("INFO [pemrin_core::volumes] UDisks2 is not available ("));
  EXPECT_TRUE(lines[0].ends_with("); reading the mount table instead")) << lines[0];
}

TEST_F(UdisksVolumesTest, TheUsbUpdateMountsTheBootDriveWritesTheImageAndUnmountsIt) {
  const auto drive = folder("RPI-RP2");
  std::ofstream(fs::path(drive) / "INFO_UF2.TXT") << "UF2 Bootloader v3.0\nBoard-ID: RPI-RP2\n";
  ASSERT_NO_FATAL_FAILURE(start_mock(R"({"drives": [{"name": "board", "removable": true}, {"name": "disk"}],
                 "blocks": [{"name": "sda1", "drive": "disk", "mounted_at": "/"},
                            {"name": "sde1", "drive": "board", "mount_at": ")" + drive + R"("}]})"));
  vantrel_sim::SynthConfig config;
  config.usb_mode = vantrel_sim::UsbMode::BootDrive;
  make_synth(config);
  const auto result = pemrin_core::update_usb(firmware::usb_firmware(), posts_, 20, pemrin_core::Duration::from_secs(1),
                                              synth_->midi(), volumes(), clock_);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  std::ifstream written(fs::path(drive) / "firmware.uf2", std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()),
            bytes_of(firmware::usb_firmware()));
  EXPECT_EQ(calls("sde1", "Mount"), 1U);
  EXPECT_EQ(calls("sde1", "Unmount"), 1U);
  EXPECT_EQ(calls("sda1", "Mount"), 0U);
}

}  // namespace
}  // namespace firmware_update_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
