#!/usr/bin/env python3
"""Our times next to the baselines' times, from the benchmark binary's JSON output.

Benchmark names are <case>/<table>: the last component names the implementation
("zel" is ours), the rest names the case. Baselines of a case are the other
implementations of the same case, plus those of the case "<group>/baseline"
(group = first component), which stand for every case of that group.

Usage:
  scripts/bench-ratios.py                     run the release binary, print the table
  scripts/bench-ratios.py --json FILE         read a saved --benchmark_out=FILE instead
  scripts/bench-ratios.py --out FILE          run, and keep the JSON in FILE
  scripts/bench-ratios.py -- ARGS...          pass ARGS to the binary
                                              (e.g. --benchmark_filter=lookupHit)

A ratio is our time divided by the baseline's: below 1 we are faster. Times are
real times (pin the run to one core with taskset: the machine may be shared);
with --benchmark_repetitions the median of the repetitions is used. The goals
section reports the project's speed and allocation goals, and the runtime cost table the rows of the runtime's targets
(today's figure, the goal, met or missed); neither ever fails.
"""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile

OURS = "zel"
DEFAULT_BINARY = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "build", "release", "bench",
    "invpcieswitch_bench")
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
#Suffixes the benchmark library appends to a name(iterations : 3, min_time : 0.100,
#real_time, ...); they are settings, not part of the case.
SETTING = re.compile(r"^(\w+:[^/]*|real_time|manual_time|process_time)$")
#Counters the benchmarks report besides their times.
COUNTERS = ("bytes_per_object", "bytes_per_pin")


def run_binary(binary, out_path, extra):
    cmd = [binary, "--benchmark_out=" + out_path, "--benchmark_out_format=json"] + extra
#The binary's console table goes to stderr so that stdout holds only ours.
    result = subprocess.run(cmd, stdout=sys.stderr)
    if result.returncode != 0:
        sys.exit("benchmark binary failed with status %d" % result.returncode)


def split_name(run_name):
    parts = run_name.split("/")
    while len(parts) > 1 and SETTING.match(parts[-1]):
        parts.pop()
    if len(parts) < 2:
        return None
    return "/".join(parts[:-1]), parts[-1]


def load(path):
    """Returns {(case, impl): {"ns": time, "allocs": allocations or None}} in file order."""
    with open(path) as f:
        data = json.load(f)
    iterations = {}
    medians = {}
    order = []
    for b in data.get("benchmarks", []):
        run_name = b.get("run_name", b["name"])
        if run_name not in order:
            order.append(run_name)
        if b.get("error_occurred"):
            iterations.setdefault(run_name, []).append(None)
            continue
        ns = b["real_time"] * UNIT_NS[b.get("time_unit", "ns")]
        entry = {
    "ns" : ns,
           "allocs" : b.get("allocs_per_iter"),
           "peak_per_file" : b.get("peak_per_file"),
           "counters" : {
    k: v for k, v in b.items() if k in COUNTERS
    }}
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[run_name] = entry
        else:
            iterations.setdefault(run_name, []).append(entry)
    results = {}
    for run_name in order:
        key = split_name(run_name)
        if key is None:
            continue
        if run_name in medians:
            results[key] = medians[run_name]
            continue
        runs = iterations.get(run_name, [])
        if not runs or any(r is None for r in runs):
            results[key] = None  # the benchmark reported an error
            continue
        allocs = [r["allocs"] for r in runs if r["allocs"] is not None]
        peaks = [r["peak_per_file"] for r in runs if r["peak_per_file"] is not None]
        results[key] = {
            "ns": statistics.median(r["ns"] for r in runs),
            "allocs": statistics.median(allocs) if allocs else None,
            "peak_per_file": max(peaks) if peaks else None,
            "counters": {
            c: statistics.median(r["counters"][c] for r in runs)
                         for c in runs[0]["counters"]
            }
            ,
        }
    return results


def fmt_time(ns):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= scale:
            return "%.3g %s" % (ns / scale, unit)
    return "%.3g ns" % ns


def fmt_allocs(a):
    if a is None:
        return "-"
    return "%d" % a if float(a).is_integer() else "%.2f" % a


def baselines_of(results, case):
    group = case.split("/")[0]
    shared = group + "/baseline"
    found = []
    for (c, impl), r in results.items():
        if impl != OURS and (c == case or c == shared):
            found.append((impl, r))
    return found


def table(results):
    """Rows grouped by the first name component: [(group, header, rows)]."""
    groups = []
    by_group = {}
    for (case, impl), ours in results.items():
        if impl != OURS:
            continue
        group = case.split("/")[0]
        if group not in by_group:
            by_group[group] = {"impls": [], "rows": []}
            groups.append(group)
        g = by_group[group]
        bases = baselines_of(results, case)
        for impl_name, _ in bases:
            if impl_name not in g["impls"]:
                g["impls"].append(impl_name)
        g["rows"].append((case[len(group) + 1:], ours, dict(bases)))
    out = []
    for group in groups:
        g = by_group[group]
        header = ["case", "ours", "allocs/iter"]
        for impl in g["impls"]:
            header += [impl, "ratio"]
        rows = []
        for label, ours, bases in g["rows"]:
            row = [label]
            if ours is None:
                row += ["error", "-"]
            else:
                row += [fmt_time(ours["ns"]), fmt_allocs(ours["allocs"])]
            for impl in g["impls"]:
                base = bases.get(impl)
                if base is None:
                    row += ["-", "-"]
                elif ours is None:
                    row += [fmt_time(base["ns"]), "-"]
                else:
                    row += [fmt_time(base["ns"]), "%.2fx" % (ours["ns"] / base["ns"])]
            rows.append(row)
        out.append((group, header, rows))
    return out


def print_table(group, header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    print(group)
    for r in [header] + rows:
        cells = [str(c).ljust(widths[0]) if i == 0 else str(c).rjust(widths[i])
                 for i, c in enumerate(r)]
        print("  " + "  ".join(cells))
    print()


def ratio(results, case, impl):
    ours = results.get((case, OURS))
    base = dict(baselines_of(results, case)).get(impl)
    if not ours or not base:
        return None
    return ours["ns"] / base["ns"]


def goals(results):
    """(goal, case, value text, met) for each goal the results cover."""
    out = []
    cases = [c for (c, impl) in results if impl == OURS]
    for case in cases:
        group = case.split("/")[0]
        parts = case.split("/")
        if group in ("lookupHit", "iterateAll"):
            r = ratio(results, case, "unordered_map")
            if r is not None:
                out.append(("no slower than unordered_map", case, "%.2fx" % r, r <= 1.0))
        if group == "lookupHit" and len(parts) > 2 and parts[2] == "64000":
            r = ratio(results, case, "flat_hash_map")
            if r is not None:
                out.append(("within 1.5x of flat_hash_map", case, "%.2fx" % r, r <= 1.5))
        if group == "managedIs" and case.endswith("observers=0"):
            r = ratio(results, case, "plainStore")
            if r is not None:
                out.append(("within 1.5x of the plain store", case, "%.2fx" % r, r <= 1.5))
        m = re.search(r"observers=(\d+)$", case)
        if group == "managedIs" and m and int(m.group(1)) <= 8:
            ours = results.get((case, OURS))
            if ours and ours["allocs"] is not None:
                out.append(("no allocation per walk", case, fmt_allocs(ours["allocs"]),
                            ours["allocs"] == 0))
#Keys crafted to share a bucket cost at most three times ordinary keys.
        if group == "crafted":
            r = ratio(results, case, "ordinary")
            if r is not None:
                out.append(("crafted keys within 3x of ordinary keys", case, "%.2fx" % r,
                            r <= 3.0))
#An update or an unchanged value keeps nothing new; a delete - all only frees.
        if (group == "commandSequenceIs" and parts[1] in ("update", "noChange")) or \
                group == "pinDelAll":
            ours = results.get((case, OURS))
            if ours and ours["allocs"] is not None:
                out.append(("no allocation", case, fmt_allocs(ours["allocs"]),
                            ours["allocs"] == 0))
#The inventory loader next to nlohmann - json's parse of the same text, and
#the peak memory of show and show-- json over the file's size.
        if group == "jsonLoad":
            r = ratio(results, case, "nlohmannParse")
            if r is not None:
                out.append(("load within 2x of nlohmann's parse", case, "%.2fx" % r, r <= 2.0))
        if group == "showPeak":
            ours = results.get((case, OURS))
            if ours and ours.get("peak_per_file") is not None:
                out.append(("peak memory at most 3x the file", case,
                            "%.2fx" % ours["peak_per_file"], ours["peak_per_file"] <= 3.0))
#Attribute - log records : one small record cheap in absolute terms, and a
#string's bytes no dearer than a few plain copies of them.
        if case == "attrLogRecord/u32/encode":
            ours = results.get((case, OURS))
            if ours:
                out.append(("one-record encode under 20 ns", case, fmt_time(ours["ns"]),
                            ours["ns"] < 20.0))
        if group == "attrLogString" and parts[-1] == "encode":
            r = ratio(results, case, "memcpy")
            if r is not None:
                out.append(("encode within 3x memcpy per byte", case, "%.2fx" % r, r <= 3.0))
    return out

#-- -- the generic interface's rows of the speed table
#
#Kept apart from the runtime's rows: each row pairs our case with its "typed"
#baseline and reads its allocation counter from the same runs."today" is the
#figure measured before the work on these goals began, with the same cases
#(release, pinned with taskset, three runs on a shared machine).The pin walk
#by key has two rows : one iterKeyInc per step, and the three calls per step
#(nonNull, iterKey, iterInc) that "today" was measured with.

GENERIC_ROWS = [
#(label, case, allocation counter and its unit, ratio goal, today)
    ("generic get of managed / typed managed()", "genericGet/managed",
     ("allocs_per_iter", "/call"), 8.0, "117x, 1 alloc/call"),
    ("generic set of managed / typed managedIs, no observer", "genericSet/managed",
     ("allocs_per_iter", "/call"), 8.0, "67x, 1 alloc/call"),
    ("walk of 10 000 pins by key / typed iterator", "pinWalk/pins=10000/keyStep",
     ("allocs_per_step", "/step"), 2.0, "14x, 1 alloc/step"),
    ("  the same walk, nonNull / iterKey / iterInc per step", "pinWalk/pins=10000/key",
     ("allocs_per_step", "/step"), 2.0, "14x, 1 alloc/step"),
]


def generic_medians(path):
    """{run name: {"ns": median time, counter: median value, ...}} of every run."""
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        entry = {
k: v for k, v in b.items() if isinstance(v, (int, float))}
        entry["ns"] = b["real_time"] * UNIT_NS[b.get("time_unit", "ns")]
        runs.setdefault(b.get("run_name", b["name"]), []).append(entry)
    return {
name : {
k: statistics.median(e[k] for e in entries if k in e)
                   for k in entries[0]
}
            for
                name, entries in runs.items()}


def generic_table(path):
    """[(label, today, goal, now, met)] for the rows whose cases ran."""
    runs = generic_medians(path)
    rows = []
    for label, case, (counter, unit), goal, today in GENERIC_ROWS:
        ours, base = runs.get(case + "/" + OURS), runs.get(case + "/typed")
        goal_text = "<= %gx, 0 allocs%s" % (goal, unit)
        if not ours or not base:
            if (case + "/" + OURS) in runs or (case + "/typed") in runs:
                rows.append((label, today, goal_text, "error", False))
            continue
        r = ours["ns"] / base["ns"]
        allocs = ours.get(counter)
        now = "%.1fx, %s allocs%s" % (r, fmt_allocs(allocs), unit)
        rows.append((label, today, goal_text, now, r <= goal and allocs == 0))
    return rows


def print_generic_table(rows):
    if not rows:
        return
    header = ("generic interface", "today", "goal", "now", "")
    cells = [header] + [(l, t, g, n, "met" if m else "missed") for l, t, g, n, m in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(header))]
    print()
    for c in cells:
        print("  " + "  ".join(c[i].ljust(widths[i]) for i in range(len(header))).rstrip())

#-- -- the state agents' rows (bench/AgentBench.cpp, bench/AgentProtoBench.cpp)
#
#Kept apart from the runtime's rows. A rate goal compares bytes per second at
#the same number of bytes(the memcpy case copies what the agents wrote); the
#bytes goal compares the "bytes" counters of the two encodings of one tree.

AGENT_RESYNC = "agentResync/switches=1000"
AGENT_FLUSH = "agentFlush/switches=1000"
AGENT_ROWS = [
#(label, kind, our run, baseline run, goal)
    ("one change of managed: mutate, notify, encode / protobuf's encode", "time",
     "agentChange/managed/zel", "agentChange/managed/protobuf", 1.0),
    ("one change of slotKind: mutate, notify, encode / protobuf's encode", "time",
     "agentChange/slotKind/zel", "agentChange/slotKind/protobuf", 1.0),
    ("flush of the tree with every attribute dirty, rate / memcpy's", "rate",
     AGENT_FLUSH + "/zel", AGENT_FLUSH + "/memcpy", 0.25),
    ("full resync of 1 000 switches, rate / memcpy's", "rate",
     AGENT_RESYNC + "/zel", AGENT_RESYNC + "/memcpy", 0.25),
    ("full resync of 1 000 switches, bytes / protobuf's", "bytes",
     AGENT_RESYNC + "/zel", AGENT_RESYNC + "/protobuf", 1.3),
]


def agent_table(path):
    """[(label, goal text, now, met)] for the rows whose two runs are there."""
    runs = generic_medians(path)
    rows = []
    for label, kind, ours_name, base_name, goal in AGENT_ROWS:
        ours, base = runs.get(ours_name), runs.get(base_name)
        if not ours or not base:
            continue
        if kind == "time":
            r = ours["ns"] / base["ns"]
            rows.append((label, "<= %gx" % goal, "%.2fx (%s, %s)" % (
                r, fmt_time(ours["ns"]), fmt_time(base["ns"])), r <= goal))
        elif kind == "rate":
            ours_rate = ours.get("bytes_per_second", 0.0)
            base_rate = base.get("bytes_per_second", 0.0)
            r = ours_rate / base_rate if base_rate else 0.0
            rows.append((label, ">= %g" % goal, "%.4f (%.3g MB/s, %.3g MB/s; %s)" % (
                r, ours_rate / 1e6, base_rate / 1e6, fmt_time(ours["ns"])), r >= goal))
        else:
            r = ours["bytes"] / base["bytes"]
            rows.append((label, "<= %gx" % goal, "%.2fx (%d, %d bytes)" % (
                r, ours["bytes"], base["bytes"]), r <= goal))
    return rows


def print_agent_table(rows):
    if not rows:
        return
    header = ("state agents", "goal", "now", "")
    cells = [header] + [(l, g, n, "met" if m else "missed") for l, g, n, m in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(header))]
    print()
    for c in cells:
        print("  " + "  ".join(c[i].ljust(widths[i]) for i in range(len(header))).rstrip())

#-- -- the runtime cost table
#
#One row per target of the object runtime : what is compared, how today's figure
#is made from the results, and the goal.A row whose cases are not in the results
#prints "not measured"; the rows of the generic interface are in their own
#table(print_generic_table), with the allocation counters beside them.


def time_of(results, case, impl):
    r = results.get((case, impl))
    return r["ns"] if r else None


def counter_of(results, case, impl, counter):
    r = results.get((case, impl))
    return r["counters"].get(counter) if r else None


def ratio_row(results, case, ours, base, limit):
    a, b = time_of(results, case, ours), time_of(results, case, base)
    if a is None or b is None:
        return None
    return ("%s vs %s: %.2fx" % (fmt_time(a), fmt_time(b), a / b), a / b <= limit)


def ratios_row(results, parts):
    """parts: (label, case, ours impl, baseline case, baseline impl, limit)."""
    texts, met = [], True
    for label, case, impl, base_case, base_impl, limit in parts:
        a, b = time_of(results, case, impl), time_of(results, base_case, base_impl)
        if a is None or b is None:
            return None
        texts.append("%s%.2fx" % (label, a / b))
        met = met and a / b <= limit
    return ("; ".join(texts), met)


def slope_row(results):
    def slope(impl):
        one = time_of(results, "managedIs/observers=1", impl)
        eight = time_of(results, "managedIs/observers=8", impl)
        return None if one is None or eight is None else (eight - one) / 7
    ours, base = slope(OURS), slope("function")
    if ours is None or base is None or base <= 0:
        return None
    return ("%.2f ns vs %.2f ns: %.2fx" % (ours, base, ours / base), ours / base <= 1.5)


def empty_switch_row(results):
    b = counter_of(results, "bytes/emptyPcieSwitch", OURS, "bytes_per_object")
    return None if b is None else ("%d bytes" % b, b <= 256)


def pin_bytes_row(results):
    case = "bytes/pins=65536"
    a = counter_of(results, case, OURS, "bytes_per_pin")
    b = counter_of(results, case, "unordered_map", "bytes_per_pin")
    if a is None or b is None:
        return None
    return ("%.0f vs %.0f bytes: %.2fx" % (a, b, a / b), a / b <= 0.8)


COST_ROWS = [
    ("cost per observer of a notification (slope 1 to 8 observers) / a std::function list",
     "<= 1.5x", slope_row),
    ("scalar mutator, 0 observers / inline compare-and-store", "<= 1.2x",
     lambda r: ratios_row(r, [("", "managedIs/observers=0", OURS, "managedIs/baseline",
                               "plainStore", 1.2)])),
    ("generic get of managed / typed managed()", "<= 8x, 0 allocations", None),
    ("generic set of managed / typed managedIs with no observer", "<= 8x, 0 allocations", None),
    ("walk of 10 000 pins through the generic interface, by key / typed iterator",
     "<= 2x, 0 allocations per step", None),
    ("full iteration, 1 000 / 64 000 elements, Name keys / std::unordered_map",
     "<= 0.8x at every size",
     lambda r: ratios_row(r, [("", "iterateAll/name/%d" % n, OURS, "iterateAll/name/%d" % n,
                               "unordered_map", 0.8) for n in (1000, 64000)])),
    ("same, U32 keys", "<= 0.8x at every size",
     lambda r: ratios_row(r, [("", "iterateAll/u32/%d" % n, OURS, "iterateAll/u32/%d" % n,
                               "unordered_map", 0.8) for n in (1000, 64000)])),
    ("lookup hit, U32, 64 000 / absl::flat_hash_map; 1 000 000 / std::unordered_map",
     "<= 1.2x; <= 0.9x",
     lambda r: ratios_row(r, [("", "lookupHit/u32/64000", OURS, "lookupHit/u32/64000",
                               "flat_hash_map", 1.2),
                              ("", "lookupHit/u32/1000000", OURS, "lookupHit/u32/1000000",
                               "unordered_map", 0.9)])),
    ("delete-all, U32, 64 000 / std::unordered_map", "<= 1.0x",
     lambda r: ratios_row(r, [("", "deleteAllByIterator/u32/64000", OURS,
                               "deleteAllByIterator/u32/64000", "unordered_map", 1.0)])),
    ("bytes of an empty PcieSwitch", "<= 256", empty_switch_row),
    ("bytes per pin, 64k pins / unordered_map<uint8_t, shared_ptr<pin>>", "<= 0.8x",
     pin_bytes_row),
]


def print_cost_table(results):
    rows = []
    for label, goal, compute in COST_ROWS:
        if compute is None:
            rows.append((label, "see the generic interface table", goal, "-"))
            continue
        got = compute(results)
        if got is None:
            rows.append((label, "not measured", goal, "-"))
        else:
            rows.append((label, got[0], goal, "met" if got[1] else "missed"))
    header = ("case", "today", "goal", "")
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(4)]
    print("runtime cost table")
    for r in [header] + rows:
        print("  " + "  ".join(c.ljust(widths[i]) for i, c in enumerate(r)).rstrip())
    print()


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # quiet when piped into head
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json", help="read this benchmark JSON file instead of running")
    parser.add_argument("--binary", default=DEFAULT_BINARY, help="the benchmark binary")
    parser.add_argument("--out", help="when running, keep the JSON output here")
    parser.add_argument("args", nargs="*", help="arguments for the binary (after --)")
    opts = parser.parse_args()

    if opts.json:
        path = opts.json
    else:
        if opts.out:
            path = opts.out
        else:
            fd, path = tempfile.mkstemp(suffix=".json")
            os.close(fd)
        try:
            run_binary(opts.binary, path, opts.args)
        except FileNotFoundError:
            sys.exit("no benchmark binary at %s (build the release preset first)" % opts.binary)
    try:
        results = load(path)
        generic = generic_table(path)
        agents = agent_table(path)
    finally:
        if not opts.json and not opts.out:
            os.unlink(path)

    if not results:
        sys.exit("no benchmark results in %s" % path)
    for group, header, rows in table(results):
        print_table(group, header, rows)
    print_cost_table(results)

    checks = sorted(goals(results), key=lambda g: g[0])
    if checks:
        print("goals")
        width = max(len(g) for g, _, _, _ in checks)
        cwidth = max(len(c) for _, c, _, _ in checks)
        for goal, case, value, met in checks:
            print("  %s  %s  %8s  %s" % (goal.ljust(width), case.ljust(cwidth), value,
                                         "met" if met else "missed"))
    print_generic_table(generic)
    print_agent_table(agents)


if __name__ == "__main__":
    main()
