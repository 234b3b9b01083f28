#!/usr/bin/env python3
"""The replication goals: our figures next to the peers' (protobuf, Cyclone DDS).

Runs the peer benchmarks of bench/peers (peers_protobuf_bench, peers_dds_bench)
and our benchmark binaries (every other *_bench of the build's bench folder),
then prints one table with a row per goal and the peers' own figures below it.
A goal whose benchmark of ours does not exist yet shows "not built yet".

Usage:
  scripts/peer-ratios.py                    run the release build's binaries
  scripts/peer-ratios.py --build DIR        another build folder (build/asan, ...)
  scripts/peer-ratios.py --json FILE...     read saved --benchmark_out files instead
  scripts/peer-ratios.py -- ARGS...         pass ARGS to every binary
                                            (e.g. --benchmark_min_time=0.1)

Our benchmarks, by the names this script reads (Google Benchmark names;
/manual_time and other settings may follow). They replicate the inventory of
bench/peers/PeerInventory.h (kInventoryShape: 1 000 switches, 8 001 entities)
between two processes over a Unix-domain socket, as the peers do:

  replication/changesPerSecond/unix/zel
      publisher -> mirror, one change per item: items_per_second is changes per
      second (from the first change until the mirror has applied the last).
      Counter bytes_per_change: bytes written on the socket per change.
      Shown below the goals when present: mirror_cpu_ns_per_change (the
      mirror's CPU time per change; the publisher's is cpu_time per change).
  replication/fullResync/unix/zel
      a full resync of the tree to a new mirror: the time (real_time) until the
      mirror holds the whole tree. Counters: bytes (written on the socket),
      mirror_rss_kb and publisher_rss_kb (VmRSS of each process holding the
      tree once the resync is done). Shown below the goals when present:
      mirror_cpu_ms (the mirror's CPU time for the resync), connect_ms.
  replication/fullResyncEveryAttribute/unix/zel
      the same for the tree with no attribute left at its default
      (peers::everyAttributeSet): counter bytes.

The peers' benchmarks the rows use:

  replication/changesPerSecond/dds/cyclonedds   items_per_second: keyed writes
      per second delivered to a subscriber process (its final state), the
      writes batched (bench/peers/DdsTree.h: the domain as a tuned deployment
      configures it, heartbeat and retransmit timers included)
  replication/changesPerSecond/unix/wire        bytes_per_second of the socket
      in 64 KiB writes; the ceiling of an encoding is that rate divided by its
      bytes_per_change
  replication/lateJoiner/dds/cyclonedds         time for a late joiner to read
      as many keyed instances as the tree has entities
  treeEncode/switches=1000/protobuf             bytes: the tree as one message
  treeEncodeEveryAttribute/switches=1000/protobuf   the same, every attribute set
  replication/fullResync/unix/protobuf          the time of the full transfer over
      a Unix socket; mirror_rss_kb, publisher_rss_kb

The table never fails. The peers build when their packages are installed
(scripts/setup.sh): without one of them its rows stay empty, without both the
script stops.
"""

import argparse
import glob
import json
import os
import runpy
import signal
import statistics
import subprocess
import sys
import tempfile
import types

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

#The name splitting, time units and runner of the benchmark - ratio script.
bench_ratios = types.SimpleNamespace(**runpy.run_path(os.path.join(HERE, "bench-ratios.py")))

PEER_BINARIES = ["peers_protobuf_bench", "peers_dds_bench"]
OURS = bench_ratios.OURS
NOT_BUILT = "not built yet"

CHANGES = "replication/changesPerSecond/unix"
RESYNC = "replication/fullResync/unix"
RESYNC_FULL = "replication/fullResyncEveryAttribute/unix"
DDS_CHANGES = "replication/changesPerSecond/dds"
LATE_JOINER = "replication/lateJoiner/dds"
TREE = "treeEncode/switches=1000"
TREE_FULL = "treeEncodeEveryAttribute/switches=1000"
OUR_NAMES = [CHANGES + "/" + OURS, RESYNC + "/" + OURS, RESYNC_FULL + "/" + OURS]

#Fields of a benchmark's JSON entry that are not counters.
NOT_COUNTERS = {"name", "family_index", "per_family_instance_index", "run_name", "run_type",
                "repetitions", "repetition_index", "threads", "iterations", "real_time",
                "cpu_time", "time_unit", "aggregate_name", "aggregate_unit", "error_occurred",
                "error_message", "label"}


def load(paths):
    """{(case, impl): {"ns": time, counter: value, ...} or None for an error}.

    With repetitions, the median of each field over the repetitions."""
    runs = {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            key = bench_ratios.split_name(b.get("run_name", b["name"]))
            if key is None:
                continue
            if b.get("error_occurred"):
                runs.setdefault(key, []).append(None)
                continue
            entry = {
k: v for k, v in b.items()
                     if k not in NOT_COUNTERS and isinstance(v, (int, float))}
            entry["ns"] = b["real_time"] * bench_ratios.UNIT_NS[b.get("time_unit", "ns")]
            runs.setdefault(key, []).append(entry)
    results = {}
    for key, entries in runs.items():
        if any(e is None for e in entries):
            results[key] = None
            continue
        fields = set().union(*entries)
        results[key] = {
k: statistics.median(e[k] for e in entries if k in e) for k in fields}
    return results


def benchmark_names(binary):
    out = subprocess.run([binary, "--benchmark_list_tests"], capture_output=True, text=True)
    if out.returncode != 0:
        return []
    return [bench_ratios.split_name(line.strip()) for line in out.stdout.splitlines()
            if line.strip()]


def run_all(build, extra):
    """Runs the peers and those of our binaries that have the replication cases."""
    peer_dir = os.path.join(build, "bench", "peers")
    binaries = []
    for name in PEER_BINARIES:
        path = os.path.join(peer_dir, name)
        if os.access(path, os.X_OK):
            binaries.append((path, []))
        else:
            print("no %s in %s: its rows stay empty" % (name, peer_dir), file=sys.stderr)
    if not binaries:
        sys.exit("no peer benchmarks in %s (build the release preset with the packages of "
                 "scripts/setup.sh installed)" % peer_dir)
    wanted = {tuple(n.rsplit("/", 1)) for n in OUR_NAMES}
    for path in sorted(glob.glob(os.path.join(build, "bench", "**", "*_bench"), recursive=True)):
        if os.path.basename(path) in PEER_BINARIES or not os.access(path, os.X_OK):
            continue
        ours = [n for n in benchmark_names(path) if n in wanted]
        if ours:
            pattern = "^(%s)(/|$)" % "|".join("/".join(n) for n in ours)
            binaries.append((path, ["--benchmark_filter=" + pattern]))
    paths = []
    for binary, args in binaries:
        fd, out = tempfile.mkstemp(suffix=".json")
        os.close(fd)
        paths.append(out)
        print("running %s" % os.path.relpath(binary, ROOT), file=sys.stderr)
        bench_ratios.run_binary(binary, out, args + extra)
    return paths


def fmt_rate(per_s):
    for unit, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if per_s >= scale:
            return "%.3g%s/s" % (per_s / scale, unit)
    return "%.3g/s" % per_s


def fmt_byte_rate(per_s):
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if per_s >= scale:
            return "%.3g %s/s" % (per_s / scale, unit)
    return "%.3g B/s" % per_s


def fmt_kb(kb):
    return "%.1f MB" % (kb / 1024.0)


def fmt_bytes(n):
    return "%.1f kB" % (n / 1000.0) if n >= 1000 else "%d B" % n


def get(results, case, impl, field):
    r = results.get((case, impl))
    if not r or field not in r:
        return None
    return r[field]


def rows(results):
    """(measure, goal, ours, peer, ratio text, met or None) per goal."""
    out = []
    ours_changes = get(results, CHANGES, OURS, "items_per_second")
    ours_bpc = get(results, CHANGES, OURS, "bytes_per_change")
    ours_resync = get(results, RESYNC, OURS, "ns")
    ours_bytes = get(results, RESYNC, OURS, "bytes")
    ours_mirror = get(results, RESYNC, OURS, "mirror_rss_kb")
    ours_pub = get(results, RESYNC, OURS, "publisher_rss_kb")

    def row(measure, goal, ours_text, peer_text, value, limit, at_least):
        if value is None:
            out.append((measure, goal, ours_text, peer_text, "-", None))
        else:
            met = value >= limit if at_least else value <= limit
            out.append((measure, goal, ours_text, peer_text, "%.2fx" % value, met))

    dds = get(results, DDS_CHANGES, "cyclonedds", "items_per_second")
    row("changes/s over a Unix socket / DDS keyed writes (batched) delivered per s", ">= 50x",
        fmt_rate(ours_changes) if ours_changes else NOT_BUILT,
        fmt_rate(dds) + " DDS" if dds else "-",
        ours_changes / dds if ours_changes and dds else None, 50.0, True)

    wire = get(results, CHANGES, "wire", "bytes_per_second")
    ceiling = wire / ours_bpc if wire and ours_bpc else None
    row("same / the wire ceiling", ">= 0.3",
        "%s, ceiling %s at %.1f B/change" % (fmt_rate(ours_changes), fmt_rate(ceiling), ours_bpc)
        if ceiling else NOT_BUILT,
        "wire %s in 64 KiB writes" % fmt_byte_rate(wire) if wire else "-",
        ours_changes / ceiling if ceiling else None, 0.3, True)

    late = get(results, LATE_JOINER, "cyclonedds", "ns")
    instances = get(results, LATE_JOINER, "cyclonedds", "instances")
    row("full resync of the 1 000-switch inventory: time / DDS late-joiner time", "<= 0.1x",
        bench_ratios.fmt_time(ours_resync) if ours_resync else NOT_BUILT,
        "%s DDS, %d instances" % (bench_ratios.fmt_time(late), instances) if late else "-",
        ours_resync / late if ours_resync and late else None, 0.1, False)

    pb_time = get(results, RESYNC, "protobuf", "ns")
    row("same: time / protobuf's full transfer over a Unix socket", "<= 1.0x",
        bench_ratios.fmt_time(ours_resync) if ours_resync else NOT_BUILT,
        bench_ratios.fmt_time(pb_time) + " protobuf" if pb_time else "-",
        ours_resync / pb_time if ours_resync and pb_time else None, 1.0, False)

    pb_bytes = get(results, TREE, "protobuf", "bytes")
    row("same: bytes / protobuf's bytes for the tree", "<= 1.3x",
        fmt_bytes(ours_bytes) if ours_bytes else NOT_BUILT,
        fmt_bytes(pb_bytes) + " protobuf" if pb_bytes else "-",
        ours_bytes / pb_bytes if ours_bytes and pb_bytes else None, 1.3, False)

    ours_full = get(results, RESYNC_FULL, OURS, "bytes")
    pb_full = get(results, TREE_FULL, "protobuf", "bytes")
    row("same, every attribute not at its default: bytes / protobuf's", "<= 1.5x",
        fmt_bytes(ours_full) if ours_full else NOT_BUILT,
        fmt_bytes(pb_full) + " protobuf" if pb_full else "-",
        ours_full / pb_full if ours_full and pb_full else None, 1.5, False)

    peers_memory = []
    for case, impl, mirror, pub, label in (
            (RESYNC, "protobuf", "mirror_rss_kb", "publisher_rss_kb", "protobuf"),
            (LATE_JOINER, "cyclonedds", "subscriber_rss_kb", "publisher_rss_kb", "DDS")):
        m, p = get(results, case, impl, mirror), get(results, case, impl, pub)
        if m and p:
            peers_memory.append("%s %s / %s = %.2fx" % (label, fmt_kb(m), fmt_kb(p), m / p))
    row("the mirror's resident memory / the publisher's, same tree", "<= 1.2x",
        "%s / %s" % (fmt_kb(ours_mirror), fmt_kb(ours_pub)) if ours_mirror and ours_pub
        else NOT_BUILT,
        "; ".join(peers_memory) or "-",
        ours_mirror / ours_pub if ours_mirror and ours_pub else None, 1.2, False)
    return out


def our_figures(results):
    """Our own figures behind the goals, one line each."""
    lines = []
    resync = results.get((RESYNC, OURS))
    if resync is None and (RESYNC, OURS) in results:
        lines.append(("full resync over a Unix socket", "error"))
    elif resync:
        text = "%s, %s, mirror %s, publisher %s" % (
            bench_ratios.fmt_time(resync["ns"]), fmt_bytes(resync["bytes"]),
            fmt_kb(resync["mirror_rss_kb"]), fmt_kb(resync["publisher_rss_kb"]))
        if "mirror_cpu_ms" in resync:
            text += "; CPU: mirror %.1f ms" % resync["mirror_cpu_ms"]
        if "connect_ms" in resync:
            text += "; dial and handshake %.2f ms (not timed)" % resync["connect_ms"]
        lines.append(("full resync over a Unix socket", text))
    changes = results.get((CHANGES, OURS))
    if changes is None and (CHANGES, OURS) in results:
        lines.append(("changes over a Unix socket", "error"))
    elif changes:
        text = "%s changes, %.1f B/change" % (fmt_rate(changes["items_per_second"]),
                                              changes["bytes_per_change"])
        if "mirror_cpu_ns_per_change" in changes:
            text += "; CPU per change: mirror %.0f ns" % changes["mirror_cpu_ns_per_change"]
        lines.append(("changes over a Unix socket", text))
    return lines


def peer_figures(results):
    """The peers' own figures, one line each."""
    lines = []

    def add(label, case, impl, show):
        r = results.get((case, impl))
        if r is None and (case, impl) in results:
            lines.append((label, "error"))
        elif r:
            lines.append((label, show(r)))

    add("protobuf: tree as one message", TREE, "protobuf",
        lambda r: "%s, encoded in %s (walk and serialize)" % (fmt_bytes(r["bytes"]),
                                                              bench_ratios.fmt_time(r["ns"])))
    add("memcpy of the same bytes", TREE, "memcpy", lambda r: bench_ratios.fmt_time(r["ns"]))
    add("protobuf: one-field delta (managed)", "changeEncode/managed", "protobuf",
        lambda r: "%s, encoded in %s" % (fmt_bytes(r["bytes"]), bench_ratios.fmt_time(r["ns"])))
    add("protobuf: full transfer over a Unix socket", RESYNC, "protobuf",
        lambda r: "%s, mirror %s, publisher %s" % (bench_ratios.fmt_time(r["ns"]),
                                                   fmt_kb(r["mirror_rss_kb"]),
                                                   fmt_kb(r["publisher_rss_kb"])))
    add("protobuf: deltas over a Unix socket", CHANGES, "protobuf",
        lambda r: "%s changes, %.1f B/change" % (fmt_rate(r["items_per_second"]),
                                                 r["bytes_per_change"]))
    add("the wire: the same bytes in 64 KiB writes", CHANGES, "wire",
        lambda r: "%s changes, %s" % (fmt_rate(r["items_per_second"]),
                                      fmt_byte_rate(r["bytes_per_second"])))
    add("DDS: keyed writes to a subscriber", DDS_CHANGES, "cyclonedds",
        lambda r: "%s writes, %.0f%% of them taken by the subscriber" % (
            fmt_rate(r["items_per_second"]), 100 * r["delivered"]))
    add("DDS: late joiner", LATE_JOINER, "cyclonedds",
        lambda r: "%s for %d instances (first after %.1f ms), subscriber %s, publisher %s" % (
            bench_ratios.fmt_time(r["ns"]), r["instances"], r["first_sample_ms"],
            fmt_kb(r["subscriber_rss_kb"]), fmt_kb(r["publisher_rss_kb"])))
    return lines


def print_rows(header, body):
    widths = [max(len(str(r[i])) for r in [header] + body) for i in range(len(header))]
    for r in [header] + body:
        print("  " + "  ".join(str(c).ljust(widths[i]) for i, c in enumerate(r)).rstrip())


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                        help="the build folder whose binaries run")
    parser.add_argument("--json", nargs="+", help="read these benchmark JSON files instead")
    parser.add_argument("args", nargs="*", help="arguments for every binary (after --)")
    opts = parser.parse_args()

    paths = opts.json or run_all(opts.build, opts.args)
    try:
        results = load(paths)
    finally:
        if not opts.json:
            for p in paths:
                os.unlink(p)

    table = rows(results)
    print("replication goals")
    print_rows(["measure", "goal", "ours", "peer", "ratio", ""],
               [(m, g, o, p, r, "" if met is None else ("met" if met else "missed"))
                for m, g, o, p, r, met in table])
    ours = our_figures(results)
    if ours:
        print()
        print("ours")
        print_rows(["figure", "value"], ours)
    print()
    print("peers")
    print_rows(["figure", "value"], peer_figures(results))


if __name__ == "__main__":
    main()
