#!/usr/bin/env python3
"""Sampling-mode benchmark of vorlith (see bench/run).

Per-sample figures are differences between a 3-second and a 1-second run
(1500 and 500 planned samples), so start-up and report costs cancel out.
Runs itself inside a private mount namespace where a simulated board lies at
the real node paths: strace and valgrind then see only the tool's own work.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from simboard import in_namespace, lay_board  # noqa: E402
TOOL = os.path.join(ROOT, "build-native", "vorlith")
NODE = "/sys/class/devfreq/scene-frequency/zarn_governor/ddrinfo_cur_freq"
GOV = "sys/class/devfreq/scene-frequency/zarn_governor"
SAMPLES = {1: 500, 3: 1500}


BOARD = {GOV + "/ddrinfo_freq_table": "256 512 768\n", GOV + "/ddrinfo_cur_freq": "512\n",
         GOV + "/scaling_overflow": "0\n", GOV + "/scaling_underflow": "0\n"}


def stdout_of(cmd):
    return subprocess.run(cmd, capture_output=True, text=True).stdout


def run_usage(cmd):
    """Runs cmd with its output discarded; returns its resource usage."""
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.execvp(cmd[0], cmd)
    _, _, usage = os.wait4(pid, 0)
    return usage


def syscalls(cmd):
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as log:
        subprocess.run(["strace", "-c", "-f", "-o", log.name] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        counts = {}
        for line in log.read().splitlines():
            tokens = line.split()
            if len(tokens) >= 5 and tokens[3].isdigit() and tokens[-1] != "total":
                counts[tokens[-1]] = int(tokens[3])
        return counts


def heap_allocs(cmd):
    err = subprocess.run(["valgrind"] + cmd, capture_output=True, text=True).stderr
    return int(re.search(r"total heap usage: ([\d,]+) allocs", err).group(1).replace(",", ""))


def instructions(cmd):
    with tempfile.TemporaryDirectory() as tmp:
        err = subprocess.run(["valgrind", "--tool=callgrind",
                              f"--callgrind-out-file={tmp}/out"] + cmd,
                             capture_output=True, text=True).stderr
    return int(re.search(r"Collected : (\d+)", err).group(1))


def stripped_size(path, strip):
    if not os.path.exists(path) or shutil.which(strip) is None:
        return None
    with tempfile.NamedTemporaryFile() as tmp:
        subprocess.run([strip, "-o", tmp.name, path], check=True)
        return os.path.getsize(tmp.name)


def measure(label, command_for):
    """command_for(seconds) gives the command that takes SAMPLES[seconds]."""
    calls = {s: syscalls(command_for(s)) for s in SAMPLES}
    allocs = {s: heap_allocs(command_for(s)) for s in SAMPLES}
    instr = {s: instructions(command_for(s)) for s in SAMPLES}
    extra = SAMPLES[3] - SAMPLES[1]
    per_sample = {name: (calls[3].get(name, 0) - calls[1].get(name, 0)) / extra
                  for name in set(calls[1]) | set(calls[3])}
    per_sample = {k: v for k, v in sorted(per_sample.items()) if v}
    print(f"{label}:")
    print("  system calls per sample: " +
          ", ".join(f"{n} {v:g}" for n, v in per_sample.items()))
    print(f"  heap allocations: {allocs[1]} (1 s), {allocs[3]} (3 s)")
    ipc = (instr[3] - instr[1]) / extra
    print(f"  user-space instructions per sample: {ipc:.0f}")
    return ipc


def inside():
    tool = lambda s: [TOOL, "-t", str(s)]  # noqa: E731
    print(f"vorlith sampling mode on a simulated board ({NODE})\n")
    tool_ipc = measure("vorlith", tool)
    for s in SAMPLES:
        out = stdout_of(tool(s))
        ms = float(re.search(r"time_use is ([\d.]+)ms", out).group(1))
        print(f"  -t {s}: time_use {ms:.2f} ms for {SAMPLES[s]} samples, "
              f"achieved interval {ms / SAMPLES[s]:.3f} ms")
    usage = run_usage(tool(1))
    # GNU time forks from a small process: the peak is the tool's own.
    err = subprocess.run(["/usr/bin/time", "-f", "%M"] + tool(1),
                         capture_output=True, text=True).stderr
    print(f"  peak resident memory: {err.strip().splitlines()[-1]} KiB")

    with tempfile.TemporaryDirectory() as tmp:
        yardstick = os.path.join(tmp, "stdio_sampler")
        subprocess.run(["c++", "-O2", "-o", yardstick,
                        os.path.join(ROOT, "bench", "stdio_sampler.cpp")], check=True)
        print()
        stdio_ipc = measure("stdio yardstick (fopen, fscanf, fclose, usleep)",
                            lambda s: [yardstick, NODE, str(SAMPLES[s])])
    print(f"  vorlith / stdio instructions per sample: {tool_ipc / stdio_ipc:.3f}")

    samples = SAMPLES[1]
    shell = ["sh", "-c", 'i=0; while [ "$i" -lt "$0" ]; do cat "$1" >/dev/null; '
             'sleep 0.002; i=$((i+1)); done', str(samples), NODE]
    shell_usage = run_usage(shell)
    cpu = lambda u: u.ru_utime + u.ru_stime  # noqa: E731
    tool_cpu, shell_cpu = cpu(usage) / samples, cpu(shell_usage) / samples
    print(f"\nCPU time per sample, {samples} samples: vorlith {tool_cpu * 1e6:.1f} us, "
          f"shell loop with cat {shell_cpu * 1e6:.1f} us, ratio {shell_cpu / tool_cpu:.0f}x")

    print("\nstripped binary sizes:")
    for build, strip in (("build-native", "strip"), ("build-aarch64", "aarch64-linux-gnu-strip"),
                         ("build-aarch64-static", "aarch64-linux-gnu-strip")):
        size = stripped_size(os.path.join(ROOT, build, "vorlith"), strip)
        print(f"  {build}/vorlith: " + (f"{size} bytes" if size else "not built"))


def main():
    if sys.argv[1:2] == ["--inside"]:
        inside()
        return 0
    for tool in ("strace", "valgrind", "unshare"):
        if shutil.which(tool) is None:
            print(f"bench: needs {tool}", file=sys.stderr)
            return 1
    if os.geteuid() != 0:
        print("bench: run as root (a private mount namespace puts the board at /sys)",
              file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="vorlith-bench-") as board:
        lay_board(board, BOARD)
        return subprocess.call(in_namespace(board, [sys.executable, os.path.abspath(__file__),
                                                    "--inside"]))


if __name__ == "__main__":
    sys.exit(main())
