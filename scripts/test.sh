#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: scripts/test.sh [preset] (default: ci, with
# warnings as errors; "asan" runs the same tests under AddressSanitizer and UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-ci}"

scripts/setup.sh
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)"
