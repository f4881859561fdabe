#!/bin/sh
# CTest fixture of the tests under Wine: wine_session.sh WINE_RUN PREFIX up|down.
# up: ends the prefix's server if one runs (the test listing leaves one behind, and a server
# that is shutting down takes its services with it: a program that starts in that moment finds
# no mount manager, or no server), then starts one that stays while the tests run and boots its
# session (services, mount manager) with a first program, so no test meets a server that starts
# or ends. The server ends by itself 300 s after its last program, should down never run.
# Wine finds a prefix's server through TMPDIR: run this with the TMPDIR of the tests.
# down: ends the server and every program of the prefix, and waits until it has gone.
# Each wait for a server to end has a bound (300 s, the time a persistent server stays).
set -eu
wine_run=$1 prefix=$2 what=$3
export VANTREL_WINEPREFIX="$prefix"
wait_for_server_end() {
  if ! WINEPREFIX="$prefix" timeout 300 wineserver --wait; then
    echo "wine_session.sh: the Wine server of $prefix did not end within 300 s" >&2
    exit 1
  fi
}
case "$what" in
  up)
    # The build makes the prefix (wine_prefix.sh); a prefix without its stamp was made by a
    # program's first start, which nothing here checks.
    if [ ! -f "$prefix/.whole" ]; then
      echo "wine_session.sh: the Wine prefix $prefix is missing or not whole:" \
        "build the tests first" >&2
      exit 1
    fi
    # The server and the session's services outlive this script: none of them may hold its
    # output open, or CTest would wait for them (and a test that boots a session would be held
    # until the server ends). The first program's errors go to a file, shown when it fails.
    # wineserver ends with status 2 when another server of the prefix holds its lock: one that
    # some program started after the wait. That one is waited for in turn (each wait bounded),
    # three times at most; the reason is shown when ours still cannot start.
    log="$prefix/session-start.log"
    server_log="$prefix/server-start.log"
    for attempt in 1 2 3; do
      wait_for_server_end
      status=0
      WINEPREFIX="$prefix" wineserver --persistent=300 </dev/null >/dev/null 2>"$server_log" ||
        status=$?
      [ "$status" -eq 2 ] || break
      echo "wine_session.sh: another Wine server of $prefix started (attempt $attempt)" >&2
    done
    if [ "$status" -ne 0 ]; then
      echo "wine_session.sh: the Wine server of $prefix did not start: exit status $status" \
        "(2: another server of the prefix holds its lock)" >&2
      cat "$server_log" >&2
      exit 1
    fi
    if ! "$wine_run" reg query 'HKLM\Software\Wine' </dev/null >/dev/null 2>"$log"; then
      cat "$log" >&2
      exit 1
    fi
    ;;
  down)
    WINEPREFIX="$prefix" wineserver --kill || true
    wait_for_server_end
    ;;
  *) echo "wine_session.sh: up or down, not $what" >&2; exit 2 ;;
esac
