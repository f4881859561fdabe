#!/bin/sh
# Build step of the tests under Wine: wine_prefix.sh WINE_RUN PREFIX [FROM]
# makes the Wine prefix PREFIX before any test runs, so that no test, fixture or test listing
# meets a prefix's first start. Without FROM it is Wine's first start in a new folder
# (wineboot --init); with FROM, a whole prefix made by this script whose server has ended,
# PREFIX becomes a copy of FROM (cheaper than a second first start, and whole at once).
# On the first start wineboot installs the Windows folder and the registry through a child
# installer process; when that process cannot be started, wineboot skips the install, still
# marks the prefix up to date and reports it updated, and every later program in the prefix
# fails with "could not load kernel32.dll". So the script waits until the prefix's server has
# ended (it writes the registry to disk when it ends) and then checks that the prefix is whole;
# when it is not, it fails with the reason and Wine's output, and removes the prefix, so the
# next build makes it again. Every wait has a bound. PREFIX/.whole is written last.
# Run this with the TMPDIR of the tests: Wine names the server's folder under it in the prefix.
set -eu
wine_run=$1 prefix=$2 from=${3:-}
log="$prefix.log"
export VANTREL_WINEPREFIX="$prefix"
# Wine's errors and wineboot's own steps, for the message when the prefix is not whole.
export WINEDEBUG=-all,err+all,+wineboot

fail() {
  echo "wine_prefix.sh: the Wine prefix $prefix is not whole: $1" >&2
  if [ -s "$log" ]; then
    echo "wine_prefix.sh: Wine's output ($log):" >&2
    cat "$log" >&2
  fi
  # The prefix's own server and programs only, by the prefix.
  WINEPREFIX="$prefix" wineserver --kill 2>/dev/null || true
  WINEPREFIX="$prefix" timeout 60 wineserver --wait 2>/dev/null || true
  rm -rf "$prefix"
  exit 1
}

mkdir -p "${TMPDIR:-/tmp}"
WINEPREFIX="$prefix" timeout 60 wineserver --wait 2>/dev/null || true
rm -rf "$prefix"
hint=""
if [ -n "$from" ]; then
  [ -f "$from/.whole" ] || fail "$from, the prefix to copy, is not whole"
  : >"$log"
  # Without the file that names the server's folder: the copy's server is its own.
  cp -a "$from" "$prefix"
  rm -f "$prefix/wineserver" "$prefix/.whole"
else
  # The server and the session's services outlive wineboot and keep its output: all of it goes
  # to the log, and the server is waited for below.
  hint=" (wineboot skips its install when its installer cannot start)"
  status=0
  timeout 600 "$wine_run" wineboot --init </dev/null >"$log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "Wine's first start (wineboot --init) ended with exit status $status"
  WINEPREFIX="$prefix" timeout 300 wineserver --wait || fail "its Wine server did not end within 300 s"
fi

missing=""
for file in ntdll.dll kernelbase.dll kernel32.dll rundll32.exe wineboot.exe services.exe; do
  [ -s "$prefix/drive_c/windows/system32/$file" ] || missing="$missing system32/$file"
done
for file in system.reg user.reg userdef.reg; do
  [ -s "$prefix/$file" ] || missing="$missing $file"
done
# A key that the install writes, and not the first start itself.
if [ -s "$prefix/system.reg" ] &&
  ! grep -q '^\[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\]' "$prefix/system.reg"; then
  missing="$missing the installed registry (HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion)"
fi
[ -z "$missing" ] || fail "no$missing$hint"
: >"$prefix/.whole"
