#!/usr/bin/env python3
"""Runs a command, acts on it at a chosen moment, and tells how it ended:
"exit N" or "signal NAME" on standard output, which a shell's $? cannot
tell apart (both are 128+n there); "exit N, not signalled" when it ended
before the signals were to be sent.

  waiter.py [options] -- COMMAND...

  --mark FILE       the call shim's XORMEND_MARK file (made empty first)
  --at CALL[:N]     wait until CALL has been marked N times (1), then act;
                    without it, act after --delay
  --delay MS        milliseconds to wait (after --at, if given) before acting
  --send SIG,...    signals to send then; the second and later ones after
                    --gap, each to the command's process group, as timeout
                    does with its second one
  --gap MS          between the signals (100)
  --then COMMAND    a shell command to run then, before the signals
  --ignore SIG,...  the command starts with these signals ignored (nohup)
  --closed-stdout   its standard output is a pipe whose reader has gone
  --stdout-lines N  its standard output is a pipe that is read for N lines
                    (copied to --stdout) and then closed
  --stdout FILE, --stderr FILE   where its streams go (default: discarded)
  --elapsed FILE    writes there the milliseconds from the first signal to
                    the command's end

Every stop signal not named by --ignore starts at its default action (a
shell leaves SIGINT and SIGQUIT ignored in a background job), and core
dumps are off, so that SIGQUIT leaves no core file behind.
"""
import argparse
import os
import resource
import signal
import subprocess
import sys
import time

STOP_SIGNALS = ("INT", "TERM", "HUP", "QUIT", "PIPE")


def signal_number(name):
    return getattr(signal, "SIG" + name.upper().removeprefix("SIG"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mark")
    parser.add_argument("--at")
    parser.add_argument("--delay", type=int, default=0)
    parser.add_argument("--send", default="")
    parser.add_argument("--gap", type=int, default=100)
    parser.add_argument("--then")
    parser.add_argument("--ignore", default="")
    parser.add_argument("--closed-stdout", action="store_true")
    parser.add_argument("--stdout-lines", type=int)
    parser.add_argument("--stdout")
    parser.add_argument("--stderr")
    parser.add_argument("--elapsed")
    parser.add_argument("command", nargs="+")
    options = parser.parse_args()

    ignored = [signal_number(s) for s in options.ignore.split(",") if s]
    if options.mark:
        open(options.mark, "w").close()

    def prepare_child():
        for name in STOP_SIGNALS:
            number = signal_number(name)
            signal.signal(number, signal.SIG_IGN if number in ignored else signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        os.setpgid(0, 0)

    stdout_file = open(options.stdout, "wb") if options.stdout else None
    reader = None
    if options.closed_stdout or options.stdout_lines is not None:
        reader, child_stdout = os.pipe()
        if options.closed_stdout:
            os.close(reader)
            reader = None
    else:
        child_stdout = stdout_file or subprocess.DEVNULL
    child_stderr = open(options.stderr, "wb") if options.stderr else subprocess.DEVNULL
    child = subprocess.Popen(options.command, stdout=child_stdout, stderr=child_stderr,
                             preexec_fn=prepare_child, restore_signals=True)
    if isinstance(child_stdout, int) and child_stdout > 2:
        os.close(child_stdout)

    if reader is not None:
        # Read N lines, one byte at a time so that nothing more is taken
        # from the pipe, then close it.
        got = b""
        while got.count(b"\n") < options.stdout_lines:
            byte = os.read(reader, 1)
            if not byte:
                break
            got += byte
        os.close(reader)
        if stdout_file:
            stdout_file.write(got)
            stdout_file.flush()

    if options.at:
        call, _, count = options.at.partition(":")
        count = int(count or 1)
        while child.poll() is None:
            with open(options.mark) as marks:
                if [line.strip() for line in marks].count(call) >= count:
                    break
            time.sleep(0.005)
    time.sleep(options.delay / 1000)
    signalled = False
    sent_at = time.monotonic()
    if child.poll() is None:
        signalled = True
        if options.then:
            subprocess.run(options.then, shell=True, check=False)
        for index, name in enumerate(s for s in options.send.split(",") if s):
            if index > 0:
                time.sleep(options.gap / 1000)
            else:
                sent_at = time.monotonic()
            try:
                if index == 0:
                    os.kill(child.pid, signal_number(name))
                else:
                    os.killpg(child.pid, signal_number(name))
            except ProcessLookupError:
                pass
    status = child.wait()
    if options.elapsed:
        with open(options.elapsed, "w") as elapsed:
            elapsed.write("%d\n" % ((time.monotonic() - sent_at) * 1000))
    if status < 0:
        print("signal " + signal.Signals(-status).name.removeprefix("SIG"))
    else:
        print("exit %d%s" % (status, "" if signalled or not options.send else ", not signalled"))


if __name__ == "__main__":
    sys.exit(main())
