#!/usr/bin/env python3
"""Plain TCP traffic between lab hosts, each loop bounded in count and time.

    traffic.py echo ADDR PORT SECONDS         answer each byte, then stop
    traffic.py rtt ADDR PORT COUNT            COUNT one-byte round trips:
                                              min/median/max ms as JSON
    traffic.py send ADDR PORT FILE PEERS SECONDS  send FILE whole to each of PEERS
                                              connections, then stop
    traffic.py fetch ADDR PORT SECONDS        read to the end: bytes and the
                                              monotonic start/end as JSON

Every address is one of the lab's hosts, given by the caller.
"""

import json
import selectors
import socket
import statistics
import sys
import time


def listener(addr, port, backlog):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(backlog)
    return s


def echo(addr, port, seconds):
    deadline = time.monotonic() + seconds
    srv = listener(addr, port, 16)
    srv.settimeout(max(0.1, deadline - time.monotonic()))
    try:
        conn, _ = srv.accept()
    except socket.timeout:
        return 1
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while time.monotonic() < deadline:
        conn.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            b = conn.recv(64)
        except socket.timeout:
            break
        if not b:
            break
        conn.sendall(b)
    return 0


def rtt(addr, port, count):
    c = socket.create_connection((addr, port), timeout=10)
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    times = []
    for _ in range(count):
        t = time.monotonic()
        c.sendall(b"x")
        if c.recv(1) != b"x":
            return 1
        times.append((time.monotonic() - t) * 1000)
    c.close()
    print(json.dumps({"min": min(times), "median": statistics.median(times),
                      "max": max(times)}))
    return 0


def send(addr, port, path, peers, seconds):
    with open(path, "rb") as f:
        data = f.read()
    deadline = time.monotonic() + seconds
    srv = listener(addr, port, peers)
    srv.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(srv, selectors.EVENT_READ)
    accepted = 0
    sending = {}
    while (accepted < peers or sending) and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=min(0.5, max(0.01, deadline - time.monotonic()))):
            if key.fileobj is srv:
                conn, _ = srv.accept()
                conn.setblocking(False)
                accepted += 1
                sending[conn] = 0
                sel.register(conn, selectors.EVENT_WRITE)
                if accepted == peers:
                    sel.unregister(srv)
                continue
            conn = key.fileobj
            try:
                sending[conn] += conn.send(memoryview(data)[sending[conn]:sending[conn] + 65536])
            except BlockingIOError:
                continue
            if sending[conn] == len(data):
                sel.unregister(conn)
                conn.close()
                del sending[conn]
    return 0 if accepted == peers and not sending else 1


def fetch(addr, port, seconds):
    deadline = time.monotonic() + seconds
    start = time.monotonic()
    while True:
        try:
            c = socket.create_connection((addr, port), timeout=5)
            break
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                return 1
            time.sleep(0.01)
    n = 0
    while time.monotonic() < deadline:
        c.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            b = c.recv(1 << 16)
        except socket.timeout:
            break
        if not b:
            print(json.dumps({"bytes": n, "start": start, "end": time.monotonic()}))
            return 0
        n += len(b)
    return 1


def main(argv):
    try:
        if argv[0] == "echo" and len(argv) == 4:
            return echo(argv[1], int(argv[2]), float(argv[3]))
        if argv[0] == "rtt" and len(argv) == 4:
            return rtt(argv[1], int(argv[2]), int(argv[3]))
        if argv[0] == "send" and len(argv) == 6:
            return send(argv[1], int(argv[2]), argv[3], int(argv[4]), float(argv[5]))
        if argv[0] == "fetch" and len(argv) == 4:
            return fetch(argv[1], int(argv[2]), float(argv[3]))
    except (IndexError, ValueError):
        pass
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
