#!/bin/sh
# Makes the program's icons from the window icon (firmware/assets/window_icon.jpg) with
# ImageMagick's convert: the 256-pixel PNG of the Linux desktop entry and the Windows .ico
# with the sizes Explorer, the taskbar and the title bar ask for. Both results are committed;
# run this again when the window icon changes.
set -eu
cd "$(dirname "$0")"
source_image=../firmware/assets/window_icon.jpg

convert "$source_image" -resize 256x256 -strip -define png:exclude-chunks=date,time \
  icons/vantrel-firmware-update.png
convert "$source_image" -strip -define icon:auto-resize=256,64,48,32,24,16 \
  windows/vantrel-firmware-update.ico
