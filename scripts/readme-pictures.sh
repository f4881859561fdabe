#!/usr/bin/env bash
# Makes the README's pictures of the window with the demo's screenshot option: in the dark
# and the light scheme, a whole update (idle, updating in stage 3, done) and a run that ends
# with the connection error, on Qt's offscreen platform with this machine's fonts.
#   scripts/readme-pictures.sh [BUILD_DIR]   (default build/dev; builds the demo there)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/dev}"
[ -d "$build" ] || cmake --preset dev >/dev/null
cmake --build "$build" --target vantrel-firmware-update-demo
demo="$build/firmware-updater/demo/vantrel-firmware-update-demo"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for scheme in dark light; do
  # Each run with its own log folder, so that nothing of the user's is touched.
  XDG_DATA_HOME="$work/data" QT_QPA_PLATFORM=offscreen \
    "$demo" --auto --color-scheme "$scheme" --screenshots "$work/$scheme" >/dev/null
  status=0
  XDG_DATA_HOME="$work/data" QT_QPA_PLATFORM=offscreen \
    "$demo" --auto --color-scheme "$scheme" --fault nack-sync --screenshots "$work/$scheme-error" >/dev/null || status=$?
  [ "$status" -eq 1 ] || { echo "the run with a fault did not end in the error state" >&2; exit 1; }
  cp "$(ls "$work/$scheme"/*-idle.png | head -1)" "docs/screenshots/$scheme-idle.png"
  cp "$(ls "$work/$scheme"/*-updating-stage3.png | tail -1)" "docs/screenshots/$scheme-updating.png"
  cp "$(ls "$work/$scheme"/*-done.png | head -1)" "docs/screenshots/$scheme-done.png"
  cp "$(ls "$work/$scheme-error"/*-error.png | head -1)" "docs/screenshots/$scheme-error.png"
done
ls docs/screenshots
