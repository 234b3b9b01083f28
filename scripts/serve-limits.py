#!/usr/bin/env python3
"""What hostile peers cost a publisher: memory for idle connections, and the
delay a connection flood adds for everyone else.

Runs `pcie-inventory publish` on TCP loopback with an inventory of the example's
switches copied --switches times, and tests/hostile-peer against it:

  idle peers    256 connections that say nothing, then (a publisher of their
                own) 256 that say who they are and read what they are sent, as
                idle mirrors in step do, then 256 that say who they are and
                read nothing; they come from 127.0.0.1 .. 127.0.0.4
                (64 each, within one peer's limit). Shown: the publisher's RSS
                before (VmRSS), its peak with the peers (VmHWM), and the ratio.
                Goal: peak <= 2x the RSS with none.
  flood         one address (127.0.0.2) connects and closes as fast as it can
                for --seconds. Before, during and after it, in turn: a new
                mirror from 127.0.0.1 (`mirror --once`, the time until it has
                its copy) and a change to a connected mirror (the file edited,
                SIGHUP, the time until the mirror's --watch prints it). Shown:
                the median and worst of each, without and with the flood, and
                the difference. Goals: a new mirror <= 1 s later, a change
                <= 100 ms later.
  herd          --herd mirrors (`mirror --once`) dial at once: the time until
                the last has its copy, how many dialled again, and the
                publisher's peak RSS.

Usage:
  scripts/serve-limits.py [--build build/release] [--switches 200] [--seconds 15]
                          [--herd 100] [--parts idle,herd,flood]
                          [--peer PATH]  (hostile-peer of another build)
                          [--pin]    (publisher on CPU 0, the flood on CPU 1)
"""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def inventory(switches, path, stamp=0):
    with open(os.path.join(ROOT, "examples", "inventory.json")) as f:
        doc = json.load(f)
    first = doc[0]["pcieSwitch"][0]
    copies = []
    for i in range(switches):
        sw = json.loads(json.dumps(first))
        sw["name"] = f"copy{i}"
        copies.append(sw)
    doc[0]["pcieSwitch"] = doc[0]["pcieSwitch"] + copies
    doc[0]["pcieSwitch"][0]["description"] = f"stamp {stamp:08d}"
    with open(path + ".new", "w") as f:
        json.dump(doc, f, indent=1)
    os.rename(path + ".new", path)


class Publisher:
    def __init__(self, tool, file, address, pin):
        cmd = ([ "taskset", "-c", "0"] if pin else []) + [tool, "publish", file, "--listen", address]
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(cmd, stderr=self.err)
        self.tool, self.address = tool, address
        deadline = time.time() + 30
        while time.time() < deadline:
            r = subprocess.run([tool, "dump", "--connect", address, "--records", "1"],
                               capture_output=True)
            if r.returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError("the publisher does not answer")

    def pid(self):
        return self.proc.pid

    def log(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)


def idle_peers(args, tool, peer, file, handshake, read):
    address = f"tcp:127.0.0.1:{free_port()}"
    pub = Publisher(tool, file, address, args.pin)
    time.sleep(1.0)
    before = status_kib(pub.pid(), "VmRSS")
    cmd = [peer, "idle", address, "256", "--from", "127.0.0.1,127.0.0.2,127.0.0.3,127.0.0.4"]
    if handshake:
        cmd.append("--handshake")
    if not read:
        cmd.append("--unread")
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline().strip()
#Let every full send go out and be read.
    time.sleep(3.0)
    peak = status_kib(pub.pid(), "VmHWM")
    held = status_kib(pub.pid(), "VmRSS")
    p.stdin.close()
    p.wait(10)
    log = pub.log()
    pub.stop()
    return before, peak, held, line, log.count("refused a connection")


def timed_mirror(tool, address):
    t0 = time.monotonic()
    r = subprocess.run([tool, "mirror", "--connect", address, "--once"], capture_output=True,
                       timeout=120)
    dt = time.monotonic() - t0
    return dt if r.returncode == 0 else float("inf")


class Watch:
    """A connected mirror's --watch lines, with the time each arrived."""

    def __init__(self, tool, address):
        self.proc = subprocess.Popen([tool, "mirror", "--connect", address, "--watch"],
                                     stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                self.lines.append((time.monotonic(), line))
                self.cv.notify_all()

    def wait_for(self, text, since, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for t, line in self.lines:
                    if t >= since and text in line:
                        return t
                left = deadline - time.monotonic()
                if left <= 0:
                    return float("inf")
                self.cv.wait(left)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)


def flood(args, tool, peer, file):
    address = f"tcp:127.0.0.1:{free_port()}"
    pub = Publisher(tool, file, address, args.pin)
    watch = Watch(tool, address)
    time.sleep(1.0)
    stamp = [1]

    def change():
        stamp[0] += 1
        inventory(args.switches, file, stamp[0])
        t0 = time.monotonic()
        pub.proc.send_signal(signal.SIGHUP)
        return watch.wait_for(f"stamp {stamp[0]:08d}", t0) - t0

    def samples(n):
        mirrors, changes = [], []
        for _ in range(n):
            mirrors.append(timed_mirror(tool, address))
            changes.append(change())
        return mirrors, changes

    quiet_m, quiet_c = samples(3)
    cmd = (["taskset", "-c", "1"] if args.pin else []) + [
        peer, "flood", address, str(args.seconds), "--from", "127.0.0.2"]
    f = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    loud_m, loud_c = [], []
    while f.poll() is None:
        m, c = samples(1)
        if f.poll() is None:  # the sample was taken while the flood went on
            loud_m += m
            loud_c += c
    flooded = f.stdout.read().strip()
    m, c = samples(3)
    quiet_m += m
    quiet_c += c
    log = pub.log()
    watch.stop()
    pub.stop()
    return quiet_m, quiet_c, loud_m, loud_c, flooded, log


def herd(args, tool, file):
    address = f"tcp:127.0.0.1:{free_port()}"
    pub = Publisher(tool, file, address, args.pin)
    time.sleep(1.0)
    before = status_kib(pub.pid(), "VmRSS")
    t0 = time.monotonic()
    mirrors = [subprocess.Popen([tool, "mirror", "--connect", address, "--once"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
               for _ in range(args.herd)]
    ends, again, failed = [], 0, 0
    for m in mirrors:
        err = m.communicate(timeout=300)[1]
        ends.append(time.monotonic() - t0)
        again += err.count("dialling again")
        failed += m.returncode != 0
    peak = status_kib(pub.pid(), "VmHWM")
    pub.stop()
    return max(ends), again, failed, before, peak


def ms(x):
    return "inf" if x == float("inf") else f"{x * 1000:.0f} ms"


def idle_table(args, tool, peer, file):
    print()
    print("idle peers (256)              RSS before   peak with    ratio   refused")
    for handshake, read, name in ((False, True, "silent"), (True, True, "in step, handshake"),
                                  (True, False, "handshake, reads nothing")):
        before, peak, held, line, refused = idle_peers(args, tool, peer, file, handshake, read)
        print(f"  {name:26s} {before:8d} KiB {peak:8d} KiB  {peak / before:5.2f}x  {refused:6d}"
              f"   ({line}; {held} KiB held at the end)")


def herd_line(args, tool, file):
    print()
    last, again, failed, before, peak = herd(args, tool, file)
    print(f"herd of {args.herd} mirrors: the last had its copy after {ms(last)}; "
          f"{again} dialled again, {failed} failed; publisher RSS {before} KiB before, "
          f"peak {peak} KiB")


def flood_table(args, tool, peer, file):
    print()
    qm, qc, lm, lc, flooded, log = flood(args, tool, peer, file)
    print(f"flood from 127.0.0.2 for {args.seconds:g} s: {flooded}; "
          f"{log.count('refused a connection of')} refusal lines in the log, "
          f"{log.count('further connections')} summaries")
    print("                              quiet (median, worst)    flood (median, worst)   difference")
    for name, q, l in (("new mirror, its copy", qm, lm), ("a change reaching a mirror", qc, lc)):
        if not l:
            print(f"  {name:28s} no sample during the flood")
            continue
        dq, dl = statistics.median(q), statistics.median(l)
        print(f"  {name:28s} {ms(dq):>8s} {ms(max(q)):>8s}      {ms(dl):>8s} {ms(max(l)):>8s}"
              f"       {ms(dl - dq):>8s}  ({len(q)} / {len(l)} samples)")






def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--switches", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--herd", type=int, default=100)
    ap.add_argument("--parts", default="idle,herd,flood")
    ap.add_argument("--peer")
    ap.add_argument("--pin", action="store_true")
    args = ap.parse_args()
    tool = os.path.join(args.build, "tools", "pcie-inventory")
    peer = args.peer or os.path.join(args.build, "tests", "hostile-peer")
    parts = args.parts.split(",")
    for exe in (tool, peer):
        if not os.access(exe, os.X_OK):
            sys.exit(f"{exe} is not built (cmake --build --preset release)")
    with tempfile.TemporaryDirectory() as folder:
        file = os.path.join(folder, "inventory.json")
        inventory(args.switches, file)
        print(f"inventory: the example and {args.switches} copies of a switch; publisher: {tool}")
        if "idle" in parts:
            idle_table(args, tool, peer, file)
        if "herd" in parts:
            herd_line(args, tool, file)
        if "flood" in parts:
            flood_table(args, tool, peer, file)


if __name__ == "__main__":
    main()
