// The UDisks2 volumes adapter: org.freedesktop.UDisks2 on the system bus, read with
// ObjectManager.GetManagedObjects. A block device with a Filesystem interface whose Drive
// says Removable or MediaRemovable is a removable drive; its first mount point is its root,
// and one without a mount point is mounted with Filesystem.Mount. Calls are blocking and
// bounded by Qt D-Bus's time-out, on the thread of the drive search.
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusMetaType>
#include <QtDBus/QDBusObjectPath>
#include <QtDBus/QDBusReply>
#include <QtCore/QMap>
#include <QtCore/QUuid>
#include <QtCore/QVariantMap>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pemrin_core/platform/udisks_volumes.hpp"
#include "util/log.hpp"

using UdisksInterfaces = QMap<QString, QVariantMap>;
using UdisksObjects = QMap<QDBusObjectPath, UdisksInterfaces>;
Q_DECLARE_METATYPE(UdisksInterfaces)
Q_DECLARE_METATYPE(UdisksObjects)

namespace pemrin_core {

namespace {

const QString service = QStringLiteral("org.freedesktop.UDisks2");
const QString manager_path = QStringLiteral("/org/freedesktop/UDisks2");
const QString block_interface = QStringLiteral("org.freedesktop.UDisks2.Block");
const QString drive_interface = QStringLiteral("org.freedesktop.UDisks2.Drive");
const QString filesystem_interface = QStringLiteral("org.freedesktop.UDisks2.Filesystem");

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

class UdisksVolumes final : public Volumes {
 public:
  explicit UdisksVolumes(UdisksVolumeSources sources)
      : address_(std::move(sources.bus_address)), files_(make_posix_volumes(std::move(sources.fallback))) {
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
    if (!roots) {
      removable_roots_.reset();
      return files_->logical_drive_strings(buffer);
    }
    removable_roots_ = *roots;
    return drive_strings(*roots, buffer);
  }

  DriveType drive_type(const std::string& root) override {
    if (removable_roots_ && std::ranges::find(*removable_roots_, as_root(root)) != removable_roots_->end()) {
      return DriveType::Removable;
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
  // system is still there is unmounted.
  void release_drives() override {
    if (mounted_.empty()) return;
    const auto objects = managed_objects();
    for (const auto& path : std::exchange(mounted_, {})) {
      if (!objects || !objects->contains(QDBusObjectPath(path)) ||
          mount_points_of(objects->value(QDBusObjectPath(path)).value(filesystem_interface)).empty()) {
        continue;
      }
      auto call = QDBusMessage::createMethodCall(service, path, filesystem_interface, QStringLiteral("Unmount"));
      call << QVariantMap{};
      const auto reply = bus().call(call);
      if (reply.type() == QDBusMessage::ErrorMessage) {
        VLOG_WARN(volumes_log(), "Could not unmount {}: {}", path.toStdString(), reply.errorMessage().toStdString());
      } else {
        VLOG_DEBUG(volumes_log(), "Unmounted {}", path.toStdString());
      }
    }
  }

 private:
  // The bus is connected on first use, on the thread of the drive search, after the
  // program's Qt application exists.
  QDBusConnection& bus() {
    if (!bus_) bus_ = connect_bus(address_);
    return *bus_;
  }

  std::optional<UdisksObjects> managed_objects() {
    if (!bus().isConnected()) return std::nullopt;
    const auto call = QDBusMessage::createMethodCall(service, manager_path, QStringLiteral("org.freedesktop.DBus.ObjectManager"),
                                                     QStringLiteral("GetManagedObjects"));
    const QDBusReply<UdisksObjects> reply = bus().call(call);
    if (!reply.isValid()) {
      last_error_ = reply.error().message().toStdString();
      return std::nullopt;
    }
    return reply.value();
  }

  // The roots of the removable drives' file systems, mounting those not mounted; nothing
  // without a UDisks2 service.
  std::optional<std::vector<std::string>> udisks_roots() {
    const auto objects = managed_objects();
    if (!objects) {
      if (!fallback_logged_) {
        const std::string why = bus().isConnected() ? last_error_ : bus().lastError().message().toStdString();
        VLOG_INFO(volumes_log(), "UDisks2 is not available ({}); reading the mount table instead", why);
        fallback_logged_ = true;
      }
      return std::nullopt;
    }
    fallback_logged_ = false;
    std::vector<std::string> roots;
    for (auto it = objects->begin(); it != objects->end(); ++it) {
      const auto& interfaces = it.value();
      if (!interfaces.contains(block_interface) || !interfaces.contains(filesystem_interface)) continue;
      const auto drive = qvariant_cast<QDBusObjectPath>(interfaces[block_interface].value(QStringLiteral("Drive")));
      const auto drive_properties = objects->value(drive).value(drive_interface);
      if (!drive_properties.value(QStringLiteral("Removable")).toBool() &&
          !drive_properties.value(QStringLiteral("MediaRemovable")).toBool()) {
        continue;
      }
      const auto points = mount_points_of(interfaces[filesystem_interface]);
      if (!points.empty()) {
        roots.push_back(as_root(path_of(points.front())));
      } else if (auto mounted = mount(it.key().path())) {
        roots.push_back(as_root(*mounted));
      }
    }
    return roots;
  }

  // Filesystem.Mount without asking the user anything: refused (polkit, a broken file
  // system) is logged once and the drive is passed over.
  std::optional<std::string> mount(const QString& path) {
    if (refused_.contains(path)) return std::nullopt;
    auto call = QDBusMessage::createMethodCall(service, path, filesystem_interface, QStringLiteral("Mount"));
    call << QVariantMap{{QStringLiteral("auth.no_user_interaction"), true}};
    const QDBusReply<QString> reply = bus().call(call);
    if (!reply.isValid()) {
      VLOG_WARN(volumes_log(), "Could not mount {}: {}", path.toStdString(), reply.error().message().toStdString());
      refused_.insert(path);
      return std::nullopt;
    }
    VLOG_DEBUG(volumes_log(), "Mounted {} at {}", path.toStdString(), reply.value().toStdString());
    mounted_.push_back(path);
    return reply.value().toStdString();
  }

  std::string address_;
  std::optional<QDBusConnection> bus_;
  std::unique_ptr<Volumes> files_;
  std::optional<std::vector<std::string>> removable_roots_;  // of the last listing through UDisks2
  std::vector<QString> mounted_;
  std::set<QString> refused_;
  std::string last_error_;
  bool fallback_logged_ = false;
};

}  // namespace

std::unique_ptr<Volumes> make_udisks_volumes(UdisksVolumeSources sources) {
  return std::make_unique<UdisksVolumes>(std::move(sources));
}

}  // namespace pemrin_core
