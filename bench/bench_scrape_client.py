#!/usr/bin/env python3
# bench_scrape_client.py - scrapes servers over kept-alive connections in alternating blocks; prints each one's CPU time per scrape as JSON
"""Usage: bench_scrape_client.py --server NAME:PORT:PID[+PID...][:TARGET,TARGET...] ... --scrapes N
                               [--block B] [--target T]... [--gzip] [--traffic IFACE,IFACE...]

Run inside the servers' network namespace. A server's CPU time is the sum over its processes
(all of their threads) of /proc/PID/task/TID/schedstat (nanoseconds; stat ticks where schedstat
is missing), read around each block. Per server it prints the CPU time per scrape of its fastest
block (the load of the machine only ever adds time), the median block and the whole run, and
the bytes of the last reply's body as sent (compressed where it was) and as text. The request
targets (a server's own, else --target, else /metrics) are taken in turn, one per scrape.
Each block starts with one scrape that is not counted, so that a block does not pay for the
one before (a cache the other server's block changed), on a new connection where the server
closed the kept one while it waited. --gzip: every request accepts gzip.
--traffic: before each block, one datagram to the link's all-nodes address out of each of
these interfaces, so that their counters move between blocks."""
import argparse
import json
import os
import socket
import time
import zlib


def task_ns(pid, tid):
    try:
        with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) * 10_000_000
        except (OSError, ValueError, IndexError):
            return 0


def cpu_ns(pids):
    total = 0
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        total += sum(task_ns(pid, t) for t in tids)
    return total


class Conn:
    def __init__(self, port, targets, gzip):
        self.port = port
        self.connect()
        self.targets = targets
        self.turn = 0
        self.extra = b"Accept-Encoding: gzip\r\n" if gzip else b""
        self.sent = self.text = 0
        self.encoding = ""
        self.reconnects = 0

    def connect(self):
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def revive(self):
        """A new connection where the server has closed this one while it lay idle (a server ends
        kept-alive connections that wait too long, as while another server's block runs)."""
        self.sock.setblocking(False)
        try:
            closed = self.sock.recv(1, socket.MSG_PEEK) == b""
        except BlockingIOError:
            closed = False
        except OSError:
            closed = True
        self.sock.settimeout(30)
        if closed:
            self.sock.close()
            self.connect()
            self.reconnects += 1

    def _fill(self):
        chunk = self.sock.recv(262144)
        if not chunk:
            raise RuntimeError("the server closed the connection")
        self.buf += chunk

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, _, self.buf = self.buf.partition(b"\r\n")
        return line

    def scrape(self):
        """One request and its whole response; returns the body's bytes as sent."""
        target = self.targets[self.turn % len(self.targets)]
        self.turn += 1
        self.sock.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: bench\r\n" + self.extra + b"\r\n")
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        fields = {}
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            fields[name.strip().lower()] = value.strip().lower()
        if not head.startswith(b"HTTP/1.1 200"):
            raise RuntimeError("answer %r" % head.split(b"\r\n")[0])
        if b"content-length" in fields:
            body = self._take(int(fields[b"content-length"]))
        elif fields.get(b"transfer-encoding") == b"chunked":
            parts = []
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    while self._line():
                        pass
                    break
                parts.append(self._take(size))
                self._take(2)
            body = b"".join(parts)
        else:
            raise RuntimeError("a response without its length")
        self.encoding = fields.get(b"content-encoding", b"").decode()
        self.sent = len(body)
        self.text = len(zlib.decompress(body, 31)) if self.encoding == "gzip" else len(body)
        return self.sent


def send_traffic(interfaces):
    """One datagram to ff02::1 (the link's all-nodes address) out of each interface."""
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    try:
        for name in interfaces:
            try:
                s.sendto(b"tarnlet-bench", ("ff02::1", 9, 0, socket.if_nametoindex(name)))
            except OSError:
                pass
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", action="append", required=True)
    ap.add_argument("--scrapes", type=int, required=True)
    ap.add_argument("--block", type=int, default=50)
    ap.add_argument("--target", action="append")
    ap.add_argument("--gzip", action="store_true")
    ap.add_argument("--traffic", default="")
    args = ap.parse_args()
    default_targets = [t.encode() for t in (args.target or ["/metrics"])]
    traffic = [i for i in args.traffic.split(",") if i]
    servers = []
    for s in args.server:
        name, port, pids, *rest = s.split(":", 3)
        targets = [t.encode() for t in rest[0].split(",")] if rest else default_targets
        servers.append({"name": name, "conn": Conn(int(port), targets, args.gzip),
                        "pids": [int(p) for p in pids.split("+")], "cpu_ns": 0, "scrapes": 0,
                        "wall_ns": 0, "blocks": []})
    for srv in servers:          # one scrape each first: connections and buffers in place
        srv["conn"].scrape()
    done = 0
    while done < args.scrapes:
        n = min(args.block, args.scrapes - done)
        if traffic:
            send_traffic(traffic)
        for srv in servers:
            conn = srv["conn"]
            conn.revive()
            conn.scrape()
            c0, t0 = cpu_ns(srv["pids"]), time.monotonic_ns()
            for _ in range(n):
                conn.scrape()
            srv["wall_ns"] += time.monotonic_ns() - t0
            used = cpu_ns(srv["pids"]) - c0
            srv["cpu_ns"] += used
            srv["scrapes"] += n
            srv["blocks"].append(used / n)
        done += n
    out = {}
    for s in servers:
        blocks = sorted(s["blocks"])
        c = s["conn"]
        out[s["name"]] = {k: s[k] for k in ("cpu_ns", "scrapes", "wall_ns")}
        out[s["name"]].update(fastest_ns=blocks[0], median_ns=blocks[len(blocks) // 2], bytes=c.sent,
                              text_bytes=c.text, encoding=c.encoding, blocks=len(blocks), reconnects=c.reconnects)
    print(json.dumps(out))


main()
