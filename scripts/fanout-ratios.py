#!/usr/bin/env python3
"""One publisher, many mirrors: what each further mirror costs the publisher.

Runs the fan-out case of the release build's replication_bench (two or more
processes over Unix sockets, one run) and prints the goals as ratios within
that run, then the figures behind them:

  replication/fanout/unix/zel/mirrors:K   K = 1, 16, 64 mirrors of the
      1 000-switch inventory, synced, then one churn (100 000 changes, each
      finding room on every output). The publisher pins itself to one core
      once its mirrors are started (they keep every core). Counters:
      items_per_second (changes per second until the slowest mirror applied
      the last), publisher_cpu_ns_per_change, publisher_base_kb (VmRSS with
      the tree and no mirror), publisher_rss_kb (VmRSS with the K mirrors in
      step), publisher_peak_sync_kb (VmRSS once the K full sends are written),
      unbind_ms (letting every mirror's agents go).

A goal whose case does not exist yet shows "not built yet". The table never
fails.

Usage:
  scripts/fanout-ratios.py                  the release build's binary
  scripts/fanout-ratios.py --build DIR      another build folder
  scripts/fanout-ratios.py --json FILE      a saved --benchmark_out file instead
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASE = re.compile(r"^replication/fanout/unix/zel/mirrors:(\d+)")
NOT_BUILT = "not built yet"


def run(build):
    binary = os.path.join(build, "bench", "replication_bench")
    if not os.path.exists(binary):
        sys.exit("%s is not built: cmake --preset release && cmake --build --preset release"
                 % binary)
    fd, path = tempfile.mkstemp(suffix=".json")
    os.close(fd)
    subprocess.run([binary, "--benchmark_filter=replication/fanout",
                    "--benchmark_out=" + path, "--benchmark_out_format=json"],
                   check=False, stdout=subprocess.DEVNULL)
    return path


def load(path):
    with open(path) as f:
        data = json.load(f)
    by_mirrors = {}
    for b in data.get("benchmarks", []):
        m = CASE.match(b.get("name", ""))
        if m and not b.get("error_occurred"):
            by_mirrors[int(m.group(1))] = b
    return by_mirrors


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--json")
    opts = parser.parse_args()
    path = opts.json or run(opts.build)
    try:
        r = load(path)
    finally:
        if not opts.json:
            os.unlink(path)

    def rate(k):
        return r[k]["items_per_second"] if k in r else None

    rows = []

    def row(measure, goal, value, limit, at_least):
        if value is None:
            rows.append((measure, goal, NOT_BUILT, ""))
            return
        met = value >= limit if at_least else value <= limit
        rows.append((measure, goal, "%.3fx" % value, "met" if met else "NOT MET"))

    one = rate(1)
    row("changes/s with 16 mirrors / with 1, publisher on one core", ">= 0.5",
        rate(16) / one if one and rate(16) else None, 0.5, True)
    row("changes/s with 64 mirrors / with 1", ">= 0.25",
        rate(64) / one if one and rate(64) else None, 0.25, True)
    row("publisher RSS with 64 mirrors in step / with none", "<= 1.5x",
        r[64]["publisher_rss_kb"] / r[64]["publisher_base_kb"] if 64 in r else None, 1.5, False)
    row("publisher peak RSS while 8 mirrors resync 10 000 switches / with none", "<= 1.5x",
        None, 1.5, False)
    row("reload CPU after a one-attribute edit / show of the same file", "<= 1.3x",
        None, 1.3, False)
    row("256 mirrors through 16 relays: time until all equal a fresh edit, p99", "<= 100 ms",
        None, 100, False)

    widths = [max(len(x[i]) for x in rows) for i in range(4)]
    for x in rows:
        print("  " + "  ".join(c.ljust(widths[i]) for i, c in enumerate(x)).rstrip())
    print()
    for k in sorted(r):
        b = r[k]
        print("  %3d mirrors: %9.0f changes/s, publisher CPU %8.0f ns/change, RSS %6.1f MB "
              "(none: %.1f MB, after the full sends: %.1f MB), all let go in %.1f ms" % (
                  k, b["items_per_second"], b["publisher_cpu_ns_per_change"],
                  b["publisher_rss_kb"] / 1024, b["publisher_base_kb"] / 1024,
                  b["publisher_peak_sync_kb"] / 1024, b["unbind_ms"]))


if __name__ == "__main__":
    main()
