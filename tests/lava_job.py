#!/usr/bin/env python3
"""The LAVA job on the emulated board (scripts/lava-emulated), its guest
files and its verdict.

  lava_job.py guest-files DIR     writes the emulated board's helpers into
                                  the guest root DIR: the accuracy schedule,
                                  /bin/vorlith-ref and the reference step
  lava_job.py check LOG           reads the result lines of LAVA's job log
                                  and fails unless every case passed and
                                  every share lies within the tolerance of
                                  the kernel suite's accuracy check
  lava_job.py check-caught LOG    the same results, each time with one case
                                  made to fail or one share moved past the
                                  tolerance: every one must be rejected

lava-run reports a job as complete even when test cases failed, so the
verdict is read from the result lines themselves: one a line, in YAML's
flow style, not always valid JSON (measurements carry a "!" tag).
"""
import copy
import os
import sys

import yaml

import kernel_suite as ks
from simboard import verdict

GUEST_FILES = {
    "etc/vorlith/schedule.sh": ks.SCHEDULE_FUNCTION + "schedule\n",
    # The test definition's VORLITH on this board: vorlith itself, with
    # devfreq's accounts taken just before and just after it.
    "bin/vorlith-ref": f"""#!/bin/sh
cat {ks.DEVFREQ}/trans_stat > /tmp/reference.before
vorlith "$@"
status=$?
cat {ks.DEVFREQ}/trans_stat > /tmp/reference.after
exit $status
""",
    # devfreq's share per frequency over the last vorlith-ref run, and each
    # state's share as the sum of the frequencies the schedule pairs with it.
    "etc/vorlith/reference.sh": """#!/bin/sh
awk -v pairs='""" + " ".join(f"{f}:{s}" for f, s, _ in ks.SCHEDULE) + """' '
function ms(line,    n, f) { n = split(line, f, " "); return f[n] }
/^\\*? *[0-9]+:/ {
	line = $0
	sub(/^\\*/, "", line)
	split(line, head, ":")
	mhz = (head[1] + 0) / 1000000
	if (FILENAME ~ /before$/) {
		before[mhz] = ms(line)
	} else {
		delta[mhz] = ms(line) - before[mhz]
		total += delta[mhz]
		order[++n] = mhz
	}
}
END {
	for (i = 1; i <= n; i++) {
		share = 100 * delta[order[i]] / total
		printf "ref-freq-%dmhz %.2f\\n", order[i], share
		freq[order[i]] = share
	}
	k = split(pairs, p, " ")
	for (i = 1; i <= k; i++) {
		split(p[i], fs, ":")
		state[fs[2]] += freq[fs[1]]
	}
	for (s in state)
		printf "ref-state-%s %.2f\\n", s, state[s]
}' /tmp/reference.before /tmp/reference.after | while read -r name value; do
	lava-test-case "$name" --result pass --measurement "$value" --units percent
done
""",
}


def guest_files(root):
    for rel, text in GUEST_FILES.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    return 0


def results(log):
    """{suite: {case: (result, measurement)}} from LAVA's job log."""
    found = {}
    with open(log) as f:
        entries = [yaml.safe_load(line) for line in f if line.strip()]
    for entry in entries:
        if not isinstance(entry, dict) or entry.get("lvl") != "results":
            continue
        msg = entry["msg"]
        if isinstance(msg, str):
            msg = yaml.safe_load(msg)
        suite = msg.get("definition", "")
        if suite == "lava":
            continue
        measurement = msg.get("measurement")
        found.setdefault(suite, {})[msg["case"]] = (
            msg["result"], None if measurement is None else float(measurement))
    return found


def suite_key(found, name):
    """The suite of a definition, whatever number LAVA put before its name."""
    return next((key for key in found if key.split("_", 1)[-1] == name), None)


def suite(found, name):
    key = suite_key(found, name)
    return None if key is None else found[key]


def shares(cases, prefix):
    return {name[len(prefix):]: value for name, (_, value) in cases.items()
            if name.startswith(prefix) and value is not None}


def judge(found):
    failures = []
    for name in ("vorlith-monitor", "reference-monitor", "vorlith-sampling",
                 "reference-sampling"):
        if not suite(found, name):
            failures.append(f"no results from {name}")
    if failures:
        return failures
    for name, cases in sorted(found.items()):
        for case, (result, _) in sorted(cases.items()):
            if result != "pass":
                failures.append(f"{name}/{case}: {result}")
    monitor, sampling = suite(found, "vorlith-monitor"), suite(found, "vorlith-sampling")
    for mode, cases in (("monitor", monitor), ("sampling", sampling)):
        if f"mode-{mode}" not in cases:
            failures.append(f"vorlith-{mode} ran in the other mode")
    ref_monitor, ref_sampling = suite(found, "reference-monitor"), suite(found, "reference-sampling")
    checks = (
        ("monitor frequencies", shares(monitor, "freq-"), shares(ref_monitor, "ref-freq-")),
        ("monitor states", shares(monitor, "state-"), shares(ref_monitor, "ref-state-")),
        ("sampling frequencies", ks.renormalised(shares(sampling, "freq-")),
         shares(ref_sampling, "ref-freq-")),
    )
    for label, got, want in checks:
        print(f"{label}:")
        unit = "state" if "states" in label else "MHz"
        failures += [f"{label} {f}" for f in ks.compare_shares(unit, got, want)]
    return failures


def check(log):
    found = results(log)
    for name, cases in sorted(found.items()):
        print(name)
        for case, (result, value) in sorted(cases.items()):
            print(f"  {case}: {result}" + ("" if value is None else f" {value:g}"))
    return verdict(judge(found))


def check_caught(log):
    """Each spoiled copy of the results must be rejected: a share case that
    failed, a share past the tolerance, a failed exit status, a suite that
    reported nothing."""
    found = results(log)
    monitor = suite_key(found, "vorlith-monitor")
    sampling = suite_key(found, "vorlith-sampling")
    reference = suite_key(found, "reference-monitor")
    if not (monitor and sampling and reference):
        return verdict(["the job left no results to spoil"])
    share = next(c for c in sorted(found[monitor]) if c.startswith("freq-"))

    def spoil(change):
        bad = copy.deepcopy(found)
        change(bad)
        return bad

    spoiled = [
        (f"{monitor}/{share} failed",
         spoil(lambda r: r[monitor].update({share: ("fail", r[monitor][share][1])}))),
        (f"{monitor}/{share} {ks.TOLERANCE + 0.5} points from its reference",
         spoil(lambda r: r[monitor].update(
             {share: ("pass", r[reference]["ref-" + share][1] + ks.TOLERANCE + 0.5)}))),
        (f"{sampling}/exit-status failed",
         spoil(lambda r: r[sampling].update({"exit-status": ("fail", 234.0)}))),
        (f"{sampling} reported nothing", spoil(lambda r: r.pop(sampling))),
    ]
    failures = []
    stdout = sys.stdout
    with open(os.devnull, "w") as quiet:
        for label, bad in spoiled:
            sys.stdout = quiet
            try:
                rejected = bool(judge(bad))
            finally:
                sys.stdout = stdout
            print(f"{label}: {'rejected' if rejected else 'ACCEPTED'}")
            if not rejected:
                failures.append(f"{label} was accepted")
    return verdict(failures)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    command, path = sys.argv[1:]
    return {"guest-files": guest_files, "check": check, "check-caught": check_caught}[command](path)


if __name__ == "__main__":
    sys.exit(main())
