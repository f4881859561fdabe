#!/bin/sh
# CTest fixture of the Win32 volumes tests: craft_drives.sh FOLDER makes under FOLDER the drive
# roots that a crafted stick could hold, each a folder that the tests reach through Wine's
# Z: drive, and "outside", a folder standing for the user's own files:
#   info-link/INFO_UF2.TXT      a link to a board's info file outside the drive
#   info-folder/INFO_UF2.TXT    a folder
#   info-huge/INFO_UF2.TXT      64 MiB of nothing, then the board's name
#   firmware-link/firmware.uf2  a link to outside/notes.txt; beside it a board's info file
#   firmware-dangling/firmware.uf2 a link to outside/new.txt, not there; beside it the same
#   firmware-folder/firmware.uf2 a folder; beside it a board's info file
#   firmware-hardlink/firmware.uf2 a second name of outside/notes.txt; beside it the same
set -eu
folder=$1
info='UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n'
rm -rf "$folder"
mkdir -p "$folder/outside" "$folder/info-link" "$folder/info-folder/INFO_UF2.TXT" "$folder/info-huge" \
  "$folder/firmware-link" "$folder/firmware-dangling" "$folder/firmware-folder/firmware.uf2" \
  "$folder/firmware-hardlink"
printf "$info" >"$folder/outside/INFO_UF2.TXT"
printf 'the user'"'"'s own file\n' >"$folder/outside/notes.txt"
ln -s "$folder/outside/INFO_UF2.TXT" "$folder/info-link/INFO_UF2.TXT"
truncate -s 64M "$folder/info-huge/INFO_UF2.TXT"
printf 'Board-ID: RPI-RP2\r\n' >>"$folder/info-huge/INFO_UF2.TXT"
for d in firmware-link firmware-dangling firmware-folder firmware-hardlink; do printf "$info" >"$folder/$d/INFO_UF2.TXT"; done
ln -s "$folder/outside/notes.txt" "$folder/firmware-link/firmware.uf2"
ln -s "$folder/outside/new.txt" "$folder/firmware-dangling/firmware.uf2"
ln "$folder/outside/notes.txt" "$folder/firmware-hardlink/firmware.uf2"
