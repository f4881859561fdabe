#!/usr/bin/env python3
"""The Windows programs, deployed as they ship (beside their DLLs, plugins and QML modules) and
unmodified, under Wine on an X server of each test's own (Xvfb), driven by real input (xdotool)
and judged by their log, their window's title and its pixels, like the Linux system tests.

Each test boots the Wine prefix's session on its own display and ends it afterwards (the
prefix's server and every program in it), and its Xvfb, also when it fails. The colour scheme is
the registry value that Windows programs read, AppsUseLightTheme. The deployment is started
without WINEPATH, so a DLL missing from it fails the start. Qt Quick draws with OpenGL here
(QSG_RHI_BACKEND, which Wine passes into the process): Direct3D 11, the default on Windows,
leaves the window white under Wine.

  wine_window_test.py --deploy DIR --prefix DIR --probe EXE --pictures DIR [unittest arguments]
"""

import argparse
import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

OPTIONS = None

TITLE = "Vantrel Firmware Update"
LOG_NAME = "Vantrel Firmware Update.log"
BACKGROUND = {"dark": 0x1C1C1C, "light": 0xFAFAFA}
# The window's regions (logical pixels; Wine's default DPI maps them one to one): the panel
# area, the Start and Exit buttons (44 high at y 217, sharing the row from x 16 to 384).
PANEL = (8, 31, 384, 170)
START_BUTTON = (20, 221, 160, 36)
EXIT_BUTTON = (220, 221, 150, 36)
START_CLICK = (100, 239)
EXIT_CLICK = (300, 239)
# Where the layout leaves nothing but background: the left and right padding (below the help
# button on the right), the strip above
# the panel area left of the help button, and the gap between the panel area and the buttons'
# row. A text that does not fit its place reaches into one of them.
FREE_STRIPS = [(0, 0, 8, 300), (392, 30, 8, 270), (0, 0, 350, 30), (0, 202, 400, 7)]

CONNECTION_ERROR_LINES = [
    "Error connecting to Vantrel.",
    "Please ensure it is connected",
    "to the computer with a USB cable.",
    "",
    "Turn the synth off and on again,",
    "detach the USB cable and attach it again",
    "then try running the update again.",
]


def wait_until(what, within, step=0.2):
    """what() until it gives something true, at most `within` seconds; its last result."""
    deadline = time.monotonic() + within
    while True:
        result = what()
        if result or time.monotonic() > deadline:
            return result
        time.sleep(step)


class Image:
    """One picture of a window (xwd), as 0xRRGGBB values row by row."""

    def __init__(self, width, height, pixels):
        self.width, self.height, self.pixels = width, height, pixels

    def at(self, x, y):
        return self.pixels[y * self.width + x]

    def unlike(self, rect, colour):
        """The pixels of the rectangle that differ from colour, as (x, y) pairs."""
        x0, y0, w, h = rect
        return [(x, y) for y in range(y0, y0 + h) for x in range(x0, x0 + w) if self.at(x, y) != colour]

    def share_unlike(self, rect, colour):
        return len(self.unlike(rect, colour)) / (rect[2] * rect[3])

    def same(self, other, rect):
        x0, y0, w, h = rect
        return all(self.at(x, y) == other.at(x, y) for y in range(y0, y0 + h) for x in range(x0, x0 + w))

    def unlike_other(self, other, rect):
        x0, y0, w, h = rect
        return [(x, y) for y in range(y0, y0 + h) for x in range(x0, x0 + w) if self.at(x, y) != other.at(x, y)]

    def ink_rows(self, rect, colour):
        """The runs of rows of the rectangle that hold other pixels than colour, as (first, last)."""
        x0, y0, w, h = rect
        rows = [y for y in range(y0, y0 + h) if any(self.at(x, y) != colour for x in range(x0, x0 + w))]
        bands = []
        for y in rows:
            if bands and bands[-1][1] == y - 1:
                bands[-1] = (bands[-1][0], y)
            else:
                bands.append((y, y))
        return bands

    def save_png(self, path):
        raw = b"".join(
            b"\0" + b"".join(struct.pack(">I", p)[1:] for p in self.pixels[y * self.width:(y + 1) * self.width])
            for y in range(self.height))

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def parse_xwd(data):
    """An XWD file: 25 big-endian 32-bit header fields, the window name, the colour map, then the
    pixels in Z format."""
    if len(data) < 100:
        return None
    field = lambda i: struct.unpack_from(">I", data, i * 4)[0]
    header_size, pixmap_format, width, height = field(0), field(2), field(4), field(5)
    byte_order, bits_per_pixel, bytes_per_line = field(7), field(11), field(12)
    masks, colours = (field(14), field(15), field(16)), field(19)
    start = header_size + colours * 12
    if pixmap_format != 2 or bits_per_pixel != 32 or len(data) < start + height * bytes_per_line:
        return None
    shifts = [(m & -m).bit_length() - 1 for m in masks]
    order = ">" if byte_order == 1 else "<"
    pixels = []
    for y in range(height):
        row = struct.unpack_from(order + "%dI" % width, data, start + y * bytes_per_line)
        for v in row:
            pixels.append(((v & masks[0]) >> shifts[0] & 0xFF) << 16 | ((v & masks[1]) >> shifts[1] & 0xFF) << 8
                          | ((v & masks[2]) >> shifts[2] & 0xFF))
    return Image(width, height, pixels)


class WineDesktop:
    """An Xvfb of its own and the prefix's Wine session on it. close() ends every program of the
    prefix, its server and the X server, each wait bounded."""

    def __init__(self, work):
        self.work = work
        self.prefix = OPTIONS.prefix
        self.xvfb = None
        self.server_started = False
        with open(os.path.join(work, "xvfb.log"), "wb") as log:
            self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"],
                                         stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
        number = self.xvfb.stdout.readline().decode().strip()
        if not number:
            raise RuntimeError("Xvfb gave no display number")
        self.display = ":" + number
        if not os.path.isfile(os.path.join(self.prefix, ".whole")):
            raise RuntimeError("the Wine prefix %s is missing or not whole: build the tests first" % self.prefix)
        # A server of the prefix left by another run ends first; ours stays while the test runs.
        self.wineserver(["--wait"], 120)
        self.wineserver(["--persistent=120"], 60)
        self.server_started = True

    def environment(self, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("WINE", "QT_", "QSG_", "DISPLAY"))}
        env.update({
            "WINEPREFIX": self.prefix,
            "WINEDEBUG": "-all",
            # No .NET runtime, no HTML engine, no menu entries in the user's home.
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
            "DISPLAY": self.display,
            "QSG_RHI_BACKEND": "opengl",
            # Mesa's rasteriser under Wine: a few threads, not one per core of the shared machine.
            "LP_NUM_THREADS": "2",
        })
        env.update(extra or {})
        return env

    def wineserver(self, args, within, check=True):
        subprocess.run(["wineserver"] + args, env=self.environment(), timeout=within, check=check,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wine(self, args, within=120, output=None, extra=None):
        """Runs a Windows program to its end; its exit status and standard output."""
        done = subprocess.run(["wine"] + args, env=self.environment(extra), timeout=within, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=output or subprocess.DEVNULL)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def start(self, args, name, extra=None):
        """Starts a Windows program in the background; its output goes to NAME.out and NAME.err."""
        out = open(os.path.join(self.work, name + ".out"), "wb")
        err = open(os.path.join(self.work, name + ".err"), "wb")
        try:
            return subprocess.Popen(["wine"] + args, env=self.environment(extra), stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err)
        finally:
            out.close()
            err.close()

    def x_tool(self, args, within=20):
        done = subprocess.run(args, env=dict(os.environ, DISPLAY=self.display), timeout=within,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return done.stdout

    def find_window(self, title, within):
        def found():
            out = self.x_tool(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title]).decode().split()
            return out[0] if out else None
        return wait_until(found, within)

    def title(self, window):
        return self.x_tool(["xdotool", "getwindowname", window]).decode().strip()

    def click(self, window, point):
        self.x_tool(["xdotool", "mousemove", "--window", window, str(point[0]), str(point[1]), "click", "1"])

    def key(self, window, name):
        self.x_tool(["xdotool", "key", "--window", window, name])

    def capture(self, window):
        return parse_xwd(self.x_tool(["xwd", "-silent", "-id", window]))

    def close(self):
        problems = []
        if self.server_started:
            try:
                # Fails when no server runs any more: the wait below says whether one is left.
                self.wineserver(["--kill"], 60, check=False)
            except (subprocess.SubprocessError, OSError) as e:
                problems.append("wineserver --kill: %s" % e)
            try:
                self.wineserver(["--wait"], 120)
            except (subprocess.SubprocessError, OSError) as e:
                problems.append("the Wine server did not end: %s" % e)
        if self.xvfb is not None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(20)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
                self.xvfb.wait()
            self.xvfb.stdout.close()
        if problems:
            raise RuntimeError("; ".join(problems))


def probe_environment():
    """The probe is a test program of the build, not deployed: Wine finds its MinGW runtime
    through WINEPATH (which a program the probe starts finds on its PATH too; the other tests
    start the deployment without it)."""
    return {"WINEPATH": OPTIONS.wine_path}


def local_app_data(prefix):
    """The Windows user's local application data folder in the prefix (drive_c/users/NAME)."""
    found = [p for p in glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Local"))
             if os.sep + "Public" + os.sep not in p]
    if len(found) != 1:
        raise RuntimeError("no single user's AppData/Local in %s: %s" % (prefix, found))
    return found[0]


def read_log(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


class WineWindowTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vantrel-wine-", dir=os.environ.get("TMPDIR"))
        self.addCleanup(shutil.rmtree, self.work, True)
        self.desktop = WineDesktop(self.work)
        self.addCleanup(self.desktop.close)
        self.data = local_app_data(OPTIONS.prefix)
        self.kestrune = os.path.join(self.data, "Kestrune")
        self.log_file = os.path.join(self.kestrune, LOG_NAME)
        self.remove_kestrune()
        self.addCleanup(self.remove_kestrune)
        self.window = None
        self.program = None
        # The prefix is shared: each test names its scheme (and boots the session with it).
        self.set_scheme("light")

    def remove_kestrune(self):
        if os.path.isdir(self.kestrune) and not os.path.islink(self.kestrune):
            shutil.rmtree(self.kestrune)
        elif os.path.lexists(self.kestrune):
            os.remove(self.kestrune)

    def set_scheme(self, scheme):
        self.scheme = scheme
        status, _ = self.desktop.wine(
            ["reg", "add", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize", "/v",
             "AppsUseLightTheme", "/t", "REG_DWORD", "/d", "0" if scheme == "dark" else "1", "/f"])
        self.assertEqual(status, 0, "reg add of AppsUseLightTheme failed")

    def start(self, exe, args=()):
        self.program = self.desktop.start([os.path.join(OPTIONS.deploy, exe)] + list(args), "program")
        self.addCleanup(self.end_program)

    def end_program(self):
        # The prefix's server ends it with the session, if it still runs.
        if self.program is not None and self.program.poll() is None:
            try:
                self.desktop.wineserver(["--kill"], 60, check=False)
            finally:
                self.program.wait(60)

    def program_output(self):
        with open(os.path.join(self.work, "program.err"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_lines(self):
        return read_log(self.log_file).decode("utf-8", "replace").split("\n")

    def wait_for_line(self, text, within):
        return wait_until(lambda: any(text in line for line in self.log_lines()), within, 0.1)

    def find_the_window(self):
        self.window = self.desktop.find_window(TITLE, 90)
        self.assertIsNotNone(self.window, "no window titled %s; the program's output:\n%s\nits log:\n%s"
                             % (TITLE, self.program_output(), "\n".join(self.log_lines())))
        self.assertEqual(self.desktop.title(self.window), TITLE)

    def background(self):
        return BACKGROUND[self.scheme]

    def wait_for_buttons(self, within):
        """The picture once the Start button shows (the main content is visible), or None."""
        def shown():
            image = self.desktop.capture(self.window)
            if image and image.width == 400 and image.height == 300 and \
                    image.share_unlike(START_BUTTON, image.at(2, 297)) > 0.5:
                return image
            return None
        return wait_until(shown, within)

    def wait_for_end(self, idle, within):
        """The picture once Exit shows enabled again (as in idle) and Start disabled: the done or
        the error panel."""
        def ended():
            image = self.desktop.capture(self.window)
            if image and image.width == 400 and image.height == 300 and image.same(idle, EXIT_BUTTON) \
                    and not image.same(idle, START_BUTTON):
                return image
            return None
        return wait_until(ended, within)

    def check_panel(self, image, what, bands):
        """The window is 400 x 300 in the scheme's background; the panel area holds `bands` runs of
        text rows; nothing reaches into the strips that the layout leaves free."""
        self.assertEqual((image.width, image.height), (400, 300), what)
        self.assertEqual(image.at(2, 297), self.background(), "%s: the background of the %s scheme" % (what, self.scheme))
        found = image.ink_rows(PANEL, self.background())
        if bands is None:
            self.assertTrue(found, "%s: nothing in the panel area" % what)
        else:
            self.assertEqual(len(found), bands, "%s: runs of text rows in the panel area: %s" % (what, found))
        for strip in FREE_STRIPS:
            self.assertEqual(image.unlike(strip, self.background())[:5], [], "%s: drawn outside its place in %s"
                             % (what, (strip,)))

    def assertLooksAlike(self, image, other, rect, what):
        """The same texts in two windows: OpenGL's glyph cache may place a glyph in another spot
        of its texture, which changes a few pixels of its edge, while another word changes
        hundreds."""
        differ = image.unlike_other(other, rect)
        self.assertLessEqual(len(differ), 30, "%s: %d pixels differ, as %s" % (what, len(differ), differ[:10]))

    def save(self, image, name):
        os.makedirs(OPTIONS.pictures, exist_ok=True)
        image.save_png(os.path.join(OPTIONS.pictures, name + ".png"))

    def exit_with_click(self):
        self.desktop.click(self.window, EXIT_CLICK)
        self.assertEqual(self.program.wait(60), 0)

    # The demo, with the simulated synth in-process on the realistic link: a real click on Start
    # runs a whole update to the done text, in the scheme the registry names.
    def demo_update(self, scheme):
        self.set_scheme(scheme)
        self.start("vantrel-firmware-update-demo.exe")
        self.find_the_window()
        idle = self.wait_for_buttons(90)
        self.assertIsNotNone(idle, "the idle panel did not show")
        # Five runs of rows: the heading, "Updating version", the synth's version, "to", V2.0.
        self.check_panel(idle, "idle panel", 5)
        self.save(idle, scheme + "-idle")
        self.desktop.click(self.window, START_CLICK)
        self.assertTrue(self.wait_for_line("Updating UI firmware", 240), "the update did not reach stage 3")
        updating = self.desktop.capture(self.window)
        self.assertIsNotNone(updating)
        self.assertEqual(updating.at(2, 297), self.background())
        self.save(updating, scheme + "-updating")
        self.assertTrue(self.wait_for_line("Restoring USB MIDI", 300), "the update did not reach its end")
        done = self.wait_for_end(idle, 60)
        self.assertIsNotNone(done, "no done panel")
        self.check_panel(done, "done panel", 1)
        # "All done, bleep away!" in the middle of the panel area.
        top, bottom = done.ink_rows(PANEL, self.background())[0]
        self.assertLessEqual(abs((top + bottom) / 2 - (PANEL[1] + PANEL[3] / 2)), 3, (top, bottom))
        self.save(done, scheme + "-done")
        lines = self.log_lines()
        self.assertFalse([l for l in lines if "[fatal_error]" in l], "\n".join(lines))
        self.exit_with_click()

    def windows_path(self, path):
        """A path of this machine as Windows programs in the prefix see it (drive Z: is /)."""
        return "Z:" + path.replace("/", "\\")

    def windows_user_folder(self, path):
        """A folder of the prefix's drive C: as Windows names it."""
        drive_c = os.path.join(OPTIONS.prefix, "drive_c")
        return "C:\\" + os.path.relpath(path, drive_c).replace("/", "\\")

    # The shipped program with no synth and no MIDI device (Wine has none here): the idle panel
    # with "Unknown", then Start, the drive scans and the connection error. The log in the
    # user's local application data folder holds the lines the Linux program writes, the drive
    # lines naming Wine's drives.
    def test_program_without_a_synth_shows_unknown_then_the_connection_error(self):
        self.start("vantrel-firmware-update.exe")
        self.find_the_window()
        self.assertTrue(self.wait_for_line("Failed to open MIDI connection to check version", 90),
                        "\n".join(self.log_lines()))
        idle = self.wait_for_buttons(90)
        self.assertIsNotNone(idle, "the idle panel did not show")
        self.check_panel(idle, "idle panel", 5)
        self.save(idle, "program-idle")
        self.desktop.click(self.window, START_CLICK)
        self.assertTrue(self.wait_for_line("Connecting to USB", 60), "Start did not start the update")
        # 20 scans of the drives, 1 s apart, find no boot drive.
        error = self.wait_for_end(idle, 120)
        self.assertIsNotNone(error, "no error panel")
        # Seven lines, the fourth empty: the widest gap between rows of text parts two blocks of
        # three lines each (lines in a block may touch), centred in the panel area.
        self.check_panel(error, "error panel", None)
        bands = error.ink_rows(PANEL, self.background())
        gaps = [b[0] - a[1] for a, b in zip(bands, bands[1:])]
        widest = gaps.index(max(gaps))
        first, second = (bands[0][0], bands[widest][1]), (bands[widest + 1][0], bands[-1][1])
        self.assertLessEqual(abs((first[1] - first[0]) - (second[1] - second[0])), 4, bands)
        self.assertLessEqual(abs((first[0] + second[1]) / 2 - (PANEL[1] + PANEL[3] / 2)), 3, bands)
        self.save(error, "program-error")
        self.assertTrue(self.wait_for_line("Failed to update USB", 30))
        raw = read_log(self.log_file)
        with open(os.path.join(OPTIONS.pictures, "program-no-synth.log"), "wb") as f:
            f.write(raw)
        self.assertNotIn(b"\r", raw, "the log's lines end with a line feed only")
        lines = raw.decode("utf-8").split("\n")
        self.assertEqual(lines[-1], "", "the log ends with a whole line")
        # Each scan: Wine's drives C: and Z: are fixed ones, and its drive string list ends in
        # two empty names.
        scan = ["DEBUG [pemrin_core::firmware_update] Trying to copy USB firmware to mass storage"]
        for drive in self.wine_drives():
            scan += ["DEBUG [pemrin_core::firmware_update] Checking drive %s" % drive,
                     "DEBUG [pemrin_core::firmware_update] Not a removable drive"]
        scan += ["DEBUG [pemrin_core::firmware_update] Found drive with empty name"] * 2
        # Qt's one warning under Wine, whose Windows lacks that DPI awareness; never on Windows 10.
        wine_dpi = ("WARN [qt.qpa.windows] SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) "
                    "failed: COM error 0x57  (Invalid parameter.)")
        # The worker's fatal error ends the log: its record, then its backtrace's frames.
        fatal = "ERROR [fatal_error] thread '<unnamed>' ended with a fatal error: Failed to update USB: ConnectionError at "
        record = next((i for i, line in enumerate(lines) if line.startswith("ERROR [fatal_error]")), len(lines))
        self.assertLess(record, len(lines), "no fatal error record")
        self.assertTrue(lines[record].startswith(fatal), lines[record])
        if record + 2 < len(lines):
            self.assertEqual(lines[record + 1], "stack backtrace:")
            for frame in lines[record + 2:-1]:
                self.assertRegex(frame, r"^ +\d+: ")
        self.assertEqual([line for line in lines[:record] if line != wine_dpi], [
            "INFO [firmware_updater] Firmware version V2.0",
            "WARN [firmware_updater] This program carries development firmware images, which must never be written "
            "to a synth",
            "DEBUG [firmware_updater] Opening MIDI connection",
            "ERROR [firmware_updater] Failed to open MIDI connection to check version: DeviceNotFoundError",
            "DEBUG [firmware_updater] Updating USB firmware",
            "DEBUG [firmware_updater] Setting stage to Some(1)/4",
            "INFO [pemrin_core::firmware_update] Connecting to USB",
            "DEBUG [firmware_updater] Setting status to Connecting...",
        ] + scan * 20 + [
            "ERROR [firmware_updater] ConnectionError",
        ])
        self.exit_with_click()

        # "Unknown" and the connection error text: the same panels as the demo's whose synth
        # reports that version text and refuses the voice processor's synchronisation.
        self.start("vantrel-firmware-update-demo.exe", ["--synth-version", "Unknown", "--fault", "nack-sync",
                                                        "--no-delay"])
        self.find_the_window()
        demo_idle = self.wait_for_buttons(90)
        self.assertIsNotNone(demo_idle, "the demo's idle panel did not show")
        self.assertLooksAlike(idle, demo_idle, PANEL, "the idle panel does not show Unknown")
        self.desktop.click(self.window, START_CLICK)
        demo_error = self.wait_for_end(demo_idle, 120)
        self.assertIsNotNone(demo_error, "the demo's error panel did not show")
        self.assertLooksAlike(error, demo_error, PANEL, "the error panel does not show the connection error text")
        self.exit_with_click()

    def wine_drives(self):
        """The prefix's drive letters, as GetLogicalDriveStringsW gives them."""
        letters = sorted(os.path.basename(d)[0].upper() for d in glob.glob(os.path.join(OPTIONS.prefix, "dosdevices", "?:")))
        return [letter + ":\\" for letter in letters]

    # A log folder that cannot be made (a file holds its name): start-up ends with 101 and, with
    # no log and no standard error (started as Explorer starts it), says why in a message box.
    def test_a_log_folder_that_cannot_be_made_ends_with_101_and_a_message_box(self):
        blocker = b"a file where the log folder must be\n"
        with open(self.kestrune, "wb") as f:
            f.write(blocker)
        self.program = self.desktop.start(
            [OPTIONS.probe, "start", self.windows_path(os.path.join(OPTIONS.deploy, "vantrel-firmware-update.exe"))],
            "program", probe_environment())
        self.addCleanup(self.end_program)
        box = self.desktop.find_window(TITLE, 90)
        self.assertIsNotNone(box, "no message box; the output:\n" + self.program_output())

        def box_text():
            status, out = self.desktop.wine([OPTIONS.probe, "text", TITLE], 60, extra=probe_environment())
            return out if status == 0 else None
        text = wait_until(box_text, 60)
        self.assertIsNotNone(text, "the message box has no text")
        first = text.split("\n")[0]
        expected = ("ERROR [fatal_error] thread 'main' ended with a fatal error: Couldn't create the log folder %s: "
                    % self.windows_user_folder(self.kestrune))
        self.assertTrue(first.startswith(expected), first)
        self.assertGreater(len(first), len(expected), "no reason given: " + first)
        self.desktop.key(box, "Return")
        self.assertEqual(self.program.wait(60), 101)
        with open(self.kestrune, "rb") as f:
            self.assertEqual(f.read(), blocker)

    def test_demo_updates_to_the_done_text_in_the_light_scheme(self):
        self.demo_update("light")

    def test_demo_updates_to_the_done_text_in_the_dark_scheme(self):
        self.demo_update("dark")


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--deploy", required=True, help="the deployed programs' folder")
    parser.add_argument("--prefix", required=True, help="the Wine prefix the build made")
    parser.add_argument("--probe", required=True, help="window_probe.exe")
    parser.add_argument("--pictures", required=True, help="where the window's pictures go")
    parser.add_argument("--wine-path", required=True, help="the MinGW runtime's folders, for the probe")
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
