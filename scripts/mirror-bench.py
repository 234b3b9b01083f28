#!/usr/bin/env python3
"""What a mirror's outputs cost, two processes over a Unix socket.

For each size (switches), a publisher (`pcie-inventory demo-publisher
--stamp-rate R`) serves a generated inventory and sets one attribute (sw0's
description) to the steady clock's time in nanoseconds R times a second; two
mirrors follow it, one with --watch (its lines read here as they come), one
with --state. After the copies are whole, for a measuring window:

  cpu/change   the --watch mirror's CPU time (user + system, /proc) in the
               window divided by the change lines it printed in it
  watch p99    time from the change at the publisher (the stamp) to its line
               read here, 99th percentile of the window's lines
  state p99    staleness of the --state file, sampled at random moments (by a
               process of its own): the moment it is opened minus the stamp
               it holds, 99th percentile
  rss ratio    the --watch mirror's peak RSS (VmHWM) divided by the
               publisher's RSS with the tree loaded and both mirrors served
               (VmRSS once they are whole); "alone": divided by the
               publisher's RSS with the tree loaded before any mirror came

Everything is measured in one run, the sizes one after another; pin the run
(taskset) on a busy machine. Build first: cmake --preset release &&
cmake --build --preset release.

  python3 scripts/mirror-bench.py [--tool PATH] [--sizes 1000,10000,50000]
                                  [--rate 20000] [--seconds 4]
"""
import argparse
import json
import multiprocessing
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

STAMP = re.compile(rb'"description": "(\d+)"')


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def wait_for(done, seconds):
    end = time.monotonic() + seconds
    while not done():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def sample_state(state, seconds, sink):
    staleness = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(random.uniform(0.005, 0.03))
        try:
            with open(state, "rb") as f:
                # The file opened is one version, however long it takes to read.
                now = time.monotonic_ns()
                text = f.read()
        except FileNotFoundError:
            continue
        m = STAMP.search(text)
        if m:
            staleness.append((now - int(m.group(1))) / 1e6)
    sink.send(staleness)


def run_size(tool, switches, rate, seconds, interval):
    folder = tempfile.mkdtemp(prefix="mirror-bench-")
    sock = os.path.join(folder, "inventory.sock")
    state = os.path.join(folder, "state.json")
    publisher = subprocess.Popen(
        [tool, "demo-publisher", "--listen", "unix:" + sock, "--folder", folder,
         "--seconds", "100000", "--switches", str(switches), "--stamp-rate", str(rate)],
        stderr=subprocess.DEVNULL)
    if not wait_for(lambda: os.path.exists(sock), 120):
        raise SystemExit("the publisher did not start")
    time.sleep(0.3)
    publisher_alone = status_kib(publisher.pid, "VmRSS")
    watcher = subprocess.Popen(
        [tool, "mirror", "--connect", "unix:" + sock, "--watch"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=1 << 16)
    stater = subprocess.Popen(
        [tool, "mirror", "--connect", "unix:" + sock, "--state", state,
         "--state-interval", str(interval)], stderr=subprocess.DEVNULL)

    lines = {"synced": False, "count": 0, "window": False, "latencies": []}

    def read():
        stream = watcher.stdout
        for raw in stream:
            now = time.monotonic_ns()
            if not lines["synced"]:
                if b'"event":"synced"' in raw:
                    lines["synced"] = True
                continue
            if b'"attribute":"description"' not in raw:
                continue
            lines["count"] += 1
            if lines["window"]:
                stamp = json.loads(raw)["value"]
                lines["latencies"].append((now - int(stamp)) / 1e6)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    if not wait_for(lambda: lines["synced"] and os.path.exists(state), 600):
        raise SystemExit("the mirrors did not get a whole copy")
    time.sleep(0.5)
    publisher_rss = status_kib(publisher.pid, "VmRSS")

    cpu0 = cpu_seconds(watcher.pid)
    count0 = lines["count"]
    lines["window"] = True
    # The state file is sampled by a process of its own: reading a file of
    # 150 MB here would hold up the thread that times the --watch lines.
    samples, sink = multiprocessing.Pipe(duplex=False)
    sampler = multiprocessing.Process(target=sample_state, args=(state, seconds, sink))
    sampler.start()
    staleness = samples.recv()
    sampler.join()
    lines["window"] = False
    cpu1 = cpu_seconds(watcher.pid)
    count1 = lines["count"]
    mirror_peak = status_kib(watcher.pid, "VmHWM")
    state_peak = status_kib(stater.pid, "VmHWM")

    for p in (watcher, stater, publisher):
        p.send_signal(signal.SIGTERM)
    for p in (watcher, stater, publisher):
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
    subprocess.run(["rm", "-rf", folder])
    changes = max(count1 - count0, 1)
    return {
        "switches": switches,
        "changes": count1 - count0,
        "changes/s": (count1 - count0) / seconds,
        "cpu_us_per_change": (cpu1 - cpu0) / changes * 1e6,
        "watch_p50_ms": percentile(lines["latencies"], 0.5),
        "watch_p99_ms": percentile(lines["latencies"], 0.99),
        "state_p50_ms": percentile(staleness, 0.5),
        "state_p99_ms": percentile(staleness, 0.99),
        "state_samples": len(staleness),
        "publisher_rss_mib": publisher_rss / 1024,
        "mirror_peak_mib": mirror_peak / 1024,
        "state_mirror_peak_mib": state_peak / 1024,
        "rss_ratio": mirror_peak / publisher_rss if publisher_rss else float("nan"),
        "publisher_alone_mib": publisher_alone / 1024,
        "rss_ratio_alone": mirror_peak / publisher_alone if publisher_alone else float("nan"),
    }


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=os.path.join(here, "..", "build", "release", "tools",
                                                       "pcie-inventory"))
    parser.add_argument("--sizes", default="1000,10000,50000")
    parser.add_argument("--rate", type=int, default=20000)
    parser.add_argument("--seconds", type=float, default=4)
    parser.add_argument("--state-interval", type=int, default=100)
    args = parser.parse_args()
    print(f"{'switches':>9} {'changes/s':>10} {'cpu/change':>11} {'watch p50':>10} "
          f"{'watch p99':>10} {'state p50':>10} {'state p99':>10} {'mirror MiB':>11} "
          f"{'publ. MiB':>10} {'rss ratio':>10} {'alone MiB':>10} {'ratio':>7}")
    for size in [int(s) for s in args.sizes.split(",")]:
        r = run_size(args.tool, size, args.rate, args.seconds, args.state_interval)
        print(f"{r['switches']:>9} {r['changes/s']:>10.0f} {r['cpu_us_per_change']:>9.2f}us "
              f"{r['watch_p50_ms']:>8.2f}ms {r['watch_p99_ms']:>8.2f}ms "
              f"{r['state_p50_ms']:>8.1f}ms {r['state_p99_ms']:>8.1f}ms "
              f"{r['mirror_peak_mib']:>11.1f} {r['publisher_rss_mib']:>10.1f} "
              f"{r['rss_ratio']:>9.2f}x {r['publisher_alone_mib']:>10.1f} "
              f"{r['rss_ratio_alone']:>6.2f}x", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
