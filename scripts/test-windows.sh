#!/usr/bin/env bash
# The Windows cross build and its tests under Wine: installs MinGW-w64 and Wine when they are
# missing, then configures, builds and tests the mingw preset (build/mingw, with its own Wine
# prefixes in the build tree). Exits non-zero when a step or a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/mingw}"

packages=(g++-mingw-w64-x86-64-posix wine wine64)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake --preset mingw -B "$build"
cmake --build "$build"
# The mingw test preset's settings, for a build tree of any name.
ctest --test-dir "$build" --output-on-failure --no-tests=error --timeout 300 -j "$(nproc)"
