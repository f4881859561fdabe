#!/usr/bin/env bash
# Sets up, builds and runs the updater against the simulated Vantrel. With a display the
# window opens and you press Start; without one the demo runs by itself on Qt's offscreen
# platform and says where its pictures and its log are.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev --target vantrel-firmware-update-demo

demo=build/dev/firmware-updater/demo/vantrel-firmware-update-demo
state=build/dev/demo-synth.state
# The demo keeps its log in the build tree: in the user's data folder it would empty the real
# updater's log, which each start begins afresh. Without a runtime folder (no login session)
# Qt would make one in /tmp.
export XDG_DATA_HOME="$PWD/build/dev/demo-data"
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$PWD/build/dev/demo-runtime"
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
fi
log_dir="$XDG_DATA_HOME/Kestrune"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "The simulated synth keeps its flash in $state between runs; delete it to start afresh."
  echo "The log: $log_dir/Vantrel Firmware Update.log"
  exec "$demo" --state "$state" "$@"
fi

shots=build/dev/demo-screenshots
rm -rf "$shots" "$state"
echo "No display: running the whole update by itself on the offscreen platform..."
status=0
QT_QPA_PLATFORM=offscreen "$demo" --auto --screenshots "$shots" --state "$state" "$@" || status=$?
if [ "$status" -eq 0 ]; then
  echo "The update completed: every board of the simulated synth now holds the carried firmware."
else
  echo "The update ended with an error (exit status $status)."
fi
echo "Pictures of the window: $(pwd)/$shots"
echo "The log: $log_dir/Vantrel Firmware Update.log"
exit "$status"
