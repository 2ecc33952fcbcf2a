"""Checks which blocks of an applied file share their disk blocks with the
backup (the old file), against what apply mode promises: a block is shared
exactly when it lies in a run of unchanged blocks at least MIN_RUN long; a
block is unchanged when new and old have the same bytes there, whole (a last
part block only where both files end with it).

Usage: shared_blocks.py OLD NEW APPLIED BACKUP MIN_RUN_BYTES [--stream]

With --stream, the XOR data came from a stream, whose length is known only
at its end: a last part block is never shared.
Prints what differs and exits 1, or prints the counts and exits 0.
"""
import fcntl
import os
import struct
import sys

FS_IOC_FIEMAP = 0xC020660B
FIEMAP_FLAG_SYNC = 0x1
FIEMAP_EXTENT_LAST = 0x1
FIEMAP_EXTENT_SHARED = 0x2000
HEADER = struct.Struct("=QQIIII")
EXTENT = struct.Struct("=QQQQQI12x")


def extents(path):
    """(logical, physical, length, flags) of every extent of the file."""
    found, start = [], 0
    with open(path, "rb") as f:
        while True:
            count = 512
            request = bytearray(HEADER.pack(start, 2**64 - 1 - start, FIEMAP_FLAG_SYNC, 0, count, 0))
            request += bytes(EXTENT.size * count)
            fcntl.ioctl(f.fileno(), FS_IOC_FIEMAP, request)
            mapped = HEADER.unpack_from(request)[3]
            if mapped == 0:
                return found
            for i in range(mapped):
                logical, physical, length, _, _, flags = EXTENT.unpack_from(request, HEADER.size + i * EXTENT.size)
                found.append((logical, physical, length, flags))
            if found[-1][3] & FIEMAP_EXTENT_LAST:
                return found
            start = found[-1][0] + found[-1][2]


def block_map(path, block):
    """Block number -> (physical byte address, shared)."""
    blocks = {}
    for logical, physical, length, flags in extents(path):
        for offset in range(0, length, block):
            blocks[(logical + offset) // block] = (physical + offset, bool(flags & FIEMAP_EXTENT_SHARED))
    return blocks


def main():
    old_path, new_path, applied, backup, min_run = sys.argv[1:6]
    from_stream = sys.argv[6:] == ["--stream"]
    min_run = int(min_run)
    block = os.statvfs(applied).f_bsize
    old, new = open(old_path, "rb").read(), open(new_path, "rb").read()
    nblocks = (len(new) + block - 1) // block
    unchanged = []
    for b in range(nblocks):
        start, end = b * block, min((b + 1) * block, len(new))
        whole = end - start == block or (end == len(new) == len(old) and not from_stream)
        unchanged.append(whole and end <= len(old) and new[start:end] == old[start:end])
    expected = [False] * nblocks
    b = 0
    while b < nblocks:
        if not unchanged[b]:
            b += 1
            continue
        run_end = b
        while run_end < nblocks and unchanged[run_end]:
            run_end += 1
        if (run_end - b) * block >= min_run:
            expected[b:run_end] = [True] * (run_end - b)
        b = run_end
    new_map, old_map = block_map(applied, block), block_map(backup, block)
    problems = []
    for b in range(nblocks):
        physical, shared = new_map.get(b, (None, False))
        if shared != expected[b]:
            problems.append(f"block {b}: {'shared' if shared else 'not shared'}, expected "
                            f"{'shared' if expected[b] else 'not shared'}")
        elif shared and old_map.get(b, (None,))[0] != physical:
            problems.append(f"block {b}: shared, but not with the backup's block {b}")
    for line in problems[:10]:
        print(line)
    if problems:
        print(f"{len(problems)} blocks differ")
        return 1
    print(f"{sum(expected)} of {nblocks} blocks shared with the backup, as expected")
    return 0


sys.exit(main())
