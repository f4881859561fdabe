#!/usr/bin/env bash
# The Linux package, checked without changing anything on this machine: builds the .deb from
# the release preset (in BUILD_DIR, default build/release; with the development images, as a
# test build must), under a strict umask, and then
#   - checks it with lintian, desktop-file-validate and appstreamcli (no network): any error
#     or warning fails;
#   - checks the program in it: PIE, full RELRO, stack protector, fortified calls, control-flow
#     protection (the IBT and SHSTK mark of -fcf-protection on every object of ours, and on the
#     program where the C library's start files carry it too), and no path of the build
#     machine inside;
#   - runs its postinst against a stand-in udevadm and stand-in USB devices (as root, in a
#     private mount namespace): only the synth's ttys are triggered again;
#   - checks that its dependencies install here, with apt-get's simulation (nothing installed);
#   - unpacks it into a temporary folder and starts the unpacked updater once on Qt's
#     offscreen platform, until its log holds "INFO [firmware_updater] Firmware version V2.0"
#     (30 s at most) and it still runs a moment later; and once with a platform plugin that
#     does not exist: it ends with 101 and its log's fatal record names the program's own
#     functions.
# Whatever this machine had of the package before (installed or not) it has after.
#   scripts/test-package.sh [BUILD_DIR]. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
name=vantrel-firmware-update

scripts/setup.sh lintian desktop-file-utils appstream
fail() {
  echo "$*" >&2
  exit 1
}
installed() { dpkg-query -W -f='${Version} ${Status}\n' "$name" 2>/dev/null || echo "not installed"; }
before=$(installed)

cmake --preset release -B "$build" -DVANTREL_ALLOW_DEVELOPMENT_IMAGES=ON >/dev/null
cmake --build "$build" --target "$name" vantrel-update vantrel_package_documents
rm -rf "$build/packages"
(umask 077 && cd "$build" && cpack -G DEB -B packages >/dev/null)
deb=$(realpath "$build"/packages/${name}_*.deb)

work=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== lintian"
lintian_status=0
# Its scratch files go to the test's own folder: lintian leaves one in TMPDIR.
TMPDIR="$work" lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || lintian_status=$?
# Run as root, lintian warns that it should not be; that line is no finding about the package.
grep -v '^running with root privileges is not recommended!$' "$work/lintian" || true
[ "$lintian_status" -eq 0 ] || fail "lintian found errors or warnings in $deb"

root="$work/root"
dpkg-deb -x "$deb" "$root"
echo "== desktop-file-validate"
desktop-file-validate "$root/usr/share/applications/$name.desktop"
echo "== appstreamcli validate"
appstreamcli validate --no-net --strict "$root"/usr/share/metainfo/*.metainfo.xml

echo "== the package's files"
for f in usr/bin/$name usr/share/applications/$name.desktop usr/share/icons/hicolor/256x256/apps/$name.png \
  usr/lib/udev/rules.d/60-vantrel-synth.rules usr/share/metainfo/com.kestrune.vantrel_firmware_update.metainfo.xml \
  usr/share/man/man1/$name.1.gz usr/share/doc/$name/copyright usr/bin/vantrel-update usr/share/man/man1/vantrel-update.1.gz; do
  [ -f "$root/$f" ] || fail "The package lacks /$f"
done
# Built under umask 077: every folder is 0755 all the same, every file 0644 or 0755.
odd=$(dpkg-deb -c "$deb" | awk '($1 ~ /^d/ && $1 != "drwxr-xr-x") || ($1 ~ /^-/ && $1 != "-rw-r--r--" && $1 != "-rwxr-xr-x")')
[ -z "$odd" ] || fail "Entries with other modes:"$'\n'"$odd"
grep -q 'ENV{ID_MM_DEVICE_IGNORE}="1"' "$root/usr/lib/udev/rules.d/60-vantrel-synth.rules" ||
  fail "The udev rule does not keep ModemManager away"
dpkg-deb --ctrl-tarfile "$deb" | tar -tf - | grep -qx './postinst' || fail "The package has no postinst"

echo "== the program's hardening"
program="$root/usr/bin/$name"
# Read whole before matching: grep -q would end the pipe early.
header=$(readelf -h "$program")
segments=$(readelf -lW "$program")
dynamic=$(readelf -dW "$program")
symbols=$(readelf --dyn-syms -W "$program")
grep -q 'Type:.*DYN' <<<"$header" || fail "$name is not a position-independent executable"
grep -q 'GNU_RELRO' <<<"$segments" || fail "$name has no RELRO segment"
grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$name is not linked with -z now"
grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector"
grep -Eq '__[a-z]+_chk@' <<<"$symbols" || fail "$name calls no fortified functions"
if grep -aqF "$PWD" "$program"; then fail "$name holds the build's path $PWD"; fi
if grep -q 'Machine:.*X86-64' <<<"$header"; then
  # The linker keeps the mark only where every input has it: each object the program is built
  # from must (the release preset's generator is Ninja, which lists them).
  cet='x86 feature: IBT, SHSTK'
  unmarked=()
  checked=0
  while IFS= read -r object; do
    grep -q "$cet" <<<"$(readelf -nW "$build/$object")" || unmarked+=("$object")
    checked=$((checked + 1))
  done < <(ninja -C "$build" -t inputs "$name" | grep '\.o$')
  [ "$checked" -gt 0 ] || fail "Ninja named no objects of $name to check"
  [ "${#unmarked[@]}" -eq 0 ] || fail "Objects without control-flow protection (-fcf-protection):"$'\n'"$(printf '%s\n' "${unmarked[@]}")"
  # Debian 12's C library start files (Scrt1.o, crti.o) lack the mark, so there no program has it.
  compiler=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
  if grep -q "$cet" <<<"$(readelf -nW "$("${compiler:-cc}" -print-file-name=Scrt1.o)")"; then
    grep -q "$cet" <<<"$(readelf -nW "$program")" || fail "$name lacks the IBT and SHSTK mark"
  else
    echo "(the C library's start files carry no IBT and SHSTK mark here: checked on our objects only)"
  fi
fi

echo "== postinst"
# It reloads udev's rules and triggers the ttys of the synth's USB serial port (2E8A:1088)
# again, none other: here udevadm is a stand-in that records its calls, and /sys/bus/usb holds
# stand-ins for the synth, the USB board's boot ROM (2E8A:0003) and a hub of another vendor.
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  dpkg-deb -e "$deb" "$work/control"
  mkdir -p "$work/stand-in/bin" "$work/stand-in/devices"
  printf '#!/bin/sh\necho "$*" >>"%s"\n' "$work/udevadm-calls" >"$work/stand-in/bin/udevadm"
  chmod +x "$work/stand-in/bin/udevadm"
  for device in 1-1:2e8a:1088 1-2:2e8a:0003 1-3:1d6b:0002; do
    IFS=: read -r port vendor product <<<"$device"
    mkdir "$work/stand-in/devices/$port"
    echo "$vendor" >"$work/stand-in/devices/$port/idVendor"
    echo "$product" >"$work/stand-in/devices/$port/idProduct"
  done
  PATH="$work/stand-in/bin:$PATH" unshare --mount sh -c '
    mount -t tmpfs tmpfs /sys/bus && mkdir -p /sys/bus/usb/devices &&
      for d in "$1"/*; do ln -s "$d" /sys/bus/usb/devices/; done && sh "$2" configure' \
    sh "$work/stand-in/devices" "$work/control/postinst" || fail "The postinst failed"
  expected="control --reload-rules"$'\n'"trigger --subsystem-match=tty --parent-match=$work/stand-in/devices/1-1"
  calls=$(cat "$work/udevadm-calls")
  [ "$calls" = "$expected" ] || fail "The postinst's udevadm calls were"$'\n'"$calls"$'\n'"not"$'\n'"$expected"
else
  echo "(skipped: needs root and a private mount namespace)"
fi

echo "== the terminal updater's hardening"
cli="$root/usr/bin/vantrel-update"
grep -q 'Type:.*DYN' <<<"$(readelf -h "$cli")" || fail "vantrel-update is not a position-independent executable"
grep -q 'GNU_RELRO' <<<"$(readelf -lW "$cli")" || fail "vantrel-update has no RELRO segment"
grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$(readelf -dW "$cli")" || fail "vantrel-update is not linked with -z now"
cli_symbols=$(readelf --dyn-syms -W "$cli")
grep -q '__stack_chk_fail' <<<"$cli_symbols" || fail "vantrel-update has no stack protector"
if grep -aqF "$PWD" "$cli"; then fail "vantrel-update holds the build's path $PWD"; fi

echo "== dependencies (simulated)"
apt-get -o DPkg::Lock::Timeout=600 install --simulate -qq --no-install-recommends "$deb" >"$work/apt" 2>&1 ||
  { cat "$work/apt" >&2; fail "The package's dependencies cannot be installed here"; }

echo "== the unpacked program"
log="$work/data/Kestrune/Vantrel Firmware Update.log"
line="INFO [firmware_updater] Firmware version V2.0"
XDG_DATA_HOME="$work/data" QT_QPA_PLATFORM=offscreen "$program" >"$work/output" 2>&1 &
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
  cat "$work/output" "$log" >&2 2>/dev/null || true
  fail "The unpacked $name ended with status $status"
fi
if ! grep -qxF "$line" "$log" 2>/dev/null; then
  cat "$log" >&2 2>/dev/null || true
  fail "The unpacked $name did not log \"$line\" within 30 s"
fi

echo "== a fatal error's backtrace in the unpacked program"
# Stripped as it is shipped, the program still names its own functions in a fatal error's
# record: a platform plugin that does not exist ends it with 101 inside its frame.
fatal_log="$work/fatal/Kestrune/Vantrel Firmware Update.log"
status=0
XDG_DATA_HOME="$work/fatal" QT_QPA_PLATFORM=vantrel-no-such-platform "$program" >"$work/fatal-output" 2>&1 || status=$?
[ "$status" -eq 101 ] || { cat "$work/fatal-output" "$fatal_log" >&2 2>/dev/null || true; fail "With no platform plugin the unpacked $name ended with status $status, not 101"; }
record=$(sed -n '/^ERROR \[fatal_error\]/,$p' "$fatal_log" 2>/dev/null || true)
grep -q '^stack backtrace:$' <<<"$record" || fail "The fatal record holds no backtrace:"$'\n'"$record"
grep -Eq '^  [0-9]+: firmware_updater::run_app\(' <<<"$record" ||
  fail "The fatal record's backtrace does not name firmware_updater::run_app:"$'\n'"$record"

echo "== the unpacked terminal updater, with no display"
env -u DISPLAY -u WAYLAND_DISPLAY "$cli" --help >"$work/cli-help" 2>&1 || fail "vantrel-update --help failed: $(cat "$work/cli-help")"
grep -q '^  130  update: stopped by a second Ctrl-C$' "$work/cli-help" || fail "vantrel-update --help lists no exit statuses"
# No synth here (no JACK server is started for it): status 1 and the reason on one line.
cli_status=0
env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME="$work/cli-data" JACK_NO_START_SERVER=1 \
  JACK_DEFAULT_SERVER=vantrel-package-no-server timeout 60 "$cli" check >"$work/cli-out" 2>"$work/cli-err" || cli_status=$?
[ "$cli_status" -eq 1 ] && grep -q '^vantrel-update: no synth found: ' "$work/cli-err" ||
  fail "vantrel-update check without a synth: status $cli_status, $(cat "$work/cli-err")"

after=$(installed)
[ "$after" = "$before" ] || fail "The package's state on this machine changed: \"$before\" became \"$after\""
echo "The package $deb passed lintian, desktop-file-validate and appstreamcli; its program started and logged \"$line\"; this machine's $name is as it was ($after)."
