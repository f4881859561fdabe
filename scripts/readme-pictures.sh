#!/usr/bin/env bash
# Makes the README's pictures of the window, docs/screenshots/SCHEME-PANEL.png: the idle, the
# updating (stage 3, part of the way through), the error and the done panel in the dark and
# the light scheme, rendered by vantrel-window-screenshots on Qt's offscreen platform with this
# machine's fonts.
#   scripts/readme-pictures.sh [BUILD_DIR]   (default build/dev; builds the renderer there)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/dev}"
[ -d "$build" ] || cmake --preset dev >/dev/null
cmake --build "$build" --target vantrel-window-screenshots

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
QT_QPA_PLATFORM=offscreen "$build/firmware-updater/ui/vantrel-window-screenshots" "$work" >/dev/null
for scheme in dark light; do
  for panel in idle updating error done; do
    cp "$work/$scheme-$panel.png" "docs/screenshots/$scheme-$panel.png"
  done
done
ls docs/screenshots
