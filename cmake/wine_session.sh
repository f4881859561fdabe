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
    wait_for_server_end
    # The server and the session's services outlive this script: none of them may hold its
    # output open, or CTest would wait for them (and a test that boots a session would be held
    # until the server ends). The first program's errors go to a file, shown when it fails.
    log="$prefix/session-start.log"
    WINEPREFIX="$prefix" wineserver --persistent=300 </dev/null >/dev/null 2>&1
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
