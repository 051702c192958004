#!/usr/bin/env python3
# test_readme_configs: every Prometheus configuration the README shows is one that promtool check config accepts
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import tlharness

SOURCE = os.environ.get("TL_SOURCE_DIR", "")
README = os.path.join(SOURCE, "README.md")
RULES = os.path.join(SOURCE, "prometheus", "tarnlet-rules.yml")


def blocks():
    """The README's YAML blocks that are Prometheus configurations (a mapping; a list of
    targets, the content of a file_sd file, is not one)."""
    with open(README) as f:
        found = re.findall(r"^```yaml\n(.*?)^```$", f.read(), re.M | re.S)
    def first_line(text):
        return next((l for l in text.splitlines() if l.strip() and not l.lstrip().startswith("#")), "")
    return [b for b in found if not first_line(b).startswith("- ")]


class ReadmeConfigurations(unittest.TestCase):
    def test_promtool_accepts_every_configuration_shown(self):
        if shutil.which("promtool") is None:
            self.skipTest("promtool is not installed (Debian package prometheus)")
        shown = blocks()
        self.assertTrue(any("basic_auth:" in b for b in shown), "the README shows no scrape with a password")
        self.assertGreaterEqual(sum("scrape_configs:" in b for b in shown), 2)
        with tempfile.TemporaryDirectory(prefix="tl-readme-") as d:
            for i, text in enumerate(shown):
                with self.subTest(text.split("\n", 1)[0]):
                    # The rules the README names are the repository's.
                    text = text.replace("/etc/prometheus/tarnlet-rules.yml", RULES)
                    path = os.path.join(d, "shown-%d.yml" % i)
                    with open(path, "w") as f:
                        f.write(text)
                    r = subprocess.run(["promtool", "check", "config", path], capture_output=True, text=True,
                                       timeout=60)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr + text)


if __name__ == "__main__":
    tlharness.main()
