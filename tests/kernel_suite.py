#!/usr/bin/env python3
"""The suite on a real arm64 kernel: the static aarch64 vorlith against the
simulated-board driver, in one boot of scripts/kernel-run.

  kernel_suite.py boot RESULTS    boots once, runs every case and the
                                  accuracy runs, leaves the results in
                                  the directory RESULTS
  kernel_suite.py check RESULTS NAME
                                  compares one case's (or one accuracy
                                  run's) result with what it must be
  kernel_suite.py --list          the names, for CTest

Every case of cases.py that kernel nodes can express runs byte for byte: a
status text becomes the driver's fixed report, a frequency table its OPP
list (module parameter), the hyphen directory its group name, missing nodes
are hidden through its control directory, a refused switch write is its
refuse_on or refuse_off errno. The kernel-only cases below add what only a
driver can do. The accuracy runs drive devfreq's userspace governor through
a frequency schedule and the driver through a state schedule while vorlith
measures, and compare its shares with devfreq's own trans_stat.
"""
import base64
import errno
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
import types
from dataclasses import dataclass, field

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases as table  # noqa: E402
from cases import Case  # noqa: E402
from run_case import expected_text, match_stdout  # noqa: E402
from simboard import Dir, Link, verdict  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CTL = "/sys/kernel/debug/vorlith_simboard"
DEVFREQ = "/sys/class/devfreq/scene-frequency"
DEFAULT_FREQS = (256, 512, 768, 1024, 1333, 1536, 1866, 2133)
# The guest is emulated: a sample there costs more than on the host, and a
# loaded host slows the guest further. Sampling runs of one second may take
# this long before the elapsed-time line is called wrong.
KERNEL_TIME_USE_MAX = 4000.0
OPTS = types.SimpleNamespace(binary="vorlith", nan_text="nan")


@dataclass
class Board:
    """How the guest lays out a case: module parameters (the driver is
    reloaded when they change), control writes, and files copied to /tmp."""
    params: tuple = ()
    setup: list = field(default_factory=list)
    files: dict = field(default_factory=dict)
    run: str = ""           # a run of its own instead of one vorlith call


def opp_list(text):
    """The MHz list a table text stands for, when the driver can print it:
    ascending positive numbers, each read the same whether tabs (as the
    driver writes them) or blanks separate them."""
    if not isinstance(text, str) or not text.endswith("\n"):
        return None
    words = text.split()
    if not words or len(words) > 20 or not all(w.isdigit() and w[0] != "0" for w in words):
        return None
    mhz = tuple(int(w) for w in words)
    # The parameter is an unsigned 32-bit number.
    if list(mhz) != sorted(set(mhz)) or mhz[-1] > 0xFFFFFFFF:
        return None
    return mhz


def express(name, case):
    """The Board for a case of the table, or None when kernel nodes cannot
    express it."""
    if case.clock_step or isinstance(case.after_switch_on, Dir) or case.stdout_to == "broken_pipe":
        return None
    board = Board()
    files = dict(case.files)
    gov_dir = "zarn_governor"
    freqs = None
    for gov, dirname in ((table.GOV, "zarn_governor"), (table.GOV_ALT, "zarn-governor")):
        if gov + "/ddrinfo_freq_table" in files:
            freqs = opp_list(files.pop(gov + "/ddrinfo_freq_table"))
            if freqs is None:
                return None
            gov_dir = dirname
            prefix = gov
    if freqs is None:
        return None   # the driver always has a table
    params = []
    if freqs != DEFAULT_FREQS:
        params.append("freqs=" + ",".join(map(str, freqs)))
    if gov_dir != "zarn_governor":
        params.append("governor_dir=" + gov_dir)
    board.params = tuple(params)

    switch = files.pop(table.SWITCH_REL, None)
    status = files.pop(table.MON + "/status", None)
    if switch is None:
        board.setup.append(f"echo 0 > {CTL}/monitor")
    elif isinstance(switch, Link) and switch.target == "/dev/full":
        board.setup.append(f"echo {errno.ENOSPC} > {CTL}/refuse_on")
    elif switch != b"":
        return None
    if isinstance(case.after_switch_on, Link):
        board.setup.append(f"echo {errno.ENOSPC} > {CTL}/refuse_off")
    if switch is not None:
        if status is None:
            board.setup.append(f"echo 0 > {CTL}/status_node")
        elif isinstance(status, str):
            board.files[name + ".status"] = status.encode("latin-1")
            board.setup.append(f"cat /tmp/{name}.status > {CTL}/report")
        else:
            return None

    for node in ("ddrinfo_cur_freq", "scaling_overflow", "scaling_underflow"):
        content = files.pop(prefix + "/" + node, None)
        if content is None:
            if switch is None:
                return None   # sampling reads every governor node
            continue
        if not isinstance(content, str) or not re.fullmatch(r"\d+\n", content):
            return None
        value = int(content)
        if node == "ddrinfo_cur_freq":
            if value not in freqs:
                return None
            board.setup.append(f"echo {value * 1000000} > {DEVFREQ}/userspace/set_freq")
        else:
            board.setup.append(f"echo {value} > {CTL}/{node.split('_')[1]}")
    return None if files else board


SAMPLE_512 = table.report([(f, "100.00" if f == 512 else "0.00") for f in DEFAULT_FREQS],
                          [f * 8000 for f in DEFAULT_FREQS], overflow="0\n", underflow="0\n")
SAMPLE_256 = SAMPLE_512.replace("256: \t0.00%", "256: \t100.00%").replace(
    "512: \t100.00%", "512: \t0.00%")
STATUS_FILE = {"kernel.status": table.STATUS.encode()}


def refused(way, code):
    """What the tool says when the driver refuses a switch with code."""
    return (f"vorlith: cannot switch the monitor {way}: /{table.SWITCH_REL}: "
            f"{os.strerror(code)}\n")


# Cases only a driver can give: its own refusals, and a second run at once.
KERNEL_CASES = {
    "kernel_switch_on_invalid": (
        Case(args=["-t", "1"], files={}, stdout=SAMPLE_512, stderr=refused("on", errno.EINVAL),
             time_use=(500.0, KERNEL_TIME_USE_MAX)),
        Board(setup=[f"echo {errno.EINVAL} > {CTL}/refuse_on",
                     f"echo 512000000 > {DEVFREQ}/userspace/set_freq"])),
    "kernel_switch_on_busy": (
        Case(args=["-t", "1"], files={}, stdout=SAMPLE_512,
             stderr=refused("on", errno.EBUSY), time_use=(500.0, KERNEL_TIME_USE_MAX)),
        Board(setup=[f"echo {errno.EBUSY} > {CTL}/refuse_on",
                     f"echo 512000000 > {DEVFREQ}/userspace/set_freq"])),
    # debugfs cannot create a file: a monitor directory without its switch
    # node leaves the tool to sample (a plain directory would have let the
    # "w+" open create one).
    "kernel_switch_node_missing": (
        Case(args=["-t", "1"], files={}, stdout=SAMPLE_512, stderr=table.NO_SWITCH,
             time_use=(500.0, KERNEL_TIME_USE_MAX)),
        Board(setup=[f"echo 0 > {CTL}/enable_node",
                     f"echo 512000000 > {DEVFREQ}/userspace/set_freq"])),
    "kernel_switch_off_busy": (
        Case(args=["-t", "1"], files={}, stdout=table.TYPICAL, status=234,
             stderr=refused("off", errno.EBUSY)),
        Board(setup=[f"cat /tmp/kernel.status > {CTL}/report",
                     f"echo {errno.EBUSY} > {CTL}/refuse_off"], files=STATUS_FILE)),
    # Run B starts while run A measures: B leaves the monitor alone (the
    # driver counts only A's two commands) and samples.
    "kernel_two_runs_at_once": (
        Case(args=["-t", "3"], files={}, stdout=table.TYPICAL, switch=b"0\0"),
        Board(setup=[f"cat /tmp/kernel.status > {CTL}/report",
                     f"echo 256000000 > {DEVFREQ}/userspace/set_freq"], files=STATUS_FILE,
              run="vorlith -t 3 >r/$n.out 2>r/$n.err & a=$!; usleep 300000; "
                  "vorlith -t 1 >r/$n.b.out 2>r/$n.b.err; echo $? >r/$n.b.rc; wait $a")),
}
TWO_RUNS_B = (0, SAMPLE_256, "vorlith: the monitor is in use by another run: /" +
              table.SWITCH_REL + "\n")


def kernel_cases():
    """(name, Case, Board) for every case the kernel runs, grouped by the
    module parameters so that the driver is reloaded as little as possible."""
    chosen = []
    for name, case in table.CASES.items():
        board = express(name, case)
        if board is not None:
            chosen.append((name, case, board))
    for name, (case, board) in KERNEL_CASES.items():
        chosen.append((name, case, board))
    chosen.sort(key=lambda c: c[2].params)
    return chosen


# --- accuracy ----------------------------------------------------------------

# One repeating schedule drives both: each step sets a frequency through
# devfreq's userspace governor and a DDR state through the driver, then
# dwells (a shell builtin sleep, no fork). A state is paired with the
# frequencies it shares its steps with, so devfreq's own trans_stat gives
# the time the schedule really spent in each state as well as at each
# frequency, whatever the emulated guest's delays.
SCHEDULE = [(256, "active", 100), (768, "idle", 200), (1333, "active", 150),
            (2133, "self_refresh", 250), (512, "power_down", 100), (1866, "idle", 200)]
ACCURACY_SECONDS = 5
TOLERANCE = 2.0   # percentage points; see README, "Accuracy on the kernel"

# The schedule as a shell function, "schedule", that loops for ever. It
# dwells on a FIFO no one writes to (opened on descriptor 3 beside it).
SCHEDULE_FUNCTION = ("mkfifo /tmp/never 2>/dev/null; exec 3<>/tmp/never\n"
                     "schedule() {\n  while :; do\n" +
                     "".join(f"    echo {f * 1000000} > {DEVFREQ}/userspace/set_freq;"
                             f" echo {s} > {CTL}/state; read -t {ms / 1000} -u 3 x\n"
                             for f, s, ms in SCHEDULE) +
                     "  done\n}\n")

ACCURACY_SCRIPT = SCHEDULE_FUNCTION + f"""
echo 0 > {CTL}/fixed_report
schedule & sl=$!
read -t 0.3 -u 3 x
cat {DEVFREQ}/trans_stat > r/accuracy_monitor.before
vorlith -t {ACCURACY_SECONDS} > r/accuracy_monitor.out 2>r/accuracy_monitor.err
echo $? > r/accuracy_monitor.rc
cat {DEVFREQ}/trans_stat > r/accuracy_monitor.after
echo 0 > {CTL}/monitor
cat {DEVFREQ}/trans_stat > r/accuracy_sampling.before
vorlith -t {ACCURACY_SECONDS} > r/accuracy_sampling.out 2>r/accuracy_sampling.err
echo $? > r/accuracy_sampling.rc
cat {DEVFREQ}/trans_stat > r/accuracy_sampling.after
kill $sl; wait
echo 1 > {CTL}/monitor
"""
ACCURACY = ("accuracy_monitor_frequencies", "accuracy_monitor_states",
            "accuracy_sampling_frequencies")


def trans_stat_ms(text):
    """devfreq's time in state per frequency (MHz), in ms."""
    times = {}
    for line in text.splitlines():
        m = re.match(r"^\*?\s*(\d+):\s+([\d\s]+)$", line)
        if m:
            times[int(m.group(1)) // 1000000] = int(m.group(2).split()[-1])
    return times


def reference_shares(results, run):
    """devfreq's shares per frequency over the run's window, in percent."""
    with open(os.path.join(results, "r", run + ".before")) as f:
        before = trans_stat_ms(f.read())
    with open(os.path.join(results, "r", run + ".after")) as f:
        after = trans_stat_ms(f.read())
    delta = {mhz: after[mhz] - before.get(mhz, 0) for mhz in after}
    total = sum(delta.values())
    return {mhz: 100.0 * ms / total for mhz, ms in delta.items()}


def state_reference(freq_shares):
    """The state shares the schedule gave: each state's frequencies summed."""
    shares = {}
    for mhz, state, _ in SCHEDULE:
        shares[state] = shares.get(state, 0.0) + freq_shares.get(mhz, 0.0)
    return shares


def monitor_shares(out):
    lines = out.split("\n")
    freqs = [int(w[:-3]) for w in lines[1].split("\t")[1:] if w]
    ratios = [float(w[:-1]) for w in lines[2].split("\t")[1:] if w]
    states = [w for w in lines[4].split("\t")[1:] if w]
    state_ratios = [float(w[:-1]) for w in lines[5].split("\t")[1:] if w]
    return dict(zip(freqs, ratios)), dict(zip(states, state_ratios))


def sampling_shares(out):
    return renormalised({int(m.group(1)): float(m.group(2))
                         for m in re.finditer(r"^(\d+): \t([\d.]+)%$", out, re.M)})


def renormalised(planned):
    """Sampling mode prints shares of the planned samples; these are the
    shares of the samples actually taken."""
    taken = sum(planned.values())
    return {key: 100.0 * share / taken for key, share in planned.items()} if taken else {}


def compare_shares(label, measured, expected):
    """Largest deviation in percentage points; failures listed."""
    worst, failures = 0.0, []
    for key in sorted(set(measured) | set(expected), key=str):
        got, want = measured.get(key, 0.0), expected.get(key, 0.0)
        worst = max(worst, abs(got - want))
        print(f"  {label} {key}: vorlith {got:6.2f}%  reference {want:6.2f}%  "
              f"deviation {got - want:+.2f}")
        if abs(got - want) > TOLERANCE:
            failures.append(f"{key}: {got:.2f}% against {want:.2f}%")
    print(f"  largest deviation {worst:.2f} points (tolerance {TOLERANCE})")
    return failures


def check_accuracy(results, name):
    run = "accuracy_monitor" if "monitor" in name else "accuracy_sampling"
    out, err, rc = read_result(results, run)
    if rc != 0:
        return [f"vorlith exited {rc}: {err!r}"]
    if name == "accuracy_monitor_frequencies":
        return compare_shares("MHz", monitor_shares(out)[0], reference_shares(results, run))
    if name == "accuracy_monitor_states":
        return compare_shares("state", monitor_shares(out)[1],
                              state_reference(reference_shares(results, run)))
    print("  " + out.splitlines()[0])
    return compare_shares("MHz", sampling_shares(out), reference_shares(results, run))


# --- the boot -----------------------------------------------------------------

def guest_script(chosen):
    lines = [
        "mkdir -p r",
        "reload() { rmmod vorlith_simboard && insmod /lib/modules/vorlith_simboard.ko \"$@\" ||"
        " echo \"reload $* failed\" >&2; }",
        f"reset() {{ echo 0 > {CTL}/fixed_report; echo 1 > {CTL}/monitor;"
        f" echo 1 > {CTL}/enable_node; echo 1 > {CTL}/status_node; echo 0 > {CTL}/refuse_on; echo 0 > {CTL}/refuse_off;"
        f" echo 0 > {CTL}/overflow; echo 0 > {CTL}/underflow; echo active > {CTL}/state; }}",
        f"finish() {{ echo $1 > r/$n.rc; echo $(( $(cat {CTL}/commands) - b )) > r/$n.cmds;"
        " cat /sys/kernel/debug/zarn_pub_monitor/enable > r/$n.sw 2>/dev/null || rm -f r/$n.sw; }",
    ]
    params = ()
    for name, case, board in chosen:
        if board.params != params:
            lines.append("reload " + " ".join(board.params))
            params = board.params
        lines.append(f"n={name}; reset")
        lines += board.setup
        lines.append(f"b=$(cat {CTL}/commands)")
        if board.run:
            lines.append(board.run)
        else:
            redirect = {"full": ">/dev/full", "closed": ">&-"}.get(case.stdout_to, ">r/$n.out")
            lines.append("vorlith " + " ".join(shlex.quote(a) for a in case.args) +
                         f" {redirect} 2>r/$n.err")
        lines.append("finish $?")
    if params:
        lines.append("reload")
    lines.append("reset")
    lines.append(ACCURACY_SCRIPT)
    # The driver must unload cleanly and take its nodes with it.
    lines += ["rmmod vorlith_simboard; echo $? > r/unload.rc",
              f"ls {DEVFREQ} {CTL} /sys/kernel/debug/zarn_pub_monitor > r/unload.left 2>&1",
              "echo @@results; tar -c r | base64; echo @@end"]
    return "\n".join(lines) + "\n"


def boot(results):
    chosen = kernel_cases()
    os.makedirs(results, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="vorlith-kernel-") as work:
        files = []
        script = os.path.join(work, "suite.sh")
        with open(script, "w") as f:
            f.write(guest_script(chosen))
        for _, _, board in chosen:
            for fname, data in board.files.items():
                path = os.path.join(work, fname)
                with open(path, "wb") as f:
                    f.write(data)
                if path not in files:
                    files.append(path)
        proc = subprocess.run([os.path.join(ROOT, "scripts", "kernel-run"), script] + files,
                              capture_output=True, text=True, timeout=1800)
    sys.stderr.write(proc.stderr)
    with open(os.path.join(results, "kernel-run.log"), "w") as f:
        f.write(proc.stdout + proc.stderr)
    m = re.search(r"^@@results\n(.*?)^@@end$", proc.stdout, re.S | re.M)
    if proc.returncode != 0 or not m:
        print(f"FAIL: kernel-run exited {proc.returncode}")
        return 1
    data = base64.b64decode(m.group(1))
    shutil.rmtree(os.path.join(results, "r"), ignore_errors=True)
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        tar.extractall(results)
    print(f"PASS: {len(chosen)} cases and the accuracy runs in one boot")
    return 0


def read_result(results, name):
    def get(ext):
        path = os.path.join(results, "r", name + ext)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read().decode("latin-1")
    rc = get(".rc")
    return (get(".out") or "", get(".err") or "", int(rc) if rc else None)


def check_case(results, name, case):
    out, err, rc = read_result(results, name)
    if rc is None:
        return ["the guest left no result"]
    failures = []
    bounds = (case.time_use[0], max(case.time_use[1], KERNEL_TIME_USE_MAX))
    ok, why = match_stdout(expected_text(case.stdout, OPTS), out, bounds)
    if not ok:
        failures.append("stdout " + why)
        print(f"--- stdout expected\n{expected_text(case.stdout, OPTS)!r}\n--- actual\n{out!r}")
    if err != expected_text(case.stderr, OPTS):
        failures.append("stderr")
        print(f"--- stderr expected\n{expected_text(case.stderr, OPTS)!r}\n--- actual\n{err!r}")
    if rc != case.status:
        failures.append(f"exit status {rc}, expected {case.status}")
    with open(os.path.join(results, "r", name + ".cmds")) as f:
        commands = int(f.read())
    sw_path = os.path.join(results, "r", name + ".sw")
    final = open(sw_path, "rb").read() if os.path.exists(sw_path) else None
    if case.switch == b"" and commands != 0:
        failures.append(f"the switch took {commands} commands, expected none")
    elif isinstance(case.switch, bytes) and case.switch and (final, commands) != (case.switch, 2):
        failures.append(f"switch holds {final!r} after {commands} commands, "
                        f"expected {case.switch!r} after 2")
    if name == "kernel_two_runs_at_once":
        b_out, b_err, b_rc = read_result(results, name + ".b")
        ok, why = match_stdout(TWO_RUNS_B[1], b_out, (0.0, KERNEL_TIME_USE_MAX))
        if (b_rc, b_err) != (TWO_RUNS_B[0], TWO_RUNS_B[2]) or not ok:
            failures.append(f"run B: status {b_rc}, stderr {b_err!r}, stdout {b_out!r} {why}")
    return failures


def check(results, name):
    if name == "unload":
        with open(os.path.join(results, "r", "unload.rc")) as f:
            rc = int(f.read())
        with open(os.path.join(results, "r", "unload.left")) as f:
            left = f.read()
        failures = [] if rc == 0 else [f"rmmod exited {rc}"]
        if left.count("No such file or directory") != 3:
            failures.append("nodes left after unload: " + left)
        return verdict(failures)
    if name in ACCURACY:
        return verdict(check_accuracy(results, name))
    for n, case, _ in kernel_cases():
        if n == name:
            return verdict(check_case(results, name, case))
    print(f"no kernel case {name}")
    return 2


def main():
    args = sys.argv[1:]
    if args == ["--list"]:
        print("\n".join([n for n, _, _ in kernel_cases()] + list(ACCURACY) + ["unload"]))
        return 0
    if len(args) == 2 and args[0] == "boot":
        return boot(args[1])
    if len(args) == 3 and args[0] == "check":
        return check(args[1], args[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
