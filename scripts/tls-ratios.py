#!/usr/bin/env python3
"""What TLS and heartbeats cost: tls: over tcp: loopback, and an idle publisher.

1. Runs replication_bench's cases over TCP loopback, plain and with mutual
   TLS 1.3, in one run with the repetitions interleaved at random, and prints
   for each the median and tls / tcp:

     replication/changesPerSecond/{tcp,tls}/zel   items_per_second (changes/s)
     replication/fullResync/{tcp,tls}/zel         real_time (the 1 000-switch
                                                  resync until the mirror holds it)

   The goal: changes/s over tls at least 0.7 of tcp, the resync over tls at
   most 1.5 times as long.

2. With --idle: a publisher of the 1 000-switch inventory on a Unix socket
   and MIRRORS mirror processes (64), all idle once synced; the publisher's
   CPU time (utime + stime of /proc/PID/stat) over SECONDS, with heartbeats
   every second (and the 5 s peer timeout) and with both off, alternated
   ROUNDS times. Prints the
   share of one core of each and the difference. The goal: heartbeats cost an
   idle publisher with 64 mirrors under 1 % of one core.

Usage:
  scripts/tls-ratios.py [--build DIR] [--repetitions N] [--idle] [--mirrors N]
                        [--seconds S] [--rounds N]
Pin it for steadier figures: taskset -c 2,3 scripts/tls-ratios.py
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def transport_ratios(build, repetitions):
    binary = os.path.join(build, "bench", "replication_bench")
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([binary,
                        "--benchmark_filter=replication/(changesPerSecond|fullResync)/(tcp|tls)/zel",
                        "--benchmark_repetitions=%d" % repetitions,
                        "--benchmark_enable_random_interleaving=true",
                        "--benchmark_out=" + out.name, "--benchmark_out_format=json"],
                       check=True, stdout=subprocess.DEVNULL)
        runs = json.load(open(out.name))["benchmarks"]
    values = {}
    for b in runs:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = b["name"].split("/manual_time")[0]
        if "changesPerSecond" in name:
            v = b["items_per_second"]
        else:
            v = b["real_time"]  # ms
        values.setdefault(name, []).append(v)
    print("%-40s %14s %14s %8s" % ("case", "tcp", "tls", "tls/tcp"))
    for case, unit in (("changesPerSecond", "changes/s"), ("fullResync", "ms")):
        tcp = values.get("replication/%s/tcp/zel" % case)
        tls = values.get("replication/%s/tls/zel" % case)
        if not tcp or not tls:
            print("%-40s missing" % case)
            continue
        t, s = statistics.median(tcp), statistics.median(tls)
        print("%-40s %14.1f %14.1f %8.3f   (%s, median of %d)" %
              (case, t, s, s / t, unit, min(len(tcp), len(tls))))


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_cost(build, mirrors, seconds, rounds):
    tool = os.path.join(build, "tools", "pcie-inventory")
    with tempfile.TemporaryDirectory() as d:
        inventory = os.path.join(d, "inventory.json")
        # 1 000 switches like the example's second one.
        example = json.load(open(os.path.join(ROOT, "examples", "inventory.json")))
        directory = example[0]
        template = directory["pcieSwitch"][1]
        directory["pcieSwitch"] = []
        for i in range(1000):
            sw = dict(template)
            sw["name"] = "sw%d" % i
            sw["slotId"] = i
            sw["deviceId"] = "0x%x" % (i % 256)
            directory["pcieSwitch"].append(sw)
        json.dump([directory], open(inventory, "w"))
        shares = {"on": [], "off": []}
        for r in range(rounds):
            for mode in ("on", "off") if r % 2 == 0 else ("off", "on"):
                # Off: no heartbeat and no timeout (without heartbeats an idle
                # connection would time out and resync).
                beat = ["--heartbeat", "1"] if mode == "on" else ["--heartbeat", "0",
                                                                  "--peer-timeout", "0"]
                sock = os.path.join(d, "p.sock")
                pub = subprocess.Popen([tool, "publish", inventory, "--listen", "unix:" + sock]
                                       + beat,
                                       stderr=subprocess.DEVNULL)
                while not os.path.exists(sock):
                    time.sleep(0.05)
                ms = [subprocess.Popen([tool, "mirror", "--connect", "unix:" + sock] + beat,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                      for _ in range(mirrors)]
                time.sleep(3)  # every mirror connected and synced
                c0, t0 = cpu_seconds(pub.pid), time.monotonic()
                time.sleep(seconds)
                c1, t1 = cpu_seconds(pub.pid), time.monotonic()
                shares[mode].append(100.0 * (c1 - c0) / (t1 - t0))
                for m in ms:
                    m.terminate()
                for m in ms:
                    m.wait()
                pub.terminate()
                pub.wait()
        on, off = statistics.median(shares["on"]), statistics.median(shares["off"])
        print("idle publisher, %d mirrors, %g s x %d rounds: heartbeats on %.2f %% of a core, "
              "off %.2f %%, the heartbeats' share %.2f %%" %
              (mirrors, seconds, rounds, on, off, on - off))
        print("  rounds on:  " + " ".join("%.2f" % x for x in shares["on"]))
        print("  rounds off: " + " ".join("%.2f" % x for x in shares["off"]))


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    p.add_argument("--repetitions", type=int, default=5)
    p.add_argument("--idle", action="store_true")
    p.add_argument("--mirrors", type=int, default=64)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--rounds", type=int, default=2)
    a = p.parse_args()
    if a.idle:
        idle_cost(a.build, a.mirrors, a.seconds, a.rounds)
    else:
        transport_ratios(a.build, a.repetitions)
    return 0


if __name__ == "__main__":
    sys.exit(main())
