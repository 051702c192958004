#!/usr/bin/env python3
# bench_table.py - the benchmark table's rows and verdicts, and the formatting and /proc readings its parts share

# What a baseline is to the row it stands in: the floor, the least work for the job or for a
# part of it that ours cannot do without (ours can only come close to it), or a peer, a point of
# comparison that does the job another way.
FLOOR, PEER = "floor", "peer"
COLUMNS = ("part", "input", "ours", "against", "its figure", "ratio", "target", "growth / note")


def against(kind, what):
    """The "against" cell: whether the baseline is the floor or a peer, and what it is."""
    return "%s: %s" % (kind, what) if kind else what


class Rows:
    def __init__(self):
        self.rows = []
        self.notes = []
        self.verdicts = []

    def add(self, part, what, ours, base="", base_figure="", ratio="", target="", note=""):
        """One row; base is the against() cell ("" when the row has no baseline)."""
        self.rows.append([str(c) for c in (part, what, ours, base, base_figure, ratio, target, note)])

    def skipped(self, part, why):
        self.add(part, "-", "skipped: " + why)

    def judge(self, what, ok):
        self.verdicts.append((what, ok))
        return "met" if ok else "MISSED"


def fmt_time(ns):
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.2f us" % (ns / 1e3)
    return "%.1f ns" % ns


def fmt_kb(kb):
    return "%.2f MB" % (kb / 1024.0) if kb >= 1024 else "%d KB" % kb


def fmt_delta_kb(kb):
    return ("+" if kb >= 0 else "-") + fmt_kb(abs(kb))


def fmt_bytes(n):
    if n >= 1 << 20:
        return "%.1f MB" % (n / float(1 << 20))
    if n >= 1 << 10:
        return "%.1f KB" % (n / 1024.0)
    return "%d B" % n


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def rollup_kb(pid):
    """/proc/PID/smaps_rollup in KB: {"Rss": .., "Pss": .., "Private_Clean": .., "Private_Dirty": .., ...}."""
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[0].endswith(":") and parts[2] == "kB":
                out[parts[0][:-1]] = int(parts[1])
    return out


def private_kb(rollup):
    return rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0)


def load_average():
    """The machine's load averages (1, 5, 15 minutes) as a text."""
    with open("/proc/loadavg") as f:
        return ", ".join(f.read().split()[:3])
