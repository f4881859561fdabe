// The UDisks2 volumes adapter: org.freedesktop.UDisks2 on the system bus, read with
// ObjectManager.GetManagedObjects. A block device with a Filesystem interface whose Drive
// says Removable or MediaRemovable is a removable drive; its first mount point is its root.
// One without a mount point is mounted with Filesystem.Mount only when it can be the boot
// drive, and never when UDisks2 hints to ignore it or marks it as a system one. Calls are
// blocking, each with a bound of its own, on the thread that calls the adapter; the exit
// hook may release from another thread while a search runs.
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusError>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusReply>
#include <QtCore/QMap>
#include <QtCore/QUuid>
#include <QtCore/QVariantMap>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pemrin_core/platform/udisks_volumes.hpp"
#include "util/log.hpp"

using UdisksInterfaces = QMap<QString, QVariantMap>;
using UdisksObjects = QMap<QDBusObjectPath, UdisksInterfaces>;
Q_DECLARE_METATYPE(UdisksInterfaces)
Q_DECLARE_METATYPE(UdisksObjects)

namespace pemrin_core {

namespace {

using namespace std::chrono_literals;

const QString service = QStringLiteral("org.freedesktop.UDisks2");
const QString manager_path = QStringLiteral("/org/freedesktop/UDisks2");
const QString block_interface = QStringLiteral("org.freedesktop.UDisks2.Block");
const QString drive_interface = QStringLiteral("org.freedesktop.UDisks2.Drive");
const QString filesystem_interface = QStringLiteral("org.freedesktop.UDisks2.Filesystem");

// The RP2040 boot ROM's drive: a FAT volume labelled "RPI-RP2" on a disk whose SCSI inquiry
// names vendor "RPI" and product "RP2" (UDisks2's Drive Vendor and Model; the USB ids
// 2E8A:0003 are not among UDisks2's properties). Only such a file system is mounted; its
// INFO_UF2.TXT then decides.
const QString boot_drive_label = QStringLiteral("RPI-RP2");
const QString boot_drive_vendor = QStringLiteral("RPI");
const QString boot_drive_model = QStringLiteral("RP2");
// Mounted for reading two files and writing one: nothing on it is run or taken as a device.
const QString mount_options = QStringLiteral("nosuid,nodev,noexec");

std::shared_ptr<spdlog::logger> volumes_log() { return util::log::get("pemrin_core::volumes"); }

QDBusConnection connect_bus(const std::string& address) {
  if (address.empty()) return QDBusConnection::systemBus();
  // A connection of its own name for every adapter, so that two never share one.
  return QDBusConnection::connectToBus(QString::fromStdString(address),
                                       QStringLiteral("pemrin-udisks-") + QUuid::createUuid().toString());
}

// A mount point of UDisks2's MountPoints (aay): the path's bytes with a closing zero.
std::string path_of(const QByteArray& bytes) {
  const auto end = bytes.indexOf('\0');
  return (end < 0 ? bytes : bytes.left(end)).toStdString();
}

std::vector<QByteArray> mount_points_of(const QVariantMap& filesystem) {
  const QVariant value = filesystem.value(QStringLiteral("MountPoints"));
  QList<QByteArray> points;
  if (value.canConvert<QDBusArgument>()) {
    points = qdbus_cast<QList<QByteArray>>(value.value<QDBusArgument>());
  } else {
    points = value.value<QList<QByteArray>>();
  }
  return {points.begin(), points.end()};
}

std::string as_root(std::string mount_point) {
  if (!mount_point.ends_with('/')) mount_point += '/';
  return mount_point;
}

// Whether the block device's file system may be mounted for the search: one the boot drive
// can be, and none that UDisks2 hints to ignore or marks as the system's.
bool can_be_boot_drive(const QVariantMap& block, const QVariantMap& drive) {
  if (block.value(QStringLiteral("HintIgnore")).toBool() || block.value(QStringLiteral("HintSystem")).toBool()) {
    return false;
  }
  if (block.value(QStringLiteral("IdLabel")).toString() == boot_drive_label) return true;
  return drive.value(QStringLiteral("Vendor")).toString().trimmed() == boot_drive_vendor &&
         drive.value(QStringLiteral("Model")).toString().trimmed() == boot_drive_model;
}

// Whether the file system at PATH is there and mounted.
bool is_mounted(const UdisksObjects& objects, const QString& path) {
  const auto it = objects.find(QDBusObjectPath(path));
  return it != objects.end() && !mount_points_of(it.value().value(filesystem_interface)).empty();
}

class UdisksVolumes final : public Volumes {
 public:
  explicit UdisksVolumes(UdisksVolumeSources sources)
      : address_(std::move(sources.bus_address)),
        files_(make_posix_volumes(std::move(sources.fallback))),
        call_timeout_(static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(sources.call_timeout.count(), 1,
                                                                                  24 * 3600 * 1000))),
        late_mount_wait_(sources.late_mount_wait) {
    static const bool registered = [] {
      qDBusRegisterMetaType<UdisksInterfaces>();
      qDBusRegisterMetaType<UdisksObjects>();
      return true;
    }();
    (void)registered;
  }
  ~UdisksVolumes() override { release_drives(); }
  UdisksVolumes(const UdisksVolumes&) = delete;
  UdisksVolumes& operator=(const UdisksVolumes&) = delete;

  std::uint32_t logical_drive_strings(std::span<char16_t> buffer) override {
    auto roots = udisks_roots();
    const std::scoped_lock lock(mutex_);
    if (!roots) {
      removable_roots_.reset();
      return files_->logical_drive_strings(buffer);
    }
    removable_roots_ = *roots;
    return drive_strings(*roots, buffer);
  }

  DriveType drive_type(const std::string& root) override {
    {
      const std::scoped_lock lock(mutex_);
      if (removable_roots_ && std::ranges::find(*removable_roots_, as_root(root)) != removable_roots_->end()) {
        return DriveType::Removable;
      }
    }
    return files_->drive_type(root);
  }

  std::expected<std::unique_ptr<VolumeFile>, IoErrorInfo> open_read(const std::string& path) override {
    return files_->open_read(path);
  }
  std::expected<std::unique_ptr<VolumeFile>, IoErrorInfo> create_write(const std::string& path) override {
    return files_->create_write(path);
  }

  // The board normally restarts and takes its drive away itself; a mount of ours whose file
  // system is still there is unmounted. A mount still waiting for its answer (on another
  // thread) or one that timed out is waited for, within late_mount_wait, and undone once it
  // shows. One release at a time, so that an exit never ends the process under another.
  void release_drives() override {
    const std::scoped_lock releasing(release_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + late_mount_wait_;
    for (;;) {
      {
        const std::scoped_lock lock(mutex_);
        if (mounted_.empty() && unsettled_.empty()) return;
      }
      const auto objects = managed_objects();
      std::vector<QString> ours;
      bool waiting = false;
      {
        const std::scoped_lock lock(mutex_);
        ours = std::exchange(mounted_, {});
        for (auto it = unsettled_.begin(); it != unsettled_.end();) {
          if (objects && is_mounted(*objects, it->first)) {
            ours.push_back(it->first);
            it = unsettled_.erase(it);
          } else if (objects && !it->second && !objects->contains(QDBusObjectPath(it->first))) {
            it = unsettled_.erase(it);  // the drive has gone
          } else {
            ++it;
          }
        }
        waiting = !unsettled_.empty();
      }
      for (const auto& path : ours) {
        // Without the object list the unmount is tried all the same.
        if (!objects || is_mounted(*objects, path)) unmount(path);
      }
      if (!waiting) return;
      if (std::chrono::steady_clock::now() >= deadline) {
        const std::scoped_lock lock(mutex_);
        for (const auto& [path, in_flight] : unsettled_) {
          VLOG_WARN(volumes_log(), "A mount of {} has not answered; it is undone if it shows before the end",
                    path.toStdString());
        }
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  void close_drives() override {
    {
      const std::scoped_lock lock(mutex_);
      closed_ = true;
    }
    release_drives();
  }

 private:
  // The bus is connected on first use, on the thread of the drive search, after the
  // program's Qt application exists.
  QDBusConnection bus() {
    const std::scoped_lock lock(mutex_);
    if (!bus_) bus_ = connect_bus(address_);
    return *bus_;
  }

  std::optional<UdisksObjects> managed_objects() {
    auto connection = bus();
    if (!connection.isConnected()) return std::nullopt;
    const auto call = QDBusMessage::createMethodCall(service, manager_path, QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                                     QStringLiteral("GetManagedObjects"));
    const QDBusReply<UdisksObjects> reply = connection.call(call, QDBus::Block, call_timeout_);
    if (!reply.isValid()) {
      const std::scoped_lock lock(mutex_);
      last_error_ = reply.error().message().toStdString();
      return std::nullopt;
    }
    return reply.value();
  }

  // The roots of the removable drives' file systems, mounting the boot drive's when it is
  // not mounted; nothing without a UDisks2 service.
  std::optional<std::vector<std::string>> udisks_roots() {
    const auto objects = managed_objects();
    if (!objects) {
      std::string why;
      {
        const std::scoped_lock lock(mutex_);
        if (fallback_logged_) return std::nullopt;
        fallback_logged_ = true;
        why = last_error_;
      }
      if (auto connection = bus(); !connection.isConnected()) why = connection.lastError().message().toStdString();
      VLOG_INFO(volumes_log(), "UDisks2 is not available ({}); reading the mount table instead", why);
      return std::nullopt;
    }
    {
      const std::scoped_lock lock(mutex_);
      fallback_logged_ = false;
    }
    std::vector<std::string> roots;
    for (auto it = objects->begin(); it != objects->end(); ++it) {
      const auto& interfaces = it.value();
      if (!interfaces.contains(block_interface) || !interfaces.contains(filesystem_interface)) continue;
      const auto& block = interfaces[block_interface];
      const auto drive = qvariant_cast<QDBusObjectPath>(block.value(QStringLiteral("Drive")));
      const auto drive_properties = objects->value(drive).value(drive_interface);
      if (!drive_properties.value(QStringLiteral("Removable")).toBool() &&
          !drive_properties.value(QStringLiteral("MediaRemovable")).toBool()) {
        continue;
      }
      const auto path = it.key().path();
      const auto points = mount_points_of(interfaces[filesystem_interface]);
      if (!points.empty()) {
        adopt_late_mount(path);
        roots.push_back(as_root(path_of(points.front())));
      } else if (can_be_boot_drive(block, drive_properties)) {
        if (auto mounted = mount(path)) roots.push_back(as_root(*mounted));
      }
    }
    return roots;
  }

  // A mount whose answer came after its bound shows in the list like any other: it is ours.
  void adopt_late_mount(const QString& path) {
    const std::scoped_lock lock(mutex_);
    if (const auto it = unsettled_.find(path); it != unsettled_.end() && !it->second) {
      unsettled_.erase(it);
      mounted_.push_back(path);
    }
  }

  // Filesystem.Mount without asking the user anything: refused (polkit, a broken file
  // system) is logged once and the drive is passed over. One that does not answer within its
  // bound is passed over too, and undone when it shows.
  std::optional<std::string> mount(const QString& path) {
    {
      const std::scoped_lock lock(mutex_);
      if (closed_ || refused_.contains(path) || unsettled_.contains(path)) return std::nullopt;
      unsettled_[path] = true;  // in flight
    }
    auto call = QDBusMessage::createMethodCall(service, path, filesystem_interface, QStringLiteral("Mount"));
    call << QVariantMap{{QStringLiteral("auth.no_user_interaction"), true},
                        {QStringLiteral("options"), mount_options}};
    const QDBusReply<QString> reply = bus().call(call, QDBus::Block, call_timeout_);
    const std::scoped_lock lock(mutex_);
    if (reply.isValid()) {
      unsettled_.erase(path);
      mounted_.push_back(path);
      VLOG_DEBUG(volumes_log(), "Mounted {} at {}", path.toStdString(), reply.value().toStdString());
      return reply.value().toStdString();
    }
    if (reply.error().type() == QDBusError::NoReply || reply.error().type() == QDBusError::Timeout ||
        reply.error().type() == QDBusError::TimedOut) {
      unsettled_[path] = false;  // it may still come
      VLOG_WARN(volumes_log(), "Mounting {} did not answer in time", path.toStdString());
      return std::nullopt;
    }
    unsettled_.erase(path);
    refused_.insert(path);
    VLOG_WARN(volumes_log(), "Could not mount {}: {}", path.toStdString(), reply.error().message().toStdString());
    return std::nullopt;
  }

  void unmount(const QString& path) {
    auto call = QDBusMessage::createMethodCall(service, path, filesystem_interface, QStringLiteral("Unmount"));
    call << QVariantMap{{QStringLiteral("auth.no_user_interaction"), true}};
    const auto reply = bus().call(call, QDBus::Block, call_timeout_);
    if (reply.type() == QDBusMessage::ErrorMessage) {
      VLOG_WARN(volumes_log(), "Could not unmount {}: {}", path.toStdString(), reply.errorMessage().toStdString());
    } else {
      VLOG_DEBUG(volumes_log(), "Unmounted {}", path.toStdString());
    }
  }

  std::string address_;
  std::unique_ptr<Volumes> files_;
  int call_timeout_;  // milliseconds, as Qt D-Bus takes it
  std::chrono::milliseconds late_mount_wait_;
  std::mutex release_mutex_;  // held through a whole release
  std::mutex mutex_;          // guards what follows
  std::optional<QDBusConnection> bus_;
  std::optional<std::vector<std::string>> removable_roots_;  // of the last listing through UDisks2
  std::vector<QString> mounted_;
  // Mounts asked for whose outcome is not known: true while the call waits for its answer,
  // false once it has timed out.
  std::map<QString, bool> unsettled_;
  std::set<QString> refused_;
  std::string last_error_;
  bool fallback_logged_ = false;
  bool closed_ = false;  // the process is ending: nothing more is mounted
};

}  // namespace

std::unique_ptr<Volumes> make_udisks_volumes(UdisksVolumeSources sources) {
  return std::make_unique<UdisksVolumes>(std::move(sources));
}

}  // namespace pemrin_core
