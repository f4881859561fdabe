// The Linux volumes adapter over UDisks2 (a target of its own, over Qt D-Bus): the drive list
// is the mounted file systems of removable drives that UDisks2 knows, and, where nothing has
// mounted it, the one file system that can be the USB board's boot drive (its volume label,
// or its drive's vendor and model as the board's boot ROM gives them), which is mounted as
// the user (polkit lets the active session's user mount removable media) so that a machine
// without a desktop automounter finds the boot drive too. Nothing else is ever mounted.
// The mounts it made are unmounted again by release_drives() and close_drives(), also one
// that answered after its call's bound. Without a UDisks2 service it reads the mount table as
// the POSIX adapter does, and logs that once. The files are opened as the POSIX adapter
// opens them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pemrin_core/platform/posix_volumes.hpp"

namespace pemrin_core {

struct UdisksVolumeSources {
  // The D-Bus address of the bus UDisks2 is on; empty for the system bus.
  std::string bus_address;
  // Where the mount table is read without UDisks2.
  PosixVolumeSources fallback;
  // The bound of every call to UDisks2. A mount that answers later is still ours: it is
  // unmounted once it shows.
  std::chrono::milliseconds call_timeout{15000};
  // How long a release waits for a mount that has not answered within its bound to show.
  std::chrono::milliseconds late_mount_wait{15000};
};

std::unique_ptr<Volumes> make_udisks_volumes(UdisksVolumeSources sources = {});

}  // namespace pemrin_core
