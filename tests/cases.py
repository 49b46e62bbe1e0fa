#!/usr/bin/env python3
"""The table of black-box cases: a simulated board, a command line, and what
vorlith must print, return and leave in the monitor's switch node.

Placeholders in expected text: {prog} is the program path as invoked,
{nan} the target's printf text for a zero-over-zero ratio, and {time_use}
the elapsed milliseconds of the sampling, checked within the case's bounds.

`python3 cases.py --list` prints the case names (CMake registers them).
"""
import ctypes
import sys
from dataclasses import dataclass

from simboard import Dir, Fifo, Link  # noqa: F401  (used by the table below)

# --- the simulated board ----------------------------------------------------

MON = "sys/kernel/debug/zarn_pub_monitor"
GOV = "sys/class/devfreq/scene-frequency/zarn_governor"
GOV_ALT = "sys/class/devfreq/scene-frequency/zarn-governor"
SWITCH_REL = MON + "/enable"
GOV_PATH = "/" + GOV
GOV_ALT_PATH = "/" + GOV_ALT
NO_SWITCH = "No /sys/kernel/debug/zarn_pub_monitor/enable path!\n"
ANY = object()


@dataclass
class Case:
    args: list
    files: dict
    stdout: str
    stderr: str = ""
    status: int = 0
    switch: object = ANY          # final bytes of the switch node, None: absent
    time_use: tuple = (0.0, 1500.0)
    min_wall: float = 0.0         # the run must take at least this long
    after_switch_on: object = None  # what replaces the switch node once it
                                    # holds "1\0" (Dir: cannot be reopened,
                                    # Link to /dev/full: refuses the write)
    stdout_to: str = ""           # "full": /dev/full, "closed": no fd 1,
                                  # "broken_pipe": a pipe without reader
    clock_step: bool = False      # the wall clock steps back an hour
    timeout: float = 90


CASES = {}


def case(name, **kw):
    assert name not in CASES, name
    CASES[name] = Case(**kw)


# --- monitor mode -------------------------------------------------------------

TABLE8 = "256\t512\t768\t1024\t1333\t1536\t1866\t2133\n"
HEADER8 = "256Mhz\t512Mhz\t768Mhz\t1024Mhz\t1333Mhz\t1536Mhz\t1866Mhz\t2133Mhz\t"

STATES = "active 500\nidle 250\npower_down 150\nself_refresh 100\n"
FREQS = "freq cnt 0\n256 MHz 1500\n512 MHz 2500\n768 MHz 6000\n"
STATUS = STATES + "light_cnt: 4\n" + FREQS + "dfs_cnt: 3\n"
TYPICAL = ("\nDDRFreq\t\t" + HEADER8 + "\n"
           "FreqRatio\t15.00%\t25.00%\t60.00%\t\n\n"
           "DDRState\tactive\tidle\tpower_down\tself_refresh\t\n"
           "StateRatio\t50.00%\t\t25.00%\t\t15.00%\t\t10.00%\t\t\n")
STATE_REPORT = TYPICAL[TYPICAL.index("DDRState"):]


def freq_report(ratios, header=HEADER8):
    return ("\nDDRFreq\t\t" + header + "\n" +
            "FreqRatio\t" + "".join(r + "%\t" for r in ratios) + "\n\n")


def state_report(names, ratios):
    return ("DDRState\t" + "".join(n + "\t" for n in names) +
            "\nStateRatio\t" + "".join(r + "%\t\t" for r in ratios) + "\n")


def share(part, whole):
    """What printf("%.2f") makes of part * 100 / whole, both exact integers
    converted to double once, as the tool does."""
    return "%.2f" % (float(part * 100) / float(whole))


def board(status=STATUS, table=TABLE8, gov=GOV, **extra):
    files = {SWITCH_REL: b""}
    if status is not None:
        files[MON + "/status"] = status
    if table is not None:
        files[gov + "/ddrinfo_freq_table"] = table
    files.update(extra)
    return files


def monitor(name, stdout, files=None, args=("-t", "1"), **kw):
    kw.setdefault("switch", b"0\0")
    kw.setdefault("min_wall", 1.0)
    case(name, args=list(args), files=files if files is not None else board(),
         stdout=stdout, **kw)


monitor("monitor_typical", TYPICAL)
monitor("monitor_waits_two_seconds", TYPICAL, args=("-t", "2"), min_wall=2.0)
monitor("monitor_table_blank_separated", TYPICAL,
        board(table="256 512 768 1024 1333 1536 1866 2133\n"))
monitor("monitor_table_more_than_eight", TYPICAL,
        board(table=TABLE8.rstrip("\n") + "\t2400\t2666\n"))
monitor("monitor_table_fewer_than_eight",
        freq_report(["15.00", "25.00", "60.00"],
                    "256Mhz\t512Mhz\t768Mhz\t0Mhz\t0Mhz\t0Mhz\t0Mhz\t0Mhz\t") + STATE_REPORT,
        board(table="256\t512\t768\n"))
monitor("monitor_table_with_units",
        freq_report(["15.00", "25.00", "60.00"],
                    "256Mhz\t0Mhz\t0Mhz\t0Mhz\t0Mhz\t0Mhz\t0Mhz\t0Mhz\t") + STATE_REPORT,
        board(table="256MHz 512MHz 768MHz\n"))
monitor("monitor_governor_with_hyphen", TYPICAL, board(gov=GOV_ALT))

monitor("status_empty", freq_report([]) + state_report([], []), board(status=""))
monitor("status_without_light_cnt",
        freq_report([]) + state_report(["a", "b", "c", "dfs_cnt"],
                                       ["25.00", "25.00", "50.00", "0.00"]),
        board(status="a 1\nb 1\nc 2\ndfs_cnt\n"))
monitor("status_dfs_cnt_right_after_light_cnt",
        freq_report([]) + state_report(["a"], ["100.00"]),
        board(status="a 7\nlight_cnt\ndfs_cnt\nx y 5\n"))
monitor("status_one_frequency_line",
        freq_report([]) + state_report(["a"], ["100.00"]),
        board(status="a 7\nlight_cnt\nhdr x 5\ndfs_cnt\n"))
monitor("status_stops_at_dfs_cnt",
        freq_report(["25.00", "75.00"]) + state_report(["a"], ["100.00"]),
        board(status="a 7\nlight_cnt\nhdr x 5\nf 1 100\nf 2 300\ndfs_cnt\nf 3 600\n"))

# More than 30 state lines: rows 0-29 are states, and the 31st line onward is
# read as the frequency section, the light_cnt line among them.
_states32 = "".join("s%02d 1\n" % n for n in range(1, 33))
monitor("status_more_than_30_state_lines",
        freq_report(["0.00", "0.00", "25.00", "75.00"]) +
        state_report(["s%02d" % n for n in range(1, 31)], ["3.33"] * 30),
        board(status=_states32 + "light_cnt\nx y 10\nx y 30\ndfs_cnt\n"))
_freqs31 = "".join("f %d 1\n" % n for n in range(31))
monitor("status_more_than_30_frequency_lines",
        freq_report([share(1, 29)] * 29) + state_report(["a"], ["100.00"]),
        board(status="a 1\nlight_cnt\n" + _freqs31 + "dfs_cnt\n"))

# A read takes at most 99 characters: the marker split across two reads of
# one long line is not seen, each read is a line of its own, and the long
# name keeps its first 29 characters.
monitor("status_marker_split_across_reads",
        freq_report(["100.00"]) +
        state_report(["x" * 29, "t_cnt", "idle"], ["0.00", "50.00", "50.00"]),
        board(status="x" * 95 + "light_cnt 4\nidle 4\nlight_cnt\nh x 0\nf x 9\ndfs_cnt\n"))
monitor("status_long_state_name",
        freq_report([]) +
        state_report(["averyveryverylongstatenamethatgoeson"[:29], "idle"], ["75.00", "25.00"]),
        board(status="averyveryverylongstatenamethatgoeson 300\nidle 100\nlight_cnt\n"))
monitor("status_times_that_do_not_parse_count_zero",
        freq_report(["25.00", "0.00", "0.00", "75.00"]) +
        state_report(["idle", "active", "busy", "", "sleep"],
                     ["75.00", "0.00", "0.00", "0.00", "25.00"]),
        board(status="idle 300\nactive\nbusy abc\n\nsleep 100\nlight_cnt\n"
                     "hdr x 1\nf 256 100\nf 512\nf 768 zz\nf 1024 300\ndfs_cnt\n"))

# A report larger than a page (a real seq_file hands it out a page at a
# time): lines of 98 characters, one read each, the page ending mid-line.
def _padded(words, time):
    return words + " " * (97 - len(words) - len(str(time))) + str(time) + "\n"


_long_names = ["s%02d" % n + "x" * 26 for n in range(1, 30)]
_page_status = ("".join(_padded(name, n) for n, name in enumerate(_long_names, 1)) +
                "light_cnt\nh x 0\n" +
                "".join(_padded("f x", 10 * n) for n in range(1, 29)) + "dfs_cnt\n")
assert len(_page_status) > 4096
monitor("status_larger_than_a_page",
        freq_report([share(10 * n, 10 * 28 * 29 // 2) for n in range(1, 29)]) +
        state_report(_long_names, [share(n, 29 * 30 // 2) for n in range(1, 30)]),
        board(status=_page_status))

_max, _min = 2**63 - 1, -2**63
_state_sum = 3 * _max + _min
monitor("status_times_at_the_64_bit_limit",
        freq_report(["50.00", "50.00"]) +
        state_report(["a", "b", "c", "d"],
                     [share(_max, _state_sum)] * 3 + [share(_min, _state_sum)]),
        board(status="a 9223372036854775807\nb 9223372036854775807\n"
                     "c 99999999999999999999\nd -99999999999999999999\nlight_cnt\n"
                     "h x 1\nf x 9223372036854775807\nf x 9223372036854775807\ndfs_cnt\n"))
monitor("status_zero_totals",
        freq_report(["inf", "-inf"]) +
        state_report(["a", "b", "c"], ["inf", "-inf", "{nan}"]),
        board(status="a 5\nb -5\nc 0\nlight_cnt\nh x 0\nf x 7\nf x -7\ndfs_cnt\n"))
monitor("status_all_state_times_zero",
        freq_report([]) + state_report(["a", "b"], ["{nan}", "{nan}"]),
        board(status="a 0\nb 0\nlight_cnt\n"))

# Failure rows: the run still ends with 0 and the monitor is switched off.
monitor("status_node_missing",
        "failed get ddr status info" + freq_report([]) +
        "we do not find correct path for ddr_status\n" + state_report([], []),
        board(status=None))
monitor("frequency_table_missing",
        "\nDDRFreq\t\terr : no ddr freq path .\n" + STATE_REPORT, board(table=None))
# The underscore directory exists, so the hyphen one is never tried.
monitor("frequency_table_only_under_hyphen_name",
        "\nDDRFreq\t\terr : no ddr freq path .\n" + STATE_REPORT,
        board(table=None, **{GOV: Dir(), GOV_ALT + "/ddrinfo_freq_table": TABLE8}))
monitor("frequency_table_empty", "\nDDRFreq\t\t" + STATE_REPORT, board(table=""))
# A node that opens but cannot be read (here a directory: read() fails with
# EISDIR) reads as an empty one.
monitor("status_node_unreadable", freq_report([]) + state_report([], []),
        board(status=None, **{MON + "/status": Dir()}))
monitor("switch_cannot_be_reopened", TYPICAL, stderr=NO_SWITCH, status=234,
        after_switch_on=Dir(), switch=ANY)
# The driver refuses the switch-off: the report stands, the monitor stays on.
monitor("switch_off_refused", TYPICAL, status=234, after_switch_on=Link("/dev/full"),
        stderr="vorlith: cannot switch the monitor off: "
               "/sys/kernel/debug/zarn_pub_monitor/enable: No space left on device\n",
        switch=ANY)

# A report that cannot be written fails the run, after the monitor is
# switched off as usual.
LOST_OUTPUT = (("full", "No space left on device"), ("closed", "Bad file descriptor"),
               ("broken_pipe", "Broken pipe"))
for _where, _reason in LOST_OUTPUT:
    monitor("monitor_stdout_" + _where, "", stdout_to=_where,
            stderr="vorlith: write error: " + _reason + "\n", status=1)


# --- sampling mode ------------------------------------------------------------

def sampler(table="256 512 768\n", cur="512\n", overflow="7\n", underflow="3\n", gov=GOV):
    files = {}
    for node, content in (("ddrinfo_freq_table", table), ("ddrinfo_cur_freq", cur),
                          ("scaling_overflow", overflow), ("scaling_underflow", underflow)):
        if content is not None:
            files[gov + "/" + node] = content
    return files


def report(shares, bandwidth, overflow="7\n", underflow="3\n", before=""):
    return (before + "time_use is {time_use}ms\n" +
            "".join(f"{freq}: \t{pct}%\n" for freq, pct in shares) + "unit:10ms\n" +
            "theory_bw = " + "".join(f"{b}\t" for b in bandwidth) + "\n" +
            "overflow  = " + overflow + "underflow = " + underflow)


BW3 = [2048000, 4096000, 6144000]


def sampling(name, stdout, files, args=("-t", "1"), stderr=NO_SWITCH, **kw):
    kw.setdefault("switch", None)
    case(name, args=list(args), files=files, stdout=stdout, stderr=stderr, **kw)


sampling("sampling_worked_example",
         "time_use is {time_use}ms\n256: \t0.00%\n512: \t100.00%\n768: \t0.00%\n"
         "unit:10ms\ntheory_bw = 2048000\t4096000\t6144000\t\n"
         "overflow  = 7\nunderflow = 3\n",
         sampler(), time_use=(500.0, 1500.0))
sampling("sampling_frequency_moves",
         report([(256, "0.20"), (512, "0.40"), (768, "0.20")], BW3),
         sampler(cur=Fifo(["256\n", "512\n", "512\n", "999\n", "768\n", "-1\n"])))
_freqs22 = [100 * n for n in range(1, 23)]
sampling("sampling_table_loads_first_20",
         report([(f, "0.20" if f == 2000 else "0.00") for f in _freqs22[:20]],
                [f * 8000 for f in _freqs22[:20]]),
         sampler(table=" ".join(map(str, _freqs22)) + "\n",
                 cur=Fifo(["2000\n", "2100\n", "-1\n"])))
sampling("sampling_table_empty", report([], []),
         sampler(table="", cur=Fifo(["512\n", "-1\n"])))
sampling("sampling_table_with_unit", report([(512, "0.20")], [4096000]),
         sampler(table="512MHz 768MHz\n", cur=Fifo(["512\n", "768\n", "-1\n"])))
sampling("sampling_table_duplicate", report([(512, "0.20"), (512, "0.00")], [4096000] * 2),
         sampler(table="512\n512\n", cur=Fifo(["512\n", "-1\n"])))
sampling("sampling_table_zero_frequency", report([(512, "0.20")], [0, 4096000]),
         sampler(table="0 512\n", cur=Fifo(["0\n", "512\n", "-1\n"])))
sampling("sampling_bandwidth_past_32_bits",
         report([(300000, "0.00"), (-1, "0.00"), (512, "0.20")], [2400000000, -8000, 4096000]),
         sampler(table="300000 -1 4294967808\n", cur=Fifo(["4294967808\n", "-1\n"])))
sampling("sampling_governor_with_hyphen", report([(256, "0.00"), (512, "0.20"), (768, "0.00")], BW3),
         sampler(gov=GOV_ALT, cur=Fifo(["512\n", "-1\n"])))

sampling("current_frequency_missing",
         report([(256, "0.00"), (512, "0.00"), (768, "0.00")], BW3), sampler(cur=None),
         stderr=NO_SWITCH + "read_node:failed open the file " + GOV_PATH + "/ddrinfo_cur_freq\n",
         time_use=(0.0, 100.0))
sampling("current_frequency_not_a_number",
         report([(256, "0.20"), (512, "0.00"), (768, "0.00")], BW3, before="freq does not exist"),
         sampler(cur=Fifo(["256\n", "n/a\n"])))
sampling("current_frequency_negative",
         report([(256, "0.00"), (512, "0.00"), (768, "0.00")], BW3),
         sampler(cur="-5\n"), time_use=(0.0, 100.0))
sampling("frequency_table_node_missing", "", sampler(table=None), status=234,
         stderr=NO_SWITCH + "get_init_freq_count:failed opened file:" + GOV_PATH +
         "/ddrinfo_freq_table")
sampling("governor_directories_missing", "", {"sys/class/devfreq/scene-frequency": Dir()},
         status=234, stderr=NO_SWITCH + "get_init_freq_count:failed opened file:" +
         GOV_ALT_PATH + "/ddrinfo_freq_table")

sampling("counters_missing_and_empty",
         report([(512, "0.20")], [4096000], overflow="unavailable\n", underflow="\n"),
         sampler(table="512\n", cur=Fifo(["512\n", "-1\n"]), overflow=None, underflow=""),
         stderr=NO_SWITCH + "failed open the file " + GOV_PATH + "/scaling_overflow\n")
sampling("counters_without_line_end_and_long",
         report([(512, "0.20")], [4096000], overflow="12\n", underflow="u" * 255 + "\n"),
         sampler(table="512\n", cur=Fifo(["512\n", "-1\n"]), overflow="12",
                 underflow="u" * 300 + "\nsecond line\n"))
sampling("nodes_unreadable",
         report([], [], before="freq does not exist", overflow="\n", underflow="3\n"),
         {GOV + "/ddrinfo_freq_table": Dir(), GOV + "/ddrinfo_cur_freq": Dir(),
          GOV + "/scaling_overflow": Dir(), GOV + "/scaling_underflow": "3\n"})
sampling("counters_missing_both",
         report([(512, "0.20")], [4096000], overflow="unavailable\n", underflow="unavailable\n"),
         sampler(table="512\n", cur=Fifo(["512\n", "-1\n"]), overflow=None, underflow=None),
         stderr=NO_SWITCH + "failed open the file " + GOV_PATH + "/scaling_overflow\n" +
         "failed open the file " + GOV_PATH + "/scaling_underflow\n")


# The driver refuses the switch-on: no monitor is on, so the run samples.
sampling("switch_on_refused", report([(256, "0.00"), (512, "100.00"), (768, "0.00")], BW3),
         {**sampler(), SWITCH_REL: Link("/dev/full")}, time_use=(500.0, 1500.0),
         stderr="vorlith: cannot switch the monitor on: "
                "/sys/kernel/debug/zarn_pub_monitor/enable: No space left on device\n",
         switch=ANY)
for _where, _reason in LOST_OUTPUT:
    sampling("sampling_stdout_" + _where, "", sampler(),
             stdout_to=_where, status=1,
             stderr=NO_SWITCH + "vorlith: write error: " + _reason + "\n")
# Nothing written to a closed stdout is no write error.
sampling("closed_stdout_nothing_written", "", sampler(table=None), stdout_to="closed",
         status=234, stderr=NO_SWITCH + "get_init_freq_count:failed opened file:" +
         GOV_PATH + "/ddrinfo_freq_table")
# The elapsed time follows the monotonic clock, not a wall clock that steps.
sampling("sampling_wall_clock_steps_back", report([(256, "0.00"), (512, "100.00"), (768, "0.00")], BW3),
         sampler(), clock_step=True, time_use=(500.0, 1500.0))


# --- node numbers read as the C library's fscanf("%d") reads them -------------

_libc = ctypes.CDLL(None)
_libc.fmemopen.restype = ctypes.c_void_p
_libc.fmemopen.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p]
_libc.fclose.argtypes = [ctypes.c_void_p]


def libc_fscanf_d(content):
    """The number fscanf(f, "%d") gives for a node holding content, or None."""
    data = content.encode("latin-1")
    stream = _libc.fmemopen(data, len(data), b"r")
    value = ctypes.c_int(0)
    got = _libc.fscanf(ctypes.c_void_p(stream), b"%d", ctypes.byref(value))
    _libc.fclose(stream)
    return value.value if got == 1 else None


NODE_NUMBERS = [
    ("plain", "512\n"), ("space_before", "  \n\t+42\n"), ("minus_zero", "-0\n"),
    ("hex_prefix", "0x1f\n"), ("leading_zeros", "007\n"), ("int_max", "2147483647\n"),
    ("past_int_max", "2147483648\n"), ("wraps_to_512", "4294967808\n"),
    ("past_int_min", "-2147483649\n"), ("past_long", "99999999999999999999\n"),
    ("past_long_negative", "-99999999999999999999\n"), ("past_2_to_64", "18446744073709551617\n"),
    ("past_minus_2_to_64", "-18446744073709551617\n"), ("trailing_text", "12abc\n"),
    ("two_signs", "+-3\n"), ("all_space_kinds", "\v\f\r 9\n"), ("sign_then_space", "- 5\n"),
    ("blank", "\n"), ("word", "abc\n"), ("exponent", "1e3\n"), ("nul_first", "\x005\n"),
    ("no_line_end", "640"),
]

# The same content in the frequency table and in the current-frequency node:
# the table shows the number in its share line and bandwidth column, and the
# current frequency matches it on every sample (a full second, 100 %).
for _label, _content in NODE_NUMBERS:
    _value = libc_fscanf_d(_content)
    if _value is None:
        _stdout = report([], [], before="freq does not exist")
    elif _value < 0:
        # A negative reading ends the sampling before it is counted.
        _stdout = report([(_value, "0.00")], [_value * 8000])
    else:
        # 0 is counted like any reading but gets no share line.
        _stdout = report([(_value, "100.00")] if _value else [], [_value * 8000])
    sampling("node_number_" + _label, _stdout, sampler(table=_content, cur=_content))


# --- command line -------------------------------------------------------------

USAGE = ("Lost time parameter .\n"
         "--------------------------------\n"
         "{prog} Usage is :\n"
         "    {prog} -t howlongtime\n"
         "example : \n"
         "    vorlith -t 60\n"
         "--------------------------------\n")

for _name, _args, _stderr in (
        ("no_options", [], ""),
        ("operand_only", ["10"], ""),
        ("other_option", ["-x"], "{prog}: invalid option -- 'x'\n"),
        ("t_without_argument", ["-t"], "{prog}: option requires an argument -- 't'\n")):
    # The switch node exists and must stay untouched.
    case("usage_" + _name, args=_args, files=board(), stdout=USAGE, stderr=_stderr,
         status=234, switch=b"")
# A run that already failed keeps its status when its output is lost too.
case("usage_stdout_full", args=[], files=board(), stdout="", stdout_to="full", status=234,
     stderr="vorlith: write error: No space left on device\n", switch=b"")

# The duration shows in the sample plan: 33 readings of 512, then a negative
# one that ends the sampling, make 33 * 100 / (500 * seconds) percent.
_clamps = [
    ("zero", ["-t", "0"], 33), ("one", ["-t", "1"], 1), ("max", ["-t", "33"], 33),
    ("past_max", ["-t", "34"], 33), ("thousand", ["-t", "1000"], 33),
    ("empty", ["-t", ""], 33), ("no_digits", ["-t", "abc"], 33),
    ("trailing_letter", ["-t", "5x"], 5), ("space_and_sign", ["-t", "  +3"], 3),
    ("negative", ["-t", "-5"], 33), ("narrowed_negative", ["-t", "4294967295"], 33),
    ("narrowed_to_one", ["-t", "4294967297"], 1), ("past_long", ["-t", "99999999999999999999"], 33),
    ("past_2_to_64", ["-t", "18446744073709551617"], 33),
    ("attached", ["-t5"], 5), ("repeated", ["-t", "5", "-t", "7"], 7),
    ("operand_ignored", ["extra", "-t", "3"], 3),
]
for _name, _args, _seconds in _clamps:
    sampling("duration_" + _name, report([(512, share(33, 500 * _seconds))], [4096000]),
             sampler(table="512\n", cur=Fifo(["512\n"] * 33 + ["-1\n"])), args=_args)
sampling("duration_other_option_ignored", report([(512, share(33, 500 * 2))], [4096000]),
         sampler(table="512\n", cur=Fifo(["512\n"] * 33 + ["-1\n"])), args=["-q", "-t", "2"],
         stderr="{prog}: invalid option -- 'q'\n" + NO_SWITCH)


if __name__ == "__main__":
    if sys.argv[1:] == ["--list"]:
        print("\n".join(CASES))
