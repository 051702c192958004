# parse_exposition.py - reads an exposition on standard input with python3-prometheus-client's text parser; prints its samples as JSON
# Run with /usr/bin/python3, the interpreter the Debian package serves.
import json
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def number(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "+Inf" if v > 0 else "-Inf"
    return v


def main():
    out = {"families": [], "samples": []}
    for fam in text_string_to_metric_families(sys.stdin.read()):
        out["families"].append([fam.name, fam.type, fam.documentation])
        for s in fam.samples:
            out["samples"].append([s.name, s.labels, number(s.value)])
    json.dump(out, sys.stdout)


main()
