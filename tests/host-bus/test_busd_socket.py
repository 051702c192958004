# test_busd_socket: host-busd's socket file: its mode, clean removal on signals, stale sockets, planted links
import os
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import shutil
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bussession  # noqa: E402
import tlharness  # noqa: E402


class DaemonSocket(unittest.TestCase):
    def setUp(self):
        self.busd, self.client, _ = bussession.programs()
        self.dir = tempfile.mkdtemp(prefix="tl-busd-")
        self.path = os.path.join(self.dir, "ubus.sock")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, path=None):
        p = subprocess.Popen(tlharness.emulated([self.busd, "-s", path or self.path]), stdin=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def started(self, path=None):
        p = self.start(path)
        ok = tlharness.wait_for(lambda: p.poll() is not None or self.listening(path or self.path), 10)
        self.assertTrue(ok and p.poll() is None, "host-busd did not come up")
        return p

    def listening(self, path):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return True
        except OSError:
            return False
        finally:
            s.close()

    def test_socket_is_not_open_to_others(self):
        self.started()
        st = os.lstat(self.path)
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode) & 0o007, 0)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o660)

    def test_signals_end_the_daemon_and_remove_the_socket(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                p = self.started()
                # With a client connected and an object published.
                pub = subprocess.Popen(tlharness.emulated([bussession.programs()[2], "-s", self.path, "-l"]),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
                self.procs.append(pub)
                self.assertTrue(pub.stdout.readline().startswith(b"ready "))
                self.assertEqual(tlharness.signal_and_wait(p, sig), 0)
                self.assertFalse(os.path.lexists(self.path))
                self.assertEqual(pub.wait(10), 0)

    def test_stale_socket_is_replaced(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(self.path)
        s.close()
        self.assertTrue(os.path.exists(self.path))
        self.started()
        r = subprocess.run(tlharness.emulated([self.client, "-s", self.path, "list"]), capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (0, ""))   # connected; nothing published

    def test_what_is_not_a_socket_is_left_alone(self):
        target = os.path.join(self.dir, "precious")
        with open(target, "w") as f:
            f.write("keep me\n")
        cases = {
            "regular file": lambda: shutil.copy(target, self.path),
            "link to a file": lambda: os.symlink(target, self.path),
            "dangling link": lambda: os.symlink(os.path.join(self.dir, "nowhere"), self.path),
            "directory": lambda: os.mkdir(self.path),
        }
        for name, plant in cases.items():
            with self.subTest(name):
                plant()
                before = os.lstat(self.path)
                p = self.start()
                self.assertNotEqual(p.wait(10), 0)
                after = os.lstat(self.path)
                self.assertEqual((before.st_ino, before.st_mode), (after.st_ino, after.st_mode))
                with open(target) as f:
                    self.assertEqual(f.read(), "keep me\n")
                self.assertFalse(os.path.exists(os.path.join(self.dir, "nowhere")))
                if os.path.isdir(self.path) and not os.path.islink(self.path):
                    os.rmdir(self.path)
                else:
                    os.unlink(self.path)

    def test_a_socket_that_replaced_ours_is_not_removed(self):
        p = self.started()
        os.unlink(self.path)
        other = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        other.bind(self.path)
        try:
            self.assertEqual(tlharness.signal_and_wait(p, signal.SIGTERM), 0)
            self.assertTrue(stat.S_ISSOCK(os.lstat(self.path).st_mode))
        finally:
            other.close()

    def test_socket_directory_is_created(self):
        path = os.path.join(self.dir, "sub", "ubus.sock")
        self.started(path)
        self.assertTrue(os.path.isdir(os.path.join(self.dir, "sub")))


if __name__ == "__main__":
    tlharness.main()
