"""A sparse pair of files: sparse_pair.py DIR SIZE.

DIR/old: SIZE bytes with 3 MiB of data in three places. DIR/new: the same
with changes in two of them and between them, the third zeroed (where the
two inputs cancel), and 1 MiB more of data at the end: 3 MiB of data.
"""
import os
import sys

d, size = sys.argv[1], int(sys.argv[2])
M = 1 << 20
places = [0, size // 3, size - 2 * M]
with open(d + '/old', 'wb') as f:
    f.truncate(size)
    for at in places:
        f.seek(at)
        f.write(os.urandom(M))
with open(d + '/old', 'rb') as f, open(d + '/new', 'wb') as g:
    g.truncate(size + M)
    for at in places:
        f.seek(at)
        block = bytearray(f.read(M))
        block[100] ^= 1
        if at == places[1]:
            block = bytes(M)  # the inputs cancel here
        g.seek(at)
        g.write(block)
    g.seek(size // 2)
    g.write(b'between')
    g.seek(size)
    g.write(os.urandom(M))
