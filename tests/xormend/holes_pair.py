"""A pair of sparse files whose holes and data interleave at odd offsets,
and the check of what xormend made of it against the plain definition.

  holes_pair.py make DIR OLD_SIZE NEW_SIZE
      DIR/old and DIR/new: pieces of data of odd lengths at odd offsets,
      holes between them; the pieces of the two files overlap in part, so
      that one file holds data where the other has a hole, and both have
      holes in places.
  holes_pair.py check DIR
      DIR/xormend.dat against DIR/old and DIR/new: the XOR data are new XOR
      old (cut, or extended with 0xA5), and the header's sums are the byte
      sums of the XOR data and of the old file.
"""
import os
import random
import sys

MIB = 1 << 20


def make(d, old_size, new_size):
    rng = random.Random(23)
    for name, size, start in (('old', old_size, 4097), ('new', new_size, 2 * MIB + 11)):
        with open(os.path.join(d, name), 'wb') as f:
            f.truncate(size)
            at = start
            while at < size:
                length = min(size - at, 3 * MIB + rng.randrange(1, 9000))
                f.seek(at)
                f.write(rng.randbytes(length))
                at += length + 2 * MIB + rng.randrange(1, 70000)


def check(d):
    with open(os.path.join(d, 'old'), 'rb') as f:
        old = f.read()
    with open(os.path.join(d, 'new'), 'rb') as f:
        new = f.read()
    with open(os.path.join(d, 'xormend.dat'), 'rb') as f:
        header, data = f.read(184), f.read()
    old_cut = old[:len(new)] + b'\xa5' * max(0, len(new) - len(old))
    expected = (int.from_bytes(new, 'little') ^ int.from_bytes(old_cut, 'little')).to_bytes(len(new), 'little')
    problems = []
    if data != expected:
        at = next((i for i in range(min(len(data), len(expected))) if data[i] != expected[i]), None)
        problems.append(f'XOR data differ (from byte {at}; {len(data)} bytes, {len(expected)} expected)')
    if int(header[168:176], 16) != sum(expected) % (1 << 32):
        problems.append('data sum')
    if int(header[176:184], 16) != sum(old) % (1 << 32):
        problems.append('old sum')
    print('; '.join(problems))
    return not problems


if __name__ == '__main__':
    if sys.argv[1] == 'make':
        make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(0 if check(sys.argv[2]) else 1)
