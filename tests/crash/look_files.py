#!/usr/bin/env python3
"""What every name in the given directories holds, for the power-cut checks
(guest.sh). Forks are slow in User-Mode Linux, and Python's start slower:
one process answers every point's question.

    look_files.py DIR...     once
    look_files.py            a line of directories (each followed by a tab) at a time
                             on standard input, each answered, then "."

One line a name, tab-separated: DIR/NAME, the MD5 of its bytes, and what it
carries (mode, owner and group, and every extended attribute with its value
in hex, the ACL among them). A file that cannot be read is "unreadable(ERR)",
not a missing one; a directory that cannot be listed is one line DIR,
"unlistable(ERR)".
"""
import errno
import hashlib
import os
import sys


def error_name(error):
    return errno.errorcode.get(error.errno, str(error.errno))


def content(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            digest.update(block)
    return digest.hexdigest()


def carried(path):
    status = os.lstat(path)
    names = sorted(os.listxattr(path, follow_symlinks=False))
    attributes = ",".join(n + "=" + os.getxattr(path, n, follow_symlinks=False).hex() for n in names)
    return f"{status.st_mode:o} {status.st_uid}:{status.st_gid} {attributes}"


def look(path):
    try:
        if not os.path.isfile(path) or os.path.islink(path):
            return "not-a-file", ""
        return content(path), carried(path)
    except OSError as error:
        return f"unreadable({error_name(error)})", ""


def answer(directories):
    for directory in directories:
        try:
            bases = sorted(os.listdir(directory))
        except OSError as error:
            print(f"{directory}\tunlistable({error_name(error)})\t")
            continue
        for base in bases:
            path = os.path.join(directory, base)
            print(path, *look(path), sep="\t")


if len(sys.argv) > 1:
    answer(sys.argv[1:])
else:
    for request in sys.stdin:
        answer(name for name in request.rstrip("\n").split("\t") if name)
        print(".", flush=True)
