#!/usr/bin/env bash
# Whether xormend's output could be written from its threads rather than
# in order by one, in memory and on disks. Two routes into one new 1 GiB
# file, on 1, 2, 4 and 8 threads:
#   - by position: pwrite, 256 KiB at a time, each thread every Nth block;
#   - through a mapping: the file given its size and its room reserved
#     (fallocate), mapped shared, and each thread writing the exclusive-or
#     of two mapped 1 GiB inputs into its blocks, as apply would; then
#     msync, whose result is checked;
#   - "fresh": the same mapping without the room reserved first (a store
#     that found no room would be a SIGBUS, which this benchmark does not
#     catch): each page is made by the store's fault.
# Against `cp` of one input (in memory), or `cp` then `sync` (on a disk,
# where every run ends with the output flushed: fsync for the routes).
# Beside each median wall time, the median processor time (user + system
# of the writing program and its threads) and its ratio to that of one
# writer by position (pwrite on one thread, as xormend writes its output):
# a route of threads must pay for itself there too.
#
#   bench/write-threads.sh                (DIR: a tmpfs, /dev/shm)
#   DIR=/mnt/xfs bench/write-threads.sh   (a disk: every run flushed)
#   RUNS=5 rounds, interleaved; ROUTES="pwrite mapped fresh" by default
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
dir=${DIR:-/dev/shm}
work=$(mktemp -d "$dir/write-threads.XXXXXX")
build=$(mktemp -d)
trap 'rm -rf "$work" "$build"' EXIT
fstype=$(df --output=fstype "$work" | tail -n 1)
flush=0
[ "$fstype" = tmpfs ] || flush=1
cat >"$build/write.c" <<'C'
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
static int fd, threads, mapped;
static const long total = 1L << 30, block = 256L << 10;
static unsigned char *a, *b, *out;
static void* write_blocks(void* arg) {
  long k = (long)arg;
  unsigned char* bytes = mapped ? NULL : malloc(block);
  if (bytes) memset(bytes, (int)k + 1, block);
  for (long at = k * block; at < total; at += threads * block) {
    if (mapped) {
      const unsigned long *x = (const void*)(a + at), *y = (const void*)(b + at);
      unsigned long* z = (void*)(out + at);
      for (long i = 0; i < block / 8; ++i) z[i] = x[i] ^ y[i];
    } else if (pwrite(fd, bytes, block, at) != block) {
      perror("pwrite");
      exit(1);
    }
  }
  free(bytes);
  return NULL;
}
static unsigned char* map_input(const char* name) {
  int in = open(name, O_RDONLY);
  void* at = in < 0 ? MAP_FAILED : mmap(NULL, total, PROT_READ, MAP_SHARED, in, 0);
  if (at == MAP_FAILED) { perror(name); exit(1); }
  return at;
}
// write OUT THREADS ROUTE FLUSH [A B]
int main(int argc, char** argv) {
  threads = atoi(argv[2]);
  int fresh = strcmp(argv[3], "fresh") == 0;
  mapped = fresh || strcmp(argv[3], "mapped") == 0;
  fd = open(argv[1], O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) { perror(argv[1]); return 1; }
  if (mapped) {
    a = map_input(argv[5]);
    b = map_input(argv[6]);
    // Room first: a write through the mapping that finds no room is a
    // SIGBUS, not an error to report.
    if (ftruncate(fd, total) != 0 || (!fresh && fallocate(fd, 0, 0, total) != 0)) { perror("fallocate"); return 1; }
    out = mmap(NULL, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (out == MAP_FAILED) { perror("mmap"); return 1; }
  }
  pthread_t t[64];
  for (long k = 0; k < threads; ++k) pthread_create(&t[k], NULL, write_blocks, (void*)k);
  for (int k = 0; k < threads; ++k) pthread_join(t[k], NULL);
  if (mapped && atoi(argv[4]) && msync(out, total, MS_SYNC) != 0) { perror("msync"); return 1; }
  if (atoi(argv[4]) && fsync(fd) != 0) { perror("fsync"); return 1; }
  if (close(fd) != 0) return 1;
  // The processor time of the run, for the table (CPU_LOG, one line each).
  struct rusage usage;
  FILE* log = getenv("CPU_LOG") ? fopen(getenv("CPU_LOG"), "a") : NULL;
  if (log && getrusage(RUSAGE_SELF, &usage) == 0) {
    fprintf(log, "%s %d %.4f\n", argv[3], threads,
            usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
  }
  if (log) fclose(log);
  return 0;
}
C
cc -O2 -pthread -o "$build/write" "$build/write.c"
head -c 1G /dev/urandom >"$work/a"
head -c 1G /dev/urandom >"$work/b"
cat "$work/a" "$work/b" >/dev/null
sync
echo "bench: 1 GiB written into one new file in $fstype ($dir)$([ $flush = 1 ] && echo ', each run flushed'), $runs rounds;" \
  "$(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
commands=()
for route in ${ROUTES:-pwrite mapped fresh}; do
  for n in 1 2 4 8; do
    commands+=("$route $n thr=$build/write $work/out $n $route $flush $work/a $work/b")
  done
done
if [ $flush = 1 ]; then commands+=("cp A OUT && sync=cp --reflink=never $work/a $work/out && sync"); else commands+=("cp A OUT=cp --reflink=never $work/a $work/out"); fi
CPU_LOG=$build/cpu.log python3 "$here/bench/rounds.py" --runs "$runs" --warmup 1 --prepare "rm -f '$work/out' && sync" \
  --csv "$build/times.csv" "${commands[@]}" 2>/dev/null
cp_time=$(awk -F, 'END { print $4 }' "$build/times.csv")
# The processor times (the warm-up round's first: skipped), median by route
# and count.
cpu_medians=$(awk '
  { key = $1 " " $2; if (seen[key]++) v[key] = v[key] " " $3 }
  END {
    for (key in v) {
      n = split(substr(v[key], 2), t, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && t[j - 1] + 0 > t[j] + 0; j--) { x = t[j]; t[j] = t[j - 1]; t[j - 1] = x }
      print key, (n % 2 ? t[(n + 1) / 2] : (t[n / 2] + t[n / 2 + 1]) / 2)
    }
  }' "$build/cpu.log")
awk -F, -v cp="$cp_time" -v cpu="$cpu_medians" '
  BEGIN { n = split(cpu, lines, "\n"); for (i = 1; i <= n; i++) { split(lines[i], f, " "); c[f[1] " " f[2]] = f[3] } }
  NR > 1 {
    split($1, name, " "); key = name[1] " " name[2] + 0; one = "pwrite 1"
    if (key in c) {
      printf "  %-16s %7.3f s (median)  %5.2f x cp   processor %6.3f s  %5.2f x pwrite 1\n", $1, $4, $4 / cp, c[key], c[key] / c[one]
    } else {
      printf "  %-16s %7.3f s (median)  %5.2f x cp\n", $1, $4, $4 / cp
    }
  }' "$build/times.csv"
