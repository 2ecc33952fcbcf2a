"""hfsmint's progress line, seen through a pseudo-terminal on standard error.

It appears when every byte of more than 64 MiB is written (to a device or a
pipe), in the layout of xormend's line, is redrawn at most four times a
second, and is erased at every end: the screen afterwards holds what it would
hold without it, the error line of a failed write included, also when Ctrl-C,
another stop signal or a closed pipe ends the run (which then ends by that
signal, as it would without the line). It never appears when standard error is not a
terminal, nor for a regular file, where the image is holes; and standard
output, the image, carries nothing but the image.

Usage: progress_test.py HFSMINT WORKDIR
"""
import os
import fcntl
import re
import signal
import subprocess
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from terminal import screen  # noqa: E402  (the tests' own helper)

HFSMINT, WORK = sys.argv[1], sys.argv[2]
ENV = dict(os.environ, SOURCE_DATE_EPOCH="680017507")
LINE = re.compile(rb"\rhfsmint: (\d+)% of \d+\.\d [MG]iB(, \d+\.\d [MG]iB/s)?")
REDRAW_SECONDS = 0.25
results = {"passed": 0, "failed": 0}


def check(condition, case, what):
    if condition:
        results["passed"] += 1
    else:
        results["failed"] += 1
        print(f"FAIL [{case}]: {what}", file=sys.stderr)


def run_on_terminal(args, read_stdout=None):
    """Runs hfsmint with standard error on a pseudo-terminal; returns the
    status, what the terminal received, and the seconds the run took. With
    read_stdout, standard output is a pipe that it reads."""
    master, slave = os.openpty()
    start = time.monotonic()
    proc = subprocess.Popen([HFSMINT, *args], cwd=WORK, env=ENV, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE if read_stdout else subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    reader = None
    if read_stdout:
        reader = threading.Thread(target=read_stdout, args=(proc.stdout,))
        reader.start()
    received = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the program has closed the terminal
            break
        if not chunk:
            break
        received += chunk
    os.close(master)
    if reader:
        reader.join()
    status = proc.wait()
    return status, received, time.monotonic() - start


def image_in_file(nsecs):
    path = os.path.join(WORK, "reference.img")
    subprocess.run([HFSMINT, path, "Test", str(nsecs)], env=ENV, check=True)
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    return data


def drawings(received):
    return [int(m.group(1)) for m in LINE.finditer(received)]


case = "a large image to the null device"
status, received, _ = run_on_terminal(["/dev/null", "Test", "2097152"])
check(status == 0, case, f"status {status}")
check(len(drawings(received)) >= 1, case, f"no progress line drawn: {received!r}")
check(screen(received) == [], case, f"the screen holds {screen(received)!r}")

case = "a large image into a slow pipe"
piped = bytearray()


def read_slowly(stream):
    # About 100 MiB a second, so that the 98 MiB take a second.
    while chunk := stream.read(1 << 20):
        piped.extend(chunk)
        time.sleep(0.01)


status, received, seconds = run_on_terminal(["/dev/stdout", "Test", "200000"], read_slowly)
percents = drawings(received)
check(status == 0, case, f"status {status}")
check(len(percents) >= 3, case, f"{len(percents)} drawings in {seconds:.2f} s: {received!r}")
check(len(percents) <= seconds / REDRAW_SECONDS + 2, case, f"{len(percents)} drawings in {seconds:.2f} s")
check(percents == sorted(percents) and percents[-1:] < [100], case, f"percentages {percents}")
check(screen(received) == [], case, f"the screen holds {screen(received)!r}")
check(bytes(piped) == image_in_file(200000), case, "standard output is not the image alone")

case = "a failed write"
status, received, _ = run_on_terminal(["/dev/full", "Test", "2097152"])
check(status == 252, case, f"status {status}")
check(len(drawings(received)) >= 1, case, f"no progress line drawn: {received!r}")
check(screen(received) == ['Could not write "/dev/full": No space left on device'], case,
      f"the screen holds {screen(received)!r}")



def stopped_on_terminal(stop):
    """Runs hfsmint into a pipe that nobody reads, with the pseudo-terminal
    as its controlling terminal and standard error; once the line is drawn
    (the run then waits on the full pipe), stop(proc, master, pipe_end) ends
    it. Returns the status and what the terminal received."""
    master, slave = os.openpty()
    attributes = termios.tcgetattr(slave)
    attributes[3] &= ~termios.ECHO  # the terminal shows no "^C" of its own
    termios.tcsetattr(slave, termios.TCSANOW, attributes)

    def take_terminal():
        os.setsid()
        fcntl.ioctl(2, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([HFSMINT, "/dev/stdout", "Test", "2097152"], cwd=WORK, env=ENV,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave,
                            preexec_fn=take_terminal)
    os.close(slave)
    received = b""
    while not LINE.search(received):
        received += os.read(master, 4096)
    stop(proc, master, proc.stdout)
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        received += chunk
    os.close(master)
    status = proc.wait()
    proc.stdout.close()
    return status, received


STOPS = [
    ("Ctrl-C", signal.SIGINT, lambda proc, master, pipe: os.write(master, b"\x03")),
    ("SIGTERM", signal.SIGTERM, lambda proc, master, pipe: proc.send_signal(signal.SIGTERM)),
    ("SIGHUP", signal.SIGHUP, lambda proc, master, pipe: proc.send_signal(signal.SIGHUP)),
    ("a closed pipe", signal.SIGPIPE, lambda proc, master, pipe: pipe.close()),
]
for what, ended_by, stop in STOPS:
    case = f"stopped by {what}"
    status, received = stopped_on_terminal(stop)
    check(status == -ended_by, case, f"status {status}, not ended by signal {ended_by}")
    check(screen(received) == [], case, f"the screen holds {screen(received)!r}")

# 131072 sectors are 64 MiB exactly.
for args in (["/dev/null", "Test", "131072"], ["big.img", "Test", "2097152"]):
    case = f"no progress line for hfsmint {' '.join(args)}"
    status, received, _ = run_on_terminal(args)
    check(status == 0 and received == b"", case, f"status {status}, the terminal received {received!r}")
case = "one sector more than 64 MiB"
status, received, _ = run_on_terminal(["/dev/null", "Test", "131073"])
check(status == 0 and len(drawings(received)) >= 1, case, f"status {status}, the terminal received {received!r}")
os.unlink(os.path.join(WORK, "big.img"))

case = "standard error not a terminal"
proc = subprocess.run([HFSMINT, "/dev/stdout", "Test", "200000"], cwd=WORK, env=ENV, stdin=subprocess.DEVNULL,
                      capture_output=True)
check(proc.returncode == 0 and proc.stderr == b"", case, f"status {proc.returncode}, stderr {proc.stderr[:200]!r}")
check(proc.stdout == image_in_file(200000), case, "standard output is not the image alone")

print(f"{results['passed']} passed, {results['failed']} failed")
sys.exit(1 if results["failed"] else 0)
