#!/usr/bin/env python3
"""Runs the network scenarios of tests/net at full length and prints their
figures as a table, each beside its goal (root; about 10 minutes).

    scripts/net-figures.py [--tool PATH] [--quick] [--only ROW ...] [--json FILE]

--quick runs them at the tests' lengths (partitions of 10 s). Rows: partition,
partition-delay, partition-long, flapping, kill9, kill9-delay, sync64, sync128,
loss. Each row is a run of its own on a fresh test network; what a verdict
found wrong (a state file from no version, a mirror behind) is listed under
the table. The 5 % loss row divides the mirrors' initial sync by a plain TCP
copy of the same bytes to the same hosts under the same loss, interleaved in
one run.
"""

import argparse
import json
import os
import signal
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "net"))
import scenarios  # noqa: E402


def rows(quick):
    part = "10" if quick else "20"
    long_part = "10" if quick else "120"
    flap = "10" if quick else "30"
    rounds = "1" if quick else "5"
    return {
        "partition": ("3 of 8 mirrors partitioned for %s s while 5 edits happen; heal" % part,
                      ["partition", "--seconds", part]),
        "partition-delay": ("the same at 50 ± 10 ms",
                            ["partition", "--seconds", part, "--delay", "50", "--jitter", "10"]),
        "partition-long": ("1 mirror partitioned for %s s" % long_part,
                           ["partition-one", "--seconds", long_part, "--bound", "240"]),
        "flapping": ("partitions that come and go for %s s on 4 of 8 mirrors, 50 ± 10 ms" % flap,
                     ["flapping", "--seconds", flap, "--delay", "50", "--jitter", "10"]),
        "kill9": ("kill -9 of the publisher during a resync to 8 mirrors, 3 rounds",
                  ["kill9"]),
        "kill9-delay": ("the same at 50 ± 10 ms",
                        ["kill9", "--delay", "50", "--jitter", "10"]),
        "sync64": ("64 mirrors, initial sync", ["sync64"]),
        "sync128": ("128 mirrors, initial sync", ["sync128"]),
        "loss": ("8 mirrors at 50 ± 10 ms, 0 / 1 / 5 % loss",
                 ["loss", "--losses", "0", "1", "5", "--rounds", rounds]),
    }


def s(x):
    return "—" if x is None else f"{x:.2f} s"


def span(xs):
    xs = [x for x in xs if x is not None]
    if not xs:
        return "—"
    lo, hi = min(xs), max(xs)
    return f"{lo:.2f} s" if abs(hi - lo) < 0.005 else f"{lo:.2f}–{hi:.2f} s"


def strays(f):
    n = f.get("strays")
    return "—" if n is None else f"{n} state files from no version"


def cells(name, f):
    """The figures of a row and the goals they answer."""
    if "options" not in f:
        return [("did not run", "")]
    if name.startswith("partition"):
        reported = list((f.get("loss_reported_s") or {}).values())
        told = ("never reported" if all(r is None for r in reported)
                else "loss reported after " + span(reported) +
                (f" ({sum(r is None for r in reported)} never)" if None in reported else ""))
        return [(f"converged {s(f.get('converged_after_heal_s'))} after the heal", "≤ 3 s"),
                (told, "within the peer timeout + 1 s"),
                (strays(f), "0")]
    if name == "flapping":
        return [(f"an edit reached a mirror {s(f.get('worst_behind_s'))} late at worst", ""),
                (f"converged {s(f.get('converged_after_heal_s'))} after the last heal", "≤ 3 s"),
                (strays(f), "0")]
    if name.startswith("kill9"):
        whole = f.get("mirrors_whole_at_the_kill")
        return [(f"all equal {span(f.get('equal_after_restart_s') or [])} after the restart "
                 f"(mirrors already whole at each kill: {whole})", "≤ 1 s, 0 stuck"),
                (strays(f), "0")]
    if name.startswith("sync"):
        goal = "≤ 0.5 s" if name == "sync64" else "≤ 1 s"
        out = [(f"initial sync {s(f.get('initial_sync_s'))} (mirrors let go over "
                f"{s(f.get('starts_spread_s'))})", goal),
               (f"publisher {f.get('publisher_cpu_s', 0):.1f} s of CPU, peak RSS "
                f"{f.get('publisher_hwm_mb', 0):.0f} MB ({f.get('publisher_hwm_ratio', 0):.1f}x "
                f"its {f.get('publisher_hwm_alone_mb', 0):.0f} MB with no mirror)",
                "≤ 2x" if name == "sync128" else ""),
               (f"publisher stopped {s(f.get('publisher_stop_s'))} after SIGTERM, once its "
                f"mirrors had gone", "")]
        return out
    if name == "loss":
        out = [(f"full sync: {f.get('full_sync_bytes')} bytes per mirror", "")]
        for pct, r in (f.get("loss") or {}).items():
            ratios = [x for x in r["ratio"] if x is not None]
            out.append((f"{float(pct):g} % loss: initial sync {span(r['initial_sync_s'])}, "
                        f"TCP copy {span(r['tcp_copy_s'])}, ratio "
                        f"{statistics.median(ratios):.2f} (median of {len(ratios)})"
                        if ratios else f"{pct} %: no sync", "≤ 1.5x" if float(pct) == 5 else ""))
        return out
    return [(json.dumps(f), "")]


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tool", default=os.path.join(ROOT, "build", "release", "tools",
                                                  "pcie-inventory"))
    p.add_argument("--quick", action="store_true")
    p.add_argument("--only", nargs="+")
    p.add_argument("--json", help="write every run's figures to FILE")
    a = p.parse_args(argv)
    why = scenarios.cannot_run()
    if why:
        print(f"net-figures: {why}", file=sys.stderr)
        return 2
    table = rows(a.quick)
    chosen = a.only or list(table)
    unknown = [x for x in chosen if x not in table]
    if unknown:
        print(f"net-figures: no row {unknown}; rows: {' '.join(table)}", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    results, failed = {}, []
    for name in chosen:
        title, argv_ = table[name]
        args = scenarios.arguments(["--tool", a.tool] + argv_)
        print(f"net-figures: {name}: {title}", file=sys.stderr)
        ok, figures = scenarios.run_scenario(args)
        results[name] = figures
        if not ok:
            failed += [f"{name}: {x}" for x in figures.get("problems", [])]
    options = next((f["options"] for f in results.values() if "options" in f), {})
    passed = "; ".join(f"{k} {' '.join(v)}" for k, v in options.items() if v)
    print(f"\n{a.tool}, options passed: {passed or 'none'}\n")
    print("| scenario (1 000 switches) | figure | goal |")
    print("|---|---|---|")
    for name in chosen:
        for i, (figure, goal) in enumerate(cells(name, results[name])):
            print(f"| {table[name][0] if i == 0 else ''} | {figure} | {goal} |")
    if failed:
        print("\nVerdicts that did not hold:")
        for x in failed:
            print(f"- {x}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
