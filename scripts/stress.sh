#!/usr/bin/env bash
# Repeats a chosen set of tests while every core but one is kept busy, and prints how many
# runs failed. Run it before stopping whenever threads, start-up or the links change:
#   scripts/stress.sh [-n RUNS] [-p PRESET] [-j JOBS] [-t SECONDS] [-l LOAD] SELECTION...
# SELECTION is one or more of -R REGEX (CTest names) and -L LABEL (CTest labels), as ctest
# takes them. Each run is one ctest call on the preset's build tree (built beforehand); a run
# fails when any of its tests fails or overstays the time bound.
#   -n RUNS     how many runs (default 10)
#   -p PRESET   the CTest preset (default ci: AddressSanitizer and UBSan)
#   -j JOBS     tests at once within a run (default 1)
#   -t SECONDS  the bound of each test (default 300)
#   -l LOAD     busy workers beside the tests (default: the number of cores less one)
# Example, the bounded form (a few minutes):
#   scripts/stress.sh -n 30 -R 'SystemTest.WithoutASynth'
#   scripts/stress.sh -n 10 -L system
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10
preset=ci
jobs=1
bound=300
load=$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))
selection=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs="$2"; shift 2 ;;
    -p) preset="$2"; shift 2 ;;
    -j) jobs="$2"; shift 2 ;;
    -t) bound="$2"; shift 2 ;;
    -l) load="$2"; shift 2 ;;
    -R|-L) selection+=("$1" "$2"); shift 2 ;;
    *) echo "stress.sh: unknown option $1 (see the head of this script)" >&2; exit 2 ;;
  esac
done
if [ ${#selection[@]} -eq 0 ]; then
  echo "stress.sh: name the tests with -R REGEX or -L LABEL" >&2
  exit 2
fi

log_dir=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-stress-XXXXXX")
workers=()
stop_workers() {
  # Only the workers this script started, by their ids.
  for pid in "${workers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${workers[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_workers EXIT

for _ in $(seq 1 "$load"); do
  # A busy loop of its own per core; it ends when this script ends it.
  bash -c 'while :; do :; done' &
  workers+=("$!")
done

echo "stress: $runs runs of ctest --preset $preset ${selection[*]} with $load busy workers; logs in $log_dir"
failed=0
declare -A failures=()
for run in $(seq 1 "$runs"); do
  out="$log_dir/run-$run.log"
  if ctest --preset "$preset" "${selection[@]}" -j "$jobs" --timeout "$bound" --no-tests=error >"$out" 2>&1; then
    echo "run $run: passed"
  else
    failed=$((failed + 1))
    names=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (\(Failed\|Timeout\|SEGFAULT\|Subprocess aborted\|Exception\|.*\))$/\1 (\2)/p' "$out")
    echo "run $run: FAILED"
    while IFS= read -r name; do
      [ -n "$name" ] || continue
      echo "    $name"
      failures["$name"]=$(( ${failures["$name"]:-0} + 1 ))
    done <<<"$names"
  fi
done

echo "stress: $failed of $runs runs failed"
for name in "${!failures[@]}"; do echo "  ${failures[$name]} x $name"; done
[ "$failed" -eq 0 ]
