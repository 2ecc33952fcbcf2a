"""xormend's progress line, seen through a pseudo-terminal.

On a terminal, a pass over more than 64 MiB shows one line on standard
error, redrawn a few times a second and blanked at the end: the screen then
holds exactly the lines it would hold without it. Nothing extra appears on a
smaller pass, or when standard error is not a terminal.

Usage: progress_test.py XORMEND WORKDIR CALL_SHIM
"""
import os
import re
import shutil
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from terminal import screen  # noqa: E402  (the tests' own helper)

XORMEND, WORK, CALL_SHIM = sys.argv[1], sys.argv[2], sys.argv[3]
MIB = 1 << 20
LINE = re.compile(rb"\rxormend: +(\d+)% of \d+\.\d [MG]iB(, \d+\.\d [MG]iB/s)?")
results = {"passed": 0, "failed": 0}


def check(condition, case, what):
    results["passed" if condition else "failed"] += 1
    if not condition:
        print(f"FAIL [{case}]: {what}", file=sys.stderr)


def on_terminal(args, cwd, stdout_too, env=None):
    """Runs xormend with standard error (and, if asked, standard output) on
    one pseudo-terminal, as in a terminal session; returns the status and
    what the terminal received."""
    master, slave = os.openpty()
    # The terminal passes line ends as they are written.
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.ONLCR
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    proc = subprocess.Popen([XORMEND, *args], cwd=cwd, stdin=subprocess.DEVNULL, env=env,
                            stdout=slave if stdout_too else subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    received = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        received += chunk
    os.close(master)
    return proc.wait(), received


def make_pair(directory, mib):
    os.makedirs(directory, exist_ok=True)
    old = os.path.join(directory, "old")
    with open(old, "wb") as f:
        f.write(os.urandom(mib * MIB))
    new = os.path.join(WORK, f"new-{mib}")
    shutil.copyfile(old, new)
    with open(new, "r+b") as f:
        for at in range(777, mib * MIB, MIB):
            f.seek(at)
            f.write(b"X")
    return new


APPLY_LINES = ["Verifying xormend.dat", "Verifying old", "Moving old to old.bak", "Xormendrifying...",
               "Done.  old.bak is the backup file.", "The new file is old"]

for mib, shown in ((96, True), (64, False)):
    directory = os.path.join(WORK, f"pair-{mib}")
    new = make_pair(directory, mib)

    case = f"create, {mib} MiB, on a terminal"
    status, received = on_terminal(["old", new, "old.bak"], directory, stdout_too=True)
    check(status == 0, case, f"status {status}")
    check(bool(LINE.search(received)) == shown, case,
          f"a progress line {'expected' if shown else 'drawn'}: {received[:200]!r}")
    check(screen(received) == [], case, f"the screen holds {screen(received)}")

    case = f"apply, {mib} MiB, in a terminal session"
    applied = os.path.join(WORK, f"applied-{mib}")
    os.makedirs(applied)
    shutil.copyfile(os.path.join(directory, "old"), os.path.join(applied, "old"))
    shutil.copyfile(os.path.join(directory, "xormend.dat"), os.path.join(applied, "xormend.dat"))
    status, received = on_terminal([], applied, stdout_too=True)
    check(status == 0, case, f"status {status}")
    draws = [int(m.group(1)) for m in LINE.finditer(received)]
    check(bool(draws) == shown, case, f"progress lines: {draws}")
    check(draws == sorted(draws), case, f"the percentages go back: {draws}")
    check(screen(received) == APPLY_LINES, case, f"the screen holds {screen(received)}")
    with open(os.path.join(applied, "old"), "rb") as a, open(new, "rb") as b:
        check(a.read() == b.read(), case, "the new file differs")

# A pass made slow (each 16 MiB window of an input mapped in 150 ms): the
# line is redrawn as it goes, but not more than four times a second.
case = "apply, 96 MiB, slowly"
applied = os.path.join(WORK, "applied-slowly")
os.makedirs(applied)
for name in ("old", "xormend.dat"):
    shutil.copyfile(os.path.join(WORK, "pair-96", name), os.path.join(applied, name))
env = dict(os.environ, LD_PRELOAD=CALL_SHIM, XORMEND_SLOW="mmap:150",
           ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
started = time.monotonic()
status, received = on_terminal([], applied, stdout_too=True, env=env)
seconds = time.monotonic() - started
draws = [int(m.group(1)) for m in LINE.finditer(received)]
check(status == 0, case, f"status {status}")
check(3 <= len(draws) <= seconds / 0.25 + 2, case, f"{len(draws)} draws in {seconds:.1f} s")
check(draws == sorted(draws) and draws[-1] > 50, case, f"percentages {draws}")
check(screen(received) == APPLY_LINES, case, f"the screen holds {screen(received)}")

# Standard error not a terminal: nothing but the failure lines, ever.
case = "apply, 96 MiB, standard error a pipe"
applied = os.path.join(WORK, "applied-pipe")
os.makedirs(applied)
for name in ("old", "xormend.dat"):
    shutil.copyfile(os.path.join(WORK, "pair-96", name), os.path.join(applied, name))
run = subprocess.run([XORMEND], cwd=applied, stdin=subprocess.DEVNULL, capture_output=True)
check(run.returncode == 0, case, f"status {run.returncode}")
check(run.stderr == b"", case, f"standard error: {run.stderr[:200]!r}")
check(run.stdout.decode().splitlines() == APPLY_LINES, case, f"standard output: {run.stdout[:300]!r}")

print(f"{results['passed']} passed, {results['failed']} failed")
sys.exit(1 if results["failed"] else 0)
