#!/usr/bin/env python3
"""Times commands in interleaved rounds: each round runs every command once,
each after the prepare command (untimed), the order turned by one place from
one round to the next, so that a slow stretch of the machine, or what one
command leaves behind for the next (the write-back of its output), falls on
every command alike rather than on the runs of one.

  rounds.py [--runs N] [--warmup N] [--prepare CMD] [--csv FILE] [--log FILE]
            NAME=COMMAND ...

Commands run through `sh -c`. The CSV has hyperfine's columns (command, mean,
stddev, median, user, system, min, max; user and system are 0), one row per
command in the order given; the log has every time, round by round.
"""
import argparse
import statistics
import subprocess
import sys
import time


def run(command):
    subprocess.run(["sh", "-c", command], check=True, stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--warmup", type=int, default=1)
    parser.add_argument("--prepare", default="")
    parser.add_argument("--csv")
    parser.add_argument("--log")
    parser.add_argument("commands", nargs="+")
    arguments = parser.parse_args()
    named = [c.split("=", 1) for c in arguments.commands]
    if any(len(n) != 2 or "," in n[0] for n in named):
        parser.error("each command is NAME=COMMAND, the name without commas")
    times = {name: [] for name, _ in named}
    log = open(arguments.log, "w") if arguments.log else None
    for round_number in range(arguments.warmup + arguments.runs):
        turn = round_number % len(named)
        for name, command in named[turn:] + named[:turn]:
            if arguments.prepare:
                run(arguments.prepare)
            start = time.perf_counter()
            run(command)
            seconds = time.perf_counter() - start
            if round_number >= arguments.warmup:
                times[name].append(seconds)
            if log:
                warm = "warm-up " if round_number < arguments.warmup else ""
                print(f"{warm}round {round_number + 1 - arguments.warmup}: {name}: {seconds:.4f}", file=log, flush=True)
    if arguments.csv:
        with open(arguments.csv, "w") as out:
            print("command,mean,stddev,median,user,system,min,max", file=out)
            for name, _ in named:
                t = times[name]
                stddev = statistics.stdev(t) if len(t) > 1 else 0.0
                print(f"{name},{statistics.mean(t)},{stddev},{statistics.median(t)},0,0,{min(t)},{max(t)}", file=out)
    for name, _ in named:
        t = times[name]
        print(f"  {name:<32} median {statistics.median(t):.3f} s  (min {min(t):.3f}, max {max(t):.3f}, {len(t)} runs)",
              file=sys.stderr)


if __name__ == "__main__":
    main()
