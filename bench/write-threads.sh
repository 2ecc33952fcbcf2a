#!/usr/bin/env bash
# How writing one file by position scales with threads: 1, 2, 4 and 8
# threads write 1 GiB into one new file (pwrite, 256 KiB at a time, each
# thread every eighth block of its own), in a tmpfs (DIR, default /dev/shm).
# Whether xormend's output could be written from its threads rather than
# in order by one: where more threads take no less time, the system writes
# one file on one thread at a time.
#
#   bench/write-threads.sh            (RUNS=5 rounds, interleaved)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
work=$(mktemp -d "${DIR:-/dev/shm}/write-threads.XXXXXX")
build=$(mktemp -d)
trap 'rm -rf "$work" "$build"' EXIT
cat >"$build/write.c" <<'C'
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
static int fd, threads;
static const long total = 1L << 30, block = 256L << 10;
static void* write_blocks(void* arg) {
  long k = (long)arg;
  unsigned char* bytes = malloc(block);
  memset(bytes, (int)k + 1, block);
  for (long at = k * block; at < total; at += threads * block) {
    if (pwrite(fd, bytes, block, at) != block) { perror("pwrite"); exit(1); }
  }
  free(bytes);
  return NULL;
}
int main(int argc, char** argv) {
  threads = atoi(argv[2]);
  fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) { perror(argv[1]); return 1; }
  pthread_t t[64];
  for (long k = 0; k < threads; ++k) pthread_create(&t[k], NULL, write_blocks, (void*)k);
  for (int k = 0; k < threads; ++k) pthread_join(t[k], NULL);
  return close(fd) != 0;
}
C
cc -O2 -pthread -o "$build/write" "$build/write.c"
echo "bench: 1 GiB written by position into one file in $(df --output=fstype "$work" | tail -n 1), $runs rounds;" \
  "$(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$here/bench/rounds.py" --runs "$runs" --warmup 1 --prepare "rm -f '$work/out' && sync" \
  --csv "$build/times.csv" \
  "1 thread=$build/write $work/out 1" "2 threads=$build/write $work/out 2" \
  "4 threads=$build/write $work/out 4" "8 threads=$build/write $work/out 8" 2>/dev/null
awk -F, 'NR > 1 { printf "  %-10s %7.3f s (median)\n", $1, $4 }' "$build/times.csv"
