#!/usr/bin/env bash
# The static checks of CI: clang-tidy 16 with the checks of .clang-tidy over the C++ sources of
# a configured and built tree (the ci preset's by default: Qt's generated headers must be
# there), read from its compile_commands.json, one clang-tidy per core. Any finding fails the
# run (WarningsAsErrors in .clang-tidy). Prints the CPU time the checks took. Installs
# clang-tidy 16 when it is missing.
#   scripts/test-tidy.sh [BUILD] [product|all|REGEX]
# product (the default, as CI runs it): the libraries, the programs, the window and the
# simulator; all: also the tests and the benchmarks, about two and a half times the CPU time
# (each test source brings GoogleTest's headers, and clang-tidy 16 runs its checks over every
# header); REGEX: the sources whose absolute path it matches (Python's re).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/ci}"
scope="${2:-product}"
src="$PWD"
# Our own sources, not Qt's generated ones in the build tree; C++ only (the compile commands'
# flags below are C++ flags).
case "$scope" in
  product) files="^$src/(?!build/)(?!(.*/)?(tests|bench|fuzz)/).*\\.cpp\$" ;;
  all) files="^$src/(?!build/).*\\.cpp\$" ;;
  *) files="$scope" ;;
esac

scripts/setup.sh clang-tidy-16

if [ ! -f "$build/compile_commands.json" ]; then
  echo "$build/compile_commands.json is missing: configure and build the tree first" >&2
  exit 1
fi

# The compile commands are GCC's. For clang 16: its name of C++23 is c++2b; libstdc++ 12's
# <expected> wants the concepts level clang 16 implements but does not announce (undefined
# first, so that it is not a redefinition); GCC's own warning options are unknown to it.
extra=(-extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L
       -extra-arg=-Wno-unknown-warning-option)
# Findings in our headers count too; Qt's, the system's and the generated ones do not.
headers="^$src/(util|pemrin-core|simulator|firmware-updater|firmware|tests|bench|fuzz|packaging)/"

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
TIMEFORMAT="clang-tidy: %R s wall, %U s user + %S s system CPU"
status=0
time {
  run-clang-tidy-16 -p "$build" -clang-tidy-binary "$(command -v clang-tidy-16)" \
    -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" -quiet \
    -header-filter="$headers" "${extra[@]}" "$files" > "$log" 2>&1 || status=$?
}
# Only the findings (each names its file); not the commands run nor clang's count of the
# warnings it suppressed in headers not ours.
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Enabled checks:|^Running clang-tidy|^[^ ]*clang-tidy-16 ' "$log" || true
if [ "$status" -ne 0 ]; then
  echo "clang-tidy found something (above); the checks are in .clang-tidy" >&2
  exit 1
fi
echo "clang-tidy: no findings"
