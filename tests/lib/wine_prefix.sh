#!/usr/bin/env bash
# The Windows tests' private Wine prefix (WINEPREFIX): "start" makes it and
# starts its wineserver, which then stays up until "stop", so that no test
# starts the server under the limits it sets for the program it runs.
# Without wine this does nothing: each test then says itself that wine is
# missing (skipped, or a failure in CI).
# Usage: wine_prefix.sh start|stop
set -eu
command -v wine >/dev/null 2>&1 || { echo "wine is not installed"; exit 0; }
case $1 in
  start)
    mkdir -p "$WINEPREFIX"
    # Neither menu entries in the home directory nor .NET and HTML engines.
    export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
    # Daemons keep no pipe of the test runner open, which would wait for
    # them. A server still up from an interrupted run is used as it is.
    log=$WINEPREFIX/boot.log
    if ! { { wineserver -p || true; } && wineboot --init; } </dev/null >"$log" 2>&1; then
      cat "$log" >&2
      exit 1
    fi
    ;;
  stop) wineserver -k || true ;;
esac
