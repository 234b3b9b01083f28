#!/usr/bin/env python3
"""A test network of hosts in network namespaces on this machine (root, Linux).

    netlab.py [--lab NAME] up N               N hosts h0..h(N-1) on one bridge
    netlab.py [--lab NAME] delay HOST MS JITTER   both directions of HOST's link
    netlab.py [--lab NAME] loss HOST PCT      drop PCT % of HOST's frames each way
    netlab.py [--lab NAME] partition HOST     drop every frame to and from HOST
    netlab.py [--lab NAME] heal HOST          end HOST's partition
    netlab.py [--lab NAME] run HOST CMD...    start CMD in HOST, stopped by down
    netlab.py [--lab NAME] exec HOST CMD...   run CMD in HOST and wait for it
    netlab.py [--lab NAME] down               remove everything up made
    netlab.py [--lab NAME] status             hosts, addresses, faults, processes

Each host is a namespace LAB-hI whose eth0 is a veth pair with its port pI on
the bridge br0, which lives in a namespace of its own, LAB-sw. Nothing is added
to the root namespace. Host I has the address 10.77.X.Y/16 (I + 1 = 256 X + Y)
and a static ARP entry for every other host; no host has a route out of the
/16, so nothing can be sent to an address outside the namespaces.

Faults are made in LAB-sw, on the host's port, so the host sees none of them
as an error: a partition and loss are nftables rules of the bridge family
(dropped frames, no RST, no ICMP; once a loss is set, every host sends frames
of one packet, so that it is a loss of packets); a delay moves the port to a bridge of its own
with a tap A on which a hub vde_switch sits, and a wirefilter joins that
switch to a tap B on br0.

What the lab made (namespaces, the fault daemons, the processes started with
`run` or Lab.spawn) is written to /run/netlab/LAB.json as it is made, so that
`down` removes it by PID even after the process that made it died.
"""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import time

STATE_DIR = "/run/netlab"
SUBNET_PREFIX = "10.77"
PREFIX_LEN = 16
MAX_HOSTS = 250
CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)


class LabError(Exception):
    pass


def _run(argv, input_text=None, check=True):
    r = subprocess.run(argv, input=input_text, capture_output=True, text=True, timeout=60)
    if check and r.returncode != 0:
        raise LabError(f"{' '.join(argv[:6])}...: {r.stderr.strip() or r.returncode}")
    return r


def _start_time(pid):
    """The start time of pid in clock ticks (field 22 of its stat), or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return int(stat[stat.rindex(")") + 2:].split()[19])


def _alive(entry):
    """True while the process recorded as entry is the one that runs (a zombie
    has ended)."""
    try:
        with open(f"/proc/{entry['pid']}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    fields = stat[stat.rindex(")") + 2:].split()
    return fields[0] != "Z" and int(fields[19]) == entry["start"]


def _wait_child(pid):
    """Reaps pid if it is a child that ended (a daemon is ours to reap when this
    process is a child subreaper)."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def subreaper():
    """Makes the daemons the lab starts children of this process once their
    parent exits, so that they are reaped here."""
    _libc.prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


def missing_tools():
    """The commands the lab needs that this machine lacks."""
    need = ["ip", "ss", "nft", "vde_switch", "wirefilter", "sleep"]
    return [t for t in need if shutil.which(t) is None]


def address(i):
    n = i + 1
    return f"{SUBNET_PREFIX}.{n >> 8}.{n & 255}"


def mac(i, side):
    n = i + 1
    return f"02:6e:6c:{side:02x}:{n >> 8:02x}:{n & 255:02x}"


class Lab:
    """One test network; its record under STATE_DIR says what it holds."""

    def __init__(self, name="netlab", state_dir=STATE_DIR):
        if not name or len(name) > 24 or not all(c.isalnum() or c == "-" for c in name):
            raise LabError(f"lab name '{name}': letters, digits and '-', at most 24")
        self.name = name
        self.path = os.path.join(state_dir, name + ".json")
        self.state = {"hosts": 0, "delay": {}, "loss": {}, "parted": [], "procs": [],
                      "namespaces": []}
        self.popen = {}
        if os.path.exists(self.path):
            with open(self.path) as f:
                self.state = json.load(f)

    # ---- names

    @property
    def sw(self):
        return f"{self.name}-sw"

    def ns(self, host):
        return f"{self.name}-h{self.index(host)}"

    def index(self, host):
        text = str(host)
        i = int(text[1:] if text.startswith("h") else text)
        if not 0 <= i < self.state["hosts"]:
            raise LabError(f"no host {host} in lab {self.name} ({self.state['hosts']} hosts)")
        return i

    def address(self, host):
        return address(self.index(host))

    # ---- the record

    def _save(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.state, f)
        os.replace(tmp, self.path)

    def _track(self, pid, what):
        self.state["procs"].append({"pid": pid, "start": _start_time(pid), "what": what})
        self._save()

    def _ip(self, ns, lines):
        """Runs ip commands (one a line) in namespace ns in one batch."""
        argv = ["ip"] + (["-n", ns] if ns else []) + ["-batch", "-"]
        _run(argv, "\n".join(lines) + "\n")

    def _nft(self, script):
        _run(["ip", "netns", "exec", self.sw, "nft", "-f", "-"], script)

    # ---- up and down

    def up(self, n):
        if self.state["namespaces"]:
            raise LabError(f"lab {self.name} is up: take it down first")
        if not 1 <= n <= MAX_HOSTS:
            raise LabError(f"{n} hosts: from 1 to {MAX_HOSTS}")
        self.state["hosts"] = n
        names = [self.sw] + [self.ns(i) for i in range(n)]
        self.state["namespaces"] = names
        self._save()
        self._ip(None, [f"netns add {x}" for x in names])
        # No address and no IPv6 link-local anywhere on the switch: it only
        # forwards frames.
        sw = ["link set lo up",
              "link add br0 type bridge",
              "link set br0 addrgenmode none",
              "link set br0 up"]
        for i in range(n):
            sw += [f"link add p{i} address {mac(i, 1)} type veth peer name eth0 "
                   f"address {mac(i, 0)} netns {self.ns(i)}",
                   f"link set p{i} addrgenmode none",
                   f"link set p{i} master br0",
                   f"link set p{i} up"]
        self._ip(self.sw, sw)
        for i in range(n):
            lines = ["link set lo up",
                     "link set eth0 addrgenmode none",
                     f"addr add {address(i)}/{PREFIX_LEN} dev eth0",
                     "link set eth0 up"]
            lines += [f"neigh replace {address(j)} lladdr {mac(j, 0)} dev eth0 nud permanent"
                      for j in range(n) if j != i]
            self._ip(self.ns(i), lines)
        self._nft(f"""
table bridge netlab {{
    set parted {{ type ifname; }}
    chain forward {{
        type filter hook forward priority 0; policy accept;
        iifname @parted drop
        oifname @parted drop
    }}
}}
""")

    def down(self):
        """Stops every process the lab started, by PID, and removes what it made."""
        procs = self.state.get("procs", [])
        self._stop(procs)
        left = [p for p in procs if _alive(p)]
        existing = set(_run(["ip", "netns", "list"]).stdout.split())
        for host in list(self.state.get("delay", {})):
            self._delay_remove(int(host), stop=False)
        for ns in self.state.get("namespaces", []):
            if ns in existing:
                _run(["ip", "netns", "del", ns], check=False)
        if left:
            raise LabError("processes that did not stop: " +
                           ", ".join(f"{p['pid']} ({p['what']})" for p in left))
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        self.state = {"hosts": 0, "delay": {}, "loss": {}, "parted": [], "procs": [],
                      "namespaces": []}

    def _stop(self, entries):
        """SIGTERM to each recorded process that still runs (to the whole
        session of one marked as a group), SIGKILL to one still there after
        3 s; each is reaped by its PID."""
        def signal_all(sig):
            for p in entries:
                if _alive(p):
                    try:
                        (os.killpg if p.get("group") else os.kill)(p["pid"], sig)
                    except ProcessLookupError:
                        pass
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline and any(_alive(p) for p in entries):
                self._reap()
                for p in entries:
                    _wait_child(p["pid"])
                time.sleep(0.02)

        signal_all(signal.SIGTERM)
        signal_all(signal.SIGKILL)
        self._reap()
        for p in entries:
            _wait_child(p["pid"])

    def _reap(self):
        for pid, proc in list(self.popen.items()):
            if proc.poll() is not None:
                del self.popen[pid]

    # ---- faults

    def partition(self, host):
        port = f"p{self.index(host)}"
        self._nft(f"add element bridge netlab parted {{ \"{port}\" }}\n")
        if port not in self.state["parted"]:
            self.state["parted"].append(port)
            self._save()

    def heal(self, host):
        port = f"p{self.index(host)}"
        if port in self.state["parted"]:
            self._nft(f"delete element bridge netlab parted {{ \"{port}\" }}\n")
            self.state["parted"].remove(port)
            self._save()

    def loss(self, host, pct):
        i = self.index(host)
        pct = float(pct)
        if not 0 <= pct <= 100:
            raise LabError(f"loss {pct}: from 0 to 100")
        chain = f"loss_p{i}"
        # numgen gives 0..9999: the loss in hundredths of a percent.
        threshold = int(round(pct * 100))
        if threshold > 0 and not self.state.get("segmented"):
            # A loss is of packets: a frame on the bridge carries one, not a
            # 64 KB burst that the veth would segment only after the drop.
            for j in range(self.state["hosts"]):
                self._ip(self.ns(j), ["link set eth0 gso_max_segs 1"])
            self.state["segmented"] = True
        script = ""
        if str(i) not in self.state["loss"]:
            script += (f"add chain bridge netlab {chain}\n"
                       f"add rule bridge netlab forward iifname \"p{i}\" jump {chain}\n"
                       f"add rule bridge netlab forward oifname \"p{i}\" jump {chain}\n")
        script += f"flush chain bridge netlab {chain}\n"
        if threshold >= 10000:
            script += f"add rule bridge netlab {chain} drop\n"
        elif threshold > 0:
            script += f"add rule bridge netlab {chain} numgen random mod 10000 < {threshold} drop\n"
        self._nft(script)
        self.state["loss"][str(i)] = pct
        self._save()

    def delay(self, host, ms, jitter=0):
        """Delays both directions of host's link by ms, +- jitter (0 0 removes it)."""
        i = self.index(host)
        ms, jitter = int(ms), int(jitter)
        if ms < 0 or jitter < 0 or jitter > ms:
            raise LabError(f"delay {ms} +- {jitter}: whole ms, the jitter at most the delay")
        if str(i) in self.state["delay"]:
            self._delay_remove(i)
        if ms == 0:
            return
        folder = os.path.join(STATE_DIR, f"{self.name}-vde{i}")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        entry = {"folder": folder, "pids": []}
        self.state["delay"][str(i)] = entry
        self._save()
        self._ip(self.sw, [f"tuntap add ta{i} mode tap",
                           f"tuntap add tb{i} mode tap",
                           f"link add d{i} type bridge",
                           f"link set d{i} addrgenmode none",
                           f"link set ta{i} addrgenmode none",
                           f"link set tb{i} addrgenmode none",
                           f"link set p{i} nomaster",
                           f"link set p{i} master d{i}",
                           f"link set ta{i} master d{i}",
                           f"link set tb{i} master br0",
                           f"link set d{i} up",
                           f"link set ta{i} up",
                           f"link set tb{i} up"])
        sock = os.path.join(folder, "switch")
        pidfile = os.path.join(folder, "switch.pid")
        with open(os.path.join(folder, "switch.log"), "w") as log:
            r = self.run_in(self.sw, ["vde_switch", "--daemon", "--hub", "--tap", f"ta{i}",
                                      "--sock", sock, "--pidfile", pidfile],
                            timeout=10, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        if r.returncode != 0:
            raise LabError(f"vde_switch for h{i}: exit {r.returncode} (see {folder})")
        pid = self._wait_pidfile(pidfile)
        entry["pids"].append({"pid": pid, "start": _start_time(pid), "what": "vde_switch"})
        self._save()
        # wirefilter ends when its standard input closes: a sleep that lasts
        # holds it open. Its session is ours to end by its leader's id.
        wpid = os.path.join(folder, "wirefilter.pid")
        spec = f"{ms}+{jitter}" if jitter else f"{ms}"
        with open(os.path.join(folder, "wirefilter.log"), "w") as log:
            leader = self.spawn_in(self.sw, [
                "sh", "-c",
                'sleep infinity | exec wirefilter -v "$1:tap://$2" -d "$3" --pidfile "$4"',
                "sh", sock, f"tb{i}", spec, wpid], track=False, stdin=subprocess.DEVNULL,
                stdout=log, stderr=log, start_new_session=True)
        entry["pids"].append({"pid": leader.pid, "start": _start_time(leader.pid),
                              "what": "wirefilter session", "group": True})
        self._save()
        pid = self._wait_pidfile(wpid)
        entry["pids"].append({"pid": pid, "start": _start_time(pid), "what": "wirefilter"})
        entry["ms"], entry["jitter"] = ms, jitter
        self._save()

    def _wait_pidfile(self, path):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                with open(path) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        raise LabError(f"{path}: no pid after 5 s")

    def _delay_remove(self, i, stop=True):
        entry = self.state["delay"].pop(str(i))
        self._stop(entry["pids"])
        if stop:
            self._ip(self.sw, [f"link set p{i} nomaster", f"link set p{i} master br0"])
        for dev in (f"ta{i}", f"tb{i}", f"d{i}"):
            _run(["ip", "-n", self.sw, "link", "del", dev], check=False)
        shutil.rmtree(entry["folder"], ignore_errors=True)
        self._save()

    # ---- processes

    @staticmethod
    def _in_ns(ns, start):
        """start(preexec) with a child that enters namespace ns before its exec:
        the process is the command itself, with no wrapper between."""
        fd = os.open(f"/run/netns/{ns}", os.O_RDONLY | os.O_CLOEXEC)

        def enter():
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                os._exit(126)

        try:
            return start(enter)
        finally:
            os.close(fd)

    def spawn_in(self, ns, argv, track=True, **popen):
        """Starts argv in namespace ns; down() stops it."""
        proc = self._in_ns(ns, lambda enter: subprocess.Popen(argv, preexec_fn=enter, **popen))
        self.popen[proc.pid] = proc
        if track:
            self._track(proc.pid, os.path.basename(argv[0]))
        return proc

    def spawn(self, host, argv, **popen):
        return self.spawn_in(self.ns(host), argv, **popen)

    def run_in(self, ns, argv, timeout=60, **kw):
        """Runs argv in namespace ns and waits for it (bounded by timeout)."""
        return self._in_ns(ns, lambda enter: subprocess.run(argv, preexec_fn=enter,
                                                              timeout=timeout, **kw))

    def run(self, host, argv, timeout=60, **kw):
        return self.run_in(self.ns(host), argv, timeout, **kw)

    def status(self):
        lines = [f"lab {self.name}: {self.state['hosts']} hosts, switch {self.sw}"]
        for i in range(self.state["hosts"]):
            faults = []
            if f"p{i}" in self.state["parted"]:
                faults.append("partitioned")
            if self.state["loss"].get(str(i)):
                faults.append(f"loss {self.state['loss'][str(i)]} %")
            d = self.state["delay"].get(str(i))
            if d:
                faults.append(f"delay {d['ms']} +- {d['jitter']} ms")
            lines.append(f"  h{i} {address(i)} {' '.join(faults)}")
        for p in self.state["procs"]:
            lines.append(f"  pid {p['pid']} {p['what']} {'running' if _alive(p) else 'ended'}")
        return "\n".join(lines)


def leftovers(lab):
    """The namespaces and the records under STATE_DIR of lab that still exist."""
    names = [x for x in _run(["ip", "netns", "list"]).stdout.split()
             if x.startswith(lab + "-")]
    records = []
    if os.path.isdir(STATE_DIR):
        records = [x for x in os.listdir(STATE_DIR)
                   if x == lab + ".json" or x.startswith(lab + "-")]
    return names, records


def main(argv):
    lab_name = "netlab"
    if len(argv) >= 2 and argv[0] == "--lab":
        lab_name, argv = argv[1], argv[2:]
    if not argv or argv[0] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if argv else 2
    if os.geteuid() != 0:
        print("netlab: needs root", file=sys.stderr)
        return 2
    lack = missing_tools()
    if lack:
        print("netlab: missing " + ", ".join(lack) +
              " (scripts/setup.sh installs iproute2, nftables, vde-switch, vde-wirefilter)",
              file=sys.stderr)
        return 2
    lab = Lab(lab_name)
    subreaper()
    cmd, args = argv[0], argv[1:]
    try:
        if cmd == "up" and len(args) == 1:
            lab.up(int(args[0]))
        elif cmd == "down" and not args:
            lab.down()
        elif cmd == "delay" and len(args) == 3:
            lab.delay(args[0], args[1], args[2])
        elif cmd == "loss" and len(args) == 2:
            lab.loss(args[0], args[1])
        elif cmd == "partition" and len(args) == 1:
            lab.partition(args[0])
        elif cmd == "heal" and len(args) == 1:
            lab.heal(args[0])
        elif cmd == "run" and len(args) >= 2:
            proc = lab.spawn(args[0], args[1:], stdin=subprocess.DEVNULL,
                             start_new_session=True)
            print(proc.pid)
        elif cmd == "exec" and len(args) >= 2:
            return lab.run(args[0], args[1:], timeout=3600).returncode
        elif cmd == "status" and not args:
            print(lab.status())
        else:
            print(__doc__.strip(), file=sys.stderr)
            return 2
    except (LabError, ValueError, OSError, subprocess.SubprocessError) as e:
        print(f"netlab: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
