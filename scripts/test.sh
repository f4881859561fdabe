#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, as CI does:
#   1. the main suite in the ci preset (warnings as errors, AddressSanitizer and UBSan): unit
#      and behaviour tests on virtual time, serial on pseudo-terminals, MIDI on a JACK dummy
#      server, stm32flash against the simulated bootloader, the window offscreen, the demo;
#   2. clang-tidy with the checks of .clang-tidy over the ci build's sources; a finding fails;
#   3. the Linux package from the release preset: Debian's checks, and its program started
#      once from the unpacked package (nothing installed);
#   4. the Windows cross build and its tests under Wine;
#   5. the fuzz targets for a fixed number of executions, and the tests of the threads that
#      share state without Qt under ThreadSanitizer.
# scripts/test.sh PRESET runs only the main suite in another preset (dev, asan, tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-ci}"

# The suite's Qt programs keep their QML cache and their runtime folder in the build tree, so
# that a run leaves nothing in the user's home or in /tmp (without XDG_RUNTIME_DIR, as under CI
# or cron, Qt falls back to /tmp/runtime-USER).
scratch="$PWD/build/test-home"
mkdir -p -m 0700 "$scratch/cache" "$scratch/runtime"
export XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"

scripts/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
[ "$preset" = ci ] || exit 0

scripts/test-tidy.sh "build/ci"
scripts/test-package.sh "build/release"
scripts/test-windows.sh "build/mingw"
scripts/test-hardening.sh
