#!/usr/bin/env python3
"""Writes the seeds of the pass's fuzz target (fuzz_pass.cpp decodes them).

    fuzz_pass_seeds.py DIRECTORY
"""
import os
import sys

UNITS = {1: 0, 13: 1, 512: 2, 4096: 3, 65352: 4, 256 << 10: 5, 1 << 20: 6, 4 << 20: 7}
KINDS = {'hole': 0, 'zeros': 1, 'random': 2, 'long-hole': 3}
FORMS = {'file': 0, 'fifo': 2, 'absent': 3}


def header(size):
    return {0: 0, 184: 128}.get(size, size // 37)


def case(threads=1, start=0, keep_summing=False, room=None, first='file', second='file', sums_only=False,
         output_start=0, headers=(0, 0), seed=1, maps=(None, None), output='checker', runs=()):
    """start: 0, ('small', bytes), ('page', bytes) or 'default'; runs: (kind,
    unit, count, odd, whose, level), whose 'both', 'first' or 'second' (a
    'long-hole' levels both files and adds 64 MiB of hole to both); maps:
    for each input, how many windows are mapped before mapping is refused
    (0 to 2), or None; output: 'checker' (the sink that checks each block),
    'file' (a new file on the disk, room reserved first) or 'memory' (a new
    file in memory)."""
    options = (threads - 1) | (keep_summing << 6) | ((room is not None) << 7)
    out = []
    if start == 0:
        pass
    elif start == 'default':
        options |= 2 << 4
    elif start[0] == 'small':
        options |= 1 << 4
        out += [start[1] // 64 & 255, start[1] // 64 >> 8]
    else:
        options |= 3 << 4
        out += [start[1] // 4096]
    # The forms come second, right after the options, as the target reads
    # them; then the start's bytes and the room's.
    out = [options, FORMS[first] | FORMS[second] << 2 | sums_only << 4 | (output_start == 184) << 5] + out
    if room is not None:
        units = room // 16
        out += [units & 255, units >> 8 & 255, units >> 16 & 255]
    out += [header(headers[0]), header(headers[1]), seed & 255, seed >> 8 & 255]
    refused = [0 if m is None else 5 + m for m in maps]
    out.append(refused[0] | refused[1] << 3 | {'checker': 0, 'file': 2, 'memory': 3}[output] << 6)
    for kind, unit, count, odd, whose, level in runs:
        shape = KINDS[kind] | (whose == 'second') << 2 | level << 3 | UNITS[unit] << 4 | (whose == 'both') << 7
        out += [shape, count, odd + 128]
    return bytes(out)


K, M, P = 1 << 10, 1 << 20, 65352
mixed_runs = [
    ('random', M, 0, 77, 'both', 0), ('hole', 4 * M, 2, 0, 'both', 0), ('random', 256 * K, 4, 3, 'first', 0),
    ('hole', 256 * K, 4, 3, 'second', 1), ('zeros', P, 3, -5, 'both', 0), ('hole', M, 5, 0, 'both', 0),
    ('random', 4096, 9, 100, 'second', 1), ('hole', 4 * M, 4, 0, 'both', 0), ('random', 13, 20, 0, 'both', 0),
]
SEEDS = {
    'holes-8-threads': case(threads=8, headers=(184, 0), runs=mixed_runs),
    'holes-16-threads-small-start': case(threads=16, start=('small', 300 * K), headers=(184, 7215), runs=mixed_runs),
    'holes-one-thread': case(threads=1, headers=(184, 0), output_start=184, runs=mixed_runs),
    'unmapped-both': case(threads=8, headers=(184, 0), maps=(0, 0), runs=mixed_runs),
    'unmapped-later': case(threads=16, start=('page', 4096), headers=(184, 0), maps=(1, 2), runs=mixed_runs + [
        ('random', 4 * M, 3, 0, 'both', 0), ('hole', 4 * M, 3, 0, 'both', 0), ('random', M, 3, 0, 'both', 0)]),
    'unmapped-refused-stop': case(threads=5, room=2 * M, maps=(0, None), runs=mixed_runs),
    'fifo-first': case(threads=4, start=('page', 64 * K), first='fifo', headers=(184, 0), runs=mixed_runs),
    'fifos-both': case(threads=3, first='fifo', second='fifo', headers=(184, 9435), runs=mixed_runs),
    'fifo-second': case(threads=5, second='fifo', runs=mixed_runs),
    'refused-stop': case(threads=16, room=3 * M + 12345 // 16 * 16, runs=mixed_runs),
    'refused-keep-summing': case(threads=7, keep_summing=True, room=5 * M, headers=(184, 0), runs=mixed_runs),
    'refused-at-once': case(threads=2, keep_summing=True, room=0, runs=mixed_runs),
    'no-second': case(threads=6, second='absent', headers=(184, 0), runs=mixed_runs),
    'sums-only': case(threads=9, sums_only=True, keep_summing=True, runs=mixed_runs),
    'second-shorter': case(threads=8, runs=[
        ('random', M, 2, 0, 'both', 0), ('random', M, 1, 0, 'second', 0), ('hole', 4 * M, 3, 5, 'first', 0),
        ('random', 256 * K, 3, 0, 'first', 0)]),
    'second-longer': case(threads=12, keep_summing=True, headers=(0, 184), runs=[
        ('random', M, 3, 0, 'both', 0), ('random', 256 * K, 5, 9, 'second', 0), ('hole', 4 * M, 1, 3, 'second', 0),
        ('random', 4096, 7, 0, 'second', 0), ('hole', 4 * M, 2, 0, 'second', 0), ('zeros', P, 2, 0, 'second', 0)]),
    'new-file': case(threads=8, headers=(184, 0), output_start=184, output='file', runs=mixed_runs),
    'new-file-in-memory': case(threads=6, start=('page', 64 * K), headers=(184, 0), output='memory', runs=mixed_runs),
    'new-file-refused': case(threads=4, keep_summing=True, room=3 * M + 1000, output_start=184, output='memory',
                             runs=mixed_runs),
    # Found by the fuzzer: a first input that the system refuses to map, on
    # five threads, where the output refuses a write at 2 MiB. Its pieces
    # read by position on the threads must end where the pieces read into
    # its buffer on one thread end, or the blocks that meet the refusal
    # differ.
    'refused-unmapped-threads': bytes.fromhex('8400000002000001f005cde2000200805204835c0483c1037be005803e09e416f00480921480'),
    'long-files': case(threads=8, headers=(184, 0), output='memory', runs=mixed_runs + [
        ('long-hole', M, 0, 0, 'both', 0)]),
    'default-start': case(threads=8, start='default', headers=(184, 0), runs=[
        ('hole', 4 * M, 8, 0, 'first', 0), ('random', M, 12, 0, 'second', 0), ('hole', 4 * M, 5, 0, 'second', 0),
        ('random', P, 6, 0, 'both', 1), ('hole', 4 * M, 2, 0, 'both', 0), ('random', 4096, 3, 0, 'both', 0)]),
}

directory = sys.argv[1]
os.makedirs(directory, exist_ok=True)
for name, seed in SEEDS.items():
    with open(os.path.join(directory, name), 'wb') as f:
        f.write(seed)
