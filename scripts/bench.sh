#!/usr/bin/env bash
# Runs one benchmark and prints its figures and ratios on its last lines:
#   scripts/bench.sh voice [--rounds N]   our AN3155 writer beside stm32flash on vantrel-sim
#   scripts/bench.sh update               a whole update against the protocol's minimum, the
#                                         window's and the terminal updater's
#   scripts/bench.sh window               the window's stall, CPU share, memory, first frame
#   scripts/bench.sh display [--runs N]   the shipped window on Xvfb against vantrel-sim:
#                                         CPU, memory and frames, as shipped, with OpenGL
#                                         (llvmpipe) forced, with the software backend named,
#                                         the demo offscreen, and vantrel-update with no
#                                         display (needs root, as the system tests do, to
#                                         show the pty as the synth's port)
# The benchmarks are built optimised and without sanitizers (the bench preset) in build/bench,
# or in the build tree named by VANTREL_BENCH_BUILD. What each needs is installed first
# (scripts/setup.sh with its packages).
set -euo pipefail
cd "$(dirname "$0")/.."

which="${1:-}"
[ $# -gt 0 ] && shift
case "$which" in
  # strace counts the system calls per chunk.
  voice) target=vantrel-bench-voice; args=("$@"); packages=(strace) ;;
  update) target=vantrel-bench-update; args=(--last update); packages=() ;;
  window) target=vantrel-bench-update; args=(--last window); packages=() ;;
  # Mesa's software OpenGL, so that the OpenGL renderer can be measured beside the others.
  display) target=vantrel-bench-display; args=("$@"); packages=(xvfb xdotool x11-apps libgl1-mesa-dri) ;;
  *)
    echo "usage: scripts/bench.sh voice [--rounds N] | update | window | display [--runs N]" >&2
    exit 2
    ;;
esac
scripts/setup.sh "${packages[@]}"

build="${VANTREL_BENCH_BUILD:-build/bench}"
# Configured each time, so that a tree made before a change of the preset takes it.
cmake --preset bench -B "$build" > /dev/null
cmake --build "$build" --target "$target" > /dev/null
exec "$build/bench/$target" "${args[@]}"
