#!/usr/bin/env bash
# Runs one benchmark and prints its figures and ratios on its last lines:
#   scripts/bench.sh voice [--rounds N]   our AN3155 writer beside stm32flash on vantrel-sim
#   scripts/bench.sh update               a whole update against the protocol's minimum
#   scripts/bench.sh window               the window's stall, CPU share, memory, first frame
# The benchmarks are built optimised and without sanitizers (the bench preset) in build/bench,
# or in the build tree named by VANTREL_BENCH_BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."

which="${1:-}"
[ $# -gt 0 ] && shift
case "$which" in
  voice) target=vantrel-bench-voice; args=("$@") ;;
  update) target=vantrel-bench-update; args=(--last update) ;;
  window) target=vantrel-bench-update; args=(--last window) ;;
  *)
    echo "usage: scripts/bench.sh voice [--rounds N] | update | window" >&2
    exit 2
    ;;
esac

build="${VANTREL_BENCH_BUILD:-build/bench}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset bench -B "$build" > /dev/null
fi
cmake --build "$build" --target "$target" > /dev/null
exec "$build/bench/$target" "${args[@]}"
