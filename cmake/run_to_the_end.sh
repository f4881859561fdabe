#!/bin/sh
# run_to_the_end.sh [--windows] PROGRAM [ARGUMENT...]
# Runs one GoogleTest program (CTest's command for each test, the program behind its emulator
# if it has one) and fails when the program ended before its tests did. GoogleTest creates the
# file named by TEST_PREMATURE_EXIT_FILE when it starts and deletes it when its run ends
# normally, so a file still there means the process ended in the middle of a test: an exit(0)
# or _Exit(0) on the way would otherwise print no result and count as passed. A program that
# dies of a signal is killed by the same signal here, so that CTest still reports the signal
# (an abort of a sanitizer, a crash). With --windows the file is named in the form a program
# under Wine opens: the Z: drive, which shows the whole file system.
windows=false
if [ "${1-}" = --windows ]; then
  windows=true
  shift
fi
folder=$(mktemp -d "${TMPDIR:-/tmp}/run-to-the-end.XXXXXX") || exit 1
marker="$folder/premature-exit"
if $windows; then
  TEST_PREMATURE_EXIT_FILE="Z:$marker"
else
  TEST_PREMATURE_EXIT_FILE="$marker"
fi
export TEST_PREMATURE_EXIT_FILE

"$@"
status=$?

ended_early=false
[ -e "$marker" ] && ended_early=true
rm -rf "$folder"

if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
  signal=$((status - 128))
  trap - "$signal" 2>/dev/null
  kill -s "$(kill -l "$signal")" $$
fi
if $ended_early; then
  echo "run_to_the_end.sh: the test program ended before its test did (exit status $status): a failure" >&2
  [ "$status" -ne 0 ] && exit "$status"
  exit 1
fi
exit "$status"
