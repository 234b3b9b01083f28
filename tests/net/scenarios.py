#!/usr/bin/env python3
"""A publisher and its mirrors on the test network, under partitions, restarts,
delay and loss.

    scenarios.py --tool PATH SCENARIO [--PARAM VALUE ...] [--json]

Host h0 runs `pcie-inventory publish` on a file of 1 000 switches; hosts h1..hM
each run `pcie-inventory mirror --state`. Edits replace the file with a rename.
Every scenario ends with the same verdict: every mirror equals the publisher's
current version, every state file a mirror wrote equals `show --json` of a
version the publisher served (the state folders are watched with fanotify,
which hands over each file closed after writing with a descriptor of its own,
so that a file replaced at once is read all the same; inotify where the kernel
lacks it), no
mirror went back to an older version, no process died, and the publisher serves
the current version to a fresh `mirror --once`. Exit status: 0 when the verdict
holds, 1 when it does not, 77 when this machine cannot run it (not root, or a
command missing), 2 for usage errors. The figures of the run are printed as
JSON with --json.

Options the mirror and publisher may have (--peer-timeout, --heartbeat,
--state-interval) are passed only when their --help lists them.
"""

import argparse
import ctypes
import hashlib
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netlab  # noqa: E402

SKIP = 77
PORT = 7000
COPY_PORT = 7001
TRAFFIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "traffic.py")
CLK_TCK = os.sysconf("SC_CLK_TCK")


def now():
    return time.monotonic()


class Failure(Exception):
    pass


# ---- the inventory and its versions

def switch(i, rev=0, tag="sw"):
    return {"name": f"{tag}{i}", "deviceId": hex(0x40 + i % 32), "slotId": i % 60000,
            "description": f"switch {i} rev {rev}", "managed": i % 2 == 0,
            "slotKind": "x16" if i % 3 == 0 else "x8",
            "pin": [{"pinName": f"P{p}", "id": p * 5, "count": 1, "activeType": "activeLow",
                     "direction": "output"} for p in range(3)],
            "bridge": [{"name": "usp", "bus": 1, "secondaryBus": i % 200},
                       {"name": "dsp0", "bus": 2, "secondaryBus": 3}],
            "nonTransparentDevice": [{"name": "nt", "window": 1, "bar": 2, "commandSequence": [
                {"id": c, "address": 0x1000 + 4 * c, "regValue": c, "delay": 0}
                for c in range(1, 5)]}],
            "unusedPort": {str(p * 9): 1 for p in range(4)}}


class Inventory:
    """The served file's versions: the document, and show --json of each."""

    def __init__(self, tool, folder, switches):
        self.tool, self.folder = tool, folder
        self.served = os.path.join(folder, "served", "inventory.json")
        os.makedirs(os.path.dirname(self.served))
        os.makedirs(os.path.join(folder, "versions"))
        self.switches = switches
        self.doc = [{"type": "Inventory::PcieSwitchDir", "name": "switches",
                     "pcieSwitch": [switch(i) for i in range(switches)]}]
        self.texts = []      # show --json of each version
        self.digests = {}    # digest of a version's text -> its index
        self.times = []      # when each version was put in place
        self._add()

    def _add(self):
        k = len(self.texts)
        path = os.path.join(self.folder, "versions", f"v{k}.json")
        with open(path, "w") as f:
            json.dump(self.doc, f)
        r = subprocess.run([self.tool, "show", "--json", path], capture_output=True,
                           timeout=60)
        if r.returncode != 0:
            raise Failure(f"show --json {path}: {r.stderr.decode(errors='replace')}")
        self.texts.append(r.stdout)
        self.digests.setdefault(hashlib.sha256(r.stdout).digest(), k)
        self.path = path

    def edit(self):
        """The next version: 60 switches changed, 4 removed, 4 added."""
        k = len(self.texts)
        sw = self.doc[0]["pcieSwitch"]
        for j in range(60):
            s = sw[(k * 60 + j) % len(sw)]
            s["description"] = f"{s['name']} edit {k}"
        del sw[(k * 7) % (len(sw) - 4):][:4]
        sw.extend(switch(self.switches + k * 4 + j, k, "new") for j in range(4))
        self._add()

    def put(self):
        """Replaces the served file with the newest version, by a rename."""
        tmp = self.served + ".new"
        shutil.copyfile(self.path, tmp)
        os.replace(tmp, self.served)
        self.times.append(now())

    @property
    def current(self):
        return len(self.texts) - 1

    def version_of(self, digest):
        return self.digests.get(digest)


# ---- watching what the mirrors write

IN_CLOSE_WRITE, IN_MOVED_FROM, IN_MOVED_TO, IN_CREATE, IN_DELETE = 0x8, 0x40, 0x80, 0x100, 0x200
IN_Q_OVERFLOW = 0x4000
FAN_CLOEXEC, FAN_NONBLOCK, FAN_MARK_ADD, AT_FDCWD = 0x1, 0x2, 0x1, -100
FAN_CLOSE_WRITE, FAN_Q_OVERFLOW, FAN_EVENT_ON_CHILD = 0x8, 0x4000, 0x08000000
_libc = ctypes.CDLL(None, use_errno=True)
_libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                ctypes.c_char_p]


class StateWatch(threading.Thread):
    """Every file a mirror writes in its state folder, with its bytes as it
    was written, even when a later version replaced it at once.

    With fanotify (root), each closed file comes with a descriptor of its own:
    nothing is missed. Where the kernel lacks it, inotify: each temporary file
    is opened as it is created and read once renamed; one renamed before it
    could be opened is read by its final name (counted as late), or counted as
    missed when a later one replaced it already."""

    def __init__(self, inventory, strays_folder, strays_kept=400):
        super().__init__(daemon=True)
        self.inventory = inventory
        self.fd = _libc.fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK, os.O_RDONLY)
        self.kind = "fanotify"
        if self.fd < 0:
            self.kind = "inotify"
            self.fd = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise Failure("inotify_init1: " + os.strerror(ctypes.get_errno()))
        self.wd = {}          # inotify watch or folder -> (mirror, folder)
        self.names = {}
        self.files = {}       # per mirror: (time, version or None, size) of each file
        self.opened = {}      # inotify: (mirror, temporary name) -> descriptor
        self.moves = {}       # inotify: cookie -> (mirror, temporary name)
        self.late = 0
        self.missed = 0
        self.inode = {}       # per mirror, the last file read
        self.overflow = False
        self.strays = 0
        self.strays_folder = strays_folder
        self.strays_kept = strays_kept
        self.lock = threading.Lock()
        self.stop = threading.Event()

    def add(self, mirror, folder, name):
        if self.kind == "fanotify":
            r = _libc.fanotify_mark(self.fd, FAN_MARK_ADD, FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD,
                                    AT_FDCWD, folder.encode())
            key = os.path.realpath(folder)
        else:
            r = key = _libc.inotify_add_watch(self.fd, folder.encode(),
                                              IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO |
                                              IN_CLOSE_WRITE | IN_DELETE)
        if r < 0:
            raise Failure(f"watching {folder}: " + os.strerror(ctypes.get_errno()))
        self.wd[key] = (mirror, folder)
        self.names[mirror] = name
        self.files.setdefault(mirror, [])

    def last(self, mirror):
        with self.lock:
            f = self.files.get(mirror)
            return f[-1] if f else None

    def run(self):
        import select
        p = select.poll()
        p.register(self.fd, select.POLLIN)
        while not self.stop.is_set():
            if not p.poll(100):
                continue
            try:
                data = os.read(self.fd, 1 << 20)
            except BlockingIOError:
                continue
            t = now()
            if self.kind == "fanotify":
                self._fanotify(t, data)
            else:
                self._inotify(t, data)

    def _fanotify(self, t, data):
        off = 0
        while off + 24 <= len(data):
            size, _, _, _, mask, fd, _ = struct.unpack_from("IBBHQii", data, off)
            off += size
            if mask & FAN_Q_OVERFLOW:
                self.overflow = True
            if fd < 0:
                continue
            path = os.readlink(f"/proc/self/fd/{fd}")
            if path.endswith(" (deleted)"):
                path = path[:-len(" (deleted)")]
            where = self.wd.get(os.path.dirname(path))
            if where is None:
                os.close(fd)
                continue
            self._record(t, where[0], fd)

    def _inotify(self, t, data):
        off, batch = 0, []
        while off < len(data):
            wd, mask, cookie, n = struct.unpack_from("iIII", data, off)
            name = data[off + 16:off + 16 + n].rstrip(b"\0").decode()
            off += 16 + n
            batch.append((wd, mask, cookie, name))
        # Every file created is opened first: it may be renamed and replaced
        # while the others are read.
        for wd, mask, _, name in batch:
            if mask & IN_CREATE and wd in self.wd and name != self.names[self.wd[wd][0]]:
                mirror, folder = self.wd[wd]
                try:
                    self.opened[(mirror, name)] = os.open(os.path.join(folder, name),
                                                          os.O_RDONLY | os.O_CLOEXEC)
                except FileNotFoundError:
                    pass
        for i, (wd, mask, cookie, name) in enumerate(batch):
            if mask & IN_Q_OVERFLOW:
                self.overflow = True
            if wd not in self.wd:
                continue
            mirror, folder = self.wd[wd]
            target = self.names[mirror]
            fd = None
            if mask & IN_MOVED_FROM:
                self.moves[cookie] = (mirror, name)
            elif mask & IN_MOVED_TO and name == target:
                source = self.moves.pop(cookie, None)
                fd = self.opened.pop(source, None) if source else None
                if fd is None:
                    if any(w == wd and m & IN_MOVED_TO and x == target
                           for w, m, _, x in batch[i + 1:]):
                        self.missed += 1
                        continue
                    self.late += 1
            elif mask & IN_DELETE:
                old = self.opened.pop((mirror, name), None)
                if old is not None:
                    os.close(old)
                continue
            elif not (mask & IN_CLOSE_WRITE and name == target):
                continue
            if fd is None:
                try:
                    fd = os.open(os.path.join(folder, target), os.O_RDONLY | os.O_CLOEXEC)
                except FileNotFoundError:
                    continue
            self._record(t, mirror, fd)

    def _record(self, t, mirror, fd):
        try:
            st = os.fstat(fd)
            if self.inode.get(mirror) == (st.st_ino, st.st_ctime_ns):
                return  # read already, by its final name
            self.inode[mirror] = (st.st_ino, st.st_ctime_ns)
            chunks, off = [], 0
            while off < st.st_size:
                b = os.pread(fd, st.st_size - off, off)
                if not b:
                    break
                chunks.append(b)
                off += len(b)
        finally:
            os.close(fd)
        body = b"".join(chunks)
        version = self.inventory.version_of(hashlib.sha256(body).digest())
        if version is None:
            # Kept to be checked once the run is over: parsing it here would
            # hold up the files that follow.
            self.strays += 1
            if self.strays <= self.strays_kept:
                os.makedirs(self.strays_folder, exist_ok=True)
                with open(os.path.join(self.strays_folder,
                                       f"m{mirror}-{len(self.files[mirror])}.json"), "wb") as f:
                    f.write(body)
        with self.lock:
            self.files[mirror].append((t, version, len(body)))

    def invalid_json(self):
        """How many of the kept state files from no version are not JSON."""
        bad = 0
        if os.path.isdir(self.strays_folder):
            for name in os.listdir(self.strays_folder):
                with open(os.path.join(self.strays_folder, name), "rb") as f:
                    try:
                        json.loads(f.read())
                    except ValueError:
                        bad += 1
        return bad

    def close(self):
        self.stop.set()
        self.join(timeout=5)
        for fd in self.opened.values():
            os.close(fd)
        os.close(self.fd)


class Lines(threading.Thread):
    """The lines a process writes on a pipe, each with when it came."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe = pipe
        self.lines = []
        self.start()

    def run(self):
        for raw in iter(self.pipe.readline, b""):
            self.lines.append((now(), raw.decode(errors="replace").rstrip("\n")))

    def since(self, t0, t1=float("inf")):
        return [(t, x) for t, x in list(self.lines) if t0 <= t < t1]


# ---- one run: a lab, a publisher, mirrors

def help_options(tool, sub):
    r = subprocess.run([tool, sub, "--help"], capture_output=True, text=True, timeout=30)
    return {w.split("=")[0].rstrip(",") for w in r.stdout.split() if w.startswith("--")}


def proc_stat(pid):
    """CPU seconds, VmRSS and VmHWM (bytes) of a running process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK
    mem = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "VmHWM"):
                mem[k] = int(v.split()[0]) * 1024
    return cpu, mem.get("VmRSS", 0), mem.get("VmHWM", 0)


class Run:
    def __init__(self, args, name, mirrors, log=sys.stderr):
        self.args, self.mirrors, self.log = args, mirrors, log
        self.tool = os.path.abspath(args.tool)
        self.lab = netlab.Lab(name)
        self.figures = {}
        self.problems = []
        self.pub = None
        self.pub_lines = []
        self.mirror_procs = {}
        self.mirror_lines = {}
        self.watch = None
        mopts, popts = help_options(self.tool, "mirror"), help_options(self.tool, "publish")
        self.mirror_extra, self.pub_extra = [], []
        for opt, value in (("--peer-timeout", args.peer_timeout),
                           ("--heartbeat", args.heartbeat)):
            if opt in mopts:
                self.mirror_extra += [opt, str(value)]
            if opt in popts:
                self.pub_extra += [opt, str(value)]
        if "--state-interval" in mopts:
            self.mirror_extra += ["--state-interval", str(args.state_interval)]
        self.figures["options"] = {"mirror": self.mirror_extra, "publish": self.pub_extra}
        self.work = tempfile.mkdtemp(prefix=f"{name}-")

    def say(self, text):
        self.log.write(f"[{time.strftime('%H:%M:%S')}] {text}\n")
        self.log.flush()

    def __enter__(self):
        if os.path.exists(self.lab.path):
            self.say(f"taking down what an earlier run of {self.lab.name} left")
            self.lab.down()
        self.lab.up(self.mirrors + 1)
        self.inv = Inventory(self.tool, self.work, self.args.switches)
        self.watch = StateWatch(self.inv, os.path.join(self.work, "strays"))
        self.watch.start()
        return self

    def __exit__(self, *exc):
        try:
            self.lab.down()
        finally:
            if self.watch:
                self.watch.close()
            names, records = netlab.leftovers(self.lab.name)
            if names or records:
                self.problems.append(f"left behind: {names + records}")
            if self.watch and self.watch.strays and self.args.keep_strays:
                self.say(f"state files from no version kept in {self.work}/strays")
            else:
                shutil.rmtree(self.work, ignore_errors=True)
        return False

    # ---- the publisher

    @property
    def pub_address(self):
        return f"tcp:{self.lab.address(0)}:{PORT}"

    def start_publisher(self):
        if not os.path.exists(self.inv.served):
            self.inv.put()
        argv = [self.tool, "publish", self.inv.served, "--listen", self.pub_address]
        self.pub = self.lab.spawn(0, argv + self.pub_extra, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.pub_lines.append(Lines(self.pub.stderr))
        self.wait_listening()

    def wait_listening(self, bound=20):
        deadline = now() + bound
        while now() < deadline:
            if self.pub.poll() is not None:
                raise Failure(f"the publisher exited with {self.pub.returncode}: "
                              f"{[x for _, x in self.pub_lines[-1].lines]}")
            r = self.lab.run(0, ["ss", "-Hltn", f"sport = :{PORT}"], capture_output=True,
                             text=True)
            if r.stdout.strip():
                return
            time.sleep(0.02)
        raise Failure(f"the publisher did not listen within {bound} s")

    def kill_publisher(self):
        self.pub.send_signal(signal.SIGKILL)
        self.pub.wait(timeout=10)

    def edit(self, bound=20):
        """A new version put in place; returns once the publisher said it
        reloaded it, or a mirror has it."""
        seen = len(self._reloads())
        self.inv.edit()
        self.inv.put()
        deadline = now() + bound
        while now() < deadline:
            if len(self._reloads()) > seen or any(
                    (self.holds(m) or 0) >= self.inv.current for m in self.mirror_procs):
                return
            time.sleep(0.01)
        raise Failure(f"the publisher did not reload version {self.inv.current} "
                      f"within {bound} s")

    def edit_offline(self):
        """A new version put in place while the publisher is down."""
        self.inv.edit()
        self.inv.put()

    def _reloads(self):
        return [x for _, x in self.pub_lines[-1].lines if "reloaded" in x]

    # ---- mirrors

    def start_mirror(self, m, held=False):
        """Starts mirror m; held, it waits for a line on its standard input
        (release()) before the tool runs, so that many can start at once."""
        folder = os.path.join(self.work, f"m{m}")
        os.makedirs(folder, exist_ok=True)
        if m not in self.watch.names:
            self.watch.add(m, folder, "state.json")
        argv = [self.tool, "mirror", "--connect", self.pub_address,
                "--state", os.path.join(folder, "state.json")] + self.mirror_extra
        if held:
            argv = ["/bin/sh", "-c", 'read go && exec "$@"', "sh"] + argv
        proc = self.lab.spawn(m, argv, stdin=subprocess.PIPE if held else subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.mirror_procs[m] = proc
        self.mirror_lines.setdefault(m, []).append(Lines(proc.stderr))

    def start_mirrors(self, held=False):
        """Every mirror, one after the other; held, each is made ready first
        and then all are let go together. Returns when the first started (or
        all were let go) and how long starting them took."""
        if not held:
            t0 = now()
            for m in range(1, self.mirrors + 1):
                self.start_mirror(m)
            return t0, now() - t0
        for m in range(1, self.mirrors + 1):
            self.start_mirror(m, held=True)
        t0 = now()
        for m in range(1, self.mirrors + 1):
            p = self.mirror_procs[m]
            p.stdin.write(b"go\n")
            p.stdin.close()
        return t0, now() - t0

    def stop_mirrors(self):
        """SIGTERM to every mirror: each must exit 0."""
        for p in self.mirror_procs.values():
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for m, p in self.mirror_procs.items():
            try:
                rc = p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                rc = p.wait(timeout=10)
                self.problems.append(f"mirror h{m} did not stop on SIGTERM")
            if rc != 0:
                self.problems.append(f"mirror h{m} exited with {rc}")
        self.mirror_procs = {}

    def reached(self, m, version, since=0.0):
        """When mirror m first wrote version (at or after since), or None."""
        with self.watch.lock:
            for t, v, _ in self.watch.files.get(m, []):
                if t >= since and v == version:
                    return t
        return None

    def holds(self, m):
        last = self.watch.last(m)
        return last[1] if last else None

    def written(self, m):
        with self.watch.lock:
            return len(self.watch.files.get(m, []))

    def wait_all(self, version, bound, what, after=None):
        """Waits (bounded) until every mirror's last state file is version
        (and, with after, one written after the first after[m] files)."""
        deadline = now() + bound
        while now() < deadline:
            for m, p in self.mirror_procs.items():
                if p.poll() is not None:
                    raise Failure(f"mirror h{m} exited with {p.returncode} during {what}")
            if all(self.holds(m) == version and (not after or self.written(m) > after[m])
                   for m in self.mirror_procs):
                return True
            time.sleep(0.01)
        behind = [f"h{m}: {self.holds(m)}" for m in self.mirror_procs
                  if self.holds(m) != version]
        self.problems.append(f"{what}: not every mirror at version {version} after {bound} s "
                             f"({', '.join(behind)})")
        return False

    def converged_after(self, t_ref, version):
        """Seconds from t_ref until the last mirror held version (0 for one
        that held it already), or None when one never did."""
        worst = 0.0
        for m in self.mirror_procs:
            t = self.reached(m, version)
            if t is None:
                return None
            worst = max(worst, t - t_ref)
        return worst

    def loss_reported(self, m, t0, t1):
        lines = [ln for part in self.mirror_lines.get(m, []) for ln in part.since(t0, t1)]
        return lines[0][0] - t0 if lines else None

    # ---- the verdict

    def verdict(self):
        cur = self.inv.current
        for m, p in self.mirror_procs.items():
            if p.poll() is not None:
                self.problems.append(f"mirror h{m} exited with {p.returncode}")
        if self.pub is None or self.pub.poll() is not None:
            self.problems.append("the publisher is not running at the end")
        else:
            once = self.lab.run(0, [self.tool, "mirror", "--connect", self.pub_address,
                                    "--once"], capture_output=True, timeout=60)
            if once.returncode != 0 or once.stdout != self.inv.texts[cur]:
                self.problems.append(f"mirror --once of the publisher (exit "
                                     f"{once.returncode}) is not version {cur}")
        for m in self.mirror_procs:
            if self.holds(m) != cur:
                self.problems.append(f"mirror h{m} holds version {self.holds(m)}, "
                                     f"not the current {cur}")
            path = os.path.join(self.work, f"m{m}", "state.json")
            try:
                with open(path, "rb") as f:
                    if f.read() != self.inv.texts[cur]:
                        self.problems.append(f"{path} is not the current version {cur}")
            except FileNotFoundError:
                self.problems.append(f"mirror h{m} wrote no state file")
        back = []
        for m, files in self.watch.files.items():
            versions = [v for _, v, _ in files if v is not None]
            if any(b < a for a, b in zip(versions, versions[1:])):
                back.append(f"h{m}: {versions}")
        if back:
            self.problems.append("mirrors went back to an older version: " + "; ".join(back))
        w = self.watch
        invalid = w.invalid_json()
        kept = min(w.strays, w.strays_kept)
        if w.strays:
            self.problems.append(f"{w.strays} state files equal to no served version "
                                 f"({invalid} of the {kept} checked not valid JSON)")
        if w.overflow:
            self.problems.append("the inotify queue overflowed: state files were missed")
        self.figures["state_files"] = sum(len(f) for f in w.files.values())
        self.figures["strays"] = w.strays
        self.figures["invalid_json"] = invalid
        self.figures["watch"] = w.kind
        if w.kind == "inotify":
            self.figures["read_late"] = w.late
            self.figures["missed"] = w.missed
        self.figures["problems"] = self.problems

    def finish(self):
        """The verdict, then every process stopped as a user stops it: each
        must exit 0. Returns whether all held, and the figures."""
        self.verdict()
        self.stop_mirrors()
        if self.pub is not None and self.pub.poll() is None:
            t = now()
            self.pub.send_signal(signal.SIGTERM)
            try:
                rc = self.pub.wait(timeout=30)
            except subprocess.TimeoutExpired:
                rc = "none: it did not stop within 30 s"
            self.figures["publisher_stop_s"] = now() - t
            if rc != 0:
                self.problems.append(f"the publisher exited with {rc} on SIGTERM")
        return not self.problems, self.figures


# ---- the scenarios

def delays(run, args, hosts):
    if args.delay:
        for h in hosts:
            run.lab.delay(h, args.delay, args.jitter)


def synced(run, args):
    """Publisher, mirrors, and the first version on every mirror."""
    delays(run, args, range(1, run.mirrors + 1))
    run.start_publisher()
    t0, spread = run.start_mirrors()
    run.wait_all(0, args.bound, "the initial sync")
    return t0, spread


def partition(args, log):
    """`parted` of `mirrors` mirrors partitioned for `seconds` while `edits`
    edits happen, then healed."""
    with Run(args, f"nl-part{args.parted}", args.mirrors, log) as run:
        synced(run, args)
        parted = list(range(1, args.parted + 1))
        run.say(f"partitioning {len(parted)} of {args.mirrors} mirrors for {args.seconds} s, "
                f"{args.edits} edits")
        t_part = now()
        for h in parted:
            run.lab.partition(h)
        for k in range(args.edits):
            time.sleep(max(0.0, t_part + (k + 0.5) * args.seconds / args.edits - now()))
            run.edit()
        time.sleep(max(0.0, t_part + args.seconds - now()))
        for h in parted:
            run.lab.heal(h)
        t_heal = now()
        run.say("healed")
        run.wait_all(run.inv.current, args.bound, "the heal")
        run.figures["converged_after_heal_s"] = run.converged_after(t_heal, run.inv.current)
        run.figures["loss_reported_s"] = {f"h{h}": run.loss_reported(h, t_part, t_heal)
                                          for h in parted}
        return run.finish()


def flapping(args, log):
    """Partitions that come and go on `flappers` of `mirrors` mirrors for
    `seconds`, an edit every second, then all healed."""
    with Run(args, "nl-flap", args.mirrors, log) as run:
        synced(run, args)
        rng = random.Random(args.seed)
        flappers = list(range(1, args.flappers + 1))
        toggles = {h: now() + rng.uniform(0, 2) for h in flappers}
        parted = set()
        t0 = now()
        end = t0 + args.seconds
        next_edit = t0 + 1
        run.say(f"flapping {len(flappers)} of {args.mirrors} mirrors for {args.seconds} s")
        while now() < end:
            t = now()
            for h in flappers:
                if t >= toggles[h]:
                    if h in parted:
                        run.lab.heal(h)
                        parted.discard(h)
                    else:
                        run.lab.partition(h)
                        parted.add(h)
                    toggles[h] = t + rng.uniform(0.5, 4.0)
            if t >= next_edit:
                run.edit()
                next_edit += 1
            time.sleep(max(0.0, min([end, next_edit] + list(toggles.values())) - now()))
        for h in list(parted):
            run.lab.heal(h)
        t_heal = now()
        run.wait_all(run.inv.current, args.bound, "the last heal")
        run.figures["converged_after_heal_s"] = run.converged_after(t_heal, run.inv.current)
        # How long an edit took to reach a mirror, at worst, while partitions
        # came and went.
        worst = 0.0
        for k in range(1, run.inv.current + 1):
            t_pub = run.inv.times[k]
            for m in run.mirror_procs:
                t = run.reached(m, k)
                if t is None:
                    later = [run.reached(m, j) for j in range(k + 1, run.inv.current + 1)]
                    later = [x for x in later if x is not None]
                    t = min(later) if later else t_heal
                worst = max(worst, t - t_pub)
        run.figures["worst_behind_s"] = worst
        return run.finish()


def kill9(args, log):
    """kill -9 of the publisher during a resync, `rounds` times: each round
    edits the file while the publisher is down, starts it, kills it again
    while the mirrors resync, starts it once more and waits for all."""
    with Run(args, "nl-kill9", args.mirrors, log) as run:
        t0, _ = synced(run, args)
        rng = random.Random(args.seed)
        after, whole_at_kill = [], []
        # The second kill falls within the resync: at a random share of how
        # long the last one took.
        took = run.converged_after(t0, 0)
        for r in range(args.rounds):
            run.kill_publisher()
            run.edit_offline()
            run.start_publisher()
            time.sleep(rng.uniform(0.05, 0.5) * took)
            whole_at_kill.append(sum(run.holds(m) == run.inv.current for m in run.mirror_procs))
            run.kill_publisher()
            run.edit_offline()
            t_restart = now()
            run.start_publisher()
            run.wait_all(run.inv.current, args.bound, f"round {r + 1}")
            after.append(run.converged_after(t_restart, run.inv.current))
            took = after[-1] or took
            run.say(f"round {r + 1}: all equal {after[-1]} s after the restart")
        run.figures["equal_after_restart_s"] = after
        run.figures["mirrors_whole_at_the_kill"] = whole_at_kill
        return run.finish()


def initial_sync(args, log):
    """`mirrors` mirrors started at once against a publisher that runs: the
    time until all hold the first version, and what it cost the publisher."""
    with Run(args, f"nl-sync{args.mirrors}", args.mirrors, log) as run:
        delays(run, args, range(1, run.mirrors + 1))
        run.start_publisher()
        time.sleep(0.5)
        cpu0, rss0, hwm0 = proc_stat(run.pub.pid)
        t0, spread = run.start_mirrors(held=True)
        run.wait_all(0, args.bound, "the initial sync")
        t_all = run.converged_after(t0, 0)
        cpu1, rss1, hwm1 = proc_stat(run.pub.pid)
        run.figures.update({
            "initial_sync_s": t_all, "starts_spread_s": spread,
            "publisher_cpu_s": cpu1 - cpu0,
            "publisher_rss_alone_mb": rss0 / 2**20, "publisher_hwm_alone_mb": hwm0 / 2**20,
            "publisher_hwm_mb": hwm1 / 2**20, "publisher_rss_mb": rss1 / 2**20,
            "publisher_hwm_ratio": hwm1 / hwm0 if hwm0 else None})
        return run.finish()


def tcp_copy(run, log_bytes):
    """The same bytes as one full sync, sent by a plain TCP server on h0 to a
    client on each mirror host at once: seconds until the last has all."""
    sender = run.lab.spawn(0, [sys.executable, TRAFFIC, "send", run.lab.address(0),
                               str(COPY_PORT), log_bytes, str(run.mirrors), "120"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    deadline = now() + 10
    while now() < deadline:
        r = run.lab.run(0, ["ss", "-Hltn", f"sport = :{COPY_PORT}"], capture_output=True,
                        text=True)
        if r.stdout.strip():
            break
        time.sleep(0.02)
    t0 = now()
    clients = [run.lab.spawn(m, [sys.executable, TRAFFIC, "fetch", run.lab.address(0),
                                 str(COPY_PORT), "120"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE)
               for m in range(1, run.mirrors + 1)]
    end = 0.0
    size = os.path.getsize(log_bytes)
    for c in clients:
        out, _ = c.communicate(timeout=150)
        got = json.loads(out) if c.returncode == 0 else None
        if not got or got["bytes"] != size:
            raise Failure(f"the plain TCP copy failed: {out!r}")
        end = max(end, got["end"])
    sender.wait(timeout=30)
    return end - t0


def loss(args, log):
    """`mirrors` mirrors at delay +- jitter under each loss in `losses`: the
    initial sync, and a plain TCP copy of the same bytes under the same loss,
    interleaved in `rounds`."""
    with Run(args, "nl-loss", args.mirrors, log) as run:
        delays(run, args, range(1, run.mirrors + 1))
        run.start_publisher()
        log_bytes = os.path.join(run.work, "full-sync.log")
        r = subprocess.run([run.tool, "publish", run.inv.served, "--out", log_bytes],
                           capture_output=True, timeout=60)
        if r.returncode != 0:
            raise Failure("publish --out failed")
        run.figures["full_sync_bytes"] = os.path.getsize(log_bytes)
        rows = {}
        for pct in args.losses:
            for m in range(1, run.mirrors + 1):
                run.lab.loss(m, pct)
            syncs, copies = [], []
            for _ in range(args.rounds):
                copies.append(tcp_copy(run, log_bytes))
                # The mirrors of the last round stay for the verdict.
                if run.mirror_procs:
                    run.stop_mirrors()
                mark = {m: run.written(m) for m in range(1, run.mirrors + 1)}
                t0, _ = run.start_mirrors()
                run.wait_all(0, args.bound, f"the initial sync at {pct} % loss", mark)
                firsts = [run.watch.files[m][mark[m]][0] for m in run.mirror_procs
                          if len(run.watch.files[m]) > mark[m]]
                syncs.append(max(firsts) - t0 if len(firsts) == run.mirrors else None)
            rows[str(pct)] = {"initial_sync_s": syncs, "tcp_copy_s": copies,
                              "ratio": [s / c if s else None for s, c in zip(syncs, copies)]}
            run.say(f"{pct} % loss: sync {syncs}, TCP copy {copies}")
        run.figures["loss"] = rows
        return run.finish()


def lab_check(args, log):
    """The test network itself: hosts reach each other, a delay delays, a
    partition is silent (a dial times out, it is not refused), heal undoes it,
    and down leaves nothing behind."""
    problems = []
    lab = netlab.Lab("nl-check")
    if os.path.exists(lab.path):
        lab.down()
    try:
        lab.up(3)

        def rtt(host):
            echo = lab.spawn(0, [sys.executable, TRAFFIC, "echo", lab.address(0), "5100", "20"],
                             stdin=subprocess.DEVNULL)
            time.sleep(0.3)
            r = lab.run(host, [sys.executable, TRAFFIC, "rtt", lab.address(0), "5100", "10"],
                        capture_output=True, text=True, timeout=30)
            echo.wait(timeout=30)
            return json.loads(r.stdout)["median"] if r.returncode == 0 else None

        plain = rtt(1)
        if plain is None:
            problems.append("h1 does not reach h0")
        lab.delay(1, 40, 0)
        delayed = rtt(1)
        # Both directions delayed: at least 80 ms a round trip.
        if delayed is None or delayed < 75:
            problems.append(f"a delay of 40 ms each way gave a round trip of {delayed} ms")
        lab.delay(1, 0, 0)
        lab.partition(2)
        probe = ("import socket,sys\n"
                 "try:\n socket.create_connection((sys.argv[1], 5101), timeout=2)\n"
                 "except socket.timeout: print('timeout')\n"
                 "except OSError as e: print(type(e).__name__)\n")
        r = lab.run(2, [sys.executable, "-c", probe, lab.address(0)], capture_output=True,
                    text=True, timeout=30)
        if r.stdout.strip() != "timeout":
            problems.append(f"a dial across a partition ended with {r.stdout.strip()!r}, "
                            "not a silent time-out")
        r = lab.run(2, [sys.executable, "-c", probe, "192.0.2.1"], capture_output=True,
                    text=True, timeout=30)
        if r.stdout.strip() == "timeout":
            problems.append("an address outside the lab was not unreachable")
        lab.heal(2)
        if rtt(2) is None:
            problems.append("h2 does not reach h0 after the heal")
        lab.loss(2, 100)
        r = lab.run(2, [sys.executable, "-c", probe, lab.address(0)], capture_output=True,
                    text=True, timeout=30)
        if r.stdout.strip() != "timeout":
            problems.append(f"a dial at 100 % loss ended with {r.stdout.strip()!r}")
        lab.loss(2, 0)
        lab.delay(1, 10, 5)
        lab.spawn(1, ["sleep", "600"], stdin=subprocess.DEVNULL)
    finally:
        lab.down()
    names, records = netlab.leftovers(lab.name)
    problems += watch_check()
    if names or records:
        problems.append(f"left behind: {names + records}")
    stray = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    if any(f" {d}" in stray for d in ("ta1:", "tb1:", "d1:", "br0:")):
        problems.append("devices of the lab in the root namespace")
    return not problems, {"problems": problems}


def watch_check(files=60, size=1 << 20):
    """The state watch sees every file written the way a mirror writes it
    (a temporary file renamed onto the state file), in order, even when the
    next one replaces it at once."""

    class Known:
        def __init__(self):
            self.digests = {}

        def version_of(self, digest):
            return self.digests.get(digest)

    known = Known()
    bodies = [os.urandom(size) for _ in range(files)]
    for k, b in enumerate(bodies):
        known.digests[hashlib.sha256(b).digest()] = k
    folder = tempfile.mkdtemp(prefix="nl-watch-")
    watch = StateWatch(known, os.path.join(folder, "strays"))
    try:
        watch.add(1, folder, "state.json")
        watch.start()
        for b in bodies:
            fd, tmp = tempfile.mkstemp(dir=folder, prefix=".state.json.")
            os.write(fd, b)
            os.close(fd)
            os.rename(tmp, os.path.join(folder, "state.json"))
        deadline = now() + 20
        while now() < deadline and (watch.last(1) or (0, None))[1] != files - 1:
            time.sleep(0.02)
        seen = [v for _, v, _ in watch.files[1]]
    finally:
        watch.close()
        shutil.rmtree(folder, ignore_errors=True)
    if seen != list(range(files)):
        return [f"the state watch ({watch.kind}) saw {len(seen)} of {files} files "
                f"written at once, not each in order"]
    return []


SCENARIOS = {
    "lab": (lab_check, {}),
    "partition": (partition, {"mirrors": 8, "parted": 3, "seconds": 10, "edits": 5}),
    "partition-one": (partition, {"mirrors": 8, "parted": 1, "seconds": 10, "edits": 2}),
    "flapping": (flapping, {"mirrors": 8, "flappers": 4, "seconds": 10}),
    "kill9": (kill9, {"mirrors": 8, "rounds": 3}),
    "sync64": (initial_sync, {"mirrors": 64}),
    "sync128": (initial_sync, {"mirrors": 128}),
    "loss": (loss, {"mirrors": 8, "delay": 50, "jitter": 10, "losses": [5.0], "rounds": 1}),
}


def parser():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("scenario", choices=sorted(SCENARIOS))
    p.add_argument("--tool", required=True, help="the pcie-inventory executable")
    p.add_argument("--switches", type=int, default=1000)
    p.add_argument("--mirrors", type=int)
    p.add_argument("--parted", type=int)
    p.add_argument("--flappers", type=int)
    p.add_argument("--seconds", type=float, help="partition or flapping length")
    p.add_argument("--edits", type=int)
    p.add_argument("--rounds", type=int)
    p.add_argument("--delay", type=int, default=0, help="ms each way on every mirror's link")
    p.add_argument("--jitter", type=int, default=0)
    p.add_argument("--losses", type=float, nargs="+")
    p.add_argument("--bound", type=float, default=90,
                   help="seconds allowed for a sync or a convergence")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--peer-timeout", default="3", help="when the tool has the option")
    p.add_argument("--heartbeat", default="1", help="when the tool has the option")
    p.add_argument("--state-interval", default="0", help="when the tool has the option")
    p.add_argument("--keep-strays", action="store_true",
                   help="keep the run's folder when a state file equals no version")
    p.add_argument("--json", action="store_true", help="print the figures as JSON")
    return p


def arguments(argv):
    args = parser().parse_args(argv)
    _, defaults = SCENARIOS[args.scenario]
    for k, v in defaults.items():
        if getattr(args, k, None) is None:
            setattr(args, k, v)
    if args.scenario == "loss" and not args.delay:
        args.delay, args.jitter = 50, 10
    return args


def cannot_run():
    if os.geteuid() != 0:
        return "not root: the test network needs root"
    lack = netlab.missing_tools()
    if lack:
        return ("missing " + ", ".join(lack) +
                " (bash scripts/setup.sh installs iproute2, nftables, vde-switch, vde-wirefilter)")
    if not os.path.exists("/proc/self/ns/net"):
        return "no network namespaces on this kernel"
    return None


def run_scenario(args, log=sys.stderr):
    fn, _ = SCENARIOS[args.scenario]
    try:
        return fn(args, log)
    except (Failure, netlab.LabError, subprocess.SubprocessError) as e:
        return False, {"problems": [str(e)]}


def main(argv):
    args = arguments(argv)
    why = cannot_run()
    if why:
        print(f"SKIP {args.scenario}: {why}")
        return SKIP
    if not os.access(args.tool, os.X_OK):
        print(f"{args.tool}: not an executable", file=sys.stderr)
        return 2
    netlab.subreaper()
    # A run stopped from outside still takes its network down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    ok, figures = run_scenario(args)
    if args.json:
        print(json.dumps(figures, indent=1))
    else:
        for k, v in figures.items():
            if k != "problems":
                print(f"{k}: {v}")
    for p in figures.get("problems", []):
        print(f"FAIL {args.scenario}: {p}")
    print(f"{args.scenario}: {'passed' if ok else 'failed'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
