#!/usr/bin/env python3
"""What a publisher's reload costs next to `show` of the same file.

For each size (switches), in one run: a generated inventory (copies of the
example's first switch, each with its own name, slot and reference, and the
example's bridges), a release publisher serving it on a Unix socket, and one
mirror with --watch following it. Then, for a number of rounds, interleaved
(the order of the two swaps every round):

  reload   an operator's one-attribute edit (one switch's description),
           written beside the file and renamed over it, then SIGHUP: the
           publisher's CPU time (user + system of all its threads, from
           /proc/PID/task/*/schedstat, nanoseconds) from just before the
           signal until it tells the service manager READY again (its
           NOTIFY_SOCKET is a socket of this script), which it does once the
           reload is over: the fresh tree dropped and its memory given back
  show     `pcie-inventory show FILE` of the same file: its CPU time (user +
           system, from wait4)

and prints, per size, the median of each and their ratio beside the goal
(reload <= 1.3x show), the publisher's RSS (VmRSS) with the tree served
before the first reload, after the first and after the last (each read 1 s
after READY), its peak (VmHWM), and the lines the mirror printed for each
reload besides the version event (one edit: one line).

Pin the run on a busy machine (--cpu: the publisher and every show on that
core). Build first: cmake --preset release && cmake --build --preset release.

  python3 scripts/reload-ratios.py [--tool PATH] [--sizes 10000,50000]
                                   [--rounds 5] [--cpu N]
"""
import argparse
import glob
import json
import os
import queue
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GOAL = 1.3


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_ns(pid):
    # Scheduler time of every thread, in nanoseconds; ticks where the kernel
    # keeps no schedstat.
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    if total:
        return total
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1e9 / os.sysconf("SC_CLK_TCK")


def inventory(switches, stamp):
    with open(os.path.join(ROOT, "examples", "inventory.json")) as f:
        doc = json.load(f)
    template = doc[0]["pcieSwitch"][0]
    copies = []
    for i in range(switches):
        sw = json.loads(json.dumps(template))
        name = f"sw{i}"
        sw["name"] = name
        sw["slotId"] = i % 65536
        sw["deviceId"] = "0x%x" % (0x10 + i % 0x60)
        for nt in sw.get("nonTransparentDevice", []):
            nt["pciComponent"] = f"/switches/{name}/bridge/dsp1"
        copies.append(sw)
    doc[0]["pcieSwitch"] = copies
    edited = copies[switches // 2]
    edited["description"] = f"edit {stamp}"
    return doc


def write_by_rename(doc, path):
    with open(path + ".new", "w") as f:
        json.dump(doc, f, indent=1)
    os.rename(path + ".new", path)


class Lines:
    """The lines of a process's stream, read by a thread of their own."""

    def __init__(self, stream):
        self.q = queue.Queue()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            self.q.put(raw)
        self.q.put(None)

    def until(self, needle, seconds, seen=None):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise SystemExit(f"no line with {needle!r} within {seconds} s")
            try:
                raw = self.q.get(timeout=left)
            except queue.Empty:
                continue
            if raw is None:
                raise SystemExit(f"the stream ended before a line with {needle!r}")
            if needle in raw:
                return raw
            if seen is not None:
                seen.append(raw)


def show_cpu_ns(tool, path, pin):
    with open(os.devnull, "wb") as null:
        p = subprocess.Popen(pin + [tool, "show", path], stdout=null, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise SystemExit(f"show {path} failed ({p.returncode})")
    return (usage.ru_utime + usage.ru_stime) * 1e9


def run_size(tool, switches, rounds, pin):
    folder = tempfile.mkdtemp(prefix="reload-ratios-")
    path = os.path.join(folder, "inventory.json")
    sock = os.path.join(folder, "inventory.sock")
    write_by_rename(inventory(switches, 0), path)
    notify_path = os.path.join(folder, "notify.sock")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    notify.settimeout(600)
    env = dict(os.environ, NOTIFY_SOCKET=notify_path)
    publisher = subprocess.Popen(pin + [tool, "publish", path, "--listen", "unix:" + sock],
                                 stderr=subprocess.PIPE, env=env)
    log = Lines(publisher.stderr)

    def ready_again():
        while not notify.recv(4096).startswith(b"READY=1"):
            pass

    mirror = None
    try:
        log.until(b"listening on", 600)
        ready_again()
        mirror = subprocess.Popen([tool, "mirror", "--connect", "unix:" + sock, "--watch"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  bufsize=1 << 16)
        watch = Lines(mirror.stdout)
        watch.until(b'"event":"synced"', 600)
        time.sleep(1.0)
        rss_before = status_kib(publisher.pid, "VmRSS")
        rss_after = []
        reload_ns, show_ns, mirror_lines = [], [], []
        for r in range(rounds):
            def reload():
                write_by_rename(inventory(switches, r + 1), path)
                c0 = cpu_ns(publisher.pid)
                publisher.send_signal(signal.SIGHUP)
                ready_again()
                reload_ns.append(cpu_ns(publisher.pid) - c0)
                line = log.until(b"reloaded", 600)
                seen = []
                watch.until(b'"event":"version"', 600, seen)
                mirror_lines.append(len(seen))
                time.sleep(1.0)
                rss_after.append(status_kib(publisher.pid, "VmRSS"))
                return line

            def show():
                show_ns.append(show_cpu_ns(tool, path, pin))

            if r % 2 == 0:
                last = reload()
                show()
            else:
                show()
                last = reload()
        peak = status_kib(publisher.pid, "VmHWM")
        file_mib = os.path.getsize(path) / (1 << 20)
    finally:
        for p in (mirror, publisher):
            if p:
                p.send_signal(signal.SIGTERM)
        for p in (mirror, publisher):
            if p:
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
        notify.close()
        subprocess.run(["rm", "-rf", folder])
    return {
        "switches": switches,
        "file_mib": file_mib,
        "reload_ms": [x / 1e6 for x in reload_ns],
        "show_ms": [x / 1e6 for x in show_ns],
        "ratio": statistics.median(reload_ns) / statistics.median(show_ns),
        "rss_before_mib": rss_before / 1024,
        "rss_after_first_mib": rss_after[0] / 1024,
        "rss_after_last_mib": rss_after[-1] / 1024,
        "peak_mib": peak / 1024,
        "mirror_lines": mirror_lines,
        "last_log": last.decode(errors="replace").strip(),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=os.path.join(ROOT, "build", "release", "tools",
                                                       "pcie-inventory"))
    parser.add_argument("--sizes", default="10000,50000")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpu", type=int, help="pin the publisher and show to this core")
    args = parser.parse_args()
    if not os.path.exists(args.tool):
        sys.exit(f"{args.tool} is not built: cmake --preset release && "
                 "cmake --build --preset release")
    pin = ["taskset", "-c", str(args.cpu)] if args.cpu is not None else []
    results = [run_size(args.tool, int(s), args.rounds, pin) for s in args.sizes.split(",")]

    print("  measure                                                  goal     value")
    for x in results:
        met = "met" if x["ratio"] <= GOAL else "NOT MET"
        print(f"  reload CPU after a one-attribute edit / show, {x['switches']:>6} switches"
              f"  <= {GOAL}x  {x['ratio']:.3f}x  {met}")
    print()
    for x in results:
        print(f"  {x['switches']} switches ({x['file_mib']:.1f} MiB of JSON), "
              f"{args.rounds} rounds:")
        print("    reload CPU ms: " + " ".join(f"{v:.0f}" for v in x["reload_ms"]) +
              f"  (median {statistics.median(x['reload_ms']):.0f})")
        print("    show CPU ms:   " + " ".join(f"{v:.0f}" for v in x["show_ms"]) +
              f"  (median {statistics.median(x['show_ms']):.0f})")
        print(f"    publisher RSS: {x['rss_before_mib']:.1f} MiB before, "
              f"{x['rss_after_first_mib']:.1f} MiB after the first reload, "
              f"{x['rss_after_last_mib']:.1f} MiB after the last; peak {x['peak_mib']:.1f} MiB")
        print("    mirror lines per reload (besides the version event): " +
              " ".join(str(n) for n in x["mirror_lines"]))
        print(f"    last log line: {x['last_log']}")


if __name__ == "__main__":
    main()
