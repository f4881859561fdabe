#!/usr/bin/env bash
# The Linux package end to end: builds the .deb in a build tree (default build/ci, configured
# with the ci preset when it is not there yet), installs it on this machine with apt-get,
# starts the installed updater once on Qt's offscreen platform until its log holds the line
# "INFO [firmware_updater] Firmware version V2.0" (30 s at most) and it is still running, then
# removes the package. scripts/test-package.sh [BUILD_DIR]. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/ci}"
name=vantrel-firmware-update
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive

# The updater is built only with real images or with the development set asked for, as the ci
# preset does; a tree configured before keeps its real images, if it has them.
if [ -f "$build/CMakeCache.txt" ]; then
  cmake -DVANTREL_ALLOW_DEVELOPMENT_IMAGES=ON "$build" >/dev/null
else
  cmake --preset ci -B "$build"
fi
cmake --build "$build" --target "$name"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B packages)
deb=$(realpath "$build"/packages/${name}_*.deb)

work=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  "${sudo[@]}" apt-get remove -y -qq "$name" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Its dependencies are the build's own packages, so the package lists are needed only when
# one of them is missing.
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "$deb" ||
  { "${sudo[@]}" apt-get update -qq && "${sudo[@]}" apt-get install -y -qq --no-install-recommends "$deb"; }
for f in /usr/bin/$name /usr/share/applications/$name.desktop \
  /usr/share/icons/hicolor/256x256/apps/$name.png /usr/lib/udev/rules.d/60-vantrel-synth.rules; do
  [ -f "$f" ] || { echo "The package did not install $f" >&2; exit 1; }
done

log="$work/data/Kestrune/Vantrel Firmware Update.log"
line="INFO [firmware_updater] Firmware version V2.0"
XDG_DATA_HOME="$work/data" QT_QPA_PLATFORM=offscreen "/usr/bin/$name" >"$work/output" 2>&1 &
pid=$!
for _ in $(seq 300); do
  if [ -f "$log" ] && grep -qxF "$line" "$log"; then break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
# The line comes before the window: a program still running a moment later has its window.
sleep 1
if ! kill -0 "$pid" 2>/dev/null; then
  wait "$pid" && status=0 || status=$?
  pid=
  echo "The installed $name ended with status $status:" >&2
  cat "$work/output" "$log" >&2 2>/dev/null || true
  exit 1
fi
if ! grep -qxF "$line" "$log" 2>/dev/null; then
  echo "The installed $name did not log \"$line\" within 30 s; its log:" >&2
  cat "$log" >&2 2>/dev/null || true
  exit 1
fi
echo "The installed $name started and logged \"$line\"."
