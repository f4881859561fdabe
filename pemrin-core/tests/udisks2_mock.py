'''A UDisks2 service for the tests of the UDisks2 volumes adapter (a python-dbusmock template).

Parameters (JSON):
  drives: [{"name": "stick", "removable": true, "media_removable": false,
            "vendor": "", "model": ""}, ...]
  blocks: [{"name": "sdb1", "drive": "stick", "filesystem": true, "label": "",
            "hint_ignore": false, "hint_system": false,
            "mounted_at": "/media/u/STICK" or "", "mount_at": "/media/u/STICK",
            "refuse": false, "mount_delay": 0}, ...]
A block's Filesystem.Mount gives its "mount_at" and shows it in MountPoints, after
"mount_delay" seconds (the mock answers nothing else meanwhile, as a busy service), or fails
as polkit refuses when "refuse" is set; Filesystem.Unmount empties MountPoints. Calls are
recorded by the mock (org.freedesktop.DBus.Mock.GetMethodCalls on the block's object).
'''

import dbus
import time
import dbusmock

BUS_NAME = 'org.freedesktop.UDisks2'
MAIN_OBJ = '/org/freedesktop/UDisks2'
MAIN_IFACE = 'org.freedesktop.UDisks2.Manager'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

DRIVE_IFACE = 'org.freedesktop.UDisks2.Drive'
BLOCK_IFACE = 'org.freedesktop.UDisks2.Block'
FILESYSTEM_IFACE = 'org.freedesktop.UDisks2.Filesystem'


def mount_points(path):
    if not path:
        return dbus.Array([], signature='ay')
    return dbus.Array([dbus.ByteArray(path.encode() + b'\0')], signature='ay')


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {'Version': '2.9.4'})
    for drive in parameters.get('drives', []):
        mock.AddObject(MAIN_OBJ + '/drives/' + drive['name'], DRIVE_IFACE, {
            'Removable': dbus.Boolean(drive.get('removable', False)),
            'MediaRemovable': dbus.Boolean(drive.get('media_removable', False)),
            'Vendor': drive.get('vendor', ''),
            'Model': drive.get('model', ''),
        }, [])
    for block in parameters.get('blocks', []):
        path = MAIN_OBJ + '/block_devices/' + block['name']
        mock.AddObject(path, BLOCK_IFACE, {
            'Device': dbus.ByteArray(('/dev/' + block['name']).encode() + b'\0'),
            'Drive': dbus.ObjectPath(MAIN_OBJ + '/drives/' + block['drive']),
            'IdLabel': block.get('label', ''),
            'HintIgnore': dbus.Boolean(block.get('hint_ignore', False)),
            'HintSystem': dbus.Boolean(block.get('hint_system', False)),
        }, [])
        if not block.get('filesystem', True):
            continue
        obj = dbusmock.get_object(path)
        obj.AddProperties(FILESYSTEM_IFACE, {'MountPoints': mount_points(block.get('mounted_at', ''))})
        if block.get('refuse', False):
            mount = ('raise dbus.exceptions.DBusException("Not authorized to perform operation", '
                     'name="org.freedesktop.UDisks2.Error.NotAuthorized")')
        else:
            at = block.get('mount_at', block.get('mounted_at', ''))
            mount = (f'time.sleep({float(block.get("mount_delay", 0))}); '
                     f'self.Set("{FILESYSTEM_IFACE}", "MountPoints", '
                     f'dbus.Array([dbus.ByteArray({at!r}.encode() + b"\\0")], signature="ay")); '
                     f'ret = {at!r}')
        obj.AddMethods(FILESYSTEM_IFACE, [
            ('Mount', 'a{sv}', 's', mount),
            ('Unmount', 'a{sv}', '',
             f'self.Set("{FILESYSTEM_IFACE}", "MountPoints", dbus.Array([], signature="ay"))'),
        ])
