#!/usr/bin/env python3
# babel_client.py: asks the local Babel daemon on [::1]:33123 for its dump; prints {"header": [...], "dump": [...]}
import json
import socket
import sys


def main():
    s = socket.create_connection(("::1", 33123), timeout=5)
    f = s.makefile("rwb")
    header, dump = [], []
    for raw in f:
        line = raw.decode("utf-8", "replace").rstrip("\n")
        if line == "ok":
            break
        header.append(line)
    else:
        sys.exit(1)
    f.write(b"dump\n")
    f.flush()
    for raw in f:
        line = raw.decode("utf-8", "replace").rstrip("\n")
        if line in ("ok", "bad", "no"):
            break
        dump.append(line)
    s.close()
    print(json.dumps({"header": header, "dump": dump}))


if __name__ == "__main__":
    main()
