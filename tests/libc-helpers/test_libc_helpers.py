# test_libc_helpers: the core library's helpers that stand on the C library (strtol, stdio, isspace's class) answer alike with glibc and musl
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TL_SOURCE_DIR", ""), "tests", "lib"))
import tlharness as h  # noqa: E402

CONFIG = """config agent 'main'
\toption interval '30'
\toption mixed '42abc'
\toption word 'abc'
\toption negative ' -7'
\toption zero '0'
\toption huge '99999999999'
\toption hugeneg '-99999999999'
\toption plus '+15'
\toption hex '0x1f'
\toption octal '017'
\toption spaces '\t 12 '
\toption minus_only '-'
\toption minus_space '- 3'
\toption max '2147483647'
\toption min '-2147483648'
"""

# File contents and the line counts tl_file_line_count gives them.
FILES = (
    (b"", 1),
    (b"one", 1),
    (b"one\n", 1),
    (b"one\ntwo\n", 2),
    (b"one\n\n\n  \t\ntwo", 2),
    (b"\n\n", 1),
    (b"a\r\nb\r\n", 2),
    (b"a\n\v\fb\n", 2),
)

EXPECTED = {
    "trim plain": "[abc]",
    "trim ascii-white": "[abc d]",
    "trim only-white": "[]",
    "trim empty": "[]",
    "trim high-bytes": "[\xa0\x85x\xa0]",
    "base64 empty": "0 []",
    "base64 one": "0 [Zg==]",
    "base64 two": "0 [Zm8=]",
    "base64 three": "0 [Zm9v]",
    "base64 binary": "0 [AP/+gA==]",
    "base64 no-room": "-1 []",
    "uci-int interval": "30",
    "uci-int mixed": "42",
    "uci-int word": "0",
    "uci-int negative": "-7",
    "uci-int zero": "0",
    "uci-int missing": "0",
    "uci-int huge": "2147483647",
    "uci-int hugeneg": "-2147483648",
    "uci-int plus": "15",
    "uci-int hex": "0",
    "uci-int octal": "17",
    "uci-int spaces": "12",
    "uci-int minus_only": "0",
    "uci-int minus_space": "0",
    "uci-int max": "2147483647",
    "uci-int min": "-2147483648",
    "roughly-1000-inside": "1",
}


class HelpersOnThisCLibrary(unittest.TestCase):
    def test_answers(self):
        probe = h.env_path("TL_HELPERS_PROBE")
        if probe is None:
            self.skipTest("helpers-probe not built")
        work = tempfile.mkdtemp(prefix="tl-helpers-", dir=h.temp_root())
        self.addCleanup(shutil.rmtree, work, True)
        os.mkdir(os.path.join(work, "config"))
        with open(os.path.join(work, "config", "probe"), "w") as f:
            f.write(CONFIG)
        files = []
        for i, (data, _) in enumerate(FILES):
            files.append(os.path.join(work, "file%d" % i))
            with open(files[-1], "wb") as f:
                f.write(data)
        r = subprocess.run(h.emulated([probe, os.path.join(work, "config")] + files), capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = {}
        for line in r.stdout.decode("latin-1").split("\n"):   # (splitlines would split at \x85)
            words = line.split(" ", 2)
            if len(words) == 2:
                got[words[0]] = words[1]
            elif len(words) == 3:
                got[words[0] + " " + words[1]] = words[2]
        want = dict(EXPECTED)
        want.update(("lines %d" % (i + 1), str(n)) for i, (_, n) in enumerate(FILES))
        for key in sorted(want):
            with self.subTest(key):
                self.assertEqual(got.get(key), want[key])


if __name__ == "__main__":
    h.main()
