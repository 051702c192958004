# test_metrics_doc: docs/metrics.md holds each module's metrics.md in the order of modules/list, as scripts/metrics-doc writes it
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import tlharness as th

SOURCE = os.environ.get("TL_SOURCE_DIR", "")
SCRIPT = os.path.join(SOURCE, "scripts", "metrics-doc")
BEGIN = "<!-- The module sections below are written by scripts/metrics-doc from modules/*/metrics.md. -->"
END = "<!-- End of the module sections. -->"


def run(*args):
    return subprocess.run([sys.executable, SCRIPT] + list(args), capture_output=True, text=True, timeout=60)


class MetricsDoc(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tl-metrics-doc-", dir=th.temp_root())
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def read(self, rel):
        with open(os.path.join(self.root, rel)) as f:
            return f.read()

    def test_the_checkouts_document_is_made_from_its_modules(self):
        r = run("--check", SOURCE)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_sections_follow_the_list_and_the_text_around_them_stays(self):
        self.write("modules/list", "# comment\nbeta\n\n  alpha  # a word after the name\nplain\n")
        self.write("modules/alpha/metrics.md", "## core.alpha\n\n| `tarnlet_alpha` |\n\n\n")
        self.write("modules/beta/metrics.md", "\n## core.beta\n\ntext\n")
        os.makedirs(os.path.join(self.root, "modules", "plain"))      # a module without families
        self.write("modules/gamma/metrics.md", "## core.gamma\n")      # not in the list
        head, tail = "# Families\n\nintro\n\n", "\n## Configuration\n\nrest\n"
        self.write("docs/metrics.md", head + BEGIN + "\n\nstale\n\n" + END + tail)

        r = run("--check", self.root)
        self.assertEqual(r.returncode, 1)
        self.assertIn("run scripts/metrics-doc", r.stderr)
        self.assertIn("stale", self.read("docs/metrics.md"))     # --check writes nothing

        self.assertEqual(run(self.root).returncode, 0)
        self.assertEqual(self.read("docs/metrics.md"),
                         head + BEGIN + "\n\n## core.beta\n\ntext\n\n## core.alpha\n\n| `tarnlet_alpha` |\n\n" + END + tail)
        self.assertEqual(run("--check", self.root).returncode, 0)

    def test_a_document_without_its_marks_is_refused_and_left_alone(self):
        self.write("modules/list", "alpha\n")
        self.write("modules/alpha/metrics.md", "## core.alpha\n")
        for text in ("# Families\n", END + "\n" + BEGIN + "\n"):
            with self.subTest(text=text):
                self.write("docs/metrics.md", text)
                for args in ((self.root,), ("--check", self.root)):
                    r = run(*args)
                    self.assertEqual(r.returncode, 1)
                    self.assertIn("around the module sections", r.stderr)
                self.assertEqual(self.read("docs/metrics.md"), text)


if __name__ == "__main__":
    th.main()
