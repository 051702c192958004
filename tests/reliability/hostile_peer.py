#!/usr/bin/env python3
# hostile_peer.py - a routing daemon's local service that misbehaves on purpose, for the OLSR and Babel collectors
"""Listens where a collector connects (olsr: 127.0.0.1:9090, babel: [::1]:33123) and plays one
behaviour per accepted connection, chosen from --plan (the last entry repeats; with --cycle the
plan starts over; --at MODE@N,... puts MODE at connection N, counted from 0):

  good      olsr: read the request line, send --answer, close.
            babel: send --answer (a header up to "ok", then the rest once "dump\\n" came, when the
            file has a version 1 header; else all of it unasked), then wait for the client to close.
  refuse    nobody listens for this connection: the listening socket is closed before it and
            opened again after it (only with --control, which tells when the acquisition is over)
  silent    accept (olsr: read the request) and send nothing until the client closes
  drip      send --answer one byte every --drip-ms milliseconds
  midclose  send the first half of --answer, then close (FIN)
  reset     send the first half of --answer, then close with SO_LINGER 0 (RST)
  garbage   send 8 KiB of seeded random bytes (newlines and NULs among them), then close
  close     close at once after accepting
  flood     olsr: '{"x": "' and then an endless string; babel: an endless line (no newline);
            as fast as the client takes it (or --rate bytes/s), until the client closes
  floodlines  babel: an endless run of complete neighbour lines that never reaches "done"
  floodroutes babel: the same with exported-route lines
  floodvalues olsr: '{"x": [' and then empty objects without end, the dearest values to parse
  floodsame   the same member over and over, which replaces itself, so that nothing accumulates:
            olsr: '{"a": 0, "a": 0, ...' without end; babel: endless "add self 0 id 1 id 1 ..." lines

Every connection is logged to --log as one JSON line when it is over: index, mode, bytes sent,
what the client wrote, whether (and after how long) the client closed. An "accepted" line is
logged at once when a connection is taken. --ready FILE is written once the port listens.
--answer-later FILE: the answer of every connection after the first.
--delay-first S: wait S seconds before the first connection's answer (mode good).
--spread-first S: send the first connection's answer in 20 pieces spread over S seconds (mode good).

--control PATH (lock-step for the soak driver): a unix stream socket at PATH; for every
acquisition the peer writes the mode line "<mode>\\n" once it is ready for it, serves the one
connection (none for refuse) and then reads the driver's line "done\\n" before the next.
"""
import argparse
import json
import os
import random
import socket
import struct
import sys
import time

PORTS = {"olsr": ("127.0.0.1", 9090, socket.AF_INET), "babel": ("::1", 33123, socket.AF_INET6)}
HOLD = 20.0          # the longest a connection is kept open waiting for the client
FLOOD_CAP = 30.0     # a flood never outlasts this, whatever the client does
BLOCK = 64 * 1024


class Log:
    def __init__(self, path):
        self.f = open(path, "a", buffering=1) if path else None

    def write(self, **record):
        if self.f:
            self.f.write(json.dumps(record) + "\n")


def listener(proto):
    host, port, family = PORTS[proto]
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((host, port))
    srv.listen(64)
    return srv


def babel_current(text):
    return text.startswith(b"BABEL ") and text[6:7].isdigit() and int(text[6:7]) >= 1 and b"\nok\n" in text


def _receive(conn, limit, received, done):
    """Keeps what the client writes until done(), the client closes (True) or limit seconds pass."""
    deadline = time.monotonic() + limit
    while not done():
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        conn.settimeout(left)
        try:
            data = conn.recv(4096)
        except socket.timeout:
            return False
        except OSError:
            return True
        if not data:
            return True
        received.extend(data)
    return False


def read_line(conn, limit, received):
    """Reads until a newline arrived, the client closed, or limit seconds; True when it closed."""
    return _receive(conn, limit, received, lambda: b"\n" in received)


def wait_close(conn, limit, received):
    """Waits until the client closes (True) or limit seconds pass (False), keeping what it writes."""
    return _receive(conn, limit, received, lambda: False)


def garbage_bytes():
    rnd = random.Random(1)
    return bytes(rnd.randrange(256) for _ in range(8192))


def flood(conn, first, fill, rate, received):
    """Sends first, then fill over and over until the client goes away; returns bytes sent."""
    sent = 0
    start = time.monotonic()
    conn.settimeout(1.0)
    data = first
    while time.monotonic() - start < FLOOD_CAP:
        if rate:
            due = start + sent / rate
            pause = due - time.monotonic()
            if pause > 0:
                time.sleep(min(pause, 0.1))
                continue
        try:
            # Paced, in pieces of a fiftieth of a second's worth, so that a close is seen soon.
            n = conn.send(data[:max(512, int(rate / 50))] if rate else data)
        except socket.timeout:
            continue
        except OSError:
            break
        sent += n
        data = data[n:] or fill
    return sent


def send_spread(conn, data, seconds):
    if seconds <= 0:
        conn.sendall(data)
        return
    step = max(1, (len(data) + 19) // 20)
    for at in range(0, len(data), step):
        conn.sendall(data[at:at + step])
        time.sleep(seconds / 20.0)


def serve(conn, proto, mode, answer, args, index, log, delay):
    accepted = time.monotonic()
    received = bytearray()
    sent = 0
    closed = False
    log.write(event="accepted", index=index, mode=mode)
    try:
        if mode == "close":
            pass
        elif proto == "olsr" and mode != "close":
            closed = read_line(conn, 5.0, received)
        if closed or mode == "close":
            pass
        elif mode == "good":
            if delay:
                time.sleep(delay)
            spread = args.spread_first if index == 0 else 0
            if proto == "babel" and babel_current(answer):
                cut = answer.find(b"\nok\n") + 4
                send_spread(conn, answer[:cut], spread / 2)
                sent = cut
                closed = read_line(conn, HOLD, received)
                if not closed:
                    send_spread(conn, answer[cut:], spread / 2)
                    sent = len(answer)
            else:
                send_spread(conn, answer, spread)
                sent = len(answer)
            if proto == "babel" and not closed:
                closed = wait_close(conn, HOLD, received)
        elif mode == "silent":
            closed = wait_close(conn, HOLD, received)
        elif mode == "drip":
            conn.setblocking(True)
            for i in range(len(answer)):
                try:
                    conn.sendall(answer[i:i + 1])
                except OSError:
                    closed = True
                    break
                sent += 1
                time.sleep(args.drip_ms / 1000.0)
                # The client gives up at its time limit: seen as a close (or a reset on the next send).
                conn.settimeout(0)
                try:
                    if conn.recv(4096) == b"":
                        closed = True
                        break
                except (BlockingIOError, socket.timeout):
                    pass
                except OSError:
                    closed = True
                    break
                finally:
                    conn.settimeout(None)
        elif mode in ("midclose", "reset"):
            half = answer[:len(answer) // 2]
            conn.sendall(half)
            sent = len(half)
            if mode == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                conn.shutdown(socket.SHUT_WR)
                closed = wait_close(conn, HOLD, received)
        elif mode == "garbage":
            g = garbage_bytes()
            conn.sendall(g)
            sent = len(g)
            conn.shutdown(socket.SHUT_WR)
            closed = wait_close(conn, HOLD, received)
        elif mode == "flood":
            if proto == "olsr":
                sent = flood(conn, b'{"x": "', b"a" * BLOCK, args.rate, received)
            else:
                sent = flood(conn, b"", b"a" * BLOCK, args.rate, received)
            closed = True
        elif mode == "floodsame":
            if proto == "olsr":
                sent = flood(conn, b'{"a": 0', b', "a": 0' * (BLOCK // 8), args.rate, received)
            else:
                line = b"add self 0" + b" id 1" * 40 + b"\n"
                sent = flood(conn, b"", line * (BLOCK // len(line)), args.rate, received)
            closed = True
        elif mode == "floodlines":
            line = b"add neighbour 1 address fe80::99 if eth0 reach ffff rxcost 96 txcost 96 cost 96\n"
            sent = flood(conn, b"", line * (BLOCK // len(line)), args.rate, received)
            closed = True
        elif mode == "floodroutes":
            line = b"add xroute 10.9.9.0/24-::/0 prefix 10.9.9.0/24 from ::/0 metric 0\n"
            sent = flood(conn, b"", line * (BLOCK // len(line)), args.rate, received)
            closed = True
        elif mode == "floodvalues":
            sent = flood(conn, b'{"x": [', b"{}," * (BLOCK // 3), args.rate, received)
            closed = True
        else:
            raise ValueError("unknown mode " + mode)
    except OSError as e:
        log.write(event="peer_error", index=index, mode=mode, error=str(e))
    finally:
        conn.close()
    log.write(event="served", index=index, mode=mode, sent=sent, received=received.decode("latin-1"),
              client_closed=closed, seconds=round(time.monotonic() - accepted, 3))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("proto", choices=sorted(PORTS))
    ap.add_argument("--plan", default="good")
    ap.add_argument("--cycle", action="store_true")
    ap.add_argument("--at", default="")
    ap.add_argument("--answer")
    ap.add_argument("--answer-later")
    ap.add_argument("--delay-first", type=float, default=0.0)
    ap.add_argument("--spread-first", type=float, default=0.0)
    ap.add_argument("--drip-ms", type=float, default=50.0)
    ap.add_argument("--rate", type=float, default=0.0)
    ap.add_argument("--ready")
    ap.add_argument("--log")
    ap.add_argument("--control")
    ap.add_argument("--connections", type=int, default=0, help="exit after this many (0: never)")
    args = ap.parse_args()

    answer = open(args.answer, "rb").read() if args.answer else b""
    later = open(args.answer_later, "rb").read() if args.answer_later else answer
    plan = args.plan.split(",")
    log = Log(args.log)

    at = dict((int(n), m) for m, n in (item.split("@") for item in args.at.split(",") if item))

    def mode_of(i):
        if i in at:
            return at[i]
        if args.cycle:
            return plan[i % len(plan)]
        return plan[min(i, len(plan) - 1)]

    control = None
    if args.control:
        ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        ctl.bind(args.control)
        ctl.listen(1)
    srv = listener(args.proto)
    if args.ready:
        with open(args.ready + ".tmp", "w") as f:
            f.write(str(os.getpid()))
        os.rename(args.ready + ".tmp", args.ready)
    if args.control:
        control, _ = ctl.accept()
        ctl.close()
        ctl_in = control.makefile("rb")

    index = 0
    while not args.connections or index < args.connections:
        mode = mode_of(index)
        if control is not None:
            if mode == "refuse":
                srv.close()
                srv = None
            control.sendall(mode.encode() + b"\n")
            if mode != "refuse":
                conn, _ = srv.accept()
                serve(conn, args.proto, mode, answer if index == 0 else later, args, index, log, 0)
            line = ctl_in.readline()
            if not line:
                break
            if srv is None:
                srv = listener(args.proto)
        else:
            conn, _ = srv.accept()
            serve(conn, args.proto, mode, answer if index == 0 else later, args, index, log,
                  args.delay_first if index == 0 else 0)
        index += 1
    log.write(event="done", connections=index)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
