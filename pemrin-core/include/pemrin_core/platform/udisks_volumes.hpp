// The Linux volumes adapter over UDisks2 (a target of its own, over Qt D-Bus): the drive list
// is the file systems of removable drives that UDisks2 knows, and one that is not mounted is
// mounted as the user (polkit lets the active session's user mount removable media), so a
// machine without a desktop automounter finds the boot drive too. The mounts it made are
// unmounted again by release_drives() while their drive is still there. Without a UDisks2
// service it reads the mount table as the POSIX adapter does, and logs that once. The files
// are opened as the POSIX adapter opens them.
#pragma once

#include <memory>
#include <string>

#include "pemrin_core/platform/posix_volumes.hpp"

namespace pemrin_core {

struct UdisksVolumeSources {
  // The D-Bus address of the bus UDisks2 is on; empty for the system bus.
  std::string bus_address;
  // Where the mount table is read without UDisks2.
  PosixVolumeSources fallback;
};

std::unique_ptr<Volumes> make_udisks_volumes(UdisksVolumeSources sources = {});

}  // namespace pemrin_core
