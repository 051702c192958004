#!/usr/bin/env python3
# test_access.py - who reaches the exporter: the addresses it listens on (literals and netifd interfaces, followed), the sources allowed, basic authentication
import base64
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import threading
import time
import unittest
import warnings

import tlharness as th
import exporterkit as ek

PORT = ek.PORT
NODE_V4, NODE_V4_NEW, ALLOWED_V4, REFUSED_V4 = "10.78.0.1", "10.78.0.11", "10.78.0.2", "10.78.0.3"
NODE_V6, CLIENT_V6 = "fd78:0:0:1::1", "fd78:0:0:1::2"
ASSIGNED_V6 = "fd79:0:0:1::1"     # a prefix assignment's local address, on another interface
USER, PASSWORD = "prometheus", "c0rrect horse"


def sha512_crypt(password):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512))


def netifd_status(*v4, v6=(), assigned=()):
    """A status reply in netifd's shape."""
    return {"up": bool(v4 or v6), "pending": False, "available": True, "l3_device": "veth-n", "proto": "static",
            "ipv4-address": [{"address": a, "mask": 24} for a in v4],
            "ipv6-address": [{"address": a, "mask": 64} for a in v6],
            "ipv6-prefix": [],
            "ipv6-prefix-assignment": [{"address": a.rsplit("::", 1)[0] + "::", "mask": 64,
                                        "local-address": {"address": a, "mask": 64}} for a in assigned],
            "route": [], "dns-server": [], "dns-search": [], "neighbors": [], "inactive": {}, "data": {}}


def cpu_ns(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


class WhoReachesTheExporter(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ek.require("TL_TARNLET_EXPORTER", "TL_TARNLET_AGENT", "TL_HOST_BUSD", "TL_HOST_BUS")
        if th.env_path("TL_NETIFD_PEER") is None:
            raise unittest.SkipTest("netifd-peer not built")
        if shutil.which("curl") is None:
            raise unittest.SkipTest("curl not installed")
        cls.node = ek.Node("access", crafted=["core.test.crafted"])
        try:
            cls.client = th.NetNS("tl-exp-client-%d" % os.getpid())
            node, client = cls.node.ns, cls.client
            subprocess.run(["ip", "link", "add", "veth-n", "netns", node.name, "type", "veth", "peer", "name",
                            "veth-c", "netns", client.name], check=True)
            node.run("ip", "link", "set", "veth-n", "up")
            client.run("ip", "link", "set", "veth-c", "up")
            for a in (NODE_V4 + "/24", NODE_V4_NEW + "/24"):
                node.run("ip", "addr", "add", a, "dev", "veth-n")
            node.run("ip", "-6", "addr", "add", NODE_V6 + "/64", "dev", "veth-n", "nodad")
            for a in (ALLOWED_V4 + "/24", REFUSED_V4 + "/24"):
                client.run("ip", "addr", "add", a, "dev", "veth-c")
            client.run("ip", "-6", "addr", "add", CLIENT_V6 + "/64", "dev", "veth-c", "nodad")
            node.run("ip", "-6", "addr", "add", ASSIGNED_V6 + "/128", "dev", "lo", "nodad")
            cls.node.craft("core.test.crafted", {"seq": 7})
            cls.status_dir = cls.node.sb.path("netifd")
            os.mkdir(cls.status_dir)
            cls.set_status("mesh0", netifd_status(NODE_V4, v6=[NODE_V6], assigned=[ASSIGNED_V6]))
            cls.netifd = subprocess.Popen(th.emulated([th.env_path("TL_NETIFD_PEER"), cls.node.sb.bus_socket,
                                                       cls.status_dir, "mesh0", "lan"]),
                                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
            cls.node.sb.procs.append(cls.netifd)
            if cls.netifd.stdout.readline().strip() != "ready":
                raise AssertionError("netifd-peer did not start")
            threading.Thread(target=lambda: [None for _ in cls.netifd.stdout], daemon=True).start()
            cls.node.start_agent()
            if not ek.wait_module(cls.node, "core.test.crafted", lambda d: d.get("seq") == 7):
                raise AssertionError("the agent's data did not arrive")
        except BaseException:
            cls.cleanup_class()
            raise

    @classmethod
    def cleanup_class(cls):
        cls.node.cleanup()
        if getattr(cls, "client", None):
            cls.client.cleanup()

    @classmethod
    def tearDownClass(cls):
        cls.cleanup_class()

    @classmethod
    def set_status(cls, name, status):
        path = os.path.join(cls.status_dir, name + ".json")
        with open(path + ".new", "w") as f:
            json.dump(status, f)
        os.rename(path + ".new", path)

    def start(self, options):
        """The exporter with a configuration of its own: listen_address 127.0.0.1 and options."""
        if self.node.exporter is not None and self.node.exporter.poll() is None:
            th.signal_and_wait(self.node.exporter)
        self.node.sb.write_uci("tarnlet", "config exporter\n\tlist listen_address '127.0.0.1'\n"
                               "\toption listen_port '%d'\n%s" % (PORT, options))
        self.node.start_exporter()
        self.addCleanup(self.stop)

    def stop(self):
        if self.node.exporter.poll() is None:
            self.assertEqual(th.signal_and_wait(self.node.exporter), 0, "\n".join(self.node.exporter_log))
        self.node.exporter.stderr.close()

    def curl(self, ns, url, *args):
        return subprocess.run(["ip", "netns", "exec", ns, "curl", "-sS", "-g", "--max-time", "10", "-o", "-",
                               "-w", "\n%{http_code}", *args, url], capture_output=True, text=True, timeout=60)

    def code(self, ns, url, *args):
        """(curl's exit status, the HTTP status)."""
        r = self.curl(ns, url, *args)
        return r.returncode, r.stdout.rsplit("\n", 1)[-1]

    def served(self, ns, host, *args):
        return self.code(ns, "http://%s:%d/metrics" % (host, PORT), *args) == (0, "200")

    def log_lines(self, text):
        return [l for l in self.node.exporter_log if text in l]

    def test_interface_addresses_are_served_and_followed(self):
        self.set_status("mesh0", netifd_status(NODE_V4, v6=[NODE_V6], assigned=[ASSIGNED_V6]))
        self.set_status("lan", netifd_status())
        self.start("\tlist listen_address 'mesh0'\n\tlist listen_address 'lan'\n\tlist listen_address 'nosuch'\n")
        client = self.client.name
        self.assertTrue(th.wait_for(lambda: self.served(client, NODE_V4), 30), self.node.exporter_log)
        self.assertTrue(self.served(client, "[%s]" % NODE_V6))
        self.assertTrue(self.served(self.node.ns.name, "[%s]" % ASSIGNED_V6))
        self.assertTrue(self.served(self.node.ns.name, "127.0.0.1"))
        # Not every address of the node: only the interface's.
        self.assertEqual(self.code(client, "http://%s:%d/metrics" % (NODE_V4_NEW, PORT))[0], 7)
        self.assertTrue(th.wait_for(lambda: self.log_lines("Interface 'nosuch' is not known on the bus"), 30))
        self.assertTrue(th.wait_for(lambda: self.log_lines("Interface 'lan' has no address"), 30))

        # The address changes: the new one is served, the old one no longer.
        self.set_status("mesh0", netifd_status(NODE_V4_NEW, v6=[NODE_V6]))
        self.assertTrue(th.wait_for(lambda: self.served(client, NODE_V4_NEW), 30), self.node.exporter_log)
        self.assertTrue(th.wait_for(lambda: self.code(client, "http://%s:%d/metrics" % (NODE_V4, PORT))[0] == 7, 30))
        self.assertFalse(self.served(self.node.ns.name, "[%s]" % ASSIGNED_V6))
        self.assertTrue(self.served(client, "[%s]" % NODE_V6))
        self.assertIn("tl-exporter: Serving metrics on %s port %d (interface 'mesh0')." % (NODE_V4_NEW, PORT),
                      self.node.exporter_log)
        self.assertIn("tl-exporter: No longer serving metrics on %s port %d (interface 'mesh0')." % (NODE_V4, PORT),
                      self.node.exporter_log)
        # Down: nothing of it is served; the literal still is.
        self.set_status("mesh0", {"up": False, "l3_device": "veth-n"})
        self.assertTrue(th.wait_for(lambda: self.code(client, "http://%s:%d/metrics" % (NODE_V4_NEW, PORT))[0] == 7, 30))
        self.assertEqual(self.code(client, "http://[%s]:%d/metrics" % (NODE_V6, PORT))[0], 7)
        self.assertTrue(self.served(self.node.ns.name, "127.0.0.1"))
        self.assertEqual(len(self.log_lines("Interface 'nosuch' is not known on the bus")), 1)

    def test_only_allowed_sources_are_served_and_refusals_cost_little(self):
        self.set_status("mesh0", netifd_status(NODE_V4, v6=[NODE_V6]))
        self.start("\tlist listen_address 'mesh0'\n\tlist allowed_source '127.0.0.0/8'\n"
                   "\tlist allowed_source '%s'\n\tlist allowed_source 'fd78:0:0:1::/64'\n" % ALLOWED_V4)
        client = self.client.name
        url = "http://%s:%d/metrics" % (NODE_V4, PORT)
        self.assertTrue(th.wait_for(lambda: self.served(client, NODE_V4, "--interface", ALLOWED_V4), 30))
        self.assertTrue(self.served(client, "[%s]" % NODE_V6))
        self.assertTrue(self.served(self.node.ns.name, "127.0.0.1"))
        # Outside the networks: closed before a byte is read, no answer.
        rc, status = self.code(client, url, "--interface", REFUSED_V4)
        self.assertIn(rc, (52, 56), "curl's exit status for a connection closed without an answer")
        self.assertEqual(status, "000")
        self.assertEqual(self.log_lines("Refused a connection from"),
                         ["tl-exporter: Refused a connection from %s: not in allowed_source." % REFUSED_V4])

        # Many at once: each costs its accept and close, nothing stays.
        pid = self.node.exporter_pid()
        fds, rss = self.node.exporter_fds(), self.node.exporter_rss_kb()
        refusals = 2000
        script = ("import socket\n"
                  "for _ in range(%d):\n"
                  "    s = socket.socket(); s.bind(('%s', 0)); s.connect(('%s', %d))\n"
                  "    s.sendall(b'GET /metrics HTTP/1.1\\r\\n\\r\\n'); s.close()\n" % (refusals, REFUSED_V4, NODE_V4, PORT))
        before = cpu_ns(pid)
        self.client.run(ek.SYSTEM_PYTHON, "-c", script, timeout=120)
        self.assertTrue(th.wait_for(lambda: self.node.exporter_fds() <= fds, 30))
        used = cpu_ns(pid) - before
        grown = self.node.exporter_rss_kb() - rss
        print("%d refused connections: exporter CPU %.1f us each, RSS %+d kB" % (refusals, used / refusals / 1000, grown))
        self.assertLess(grown, 256)
        # The log had one line for them, not thousands.
        self.assertLessEqual(len(self.log_lines("Refused")), 2)
        self.assertTrue(self.served(client, NODE_V4, "--interface", ALLOWED_V4))

    def test_basic_authentication_with_a_sha512_crypt_hash(self):
        self.start("\toption auth_user '%s'\n\toption auth_hash '%s'\n" % (USER, sha512_crypt(PASSWORD)))
        ns = self.node.ns.name
        url = "http://127.0.0.1:%d/metrics" % PORT
        r = self.curl(ns, url, "-D", "-")
        self.assertTrue(r.stdout.endswith("\n401"), r.stdout)
        self.assertIn('WWW-Authenticate: Basic realm="tarnlet", charset="UTF-8"', r.stdout)
        self.assertEqual(self.log_lines("credentials"), [])     # asked, not refused
        for creds, status in (("%s:%s" % (USER, PASSWORD), "200"), ("%s:wrong" % USER, "401"),
                              ("someone:%s" % PASSWORD, "401"), ("%s:%s " % (USER, PASSWORD), "401")):
            with self.subTest(creds):
                self.assertEqual(self.code(ns, url, "-u", creds), (0, status))
        body = self.curl(ns, url, "-u", "%s:%s" % (USER, PASSWORD)).stdout
        self.assertIn('path="/seq"} 7\n', body)
        # python's own client, kept alive: 401, then the right credentials on the same connection.
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        conn.sock = self.node.connect()
        self.addCleanup(conn.close)
        conn.request("GET", "/metrics")
        r = conn.getresponse()
        r.read()
        self.assertEqual(r.status, 401)
        token = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
        conn.request("GET", "/metrics", headers={"Authorization": "Basic " + token})
        r = conn.getresponse()
        self.assertEqual((r.status, r.getheader("Content-Type")), (200, "text/plain; version=0.0.4"))
        self.assertIn(b'path="/seq"} 7\n', r.read())

        # Wrong tries: logged without what was tried, once a minute at most; their cost bounded,
        # and the right credentials still served at once.
        pid = self.node.exporter_pid()
        before = cpu_ns(pid)
        tries = 200
        wrong = base64.b64encode(b"%s:guess" % USER.encode()).decode()
        request = ("GET /metrics HTTP/1.1\r\nAuthorization: Basic %s\r\n\r\n" % wrong).encode()
        s = self.node.connect()
        self.addCleanup(s.close)
        s.sendall(request * tries)
        got = b""
        while got.count(b"HTTP/1.1 401") < tries:
            chunk = s.recv(65536)
            self.assertTrue(chunk)
            got += chunk
        used = cpu_ns(pid) - before
        print("%d wrong tries: exporter CPU %.1f us each" % (tries, used / tries / 1000))
        self.assertEqual(self.code(ns, url, "-u", "%s:%s" % (USER, PASSWORD)), (0, "200"))
        lines = self.log_lines("Wrong credentials")
        self.assertTrue(lines)
        self.assertLessEqual(len(lines), 2, lines)
        for line in self.node.exporter_log:
            self.assertNotIn("guess", line)
            self.assertNotIn(PASSWORD, line)
            self.assertNotIn("wrong", line)


if __name__ == "__main__":
    th.main()
