#!/usr/bin/env python3
# bench_peers.py - scripted routing daemons for the memory benchmark: an OLSR jsoninfo answer and a current Babel dump
"""Usage: bench_peers.py [--olsr FILE] [--babel FILE] --ready FILE

--olsr: on 127.0.0.1:9090, reads the request line, sends FILE and closes.
--babel: on [::1]:33123, sends FILE up to its first "ok" line, waits for "dump\\n",
then sends the rest and waits for the client to close.
Each connection is counted in FILE.served (one line per finished conversation)."""
import argparse
import signal
import socket
import sys
import threading

lock = threading.Lock()


def served(ready, what):
    with lock:
        with open(ready + ".served", "a") as f:
            f.write(what + "\n")


def read_until(conn, token):
    data = b""
    while token not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def olsr(conn, answer, ready):
    try:
        conn.settimeout(10)
        if read_until(conn, b"\n") is not None:
            conn.sendall(answer)
    except OSError:
        pass
    finally:
        conn.close()
        served(ready, "olsr")


def babel(conn, dump, ready):
    head, _, rest = dump.partition(b"\nok\n")
    try:
        conn.settimeout(10)
        conn.sendall(head + b"\nok\n")
        if read_until(conn, b"dump\n") is not None:
            conn.sendall(rest)
            while conn.recv(4096):
                pass
    except OSError:
        pass
    finally:
        conn.close()
        served(ready, "babel")


def listen(family, host, port):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(16)
    return s


def serve(srv, handler, payload, ready):
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handler, args=(conn, payload, ready), daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--olsr")
    ap.add_argument("--babel")
    ap.add_argument("--ready", required=True)
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    threads = []
    if args.olsr:
        with open(args.olsr, "rb") as f:
            answer = f.read()
        srv = listen(socket.AF_INET, "127.0.0.1", 9090)
        threads.append(threading.Thread(target=serve, args=(srv, olsr, answer, args.ready), daemon=True))
    if args.babel:
        with open(args.babel, "rb") as f:
            dump = f.read()
        srv = listen(socket.AF_INET6, "::1", 33123)
        threads.append(threading.Thread(target=serve, args=(srv, babel, dump, args.ready), daemon=True))
    for t in threads:
        t.start()
    with open(args.ready, "w") as f:
        f.write("ready\n")
    signal.pause()


if __name__ == "__main__":
    main()
