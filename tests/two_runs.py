#!/usr/bin/env python3
"""Two monitor-mode runs at once on one board.

Run A measures for 3 seconds; run B starts 0.3 s later for 1 second. B must
find the monitor locked by A, leave the switch node alone (no write to it,
checked under strace) and sample instead; A must get its whole window and
switch the monitor off at its end. Runs the real binary in a private mount
namespace, where both runs see the same simulated board.

Usage: two_runs.py BINARY [EMULATOR...]   (exit 77: no mount namespace or
strace here)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import cases as table
from run_case import match_stdout
from simboard import in_namespace, lay_board, namespace_unusable, verdict

IN_USE = "vorlith: the monitor is in use by another run: /" + table.SWITCH_REL + "\n"
FREQS = [int(f) for f in table.TABLE8.split()]
B_REPORT = table.report([(f, "100.00" if f == 512 else "0.00") for f in FREQS],
                        [f * 8000 for f in FREQS])


def main():
    binary, emulator = os.path.abspath(sys.argv[1]), sys.argv[2:]
    reason = namespace_unusable()
    if reason is not None or shutil.which("strace") is None:
        print(f"SKIP: needs a private mount namespace and strace: {reason or 'no strace'}")
        return 77
    failures = []
    with tempfile.TemporaryDirectory(prefix="vorlith-two-runs-") as board:
        lay_board(board, {**table.board(), **table.sampler(table=table.TABLE8)})
        log = os.path.join(board, "b.strace")
        a = subprocess.Popen(in_namespace(board, emulator + [binary, "-t", "3"]),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        started = time.monotonic()
        time.sleep(0.3)
        # LeakSanitizer cannot run under ptrace; the case table checks leaks.
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        b = subprocess.run(in_namespace(board, ["strace", "-f", "-y", "-qq", "-o", log,
                                                "-e", "trace=openat,write,flock"] +
                                        emulator + [binary, "-t", "1"]),
                           capture_output=True, timeout=60, env=env)
        a_out, a_err = a.communicate(timeout=60)
        a_wall = time.monotonic() - started

        if (a.returncode, a_out.decode(), a_err.decode()) != (0, table.TYPICAL, ""):
            failures.append(f"run A: status {a.returncode}, stdout {a_out!r}, stderr {a_err!r}")
        if a_wall < 3.0:
            failures.append(f"run A took {a_wall:.2f} s, less than its 3 s window")
        b_err = b.stderr.decode()
        if b.returncode != 0 or b_err != IN_USE:
            failures.append(f"run B: status {b.returncode}, stderr {b_err!r}")
        ok, why = match_stdout(B_REPORT, b.stdout.decode(), (0.0, 1500.0))
        if not ok:
            failures.append(f"run B stdout {b.stdout!r} {why}")
        with open(log) as f:
            trace = f.read()
        node = "/" + table.SWITCH_REL
        writes = [line for line in trace.splitlines()
                  if re.search(r"\bwrite\(\d+<" + re.escape(node) + ">", line)]
        if writes:
            failures.append("run B wrote the switch node: " + "; ".join(writes))
        if not re.search(r"\bflock\(\d+<" + re.escape(node) + r">, LOCK_EX\|LOCK_NB\)", trace):
            failures.append("run B never tried the lock")
        with open(os.path.join(board, table.SWITCH_REL), "rb") as f:
            final = f.read()
        if final != b"0\0":
            failures.append(f"switch node holds {final!r} after both runs")
    return verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
