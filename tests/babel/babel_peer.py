#!/usr/bin/env python3
# babel_peer.py: a scripted Babel daemon on [::1]:33123 for the collector's tests (both protocols, faults)
"""Serves one scripted conversation per connection, one connection at a time.

Scripts:
  stream FILE     the old protocol: sends FILE unasked (in pieces with --chunk), stays open
  current FILE    the current protocol: sends FILE up to its first "ok" line, waits for
                  "dump\\n", then sends the rest; stays open
  silent          accepts and sends nothing
  close FILE      sends FILE, then closes the connection
For every connection one JSON line goes to --log: what the client wrote and whether it closed.
"""
import argparse
import json
import os
import socket
import time


def send(conn, data, chunk, gap):
    if not chunk:
        conn.sendall(data)
        return
    for at in range(0, len(data), chunk):
        conn.sendall(data[at:at + chunk])
        if gap:
            time.sleep(gap)


def read_until(conn, received, want, deadline):
    """Reads into received until want is in it, the client closes, or the deadline; True on close."""
    while want is None or want not in received:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        conn.settimeout(left)
        try:
            data = conn.recv(4096)
        except socket.timeout:
            return False
        except ConnectionError:
            return True
        if not data:
            return True
        received.extend(data)
    return False


def serve(conn, args, text):
    start = time.monotonic()
    deadline = start + args.hold
    received = bytearray()
    closed = False
    if args.script == "stream":
        send(conn, text, args.chunk, args.gap)
    elif args.script == "current":
        cut = text.find(b"\nok\n") + 4
        send(conn, text[:cut], args.chunk, args.gap)
        closed = read_until(conn, received, b"dump\n", deadline)
        if not closed:
            send(conn, text[cut:], args.chunk, args.gap)
    elif args.script == "close":
        send(conn, text, args.chunk, args.gap)
        conn.close()
        return {"received": "", "client_closed": False, "seconds": 0.0}
    if not closed:
        closed = read_until(conn, received, None, deadline)
    return {"received": received.decode("latin-1"), "client_closed": closed,
            "seconds": round(time.monotonic() - start, 3)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("script", choices=("stream", "current", "silent", "close"))
    ap.add_argument("file", nargs="?")
    ap.add_argument("--extra", default="", help="text sent right after the file, in the same write")
    ap.add_argument("--chunk", type=int, default=0)
    ap.add_argument("--gap", type=float, default=0.0)
    ap.add_argument("--hold", type=float, default=15.0, help="seconds a connection is kept at most")
    ap.add_argument("--ready", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()

    text = b""
    if args.file:
        with open(args.file, "rb") as f:
            text = f.read()
    text += args.extra.encode("latin-1")

    srv = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("::1", 33123))
    srv.listen(16)
    with open(args.ready + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(args.ready + ".tmp", args.ready)
    with open(args.log, "a", buffering=1) as log:
        while True:
            conn, _ = srv.accept()
            try:
                record = serve(conn, args, text)
            except OSError as e:
                record = {"error": str(e)}
            finally:
                conn.close()
            log.write(json.dumps(record) + "\n")


if __name__ == "__main__":
    main()
