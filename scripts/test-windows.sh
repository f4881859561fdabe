#!/usr/bin/env bash
# The Windows cross build and its tests under Wine: installs MinGW-w64 and Wine when they are
# missing, then configures, builds and tests the mingw preset (build/mingw, with its own Wine
# prefixes in the build tree). Exits non-zero when a step or a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/mingw}"

scripts/setup.sh g++-mingw-w64-x86-64-posix wine wine64

# The Windows window and its tests under Wine need a Qt for MinGW (and RtMidi for the
# updater): VANTREL_MINGW_QT and VANTREL_MINGW_RTMIDI, each an archive or its unpacked prefix,
# or else the archives in ../shared/tools beside the repository when they are there.
tools="$PWD/../shared/tools"
if [ -z "${VANTREL_MINGW_QT:-}" ] && [ -f "$tools/qt-6.4.2-mingw64-posix.tar.xz" ]; then
  VANTREL_MINGW_QT="$tools/qt-6.4.2-mingw64-posix.tar.xz"
fi
if [ -z "${VANTREL_MINGW_RTMIDI:-}" ] && [ -f "$tools/rtmidi-5.0.0-mingw64.tar.xz" ]; then
  VANTREL_MINGW_RTMIDI="$tools/rtmidi-5.0.0-mingw64.tar.xz"
fi
if [ -z "${VANTREL_MINGW_QT:-}" ]; then
  echo "test-windows.sh: the Windows window's tests under Wine are skipped: no Qt for MinGW" \
    "(none in ../shared/tools; set VANTREL_MINGW_QT, README \"Windows\")"
fi

# Wine leaves its server's folder in TMPDIR after the server ends: keep it in the build tree.
export TMPDIR="$PWD/$build/tmp"
mkdir -p "$TMPDIR"
cmake --preset mingw -B "$build" -DVANTREL_MINGW_QT="${VANTREL_MINGW_QT:-}" \
  -DVANTREL_MINGW_RTMIDI="${VANTREL_MINGW_RTMIDI:-}"
cmake --build "$build"
# The mingw test preset's settings, for a build tree of any name.
ctest --test-dir "$build" --output-on-failure --no-tests=error --timeout 300 -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
# With a Qt given, the window's tests are there and ran: never a quiet skip.
if [ -n "${VANTREL_MINGW_QT:-}" ] &&
  ! ctest --test-dir "$build" -N -R '^wine_window\.' | grep -q '^Total Tests: [1-9]'; then
  echo "test-windows.sh: a Qt for MinGW was given, but the build has no Windows window tests" >&2
  exit 1
fi
