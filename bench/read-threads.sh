#!/usr/bin/env bash
# The floor under xormend's processor time on threads: what reading two
# mapped 1 GiB inputs costs on 1 to 8 threads with nothing else of the pass
# around it. Each thread takes the next 256 KiB block of both inputs from a
# shared counter, in their order (as the pass hands its blocks out), and
# combines them by exclusive-or into a block of its own with the three byte
# sums. Two ways of mapping:
#   - faulted: the threads' loads map the pages (as in the pass), so the
#     system's work of mapping them is spread over the threads;
#   - populated: every page mapped before the clock starts (MAP_POPULATE),
#     so only the loads from memory are timed.
# For each, the medians of the wall and processor time (user + system of
# the timed part, from getrusage) and the processor time's ratio to one
# thread: where that ratio is above 1.15 on populated mappings, the memory
# itself takes more processor time per byte when several threads read at
# once, and no pass over mapped inputs can keep to 1.15 on that many
# threads.
#
#   bench/read-threads.sh              (DIR: a tmpfs, /dev/shm)
#   RUNS=5 rounds, interleaved; THREADS="1 2 4 6 8"
set -euo pipefail
runs=${RUNS:-5}
dir=${DIR:-/dev/shm}
counts=${THREADS:-1 2 4 6 8}
work=$(mktemp -d "$dir/read-threads.XXXXXX")
build=$(mktemp -d)
trap 'rm -rf "$work" "$build"' EXIT
cat >"$build/read.c" <<'C'
#define _GNU_SOURCE
#include <emmintrin.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
static const long total = 1L << 30, block = 256L << 10;
static const unsigned char *a, *b;
static atomic_long next_block;
static atomic_ulong all_sums;
static void* combine(void* unused) {
  (void)unused;
  unsigned char* out = aligned_alloc(64, block);
  __m128i sums = _mm_setzero_si128(), none = _mm_setzero_si128();
  for (long at; (at = atomic_fetch_add(&next_block, block)) < total;) {
    for (long i = 0; i < block; i += 16) {
      __m128i x = _mm_loadu_si128((const __m128i*)(a + at + i)), y = _mm_loadu_si128((const __m128i*)(b + at + i));
      __m128i z = _mm_xor_si128(x, y);
      _mm_storeu_si128((__m128i*)(out + i), z);
      sums = _mm_add_epi64(sums, _mm_add_epi64(_mm_sad_epu8(x, none), _mm_add_epi64(_mm_sad_epu8(y, none), _mm_sad_epu8(z, none))));
    }
  }
  atomic_fetch_add(&all_sums, (unsigned long)_mm_cvtsi128_si64(sums) + (unsigned long)out[0]);
  free(out);
  return NULL;
}
static const unsigned char* map_input(const char* name, int populate) {
  int in = open(name, O_RDONLY);
  void* at = in < 0 ? MAP_FAILED : mmap(NULL, total, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), in, 0);
  if (at == MAP_FAILED) { perror(name); exit(1); }
  return at;
}
static double seconds(struct timeval t) { return t.tv_sec + t.tv_usec / 1e6; }
// read A B THREADS faulted|populated
int main(int argc, char** argv) {
  if (argc != 5) return 2;
  int threads = atoi(argv[3]), populate = argv[4][0] == 'p';
  a = map_input(argv[1], populate);
  b = map_input(argv[2], populate);
  struct rusage before, after;
  struct timespec start, end;
  getrusage(RUSAGE_SELF, &before);
  clock_gettime(CLOCK_MONOTONIC, &start);
  pthread_t t[64];
  for (long k = 1; k < threads; ++k) pthread_create(&t[k], NULL, combine, NULL);
  combine(NULL);
  for (int k = 1; k < threads; ++k) pthread_join(t[k], NULL);
  clock_gettime(CLOCK_MONOTONIC, &end);
  getrusage(RUSAGE_SELF, &after);
  double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
  printf("%s %d %.4f %.4f\n", argv[4], threads, end.tv_sec - start.tv_sec + (end.tv_nsec - start.tv_nsec) / 1e9, cpu);
  return atomic_load(&all_sums) == 1 ? 3 : 0;
}
C
cc -O2 -pthread -o "$build/read" "$build/read.c"
head -c 1G /dev/urandom >"$work/a"
head -c 1G /dev/urandom >"$work/b"
echo "bench: two mapped 1 GiB inputs in $(df --output=fstype "$work" | tail -n 1) ($dir) combined on threads, $runs rounds;" \
  "$(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg) before"
for round in $(seq 0 "$runs"); do
  for mapping in faulted populated; do
    for n in $counts; do
      line=$("$build/read" "$work/a" "$work/b" "$n" "$mapping")
      [ "$round" -gt 0 ] && echo "$line" >>"$build/times"
    done
  done
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg) after"
awk '
  function median(list,    n, t, i, j, x) {
    n = split(substr(list, 2), t, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && t[j - 1] + 0 > t[j] + 0; j--) { x = t[j]; t[j] = t[j - 1]; t[j - 1] = x }
    return n % 2 ? t[(n + 1) / 2] : (t[n / 2] + t[n / 2 + 1]) / 2
  }
  { key = $1 " " $2; wall[key] = wall[key] " " $3; cpu[key] = cpu[key] " " $4; if (!(key in seen)) { seen[key] = 1; order[++keys] = key } }
  END {
    for (i = 1; i <= keys; i++) {
      split(order[i], f, " "); one = f[1] " 1"
      printf "  %-9s %d thr  wall %6.3f s  processor %6.3f s  %5.2f x one thread\n", f[1], f[2], median(wall[order[i]]),
        median(cpu[order[i]]), median(cpu[order[i]]) / median(cpu[one])
    }
  }' "$build/times"
