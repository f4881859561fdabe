/* Preloaded into the updater by the system tests: the tty device named by VANTREL_SHIM_TTY
 * (a node such as "tty63", over which the test binds a pseudo-terminal in a private mount
 * namespace) is reported as the synth's USB serial port. Qt Serial Port keeps a tty without
 * a parent device out of its list, and takes the USB ids from the device's properties; both
 * look-ups are answered here for that one device and passed on for every other. With
 * VANTREL_SHIM_PRESENT_FILE set, the device is the synth's only while that file exists, so a
 * test can unplug the synth and plug it in again. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>
#include <string.h>

struct udev_device;

typedef struct udev_device* parent_fn(struct udev_device*);
typedef const char* property_fn(struct udev_device*, const char*);
typedef const char* sysname_fn(struct udev_device*);

static int is_target(struct udev_device* device) {
  const char* target = getenv("VANTREL_SHIM_TTY");
  sysname_fn* sysname = (sysname_fn*)dlsym(RTLD_NEXT, "udev_device_get_sysname");
  if (target == NULL || sysname == NULL || device == NULL) return 0;
  const char* present = getenv("VANTREL_SHIM_PRESENT_FILE");
  if (present != NULL && access(present, F_OK) != 0) return 0;
  const char* name = sysname(device);
  return name != NULL && strcmp(name, target) == 0;
}

struct udev_device* udev_device_get_parent(struct udev_device* device) {
  /* The device stands as its own parent: a parent that has no driver, so no serial8250
   * probe, owned by the device as a real parent would be. */
  if (is_target(device)) return device;
  parent_fn* real = (parent_fn*)dlsym(RTLD_NEXT, "udev_device_get_parent");
  return real != NULL ? real(device) : NULL;
}

const char* udev_device_get_property_value(struct udev_device* device, const char* key) {
  if (key != NULL && is_target(device)) {
    if (strcmp(key, "ID_VENDOR_ID") == 0) return "2e8a";
    if (strcmp(key, "ID_MODEL_ID") == 0) return "1088";
    if (strcmp(key, "ID_VENDOR") == 0) return "Kestrune";
    if (strcmp(key, "ID_MODEL") == 0) return "Vantrel";
    if (strcmp(key, "ID_SERIAL_SHORT") == 0) return "SIM0001";
  }
  property_fn* real = (property_fn*)dlsym(RTLD_NEXT, "udev_device_get_property_value");
  return real != NULL ? real(device, key) : NULL;
}
