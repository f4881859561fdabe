#!/bin/sh
# CTest fixture of the Win32 volumes tests: map_wine_boot_drive.sh WINE_RUN PREFIX FOLDER LETTER
# gives the Wine prefix PREFIX the drive LETTER: on FOLDER, which holds a boot drive's
# INFO_UF2.TXT, with the Wine drive type "floppy", which GetDriveTypeW reports as
# DRIVE_REMOVABLE. Wine's mount manager reads the drive types from HKLM\Software\Wine\Drives
# when it starts, so the prefix's server is left to end before the tests start a new one.
set -eu
wine_run=$1 prefix=$2 folder=$3 letter=$(printf '%s' "$4" | tr '[:upper:]' '[:lower:]')
export VANTREL_WINEPREFIX="$prefix"

[ -f "$prefix/system.reg" ] || "$wine_run" wineboot --init
rm -rf "$folder"
mkdir -p "$folder"
printf 'UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n' >"$folder/INFO_UF2.TXT"
ln -sfn "$folder" "$prefix/dosdevices/$letter:"
"$wine_run" reg add 'HKLM\Software\Wine\Drives' /v "$letter:" /t REG_SZ /d floppy /f >/dev/null
WINEPREFIX="$prefix" wineserver --wait
