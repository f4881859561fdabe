#!/bin/sh
# CTest fixture of the Win32 volumes tests:
#   map_wine_boot_drive.sh WINE_RUN SESSION PROBE PREFIX FOLDER LETTER
# gives the Wine prefix PREFIX the drive LETTER: on FOLDER, which holds a boot drive's
# INFO_UF2.TXT, with the Wine drive type "floppy", which GetDriveTypeW reports as
# DRIVE_REMOVABLE. Wine's mount manager reads the drive types from HKLM\Software\Wine\Drives
# when it starts, so the prefix's server is left to end, and SESSION (wine_session.sh) starts
# the one that serves the tests. Until its mount manager is up, GetDriveTypeW calls every drive
# fixed: the fixture waits, for at most a minute, until PROBE (drive_type_probe) finds the drive
# removable.
set -eu
wine_run=$1 session=$2 probe=$3 prefix=$4 folder=$5 letter=$(printf '%s' "$6" | tr '[:upper:]' '[:lower:]')
export VANTREL_WINEPREFIX="$prefix"

# The build makes the prefix (wine_prefix.sh), whole, with its server ended.
if [ ! -f "$prefix/.whole" ]; then
  echo "map_wine_boot_drive.sh: the Wine prefix $prefix is missing or not whole:" \
    "build the tests first" >&2
  exit 1
fi
rm -rf "$folder"
mkdir -p "$folder"
printf 'UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n' >"$folder/INFO_UF2.TXT"
ln -sfn "$folder" "$prefix/dosdevices/$letter:"
"$wine_run" reg add 'HKLM\Software\Wine\Drives' /v "$letter:" /t REG_SZ /d floppy /f >/dev/null
sh "$session" "$wine_run" "$prefix" up
tries=0
until "$wine_run" "$probe" "$letter:\\"; [ $? -eq 2 ]; do
  tries=$((tries + 1))
  if [ "$tries" -ge 60 ]; then
    echo "map_wine_boot_drive.sh: Wine's mount manager never called $letter: removable" >&2
    exit 1
  fi
  sleep 1
done
