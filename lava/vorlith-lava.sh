#!/bin/sh
# Runs vorlith on the board and hands its figures to LAVA as test cases:
#
#   vorlith-lava.sh [VORLITH [DURATION]]     (defaults: vorlith, 10)
#
# Monitor mode: freq-<MHz>mhz and state-<name> in percent of the measured
# time. Sampling mode: freq-<MHz>mhz in percent of the planned samples,
# time-use in ms, overflow and underflow as counts. Always: mode-monitor or
# mode-sampling, and exit-status (pass when vorlith exited 0). A share that
# is not a number (a zero total prints inf or nan) is a failed case without
# a measurement. The report itself goes to the log as vorlith printed it.
#
# POSIX sh and awk only: it runs under busybox. Outside LAVA (no
# lava-test-case on the PATH) it prints the cases it would report.
vorlith=${1:-vorlith}
duration=${2:-10}

out=$(mktemp) || exit 1
err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT
"$vorlith" -t "$duration" >"$out" 2>"$err"
status=$?
cat "$out"
cat "$err" >&2

report() {
	if command -v lava-test-case >/dev/null 2>&1; then
		if [ -n "$3" ]; then
			lava-test-case "$1" --result "$2" --measurement "$3" --units "$4"
		else
			lava-test-case "$1" --result "$2"
		fi
	else
		echo "$1 $2${3:+ $3 $4}"
	fi
}

awk -v status="$status" '
function clean(s) {
	s = tolower(s)
	gsub(/[^a-z0-9_.-]/, "_", s)
	return s
}
# One case per figure; the same name twice gets the row number appended.
function figure(name, text, units,    value) {
	if (seen[name]++)
		name = name "-" seen[name]
	value = text
	sub(/%$/, "", value)
	if (value ~ /^-?[0-9]+(\.[0-9]+)?$/)
		print name, "pass", value, units
	else
		print name, "fail"
}
# Fields of a tab-separated line after its label, empty ones dropped.
function fields(line, out,    n, all, i, k) {
	n = split(line, all, "\t")
	k = 0
	for (i = 2; i <= n; i++)
		if (all[i] != "")
			out[++k] = all[i]
	return k
}
# A header whose columns are not all "<number>Mhz" names no column; an
# empty frequency table leaves the state names on the same line.
/DDRFreq\t/ {
	mode = "monitor"
	line = substr($0, index($0, "DDRFreq"))
	state_at = index(line, "DDRState\t")
	if (state_at) {
		states = substr(line, state_at)
		line = substr(line, 1, state_at - 1)
	}
	ncols = fields(line, cols)
	for (i = 1; i <= ncols; i++)
		if (cols[i] !~ /^-?[0-9]+Mhz$/)
			ncols = 0
	if (!state_at)
		next
	$0 = states
}
/^FreqRatio\t/ {
	n = fields($0, v)
	for (i = 1; i <= n; i++) {
		mhz = i <= ncols ? cols[i] : ""
		sub(/Mhz$/, "", mhz)
		if (mhz == "" || mhz == "0")
			figure("freq-row-" i, v[i], "percent")
		else
			figure("freq-" clean(mhz) "mhz", v[i], "percent")
	}
	next
}
/^DDRState\t/ {
	nstates = split(substr($0, 10), names, "\t")
	next
}
/^StateRatio\t/ {
	n = fields($0, v)
	for (i = 1; i <= n; i++) {
		if (i <= nstates && names[i] != "")
			figure("state-" clean(names[i]), v[i], "percent")
		else
			figure("state-row-" i, v[i], "percent")
	}
	next
}
/time_use is -?[0-9.]+ms$/ {
	mode = "sampling"
	t = substr($0, index($0, "time_use is ") + 12)
	sub(/ms$/, "", t)
	figure("time-use", t, "ms")
	next
}
mode == "sampling" && /^-?[0-9]+: \t/ {
	split($0, f, ": \t")
	figure("freq-" clean(f[1]) "mhz", f[2], "percent")
	next
}
/^overflow  = / { figure("overflow", substr($0, 13), "count"); next }
/^underflow = / { figure("underflow", substr($0, 13), "count"); next }
END {
	if (mode != "")
		print "mode-" mode, "pass"
	print "exit-status", status == 0 ? "pass" : "fail", status, "status"
}' "$out" | while read -r name result measurement units; do
	report "$name" "$result" "$measurement" "$units"
done
exit 0
