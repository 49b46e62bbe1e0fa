#!/usr/bin/env python3
"""lava/vorlith-lava.sh on its own: the suite's expected reports, printed by
a stand-in vorlith with the case's exit status, must become exactly these
LAVA test cases. Runs under busybox's sh and awk alone (as on a board) and
under the host's /bin/sh.

Usage: lava_parse_check.py   (exit 77: no busybox here)
"""
import os
import shutil
import subprocess
import sys
import tempfile

import cases as table
from simboard import verdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "lava", "vorlith-lava.sh")
TIME_USE = "543.21"


def pct(name, value):
    return f"{name} pass {value} percent"


TYPICAL = [pct("freq-256mhz", "15.00"), pct("freq-512mhz", "25.00"), pct("freq-768mhz", "60.00"),
           pct("state-active", "50.00"), pct("state-idle", "25.00"),
           pct("state-power_down", "15.00"), pct("state-self_refresh", "10.00")]
MONITOR_OK = ["mode-monitor pass", "exit-status pass 0 status"]
SAMPLING_OK = ["mode-sampling pass", "exit-status pass 0 status"]
WORKED = [f"time-use pass {TIME_USE} ms", pct("freq-256mhz", "0.00"), pct("freq-512mhz", "100.00"),
          pct("freq-768mhz", "0.00"), "overflow pass 7 count", "underflow pass 3 count"]
_more = [int(w) for w in table.TABLE8.split()]

# case of cases.py: the LAVA cases its report must give
EXPECTED = {
    "monitor_typical": TYPICAL + MONITOR_OK,
    "switch_off_refused": TYPICAL + ["mode-monitor pass", "exit-status fail 234 status"],
    "monitor_table_fewer_than_eight": TYPICAL + MONITOR_OK,
    "status_zero_totals": ["freq-256mhz fail", "freq-512mhz fail", "state-a fail",
                           "state-b fail", "state-c fail"] + MONITOR_OK,
    "status_empty": MONITOR_OK,
    "frequency_table_empty": TYPICAL[3:] + MONITOR_OK,
    "frequency_table_missing": TYPICAL[3:] + MONITOR_OK,
    "status_node_missing": MONITOR_OK,
    "status_more_than_30_frequency_lines":
        [pct(f"freq-{f}mhz", table.share(1, 29)) for f in _more] +
        [pct(f"freq-row-{r}", table.share(1, 29)) for r in range(9, 30)] +
        [pct("state-a", "100.00")] + MONITOR_OK,
    "status_times_that_do_not_parse_count_zero":
        [pct("freq-256mhz", "25.00"), pct("freq-512mhz", "0.00"), pct("freq-768mhz", "0.00"),
         pct("freq-1024mhz", "75.00"), pct("state-idle", "75.00"), pct("state-active", "0.00"),
         pct("state-busy", "0.00"), pct("state-row-4", "0.00"), pct("state-sleep", "25.00")]
        + MONITOR_OK,
    "sampling_worked_example": WORKED + SAMPLING_OK,
    "current_frequency_not_a_number":
        [f"time-use pass {TIME_USE} ms", pct("freq-256mhz", "0.20"), pct("freq-512mhz", "0.00"),
         pct("freq-768mhz", "0.00"), "overflow pass 7 count", "underflow pass 3 count"]
        + SAMPLING_OK,
    "counters_missing_and_empty":
        [f"time-use pass {TIME_USE} ms", pct("freq-512mhz", "0.20"), "overflow fail",
         "underflow fail"] + SAMPLING_OK,
    "sampling_table_duplicate":
        [f"time-use pass {TIME_USE} ms", pct("freq-512mhz", "0.20"), pct("freq-512mhz-2", "0.00"),
         "overflow pass 7 count", "underflow pass 3 count"] + SAMPLING_OK,
    "frequency_table_node_missing": ["exit-status fail 234 status"],
    "usage_no_options": ["exit-status fail 234 status"],
}

FAKE_VORLITH = '#!/bin/sh\ncat "$(dirname "$0")/report"\nexit "$(cat "$(dirname "$0")/status")"\n'
FAKE_LAVA = ('#!/bin/sh\nn=$1; shift\nif [ "$3" ]; then echo "$n $2 $4 $6"; else echo "$n $2"; fi'
             ' >> "$(dirname "$0")/cases"\n')


def run(shell_dir, work, name, case):
    report = table.CASES[name].stdout.replace("{time_use}", TIME_USE).replace("{nan}", "nan")
    with open(os.path.join(work, "report"), "w") as f:
        f.write(report)
    with open(os.path.join(work, "status"), "w") as f:
        f.write(str(table.CASES[name].status))
    open(os.path.join(work, "cases"), "w").close()
    env = {"PATH": f"{work}:{shell_dir}", "TMPDIR": work}
    r = subprocess.run(["sh", SCRIPT, os.path.join(work, "vorlith"), "1"], env=env,
                       capture_output=True, text=True, cwd=work)
    with open(os.path.join(work, "cases")) as f:
        got = f.read().splitlines()
    if r.returncode != 0 or got != case or r.stdout != report:
        return [f"{name}: status {r.returncode}, cases {got}, expected {case}; "
                f"stderr {r.stderr!r}"]
    return []


def main():
    busybox = shutil.which("busybox")
    if busybox is None:
        print("SKIP: no busybox here")
        return 77
    failures = []
    with tempfile.TemporaryDirectory(prefix="vorlith-lava-") as work:
        # A PATH of busybox applets only, and one of the host's tools.
        only_busybox = os.path.join(work, "bin")
        os.mkdir(only_busybox)
        for applet in ("sh", "awk", "cat", "mktemp", "rm", "dirname"):
            os.symlink(busybox, os.path.join(only_busybox, applet))
        for path, text in (("vorlith", FAKE_VORLITH), ("lava-test-case", FAKE_LAVA)):
            with open(os.path.join(work, path), "w") as f:
                f.write(text)
            os.chmod(os.path.join(work, path), 0o755)
        for shell_dir in (only_busybox, "/usr/bin:/bin"):
            for name, case in EXPECTED.items():
                failures += [f"[{shell_dir}] {f}" for f in run(shell_dir, work, name, case)]
    return verdict(failures, f" ({len(EXPECTED)} reports, busybox and /bin/sh)")


if __name__ == "__main__":
    sys.exit(main())
