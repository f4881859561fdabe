#!/usr/bin/env bash
# The hardening checks of CI: every fuzz target for a fixed number of executions from its seed
# corpus (clang's libFuzzer with AddressSanitizer and UBSan; presets fuzz), and the tests of the
# threads that share state without Qt under ThreadSanitizer (preset tsan). Installs the
# compiler it needs when it is missing; the rest comes from scripts/setup.sh.
#   scripts/test-hardening.sh [executions per fuzz target]   (default 200000)
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-200000}"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
test_jobs="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

# clang 16: libstdc++ 12's std::expected needs conditionally trivial special members, which
# clang 14 lacks.
scripts/setup.sh clang-16 libclang-rt-16-dev

echo "== fuzz targets: $runs executions each"
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j "$jobs"
artifacts="build/fuzz/artifacts"
rm -rf "$artifacts"
mkdir -p "$artifacts"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for target in fuzz_version_reply fuzz_parse_version fuzz_voice_update fuzz_ui_update; do
  mkdir -p "$work/$target"
  # New inputs go to the scratch folder; the seeds in the repository are only read.
  if ! build/fuzz/fuzz/"$target" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -artifact_prefix="$artifacts/$target-" "$work/$target" "fuzz/corpus/$target" > "$work/$target.log" 2>&1; then
    cat "$work/$target.log"
    echo "$target failed; the input is in $artifacts" >&2
    exit 1
  fi
  echo "$target: $(grep -E '^Done [0-9]+ runs' "$work/$target.log")"
done

echo "== ThreadSanitizer"
cmake --preset tsan > /dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$test_jobs"
