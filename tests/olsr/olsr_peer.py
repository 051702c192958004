#!/usr/bin/env python3
# olsr_peer.py - scripted jsoninfo service on 127.0.0.1:9090 for the collector's tests; reports what it saw as JSON lines
"""Usage: olsr_peer.py [options]

Listens on 127.0.0.1:9090 and, for each accepted connection, plays one of these behaviours:
  answer    read the request line, wait --delay s, send --prefix and then the --answer file,
            whole or in --piece byte pieces with --pause ms between them; then close,
            or with --keep-open wait until the client closes
  truncate  read the request line, send the first half of the answer, close
  garbage   read the request line, send a line of text that is no JSON, close
  silent    read the request line, never answer, wait until the client closes
  close     close at once after accepting, without reading
--cycle MODE,MODE,... plays the modes in turn, one per connection; --connections N serves
N connections and exits (default 1). Events go to standard output, one JSON object a line:
listening, accepted, request (the bytes before and including the first newline), sent,
client_closed (seconds since accepted and since the last byte was sent, and any further bytes
the client wrote), done."""
import argparse
import json
import socket
import sys
import time


def report(event, **fields):
    fields["event"] = event
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def read_request(conn, limit=5.0):
    conn.settimeout(limit)
    data = b""
    try:
        while b"\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    line, _, rest = data.partition(b"\n")
    report("request", data=(line + b"\n").decode("latin-1") if b"\n" in data else data.decode("latin-1"))
    return rest


def wait_client_close(conn, accepted, sent_at, limit=20.0):
    conn.settimeout(limit)
    extra = b""
    try:
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            extra += chunk
    except socket.timeout:
        report("client_kept_open", limit=limit)
        return
    except OSError:
        pass
    now = time.monotonic()
    report("client_closed", since_accept=now - accepted,
           since_sent=(now - sent_at) if sent_at else None, extra=extra.decode("latin-1"))


def send(conn, data, piece, pause):
    if piece <= 0:
        conn.sendall(data)
        return
    for at in range(0, len(data), piece):
        conn.sendall(data[at:at + piece])
        if pause:
            time.sleep(pause)


def serve(conn, mode, args, answer):
    accepted = time.monotonic()
    report("accepted", mode=mode)
    if mode == "close":
        conn.close()
        return
    extra = read_request(conn)
    sent_at = None
    if mode == "answer":
        if args.delay:
            time.sleep(args.delay)
        send(conn, args.prefix.encode("latin-1") + answer, args.piece, args.pause / 1000.0)
        sent_at = time.monotonic()
        report("sent", bytes=len(answer) + len(args.prefix))
        if args.keep_open:
            wait_client_close(conn, accepted, sent_at)
    elif mode == "truncate":
        conn.sendall(answer[:len(answer) // 2])
        sent_at = time.monotonic()
        report("sent", bytes=len(answer) // 2)
    elif mode == "garbage":
        conn.sendall(b"garbage: no such command\n")
        sent_at = time.monotonic()
        report("sent", bytes=25)
    elif mode == "silent":
        wait_client_close(conn, accepted, None)
    if extra:
        report("extra_request_bytes", data=extra.decode("latin-1"))
    conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", default="answer", choices=("answer", "truncate", "garbage", "silent", "close"))
    ap.add_argument("--cycle")
    ap.add_argument("--answer")
    ap.add_argument("--prefix", default="")
    ap.add_argument("--piece", type=int, default=0)
    ap.add_argument("--pause", type=float, default=0.0, help="milliseconds between pieces")
    ap.add_argument("--delay", type=float, default=0.0)
    ap.add_argument("--keep-open", action="store_true")
    ap.add_argument("--connections", type=int, default=1)
    ap.add_argument("--port", type=int, default=9090)
    args = ap.parse_args()
    answer = b""
    if args.answer:
        with open(args.answer, "rb") as f:
            answer = f.read()
    modes = args.cycle.split(",") if args.cycle else [args.mode]

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(16)
    report("listening")
    for n in range(args.connections):
        conn, _ = srv.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            serve(conn, modes[n % len(modes)], args, answer)
        except OSError as e:
            report("peer_error", error=str(e))
            conn.close()
    report("done")


if __name__ == "__main__":
    main()
