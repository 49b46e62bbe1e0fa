#!/usr/bin/env python3
"""Bounded work on huge nodes: a status report of a million lines, a
frequency table of a million numbers and a counter node of 100 MB.

The tool needs at most 62 reads of 99 characters from the status report per
pass, the first line (or 20 numbers) of the table and 255 characters of a
counter, so each node must be read in no more than a few 4 KiB reads, in
about the time and memory of a normal run. Runs the real binary in a private
mount namespace under strace, which records every byte read per node.

Usage: large_nodes.py BINARY   (exit 77: no mount namespace or strace here)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from simboard import in_namespace, lay_board, namespace_unusable, verdict

MON = "sys/kernel/debug/zarn_pub_monitor"
GOV = "sys/class/devfreq/scene-frequency/zarn_governor"
PAGE = 4096
# Bytes the tool may read from each node in one run, and why.
LIMITS = {
    "status": 2 * 2 * PAGE,        # two passes of at most 62 * 99 bytes each
    "ddrinfo_freq_table": PAGE,    # one line of 99, or 20 short numbers
    "scaling_overflow": PAGE,      # one line of 255
    "scaling_underflow": PAGE,
}
MAX_RSS_KIB = 4096


def board_files(mode):
    files = {GOV + "/ddrinfo_freq_table": b"256 " * 1_000_000 + b"\n"}
    if mode == "monitor":
        files[MON + "/enable"] = b""
        files[MON + "/status"] = b"".join(b"s%d %d\n" % (n, n) for n in range(1_000_000))
    else:
        files[GOV + "/ddrinfo_cur_freq"] = b"256\n"
        files[GOV + "/scaling_overflow"] = b"x" * 100_000_000
        files[GOV + "/scaling_underflow"] = b"7\n"
    return files


def bytes_read(log):
    """Sums the bytes of every read per node name, from an strace log."""
    open_fds, totals = {}, {}
    for line in log.splitlines():
        m = re.search(r'openat\(AT_FDCWD, "([^"]+)", [^)]*\)\s*=\s*(\d+)', line)
        if m:
            open_fds[m.group(2)] = os.path.basename(m.group(1))
            continue
        m = re.search(r"\bread\((\d+), .*\)\s*=\s*(\d+)", line)
        if m and m.group(1) in open_fds:
            name = open_fds[m.group(1)]
            totals[name] = totals.get(name, 0) + int(m.group(2))
            continue
        m = re.search(r"\bclose\((\d+)\)", line)
        if m:
            open_fds.pop(m.group(1), None)
    return totals


def check(binary, mode, failures):
    with tempfile.TemporaryDirectory(prefix="vorlith-large-") as board:
        lay_board(board, board_files(mode))
        with tempfile.NamedTemporaryFile("r") as log:
            trace = ["strace", "-f", "-s", "8", "-e", "trace=openat,read,close",
                     "-o", log.name, binary, "-t", "1"]
            subprocess.run(in_namespace(board, trace), capture_output=True, check=False)
            totals = bytes_read(log.read())
        started = time.monotonic()
        run = subprocess.run(in_namespace(board, ["/usr/bin/time", "-f", "%M", binary, "-t", "1"]),
                             capture_output=True)
        wall = time.monotonic() - started
    rss = int(run.stderr.decode().strip().splitlines()[-1])
    print(f"{mode}: {wall:.2f} s, peak {rss} KiB, bytes read: " +
          ", ".join(f"{k} {v}" for k, v in sorted(totals.items())))
    for name, limit in LIMITS.items():
        if name in totals and totals[name] > limit:
            failures.append(f"{mode}: read {totals[name]} bytes of {name}, bound {limit}")
    if rss > MAX_RSS_KIB:
        failures.append(f"{mode}: peak resident memory {rss} KiB")
    if wall > 2.5:
        failures.append(f"{mode}: took {wall:.2f} s")
    if run.returncode != 0:
        failures.append(f"{mode}: exit status {run.returncode}")


def main():
    binary = os.path.abspath(sys.argv[1])
    if shutil.which("strace") is None or not os.path.exists("/usr/bin/time"):
        print("SKIP: needs strace and GNU time")
        return 77
    reason = namespace_unusable()
    if reason is not None:
        print(f"SKIP: no private mount namespace here: {reason}")
        return 77
    failures = []
    for mode in ("monitor", "sampling"):
        check(binary, mode, failures)
    return verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
