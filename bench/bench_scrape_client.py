#!/usr/bin/env python3
# bench_scrape_client.py - scrapes two servers over kept-alive connections in alternating blocks; prints each one's CPU time per scrape as JSON
"""Usage: bench_scrape_client.py --server NAME:PORT:PID ... --scrapes N [--block B] [--target T]...

Run inside the servers' network namespace. A server's CPU time is read from /proc/PID
(schedstat, nanoseconds; stat ticks where schedstat is missing) around each block. Per server
it prints the CPU time per scrape of its fastest block (the load of the machine only ever adds
time), the median block and the whole run. The request targets (default /metrics) are taken in
turn, one per scrape."""
import argparse
import json
import socket
import time


def cpu_ns(pid):
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * 10_000_000


class Conn:
    targets = [b"/metrics"]
    turn = 0

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def scrape(self):
        target = self.targets[self.turn % len(self.targets)]
        self.turn += 1
        self.sock.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: bench\r\n\r\n")
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.sock.recv(262144)
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
        while len(rest) < length:
            rest += self.sock.recv(262144)
        self.buf = rest[length:]
        return length


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", action="append", required=True)
    ap.add_argument("--scrapes", type=int, required=True)
    ap.add_argument("--block", type=int, default=50)
    ap.add_argument("--target", action="append")
    args = ap.parse_args()
    if args.target:
        Conn.targets = [t.encode() for t in args.target]
    servers = []
    for s in args.server:
        name, port, pid = s.split(":")
        servers.append({"name": name, "conn": Conn(int(port)), "pid": int(pid), "cpu_ns": 0, "scrapes": 0,
                        "wall_ns": 0, "bytes": 0, "blocks": []})
    for srv in servers:          # one scrape each first: connections and buffers in place
        srv["bytes"] = srv["conn"].scrape()
    done = 0
    while done < args.scrapes:
        n = min(args.block, args.scrapes - done)
        for srv in servers:
            c0, t0 = cpu_ns(srv["pid"]), time.monotonic_ns()
            for _ in range(n):
                srv["bytes"] = srv["conn"].scrape()
            srv["wall_ns"] += time.monotonic_ns() - t0
            used = cpu_ns(srv["pid"]) - c0
            srv["cpu_ns"] += used
            srv["scrapes"] += n
            srv["blocks"].append(used / n)
        done += n
    out = {}
    for s in servers:
        blocks = sorted(s["blocks"])
        out[s["name"]] = {k: s[k] for k in ("cpu_ns", "scrapes", "wall_ns", "bytes")}
        out[s["name"]].update(fastest_ns=blocks[0], median_ns=blocks[len(blocks) // 2])
    print(json.dumps(out))


main()
