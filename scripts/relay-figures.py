#!/usr/bin/env python3
"""Fan-out through relays: how long a fresh edit takes to reach every mirror.

One publisher serves a generated inventory (--switches) on a Unix socket;
--relays relays dial it, and --per-relay mirrors dial each relay (16 x 16 =
256 mirrors by default), every process of the release build, all on this
machine. Each mirror runs with --watch, its lines read here as they come.
Once every mirror has printed its first "synced" event, each of --edits
edits sets one attribute (sw0's description) in a copy of the file, renames
it over the file and sends the publisher SIGHUP (which loads it at once);
the edit has reached a mirror when the mirror prints the "version" event of
the version the publisher made of it. The figure of an edit is the time from
the SIGHUP until the last of the mirrors printed that line; the script
prints p50, p99 and the slowest of the edits beside the goal. In the same
run one more mirror dials the publisher itself: its time for the same edits
is the publisher's reload of the file and one hop, so that the difference is
what the relays and the fan-out add.

The open-file limit is raised to its hard limit first (each mirror's output
is a pipe here). Peer timeout and heartbeat are long (--peer-timeout): the
processes share the machine's cores and a slow round must not look like a
silent peer. Everything is bounded in time (--timeout per edit and for the
start); on a busy machine pin the run with taskset.

  python3 scripts/relay-figures.py [--tool PATH] [--relays 16] [--per-relay 16]
                                   [--switches 1000] [--edits 100]

Build first: cmake --preset release && cmake --build --preset release.
"""
import argparse
import json
import os
import resource
import selectors
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GOAL_MS = 100.0


def inventory(switches):
    """The shape of tests/support/GeneratedInventory.h: 3 pins, bridges, commands, ports."""
    out = []
    for s in range(switches):
        out.append({
            "name": "sw%d" % s, "deviceId": str(0x40 + s % 32), "slotId": s,
            "managed": s % 2 == 0, "slotKind": "x8" if s % 3 else "x16",
            "description": "switch number %d" % s,
            "pin": [{"pinName": "P%d" % p, "id": p * 7 + 1, "count": 1,
                     "activeType": "activeLow" if p % 2 else "activeHigh",
                     "direction": "output"} for p in range(3)],
            "bridge": [{"name": "usp" if b == 0 else "dsp%d" % (b - 1),
                        "secondaryBus": (s + b) % 200} for b in range(3)],
            "nonTransparentDevice": [{"name": "nt", "window": 1, "bar": 2, "commandSequence": [
                {"id": c, "address": s + c - 1, "regValue": c + 2, "delay": 4}
                for c in range(1, 4)]}],
            "unusedPort": {str((s + 7 * j) % 256): j + 1 for j in range(3)},
        })
    return {"type": "Inventory::PcieSwitchDir", "name": "generated", "pcieSwitch": out}


def resident_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def percentile(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * (len(values) - 1)))))
    return values[k]


class Mirrors:
    """The mirrors' --watch lines, read as they come: per mirror the last
    whole version it printed and when."""

    def __init__(self):
        self.sel = selectors.DefaultSelector()
        self.version = {}
        self.at = {}
        self.buf = {}

    def add(self, proc):
        os.set_blocking(proc.stdout.fileno(), False)
        self.sel.register(proc.stdout, selectors.EVENT_READ, proc)
        self.version[proc.pid] = 0
        self.buf[proc.pid] = b""

    def pump(self, timeout):
        for key, _ in self.sel.select(timeout):
            proc = key.data
            try:
                chunk = os.read(key.fd, 1 << 16)
            except BlockingIOError:
                continue
            now = time.monotonic()
            if not chunk:
                self.sel.unregister(key.fileobj)
                continue
            data = self.buf[proc.pid] + chunk
            lines = data.split(b"\n")
            self.buf[proc.pid] = lines.pop()
            for line in lines:
                if b'"event"' not in line:
                    continue
                event = json.loads(line)
                if event["event"] in ("synced", "version"):
                    self.version[proc.pid] = event["version"]
                    self.at[proc.pid] = now

    def wait(self, done, seconds):
        end = time.monotonic() + seconds
        while not done():
            left = end - time.monotonic()
            if left <= 0:
                return False
            self.pump(min(left, 0.05))
        return True


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "release", "tools",
                                                       "pcie-inventory"))
    parser.add_argument("--relays", type=int, default=16)
    parser.add_argument("--per-relay", type=int, default=16)
    parser.add_argument("--switches", type=int, default=1000)
    parser.add_argument("--edits", type=int, default=100)
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="seconds for the start, and for each edit (default 60)")
    parser.add_argument("--peer-timeout", default="30")
    opts = parser.parse_args()
    if not os.path.exists(opts.tool):
        sys.exit("%s is not built: cmake --preset release && cmake --build --preset release"
                 % opts.tool)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    mirrors_wanted = opts.relays * opts.per_relay
    want = min(hard, max(soft, 4 * mirrors_wanted + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < 2 * mirrors_wanted + 64:
        sys.exit("the open-file limit (%d) is too low for %d mirrors" % (want, mirrors_wanted))

    folder = tempfile.mkdtemp(prefix="relay-figures-")
    path = os.path.join(folder, "inventory.json")
    doc = inventory(opts.switches)
    with open(path, "w") as f:
        json.dump(doc, f)
    liveness = ["--peer-timeout", opts.peer_timeout, "--heartbeat", "1"]
    procs = []
    devnull = subprocess.DEVNULL

    def start(args, **kw):
        p = subprocess.Popen([opts.tool] + args, stdin=devnull, stderr=devnull, **kw)
        procs.append(p)
        return p

    def sock(name):
        return "unix:" + os.path.join(folder, name + ".sock")

    def listening(name):
        return os.path.exists(os.path.join(folder, name + ".sock"))

    mirrors = Mirrors()
    try:
        publisher = start(["publish", path, "--listen", sock("publisher")] + liveness,
                          stdout=devnull)
        deadline = time.monotonic() + opts.timeout
        while not listening("publisher") and time.monotonic() < deadline:
            time.sleep(0.01)
        relays = [start(["relay", "--connect", sock("publisher"), "--listen", sock("relay%d" % r)]
                        + liveness, stdout=devnull) for r in range(opts.relays)]
        while (not all(listening("relay%d" % r) for r in range(opts.relays))
               and time.monotonic() < deadline):
            time.sleep(0.01)
        for r in range(opts.relays):
            for _ in range(opts.per_relay):
                mirrors.add(start(["mirror", "--connect", sock("relay%d" % r), "--watch"]
                                  + liveness, stdout=subprocess.PIPE))
        direct = start(["mirror", "--connect", sock("publisher"), "--watch"] + liveness,
                       stdout=subprocess.PIPE)
        mirrors.add(direct)
        started = time.monotonic()
        if not mirrors.wait(lambda: all(v >= 1 for v in mirrors.version.values()),
                            opts.timeout):
            behind = sum(1 for v in mirrors.version.values() if v < 1)
            sys.exit("%d of %d mirrors had no whole copy within %.0f s"
                     % (behind, mirrors_wanted, opts.timeout))
        print("%d mirrors through %d relays, %d switches: all whole %.2f s after they started"
              % (mirrors_wanted, opts.relays, opts.switches, time.monotonic() - started))
        print("resident: publisher %.1f MiB (%d relays and a mirror), a relay at most %.1f MiB "
              "(%d mirrors)" % (resident_mib(publisher.pid), opts.relays,
                                max(resident_mib(r.pid) for r in relays), opts.per_relay))

        figures, alone = [], []
        relayed = [pid for pid in mirrors.version if pid != direct.pid]
        version = max(mirrors.version.values())
        for edit in range(1, opts.edits + 1):
            doc["pcieSwitch"][0]["description"] = "edit %d" % edit
            with open(path + ".new", "w") as f:
                json.dump(doc, f)
            os.rename(path + ".new", path)
            version += 1
            sent = time.monotonic()
            publisher.send_signal(signal.SIGHUP)
            if not mirrors.wait(lambda: all(v >= version for v in mirrors.version.values()),
                                opts.timeout):
                behind = sum(1 for v in mirrors.version.values() if v < version)
                sys.exit("edit %d: %d mirrors did not reach version %d within %.0f s"
                         % (edit, behind, version, opts.timeout))
            figures.append((max(mirrors.at[pid] for pid in relayed) - sent) * 1000.0)
            alone.append((mirrors.at[direct.pid] - sent) * 1000.0)
            # The next edit comes a moment after, as an operator's would.
            mirrors.wait(lambda: False, 0.02)

        p50, p99 = percentile(figures, 50), percentile(figures, 99)
        print("edit (rename + SIGHUP) until all %d mirrors hold it, over %d edits:"
              % (mirrors_wanted, len(figures)))
        print("  p50 %7.1f ms" % p50)
        print("  p99 %7.1f ms    goal <= %.0f ms: %s"
              % (p99, GOAL_MS, "met" if p99 <= GOAL_MS else "NOT met"))
        print("  max %7.1f ms" % max(figures))
        print("  the publisher's own mirror, same edits: p50 %.1f ms, p99 %.1f ms"
              % (percentile(alone, 50), percentile(alone, 99)))
        spread = [f - a for f, a in zip(figures, alone)]
        print("  what the relays add (all relayed mirrors minus the publisher's own, per edit): "
              "p50 %.1f ms, p99 %.1f ms" % (percentile(spread, 50), percentile(spread, 99)))
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == "__main__":
    main()
