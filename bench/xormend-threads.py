#!/usr/bin/env python3
"""The curve of xormend's threads: create and apply timed on 1 to 8
threads, side by side in one run, on dense pairs of a few sizes and on a
sparse pair, all in memory (a tmpfs), with the inputs in the page cache.
Both the wall time and the processor time (user + system, of xormend and
its threads: os.wait4's usage) are the medians of RUNS rounds after one
warm-up round; each round runs every command once, in an order turned by
one from round to round, so that a slow stretch of the shared machine falls
on every command alike. The load average is printed before and after each
pair; processor time is the figure that load moves least.

  bench/xormend-threads.py [XORMEND]     (default: build/release/xormend/xormend)

Settings (environment):
  RUNS=7                 rounds
  DIR=/dev/shm           where the pairs are made
  THREADS="1 2 3 4 6 8"  the thread counts (XORMEND_THREADS)
  PAIRS="dense:1024 dense:16 dense:32 dense:64 dense:128 sparse:16384"
                         dense:MIB is random bytes with one byte changed in
                         every MiB; sparse:MIB a file of that size with 20
                         MiB of data in pieces of 1 MiB spread over it and 7
                         bytes changed
  FROM=0                 XORMEND_THREADS_FROM for every count but 1: the
                         bytes passed on one thread before the threads
                         start ("" for xormend's own); a column "default"
                         times the default count with xormend's own start
  BASELINE=PROGRAM       an earlier build, timed in the same rounds on one
                         thread and on its default threads ("base 1",
                         "base default")

Targets, on the dense 1 GiB pair: processor time on the default threads
<= 1.15 x one thread, create and apply; wall time on 8 threads <= 0.6 x one
thread for create and <= 0.75 x for apply (on a quiet machine). On the
sparse pair, no count slower than one thread by more than 10 %. Exits 1
when a target is missed.
"""
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
xormend = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "build/release/xormend/xormend"))
runs = int(os.environ.get("RUNS", "7"))
base = os.environ.get("DIR", "/dev/shm")
counts = [int(t) for t in os.environ.get("THREADS", "1 2 3 4 6 8").split()]
pairs = os.environ.get("PAIRS", "dense:1024 dense:16 dense:32 dense:64 dense:128 sparse:16384").split()
start_from = os.environ.get("FROM", "0")
baseline = os.environ.get("BASELINE", "")
mib = 1 << 20


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


def make_pair(directory, kind, size_mib):
    old, new = os.path.join(directory, "old"), os.path.join(directory, "new")
    if kind == "dense":
        with open(old, "wb") as f:
            for _ in range(size_mib):
                f.write(os.urandom(mib))
        subprocess.run(["cp", old, new], check=True)
        with open(new, "r+b") as f:
            for i in range(size_mib):
                f.seek(i * mib + 12345)
                byte = f.read(1)
                f.seek(i * mib + 12345)
                f.write(bytes([byte[0] ^ 0x5A]))
    else:
        with open(old, "wb") as f:
            f.truncate(size_mib * mib)
            for i in range(20):
                f.seek(i * (size_mib // 20) * mib)
                f.write(os.urandom(mib))
        subprocess.run(["cp", "--sparse=always", old, new], check=True)
        with open(new, "r+b") as f:
            for i in range(7):
                f.seek(i * (size_mib // 20) * mib + 777)
                f.write(b"\x01")


def timed(command, directory, environment):
    started = time.monotonic()
    child = subprocess.Popen(command, cwd=directory, env=environment, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - started
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("bench: %s failed in %s" % (" ".join(command), directory))
    return wall, usage.ru_utime + usage.ru_stime


def settings():
    named = []
    for count in counts:
        environment = dict(os.environ, XORMEND_THREADS=str(count))
        environment.pop("XORMEND_THREADS_FROM", None)
        if count > 1 and start_from != "":
            environment["XORMEND_THREADS_FROM"] = start_from
        named.append((str(count), xormend, environment))
    plain = dict(os.environ)
    for name in ("XORMEND_THREADS", "XORMEND_THREADS_FROM"):
        plain.pop(name, None)
    if start_from != "":
        named.append(("default", xormend, plain))
    if baseline:
        named.append(("base 1", os.path.abspath(baseline), dict(plain, XORMEND_THREADS="1")))
        named.append(("base default", os.path.abspath(baseline), plain))
    return named


def bench_pair(described):
    kind, size = described.split(":")
    size_mib = int(size)
    directory = os.path.join(base, "xormend-threads.%d" % os.getpid())
    os.makedirs(directory)
    try:
        make_pair(directory, kind, size_mib)
        subprocess.run([xormend, "-f", "m.dat", "old", "new", "old.bak"], cwd=directory, check=True)
        named = settings()
        times = {(name, mode): [] for name, _, _ in named for mode in ("create", "apply")}
        before = load()
        for round_number in range(1 + runs):
            turn = round_number % len(named)
            for name, program, environment in named[turn:] + named[:turn]:
                created = timed([program, "-f", "again.dat", "old", "new", "old.bak"], directory, environment)
                os.remove(os.path.join(directory, "again.dat"))
                applied = timed([program, "-f", "m.dat"], directory, environment)
                os.rename(os.path.join(directory, "old.bak"), os.path.join(directory, "old"))
                if round_number > 0:
                    times[(name, "create")].append(created)
                    times[(name, "apply")].append(applied)
        after = load()
    finally:
        subprocess.run(["rm", "-rf", directory], check=True)
    median = {key: (statistics.median(w for w, _ in value), statistics.median(c for _, c in value))
              for key, value in times.items()}
    print("\n%s pair of %d MiB; %d rounds; load %s before, %s after; threads start after %s bytes"
          % (kind, size_mib, runs, before, after, start_from if start_from != "" else "xormend's own"))
    print("| threads | create wall | create CPU | apply wall | apply CPU | create wall, CPU / 1 thread "
          "| apply wall, CPU / 1 thread |")
    print("|---|---|---|---|---|---|---|")
    one = {mode: median[("1", mode)] for mode in ("create", "apply")}
    for name, _, _ in named:
        c, a = median[(name, "create")], median[(name, "apply")]
        print("| %s | %.3f s | %.3f s | %.3f s | %.3f s | %.2f, %.2f | %.2f, %.2f |"
              % (name, c[0], c[1], a[0], a[1], c[0] / one["create"][0], c[1] / one["create"][1],
                 a[0] / one["apply"][0], a[1] / one["apply"][1]))
    return kind, size_mib, median, one


def main():
    if not os.access(xormend, os.X_OK):
        sys.exit("bench: no %s (cmake --workflow --preset release builds it)" % xormend)
    missed = []
    for described in pairs:
        kind, size_mib, median, one = bench_pair(described)
        default = "default" if ("default", "create") in median else str(max(counts))
        if kind == "dense" and size_mib == 1024:
            for mode in ("create", "apply"):
                if median[(default, mode)][1] > 1.15 * one[mode][1]:
                    missed.append("dense 1 GiB %s: CPU on the default threads > 1.15 x one thread" % mode)
            if "8" in [str(c) for c in counts]:
                if median[("8", "create")][0] > 0.6 * one["create"][0]:
                    missed.append("dense 1 GiB create: wall on 8 threads > 0.6 x one thread")
                if median[("8", "apply")][0] > 0.75 * one["apply"][0]:
                    missed.append("dense 1 GiB apply: wall on 8 threads > 0.75 x one thread")
        if kind == "sparse":
            for (name, mode), (wall, _) in median.items():
                if not name.startswith("base") and wall > 1.1 * one[mode][0]:
                    missed.append("sparse %d MiB %s: %s threads slower than one" % (size_mib, mode, name))
    for line in missed:
        print("missed: " + line)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
