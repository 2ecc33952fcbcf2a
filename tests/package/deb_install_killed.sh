#!/usr/bin/env bash
# deb_install.sh killed half-way, at every step that dpkg reports of its
# install and removal in the throwaway root (one run for each line of its
# --status-fd, killed with SIGKILL, all of its processes at once, as soon as
# dpkg has written that line), then once to its end: after every run, this
# machine's dpkg --audit is silent, its package database is byte for byte as
# it was, it does not list the package, and the programs are not on it,
# while the throwaway root's database is left half-done by some of the kills.
# Needs root, as deb_install.sh.
# Usage: deb_install_killed.sh PACKAGE.deb HFSMINT XORMEND (the build's programs)
source "$E2E_LIB"
source "$(dirname "$0")/package_lib.sh"
DEB=$(realpath "$1") BUILT_HFSMINT=$(realpath "$2") BUILT_XORMEND=$(realpath "$3")
INSTALL_TEST=$(realpath "$(dirname "$0")/deb_install.sh")
need_tool dpkg dpkg-query dpkg-deb man sha256sum setsid
need_built "$DEB" "$BUILT_HFSMINT" "$BUILT_XORMEND"
need_root
NAME=$(dpkg-deb -f "$DEB" Package)
DPKG=$(command -v dpkg)

CASE="this machine before the runs"
STATUS_BEFORE=$(sha256sum </var/lib/dpkg/status)
audit=$(dpkg --audit 2>&1)
if [ -z "$audit" ]; then pass; else
  echo "FAIL: dpkg --audit is not silent before the test, so it tells nothing: $audit" >&2
  exit 1
fi
programs_before=$(ls /usr/bin/hfsmint /usr/bin/xormend 2>/dev/null)

# dpkg, for the runs: it also reports each step on file descriptor 3, a
# FIFO that this script reads.
mkdir -p "$WORK/bin" "$WORK/tmp"
printf '#!/bin/sh\nexec "%s" --status-fd=3 "$@"\n' "$DPKG" >"$WORK/bin/dpkg"
chmod +x "$WORK/bin/dpkg"
mkfifo "$WORK/steps"
exec 4<>"$WORK/steps"

# processes_of_session SID: the pid and name of each process of the session
# that the run was started in (setsid), but zombies, which wait for whoever
# adopts them after their parent was killed.
processes_of_session() {
  local stat fields
  for stat in /proc/[0-9]*/stat; do
    fields=$(cat "$stat" 2>/dev/null) || continue
    # pid (name) state ppid pgrp session ...: the name may hold spaces.
    read -r -a rest <<<"${fields##*) }"
    if [ "${rest[3]}" = "$1" ] && [ "${rest[0]}" != Z ]; then echo "${fields%% *} ${fields#* }" | cut -c1-60; fi
  done
}

# run_killed_at N: runs deb_install.sh and kills it when dpkg has reported
# its Nth step; sets KILLED (0 when it ended first) and STEP_SEEN.
run_killed_at() {
  local n=$1 count=0 line pid
  KILLED=0 STEP_SEEN=""
  rm -rf "$WORK/tmp"/*
  PATH=$WORK/bin:$PATH TMPDIR=$WORK/tmp setsid bash "$INSTALL_TEST" "$DEB" "$BUILT_HFSMINT" "$BUILT_XORMEND" \
    3>&4 >"$WORK/run.out" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    read -r -t 1 line <&4 || continue
    count=$((count + 1))
    if [ "$count" -eq "$n" ]; then
      kill -KILL -- "-$pid"
      KILLED=1 STEP_SEEN=$line
      break
    fi
  done
  wait "$pid" 2>/dev/null
  RUN_STATUS=$?
  # A process killed inside a system call (dpkg flushing its database) ends
  # when the call returns: the run is over when its last process is gone.
  local tries=0
  while [ -n "$(processes_of_session "$pid")" ] && [ "$tries" -lt 300 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  # What dpkg wrote after the kill, or at the end, is not read again.
  while read -r -t 0.1 line <&4; do :; done
}

check_machine() {
  expect_equal "sha256sum of /var/lib/dpkg/status" "$(sha256sum </var/lib/dpkg/status)" "$STATUS_BEFORE"
  expect_equal "dpkg --audit" "$(dpkg --audit 2>&1)" ""
  if dpkg-query -W "$NAME" >/dev/null 2>&1; then fail "this machine's database lists $NAME"; else pass; fi
  expect_equal "programs on this machine" "$(ls /usr/bin/hfsmint /usr/bin/xormend 2>/dev/null)" "$programs_before"
  expect_equal "processes of the run left after 30 s" "$(processes_of_session "$1")" ""
}

n=1 half_done=0
while :; do
  run_killed_at "$n"
  if [ "$KILLED" -eq 0 ]; then break; fi
  CASE="killed after step $n of dpkg ($STEP_SEEN)"
  if [ "$RUN_STATUS" -eq 137 ]; then pass; else fail "status $RUN_STATUS, not killed: $(tail -n 3 "$WORK/run.out")"; fi
  check_machine "$!"
  # What the kill left dpkg's work in: the throwaway root's database.
  root=$(echo "$WORK"/tmp/*/root)
  case $(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$NAME" 2>/dev/null) in
    *half-installed | *unpacked | *half-configured) half_done=$((half_done + 1)) ;;
  esac
  n=$((n + 1))
  if [ "$n" -gt 40 ]; then fail "dpkg reported more than 40 steps"; break; fi
done

CASE="dpkg reported its steps of dpkg -i and dpkg -r"
# Each of the two has at least its start and its end.
if [ "$n" -gt 4 ]; then pass; else fail "only $((n - 1)) steps; the runs were not killed half-way"; fi

CASE="some kills left the package half-installed, unpacked or half-configured in the throwaway root"
if [ "$half_done" -gt 0 ]; then pass; else fail "the package was never left half-way in the root"; fi

CASE="the run to its end, after $((n - 1)) killed"
if [ "$RUN_STATUS" -eq 0 ]; then pass; else fail "status $RUN_STATUS: $(tail -n 5 "$WORK/run.out")"; fi
check_machine "$!"

finish
