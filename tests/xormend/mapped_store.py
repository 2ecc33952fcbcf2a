#!/usr/bin/env python3
"""Holds a file mapped shared and writable, its pages written to before a
test's run begins, and at a signal swaps pairs of its bytes through the
mapping: stores that change neither the file's size nor its times, and
keep its byte sum.

  mapped_store.py FILE GO DONE OFFSET:OFFSET...
  mapped_store.py --write FILE OFFSET:OFFSET...

Once the pages are written to, it makes the file DONE.ready, waits for the
file GO to exist, swaps the bytes of each pair, and makes DONE, holding
"same times" or "times changed". With --write it swaps them at once, by
writes (pwrite), as another program would.
"""
import mmap
import os
import sys
import time


def swap_by_writes(name, pairs):
    fd = os.open(name, os.O_RDWR)
    for a, b in pairs:
        x, y = os.pread(fd, 1, a), os.pread(fd, 1, b)
        os.pwrite(fd, y, a)
        os.pwrite(fd, x, b)
    os.close(fd)


def main():
    if sys.argv[1] == "--write":
        return swap_by_writes(sys.argv[2], [tuple(int(n) for n in p.split(":")) for p in sys.argv[3:]])
    name, go, done = sys.argv[1:4]
    pairs = [tuple(int(n) for n in pair.split(":")) for pair in sys.argv[4:]]
    with open(name, "r+b") as file:
        mapped = mmap.mmap(file.fileno(), 0, flags=mmap.MAP_SHARED, prot=mmap.PROT_READ | mmap.PROT_WRITE)
        for page in range(0, len(mapped), mmap.PAGESIZE):
            mapped[page] = mapped[page]
        before = os.stat(name)
        open(done + ".ready", "w").close()
        while not os.path.exists(go):
            time.sleep(0.002)
        for a, b in pairs:
            mapped[a], mapped[b] = mapped[b], mapped[a]
        after = os.stat(name)
        same = (before.st_mtime_ns, before.st_ctime_ns) == (after.st_mtime_ns, after.st_ctime_ns)
        with open(done, "w") as note:
            note.write("same times\n" if same else "times changed\n")
        mapped.close()


if __name__ == "__main__":
    sys.exit(main())
