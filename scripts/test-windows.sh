#!/usr/bin/env bash
# The Windows cross build and its tests under Wine: installs MinGW-w64 and Wine when they are
# missing, then configures, builds and tests the mingw preset (build/mingw, with its own Wine
# prefixes in the build tree). Exits non-zero when a step or a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/mingw}"

scripts/setup.sh g++-mingw-w64-x86-64-posix wine wine64

# Wine leaves its server's folder in TMPDIR after the server ends: keep it in the build tree.
export TMPDIR="$PWD/$build/tmp"
mkdir -p "$TMPDIR"
cmake --preset mingw -B "$build"
cmake --build "$build"
# The mingw test preset's settings, for a build tree of any name.
ctest --test-dir "$build" --output-on-failure --no-tests=error --timeout 300 -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
