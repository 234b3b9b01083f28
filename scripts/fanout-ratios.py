#!/usr/bin/env python3
"""One publisher, many mirrors: what each further mirror costs the publisher.

Runs the fan-out case of the release build's replication_bench (two or more
processes over Unix sockets, one run) and prints the goals as ratios within
that run, then the figures behind them:

  replication/fanout/unix/zel/mirrors:K   K = 1, 16, 64 mirrors of the
      1 000-switch inventory served through one fan-out, as publish serves
      them: synced, then the churn (100 000 changes, each finding every
      mirror's copy of the log within 256 KiB). The publisher pins itself to
      one core once its mirrors are started (they keep every core). Counters:
      items_per_second (changes per second until the slowest mirror applied
      the last), publisher_cpu_ns_per_change, publisher_base_kb (VmRSS with
      the tree, no mirror: a fan-out binds nothing before the first),
      publisher_rss_kb (VmRSS with the
      K mirrors in step, after the churn), publisher_peak_sync_kb (VmHWM over
      the K full sends), unbind_ms (letting every mirror go), leaves.
  replication/fanout/unix/zel/stopped:16  the same with one mirror stopped
      (SIGSTOP) once in step: the others' rate and the publisher's RSS next
      to mirrors:16.
  replication/fanout/resync/unix/zel/mirrors:8  8 mirrors resync 10 000
      switches at once: publisher_peak_kb (VmHWM over the full sends) over
      publisher_base_kb.

A goal whose case does not exist yet shows "not built yet", and one that a
script of its own measures names that script. The table never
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
CASE = re.compile(r"^replication/fanout/(resync/)?unix/zel/(mirrors|stopped):(\d+)")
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
    cases = {}
    for b in data.get("benchmarks", []):
        m = CASE.match(b.get("name", ""))
        if m and not b.get("error_occurred"):
            kind = "resync" if m.group(1) else m.group(2)
            cases[(kind, int(m.group(3)))] = b
    return cases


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

    def rate(k, kind="mirrors"):
        return r[(kind, k)]["items_per_second"] if (kind, k) in r else None

    def counter(kind, k, name):
        return r[(kind, k)][name] if (kind, k) in r else None

    def ratio(a, b):
        return a / b if a is not None and b else None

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
        ratio(counter("mirrors", 64, "publisher_rss_kb"),
              counter("mirrors", 64, "publisher_base_kb")), 1.5, False)
    row("publisher peak RSS while 8 mirrors resync 10 000 switches / with none", "<= 1.5x",
        ratio(counter("resync", 8, "publisher_peak_kb"),
              counter("resync", 8, "publisher_base_kb")), 1.5, False)
    row("one of 16 mirrors stopped: the others' changes/s / none stopped", ">= 0.9",
        ratio(rate(16, "stopped"), rate(16)), 0.9, True)
    row("one of 16 mirrors stopped: publisher RSS / none stopped", "<= 1.1x",
        ratio(counter("stopped", 16, "publisher_rss_kb"),
              counter("mirrors", 16, "publisher_rss_kb")), 1.1, False)
    # Measured by scripts of their own, which start publishers and relays.
    rows.append(("reload CPU after a one-attribute edit / show of the same file", "<= 1.3x",
                 "scripts/reload-ratios.py", ""))
    rows.append(("256 mirrors through 16 relays: time until all equal a fresh edit, p99",
                 "<= 100 ms", "scripts/relay-figures.py", ""))

    widths = [max(len(x[i]) for x in rows) for i in range(4)]
    for x in rows:
        print("  " + "  ".join(c.ljust(widths[i]) for i, c in enumerate(x)).rstrip())
    print()
    for kind, k in sorted(r):
        b = r[(kind, k)]
        if kind == "resync":
            print("  %3d mirrors resync 10 000 switches: publisher peak RSS %.1f MB, %.1f MB once "
                  "in step (none: %.1f MB)" % (k, b["publisher_peak_kb"] / 1024,
                                              b["publisher_rss_kb"] / 1024,
                                              b["publisher_base_kb"] / 1024))
            continue
        print("  %3d mirrors%s: %9.0f changes/s, publisher CPU %8.0f ns/change (mirrors "
              "together %.0f ns), RSS %6.1f MB (none: %.1f MB, peak over the full sends: "
              "%.1f MB), all let go in %.1f ms, %d left the log" % (
                  k, " (one stopped)" if kind == "stopped" else "", b["items_per_second"],
                  b["publisher_cpu_ns_per_change"], b.get("mirrors_cpu_ns_per_change", 0),
                  b["publisher_rss_kb"] / 1024,
                  b["publisher_base_kb"] / 1024, b["publisher_peak_sync_kb"] / 1024,
                  b["unbind_ms"], b.get("leaves", 0)))


if __name__ == "__main__":
    main()
