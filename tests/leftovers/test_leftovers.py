# test_leftovers: scripts/leftovers lists what a run left of its own (temporary files, network namespaces, mounts, processes) and nothing that other programs made meanwhile
import os
import re
import signal
import subprocess
import tempfile
import unittest

import tlharness as h

LEFTOVERS = os.path.join(os.environ.get("TL_SOURCE_DIR", ""), "scripts", "leftovers")

# What a run leaves: (what, the run's shell lines, the line that lists it; {dir} and {mark} are the run's).
LEAVES = (
    ("a file in its temporary directory", 'mktemp -d >/dev/null', r"file {dir}/tmp\.\w+", False),
    ("a network namespace named with its mark", 'ip netns add tl-left-"$TL_RUN_MARK"', r"netns tl-left-{mark}", True),
    ("a mount in its temporary directory", 'mkdir "$TMPDIR/m" && mount -t tmpfs tl-left "$TMPDIR/m"', r"mount {dir}/m", True),
    ("a process carrying its mark", 'setsid sleep 600 </dev/null >/dev/null 2>&1 &', r"process \d+ sleep 600 ?", False),
)


def marked_pids(mark):
    want = ("TL_RUN_MARK=" + mark).encode()
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/environ" % name, "rb") as f:
                    if want in f.read().split(b"\0"):
                        pids.append(int(name))
            except OSError:
                pass
    return pids


class Run:
    """scripts/leftovers run with shell lines; the run's mark and directory are read off its first line."""

    def __init__(self, script):
        self.proc = subprocess.Popen([LEFTOVERS, "run", "sh", "-c", script], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        first = self.proc.stdout.readline()
        m = re.match(r"^== run (run[0-9a-f]+): temporary directory (/\S+)$", first)
        if not m:
            self.proc.kill()
            self.proc.communicate()
            raise AssertionError("unexpected first line: %r" % first)
        self.mark, self.dir = m.groups()
        self.lines = [first]

    def wait_line(self, text):
        for line in self.proc.stdout:
            self.lines.append(line)
            if line.rstrip("\n") == text:
                return
        raise AssertionError("the run ended before printing %r: %s" % (text, "".join(self.lines)))

    def finish(self):
        rest, _ = self.proc.communicate("\n", timeout=120)
        return self.proc.returncode, "".join(self.lines) + rest

    def cleanup(self):
        """Removes whatever the run left: everything that carries its mark."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        for pid in marked_pids(self.mark):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        ns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
        for name in ns:
            if self.mark in name:
                subprocess.run(["ip", "netns", "del", name], capture_output=True)
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split()[4] for line in f]
        for m in reversed(mounts):
            if m.startswith(self.dir + "/"):
                subprocess.run(["umount", "-l", m], capture_output=True)
        subprocess.run(["rm", "-rf", "--one-file-system", self.dir])


class LeftoversTest(unittest.TestCase):
    def run_script(self, script):
        run = Run(script)
        self.addCleanup(run.cleanup)
        return run

    def test_what_the_run_leaves_fails_it_and_is_listed(self):
        for what, script, line, needs_root in LEAVES:
            with self.subTest(what):
                if needs_root and h.root_reason():
                    self.skipTest(h.root_reason())
                run = self.run_script(script)
                rc, out = run.finish()
                self.assertEqual(rc, 1, out)
                want = line.format(dir=re.escape(run.dir), mark=run.mark)
                self.assertRegex(out, r"(?m)^== left behind by run %s:\n(.+\n)*%s\n" % (run.mark, want))

    def test_a_mount_in_the_temporary_directory_keeps_it(self):
        # rm -rf would go through the mount: the directory stays, and is named.
        if h.root_reason():
            self.skipTest(h.root_reason())
        run = self.run_script('mkdir "$TMPDIR/m" && mount -t tmpfs tl-left "$TMPDIR/m" && touch "$TMPDIR/m/in"')
        rc, out = run.finish()
        self.assertEqual(rc, 1, out)
        self.assertIn("(kept %s: mounts lie under it)" % run.dir, out)
        self.assertTrue(os.path.exists(os.path.join(run.dir, "m", "in")))

    def test_what_other_programs_make_meanwhile_is_not_judged(self):
        if h.root_reason():
            self.skipTest(h.root_reason())
        run = self.run_script('mktemp -d >/dev/null && rm -r "$TMPDIR"/*; echo up; read go')
        run.wait_line("up")
        # While the run goes on, this test (another program to it) makes files in the shared
        # temporary directories, a network namespace, a mount and a process of its own.
        for d in ("/tmp", "/var/tmp"):
            fd, path = tempfile.mkstemp(prefix="tl-other-", dir=d)
            os.close(fd)
            self.addCleanup(os.unlink, path)
        ns = h.NetNS("tl-other-%d" % os.getpid())
        self.addCleanup(ns.cleanup)
        point = tempfile.mkdtemp(prefix="tl-other-", dir=h.temp_root())
        self.addCleanup(os.rmdir, point)
        subprocess.run(["mount", "-t", "tmpfs", "tl-other", point], check=True)
        self.addCleanup(subprocess.run, ["umount", point])
        sleeper = subprocess.Popen(["sleep", "600"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        rc, out = run.finish()
        self.assertEqual(rc, 0, out)
        self.assertIn("== run %s left nothing behind" % run.mark, out)
        self.assertFalse(os.path.exists(run.dir))

    def test_the_commands_failure_is_the_runs_status(self):
        for script, status in (("exit 3", 3), ("true", 0), ("mktemp >/dev/null; exit 5", 5)):
            with self.subTest(script):
                run = self.run_script(script)
                rc, out = run.finish()
                self.assertEqual(rc, status, out)
                self.assertEqual("left behind by" in out, "mktemp" in script, out)
                self.assertFalse(os.path.exists(run.dir))


if __name__ == "__main__":
    h.main()
