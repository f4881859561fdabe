#!/usr/bin/env python3
"""The window as a screen reader on Linux reads it: the program on Xvfb, with a private D-Bus
session bus and the AT-SPI bus launcher that this test starts and ends itself, read through
pyatspi, the Python face of the AT-SPI client library that readers use.

  accessibility_test.py --demo DEMO --program PROGRAM

Every process the test starts runs in a session of its own and is ended, with everything it
started, when the test ends, also when it fails.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

WINDOW_TITLE = "Vantrel Firmware Update"
# A bound for each wait; an update on the realistic link takes about half a minute.
STEP_TIMEOUT = 30.0
UPDATE_TIMEOUT = 180.0

ARGS = None


class Processes:
    """Children started each in a session of their own, so that ending one ends what it
    started too (the accessibility bus launcher starts a bus, the bus the registry)."""

    def __init__(self):
        self.children = []

    def start(self, argv, env=None, pass_fds=(), stdout=subprocess.DEVNULL):
        child = subprocess.Popen(argv, env=env, pass_fds=pass_fds, start_new_session=True,
                                 stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.DEVNULL)
        self.children.append(child)
        return child

    def start_reporting(self, argv, env=None):
        """Starts argv with a pipe whose write end is named by the text FD in argv, and returns
        the child with the first line it writes there (Xvfb's display, the bus's address)."""
        read_end, write_end = os.pipe()
        try:
            child = self.start([a.replace("FD", str(write_end)) for a in argv], env=env, pass_fds=(write_end,))
        finally:
            os.close(write_end)
        line = b""
        deadline = time.monotonic() + STEP_TIMEOUT
        with os.fdopen(read_end, "rb", buffering=0) as pipe:
            while not line.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read(256)
                if not chunk:
                    break
                line += chunk
        if not line.endswith(b"\n"):
            raise RuntimeError(f"{argv[0]} reported nothing")
        return child, line.decode().strip()

    def end(self, child):
        if child.poll() is None:
            for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 5)):
                try:
                    os.killpg(child.pid, sig)
                except ProcessLookupError:
                    break
                try:
                    child.wait(wait)
                    break
                except subprocess.TimeoutExpired:
                    continue
        # What it started and left behind in its session.
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        if child in self.children:
            self.children.remove(child)

    def end_all(self):
        for child in reversed(list(self.children)):
            self.end(child)


class Session:
    """Xvfb, a session bus and the accessibility bus, as a desktop with a screen reader has."""

    def __init__(self):
        self.processes = Processes()
        self.folder = tempfile.mkdtemp(prefix="vantrel-a11y-")
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        runtime = os.path.join(self.folder, "runtime")
        os.mkdir(runtime, 0o700)
        _, display = self.processes.start_reporting(
            ["Xvfb", "-displayfd", "FD", "-nolisten", "tcp", "-screen", "0", "800x600x24"])
        _, address = self.processes.start_reporting(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=FD"])
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.folder,
            "DISPLAY": ":" + display,
            "DBUS_SESSION_BUS_ADDRESS": address,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_DATA_HOME": os.path.join(self.folder, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.folder, "config"),
            "XDG_CACHE_HOME": os.path.join(self.folder, "cache"),
            # The launcher keeps its settings in memory, not in a user's settings store.
            "GSETTINGS_BACKEND": "memory",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.processes.start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=self.env)

        # This process is the screen reader: it reads the same buses.
        os.environ.update(self.env)
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        from gi.repository import Gio, GLib
        self.GLib = GLib
        bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        wait_until(lambda: bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "NameHasOwner", GLib.Variant("(s)", ("org.a11y.Bus",)), None,
                                         Gio.DBusCallFlags.NONE, 2000, None).unpack()[0],
                   "the accessibility bus launcher to own org.a11y.Bus", pump=False)
        # What a screen reader does when it starts: programs then put their windows on the bus.
        bus.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                      GLib.Variant("(ssv)", ("org.a11y.Status", "ScreenReaderEnabled", GLib.Variant("b", True))),
                      None, Gio.DBusCallFlags.NONE, 5000, None)
        bus.close_sync(None)

        import pyatspi
        self.pyatspi = pyatspi
        # What readers are told, read as a reader reads it when told: (event type, the object's
        # path on the bus, its name then).
        self.events = []
        pyatspi.Registry.registerEventListener(self._heard, "object:property-change:accessible-name",
                                               "object:property-change:accessible-value", "object:state-changed")

    def _heard(self, event):
        try:
            self.events.append((event.type, event.source.path, event.source.name))
        except Exception:  # the object went away meanwhile
            pass

    def close(self):
        self.processes.end_all()
        shutil.rmtree(self.folder, ignore_errors=True)


SESSION = None


def pump():
    """Lets the client library take in what the buses sent: events, and with them its cache."""
    if SESSION is not None and hasattr(SESSION, "GLib"):
        context = SESSION.GLib.MainContext.default()
        while context.iteration(False):
            pass


def wait_until(condition, what, timeout=STEP_TIMEOUT, pump=True):
    deadline = time.monotonic() + timeout
    while True:
        if pump:
            globals()["pump"]()
        try:
            value = condition()
        except Exception:  # an object that went away while read: read again
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {timeout:.0f} s for {what}")
        time.sleep(0.05)


def descendants(accessible):
    for i in range(accessible.childCount):
        child = accessible.getChildAtIndex(i)
        if child is None:
            continue
        yield child
        yield from descendants(child)


class Window:
    """One program under test and its window on the accessibility tree."""

    def __init__(self, argv, env=None):
        self.child = SESSION.processes.start(argv, env=dict(SESSION.env, QT_QPA_PLATFORM="xcb", **(env or {})))
        self.frame = wait_until(self._find_frame, "the window on the accessibility bus")

    def _find_frame(self):
        if self.child.poll() is not None:
            raise AssertionError(f"the program ended with status {self.child.returncode}")
        desktop = SESSION.pyatspi.Registry.getDesktop(0)
        for app in (desktop.getChildAtIndex(i) for i in range(desktop.childCount)):
            if app is None or app.get_process_id() != self.child.pid:
                continue
            for frame in (app.getChildAtIndex(i) for i in range(app.childCount)):
                if frame is not None and frame.name == WINDOW_TITLE:
                    return frame
        return None

    def close(self):
        SESSION.processes.end(self.child)

    def nodes(self):
        return list(descendants(self.frame))

    @staticmethod
    def states(node):
        return node.getState()

    def shown(self):
        """(role, name) of every object reported as showing, in reading order."""
        showing = SESSION.pyatspi.STATE_SHOWING
        return [(n.getRoleName(), n.name) for n in self.nodes() if self.states(n).contains(showing)]

    def find(self, role, name):
        for node in self.nodes():
            if node.getRoleName() == role and (name is None or re.fullmatch(name, node.name)):
                return node
        raise AssertionError(f"no {role} named {name!r} in {[(n.getRoleName(), n.name) for n in self.nodes()]}")

    def enabled(self, role, name):
        return self.states(self.find(role, name)).contains(SESSION.pyatspi.STATE_ENABLED)

    def press(self, name):
        button = self.find("push button", re.escape(name))
        action = button.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        action.doAction(names.index("Press"))

    def wait_shown(self, role, name, what):
        return wait_until(lambda: (role, name) in self.shown(), what)


IDLE = [("push button", "Show information"), ("label", "Press Start to update Vantrel"),
        ("label", "Updating version"), ("label", "V1.3"), ("label", "to"), ("label", "V2.0"),
        ("push button", "Start"), ("push button", "Exit")]
OVERLAY = [("push button", "Close information"), ("push button", "Kestrune\nWebsite"),
           ("push button", "Release Notes")]


class DemoTest(unittest.TestCase):
    def run_window(self, *args, program=None):
        window = Window([program or ARGS.demo, *args])
        self.addCleanup(window.close)
        return window

    def test_idle_panel_then_an_update_read_as_it_goes_then_the_done_panel(self):
        window = self.run_window()
        window.wait_shown("label", "Press Start to update Vantrel", "the idle panel")
        self.assertEqual(window.shown(), IDLE)
        self.assertTrue(window.enabled("push button", "Start"))
        self.assertEqual(window.frame.getRoleName(), "frame")

        SESSION.events.clear()
        window.press("Start")
        window.wait_shown("progress bar", "", "the updating panel")
        self.assertFalse(window.enabled("push button", "Start"))
        self.assertFalse(window.enabled("push button", "Exit"))
        bar = window.find("progress bar", "")
        value = bar.queryValue()
        self.assertEqual((value.minimumValue, value.maximumValue), (0.0, 1.0))
        status = window.find("label", r"\d+/4 .*")
        # Status before progress, and nothing of the idle panel left showing.
        shown = window.shown()
        self.assertLess(shown.index(("label", status.name)), shown.index(("progress bar", "")))
        self.assertNotIn(("label", "Press Start to update Vantrel"), shown)

        values = set()
        busy_seen = False
        deadline = time.monotonic() + UPDATE_TIMEOUT
        while ("label", "All done, bleep away!") not in window.shown():
            self.assertLess(time.monotonic(), deadline, "the update did not end")
            self.assertIsNone(window.child.poll(), "the program ended during the update")
            if window.states(bar).contains(SESSION.pyatspi.STATE_BUSY):
                busy_seen = True
            else:
                values.add(round(bar.queryValue().currentValue, 3))
            time.sleep(0.02)
            pump()

        # The status line is one label whose name changed with the status, and each change
        # was announced; the bar's value changed within its range and was announced too.
        renamed = [(path, name) for kind, path, name in SESSION.events if kind == "object:property-change:accessible-name"]
        status_names = [name for path, name in renamed if path == status.path]
        for expected in ("2/4 Erasing...", "3/4 Programming...", "4/4 Programming..."):
            self.assertIn(expected, status_names)
        self.assertTrue(all(re.fullmatch(r"\d/4 \S.*", name) for name in status_names), status_names)
        self.assertIn(bar.path, [path for kind, path, _ in SESSION.events if kind == "object:property-change:accessible-value"])
        self.assertGreater(len({v for v in values if 0.0 < v < 1.0}), 2, sorted(values))
        self.assertTrue(all(0.0 <= v <= 1.0 for v in values))
        self.assertTrue(busy_seen, "the bar never reported busy while erasing")

        self.assertEqual(window.shown(), [("push button", "Show information"), ("label", "All done, bleep away!"),
                                          ("push button", "Start"), ("push button", "Exit")])
        self.assertFalse(window.enabled("push button", "Start"))
        self.assertTrue(window.enabled("push button", "Exit"))

    def test_error_panel_is_read_whole_and_the_overlay_shows_only_itself(self):
        window = self.run_window("--fault", "nack-sync", "--no-delay")
        window.wait_shown("label", "Press Start to update Vantrel", "the idle panel")
        window.press("Show information")
        wait_until(lambda: window.shown()[:3] == OVERLAY, "the info overlay")
        self.assertNotIn(("push button", "Start"), window.shown())
        window.press("Close information")
        window.wait_shown("push button", "Start", "the main content again")
        self.assertEqual(window.shown(), IDLE)
        for hidden in OVERLAY[1:]:
            self.assertNotIn(hidden, window.shown())

        window.press("Start")
        error = wait_until(lambda: next((n for n in window.shown() if n[1].startswith("Error connecting")), None),
                           "the error panel")
        self.assertIn("detach the USB cable and attach it again", error[1])
        self.assertEqual(error[1].count("\n"), 6, error[1])
        self.assertEqual(window.shown(), [("push button", "Show information"), error, ("push button", "Start"),
                                          ("push button", "Exit")])
        self.assertFalse(window.enabled("push button", "Start"))
        self.assertTrue(window.enabled("push button", "Exit"))


class ShippedProgramTest(unittest.TestCase):
    """The shipped program, unmodified, as the system tests start it, without a synth: its
    version check finds no MIDI system, then Start begins an update that waits for the synth."""

    def test_idle_panel_then_the_first_stage(self):
        # No JACK server to start, none to find: no MIDI system, as on a machine without one.
        window = Window([ARGS.program], env={"JACK_NO_START_SERVER": "1", "JACK_NO_AUDIO_RESERVATION": "1",
                                             "JACK_DEFAULT_SERVER": "vantrel-a11y-no-server"})
        self.addCleanup(window.close)
        window.wait_shown("label", "Press Start to update Vantrel", "the idle panel")
        shown = window.shown()
        self.assertEqual([role for role, _ in shown], [role for role, _ in IDLE])
        self.assertEqual([shown[i] for i in (0, 1, 2, 4, 6, 7)], [IDLE[i] for i in (0, 1, 2, 4, 6, 7)])
        self.assertNotEqual(shown[3][1], "")
        self.assertTrue(shown[5][1].startswith("V2.0"), shown[5])

        window.press("Start")
        window.wait_shown("label", "1/4 Connecting...", "the first stage")
        self.assertIn(("progress bar", ""), window.shown())
        self.assertFalse(window.enabled("push button", "Start"))
        self.assertFalse(window.enabled("push button", "Exit"))


def main():
    global ARGS, SESSION
    parser = argparse.ArgumentParser()
    parser.add_argument("--demo", required=True)
    parser.add_argument("--program", required=True)
    ARGS, rest = parser.parse_known_args()
    # A time-out or an interrupt ends the test through the same clean-up as a failure.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    SESSION = Session()
    try:
        program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    finally:
        SESSION.close()
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
