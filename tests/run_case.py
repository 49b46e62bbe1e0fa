#!/usr/bin/env python3
"""Runs one case of the table in cases.py against the real vorlith binary.

A case is a simulated board (a testbed of node files), a command line and the
expected standard output, standard error, exit status and final bytes of the
monitor's switch node. The binary sees the testbed at the fixed kernel paths
in one of two ways:

  umockdev   the umockdev preload library redirects /sys/... into the
             testbed (a dynamically linked binary, native or under qemu)
  namespace  a private mount namespace binds the testbed's sys/class and
             sys/kernel/debug over the real ones (any binary, static too)

Exit status: 0 passed, 1 failed, 77 skipped (the launch is not possible here).
"""
import argparse
import array
import fcntl
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases as table  # noqa: E402
import simboard  # noqa: E402

SKIP = 77


def serve_fifo(path, fifo, done):
    """Hands the tool one reading per sample.

    The harness holds the FIFO open for reading and writing, so the tool's
    open never blocks and the pipe outlives each of the tool's closes. The
    next reading is written only once the tool has taken the previous one
    out of the pipe, so every read the tool makes gets exactly one reading,
    whatever the scheduling."""
    fd = os.open(path, os.O_RDWR)
    unread = array.array("i", [0])
    try:
        for reading in fifo.readings:
            os.write(fd, reading.encode("latin-1"))
            while not done.is_set():
                fcntl.ioctl(fd, termios.FIONREAD, unread, True)
                if unread[0] == 0:
                    break
                time.sleep(0.0001)
        done.wait()
    finally:
        os.close(fd)


def watch_switch(path, seen, replacement):
    """Waits for the tool to switch the monitor on, then puts replacement in
    the switch node's place: a directory (it cannot be opened again) or a
    link to /dev/full (the switch-off write is refused)."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            data = b""
        if data:
            seen.append(data)
            os.remove(path)
            if isinstance(replacement, simboard.Link):
                os.symlink(replacement.target, path)
            else:
                os.mkdir(path)
            return
        time.sleep(0.005)


def command(opts, testbed, argv, preload=""):
    emulator = shlex.split(opts.emulator) if opts.emulator else []
    env = dict(os.environ)
    extra = dict(kv.split("=", 1) for kv in opts.env)
    if opts.launch == "umockdev":
        guest = {"UMOCKDEV_DIR": testbed,
                 "LD_PRELOAD": " ".join(filter(None, (opts.preload, preload))), **extra}
        if emulator:
            cmd = list(emulator)
            for key, value in guest.items():
                cmd += ["-E", f"{key}={value}"]
            return cmd + [opts.binary] + argv, env
        env.update(guest)
        return [opts.binary] + argv, env
    env.update(extra)
    return simboard.in_namespace(testbed, emulator + [opts.binary] + argv), env


def expected_text(text, opts):
    return text.replace("{prog}", opts.binary).replace("{nan}", opts.nan_text)


def match_stdout(expected, actual, bounds):
    """Compares byte for byte, except that {time_use} stands for the elapsed
    milliseconds, which must lie within bounds."""
    if "{time_use}" not in expected:
        return expected == actual, ""
    parts = [re.escape(p) for p in expected.split("{time_use}")]
    m = re.fullmatch(r"(-?\d+\.\d\d)".join(parts), actual, re.S)
    if not m:
        return False, ""
    for value in m.groups():
        lo, hi = bounds
        if not lo <= float(value) <= hi:
            return False, f"time_use {value} ms outside [{lo}, {hi}]"
    return True, ""


def show(label, expected, actual):
    print(f"--- {label} expected\n{expected!r}\n--- {label} actual\n{actual!r}")


def stdout_for(case):
    """Where the tool's stdout goes: captured, /dev/full, closed, or a pipe
    whose reader has gone while SIGPIPE is ignored."""
    if case.stdout_to == "full":
        return open("/dev/full", "wb"), None
    if case.stdout_to == "closed":
        return subprocess.DEVNULL, lambda: os.close(1)
    if case.stdout_to == "broken_pipe":
        reader, writer = os.pipe()
        os.close(reader)
        return os.fdopen(writer, "wb"), lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    return subprocess.PIPE, None


def run(case, opts):
    if opts.launch == "namespace":
        reason = simboard.namespace_unusable()
        if reason is not None:
            print(f"SKIP: no private mount namespace here: {reason}")
            return SKIP
    if case.clock_step and not (opts.launch == "umockdev" and opts.clock_shim):
        print("SKIP: the wall-clock shim needs a dynamically linked binary")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="vorlith-board-") as testbed:
        fifos = simboard.lay_board(testbed, case.files)
        done = threading.Event()
        servers = [threading.Thread(target=serve_fifo, args=(path, fifo, done), daemon=True)
                   for path, fifo in fifos]
        for server in servers:
            server.start()
        switch = os.path.join(testbed, table.SWITCH_REL)
        seen = []
        watcher = None
        if case.after_switch_on is not None:
            watcher = threading.Thread(target=watch_switch,
                                       args=(switch, seen, case.after_switch_on), daemon=True)
            watcher.start()

        cmd, env = command(opts, testbed, case.args,
                           opts.clock_shim if case.clock_step else "")
        out_to, close_fd1 = stdout_for(case)
        started = time.monotonic()
        proc = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=out_to,
                              stderr=subprocess.PIPE, preexec_fn=close_fd1,
                              timeout=case.timeout)
        wall = time.monotonic() - started
        if hasattr(out_to, "close"):
            out_to.close()
        done.set()
        for server in servers:
            server.join(5)
        if watcher:
            watcher.join(1)

        failures = []
        out = (proc.stdout or b"").decode("latin-1")
        err = proc.stderr.decode("latin-1")
        ok, why = match_stdout(expected_text(case.stdout, opts), out, case.time_use)
        if not ok:
            failures.append("stdout " + why)
            show("stdout", expected_text(case.stdout, opts), out)
        if err != expected_text(case.stderr, opts):
            failures.append("stderr")
            show("stderr", expected_text(case.stderr, opts), err)
        if proc.returncode != case.status:
            failures.append(f"exit status {proc.returncode}, expected {case.status}")
        if case.after_switch_on is not None:
            if seen != [b"1\0"]:
                failures.append(f"switch seen {seen!r}")
        elif case.switch is not table.ANY:
            final = None
            if os.path.isfile(switch):
                with open(switch, "rb") as f:
                    final = f.read()
            if final != case.switch:
                failures.append(f"switch node holds {final!r}, expected {case.switch!r}")
        if case.min_wall and wall < case.min_wall:
            failures.append(f"run took {wall:.3f} s, expected at least {case.min_wall} s")

    return simboard.verdict(failures, f" ({wall:.2f} s)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--case", required=True)
    p.add_argument("--launch", choices=("umockdev", "namespace"), default="umockdev")
    p.add_argument("--emulator", default="", help="command the binary runs under")
    p.add_argument("--preload", default="libumockdev-preload.so.0")
    p.add_argument("--env", action="append", default=[], help="KEY=VALUE for the binary")
    p.add_argument("--nan-text", default="-nan", help="printf's text for the zero-total NaN")
    p.add_argument("--clock-shim", default="", help="preload library that steps the wall clock")
    opts = p.parse_args()
    opts.binary = os.path.abspath(opts.binary)
    case = table.CASES.get(opts.case)
    if case is None:
        print(f"no case {opts.case}")
        return 2
    return run(case, opts)


if __name__ == "__main__":
    sys.exit(main())
