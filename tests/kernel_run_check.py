#!/usr/bin/env python3
"""scripts/kernel-run itself: a script's output and exit status come back
whole, and a guest that panics, hangs or logs a kernel call trace fails
with kernel-run's own status 125 and a clear message.

Usage: kernel_run_check.py NAME   (the names are in CHECKS)
"""
import os
import subprocess
import sys
import tempfile

from simboard import verdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name: (script, timeout in s, status, stdout, what stderr must contain)
CHECKS = {
    "exit_status": ("printf 'out\\n\\001\\n'; echo err >&2; exit 3\n", 300, 3, "out\n\x01\n", "err\n"),
    "panic": ("echo c > /proc/sysrq-trigger\n", 300, 125, "",
              "kernel-run: the guest kernel panicked"),
    "hang": ("sleep 1000\n", 20, 125, "", "kernel-run: the guest did not finish within 20 s"),
    # A backtrace in the log (here asked for through sysrq), as any WARN,
    # BUG or Oops leaves one.
    "kernel_log": ("echo l > /proc/sysrq-trigger; exit 0\n", 300, 125, "",
                   "kernel-run: the kernel log shows a warning or a bug"),
}


def main():
    script, timeout, status, stdout, stderr = CHECKS[sys.argv[1]]
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "check.sh")
        with open(path, "w") as f:
            f.write(script)
        env = dict(os.environ, VORLITH_KERNEL_TIMEOUT=str(timeout))
        proc = subprocess.run([os.path.join(ROOT, "scripts", "kernel-run"), path],
                              capture_output=True, text=True, env=env, timeout=timeout + 300)
    failures = []
    if proc.returncode != status:
        failures.append(f"status {proc.returncode}, expected {status}")
    if proc.stdout != stdout:
        failures.append(f"stdout {proc.stdout!r}, expected {stdout!r}")
    if stderr not in proc.stderr:
        failures.append(f"stderr lacks {stderr!r}: {proc.stderr[-2000:]!r}")
    return verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
