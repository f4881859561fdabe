#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite, as CI does:
#   1. the main suite in the ci preset (warnings as errors, AddressSanitizer and UBSan): unit
#      and behaviour tests on virtual time, serial on pseudo-terminals, MIDI on a JACK dummy
#      server, stm32flash against the simulated bootloader, the window offscreen, the demo;
#   2. the Linux package from the release preset: Debian's checks, and its program started
#      once from the unpacked package (nothing installed);
#   3. the Windows cross build and its tests under Wine;
#   4. the fuzz targets for a fixed number of executions, and the tests of the threads that
#      share state without Qt under ThreadSanitizer.
# scripts/test.sh PRESET runs only the main suite in another preset (dev, asan, tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-ci}"

scripts/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
[ "$preset" = ci ] || exit 0

scripts/test-package.sh "build/release"
scripts/test-windows.sh "build/mingw"
scripts/test-hardening.sh
