#!/usr/bin/env python3
# test_http.py - the exporter daemon's HTTP side with real clients (curl, keep-alive) and hostile ones (partial requests, floods, huge heads, idle connections)
import gzip
import http.client
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

import tlharness as th
import exporterkit as ek

BABEL = "core.routing.babel"
CRAFTED = "core.test.crafted"
URL = "http://127.0.0.1:%d/metrics" % ek.PORT
CONNECTIONS_MAX = 16
REQUEST_LINE_MAX = 1024
REQUEST_HEADERS_MAX = 8192


class Client:
    """A raw connection to the exporter; bytes read past one answer wait for the next."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def sendall(self, data):
        self.sock.sendall(data)

    def recv(self, n):
        if self.pending:
            data, self.pending = self.pending[:n], self.pending[n:]
            return data
        return self.sock.recv(n)

    def settimeout(self, t):
        self.sock.settimeout(t)

    def setsockopt(self, *args):
        self.sock.setsockopt(*args)

    def close(self):
        self.sock.close()


def read_response(s, head_only=False):
    """(status, headers, body) of one response read from s; None when the peer closed first."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return None
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = 0 if head_only else int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    s.pending = rest[length:]
    return status, headers, rest[:length]


STATUS_FAMILIES = ("tarnlet_exporter_build_info", "tarnlet_module_last_finish_timestamp_seconds",
                   "tarnlet_module_last_duration_seconds", "tarnlet_module_acquisitions_total",
                   "tarnlet_module_interval_seconds")


def split_status(body):
    """(the lines of the exporter's build and the agent's status, which open every answer and move
    with each acquisition; the exposition of the reply after them), of a str or bytes body."""
    text = body.decode() if isinstance(body, bytes) else body
    lines = text.splitlines(True)
    n = 0
    while n < len(lines) and any(lines[n].startswith(p) or lines[n][7:].startswith(p) for p in STATUS_FAMILIES):
        n += 1
    return "".join(lines[:n]), "".join(lines[n:])


def end_of(s, timeout=30):
    """How the peer ends s, after any bytes left: "end" (end of stream), "reset", or None
    when it does not within the time."""
    s.settimeout(timeout)
    try:
        while True:
            if not s.recv(65536):
                return "end"
    except ConnectionResetError:
        return "reset"
    except socket.timeout:
        return None


def closed(s, timeout=30):
    """Whether the peer closes s (reads until end of file or reset)."""
    return end_of(s, timeout) is not None


def closed_cleanly(s, timeout=30):
    """Whether the peer ends s with the end of the stream, not a reset."""
    return end_of(s, timeout) == "end"


class ExporterOverHttp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ek.require("TL_TARNLET_EXPORTER", "TL_TARNLET_AGENT", "TL_HOST_BUSD", "TL_HOST_BUS")
        reason = ek.tools_reason()
        if reason:
            raise unittest.SkipTest(reason)
        # The configuration the package installs: the exporter on 127.0.0.1:9190.
        with open(os.path.join(os.environ["TL_SOURCE_DIR"], "packaging", "openwrt", "tarnlet", "files", "tarnlet.config")) as f:
            shipped = f.read()
        cls.node = ek.Node("http", crafted=[BABEL, CRAFTED], config=shipped)
        try:
            node = cls.node
            node.craft(BABEL, {"link_local": [], "router_id": "r1", "neighbours": [
                {"address": "fe80::%d" % i, "interface": "wlan0", "rxcost": 96, "cost": 96} for i in range(20)]})
            node.craft(CRAFTED, {"seq": 1})
            node.start_agent()
            if not ek.wait_module(node, BABEL, lambda d: "neighbours" in d):
                raise AssertionError("the agent's data did not arrive")
            node.start_exporter()
            # A kept-alive connection left idle from the start: the last test sees it closed.
            cls.kept = Client(node.connect())
            cls.kept.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
            if read_response(cls.kept)[0] != 200:
                raise AssertionError("the first scrape failed")
            cls.base_fds = node.exporter_fds() - 1
        except BaseException:
            cls.node.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.kept.close()
        cls.node.cleanup()

    def connect(self):
        s = self.node.connect()
        self.assertIsNotNone(s)
        self.addCleanup(s.close)
        return Client(s)

    def exchange(self, request, head_only=False):
        s = self.connect()
        s.sendall(request)
        return s, read_response(s, head_only)

    def test_curl_scrapes_twice_over_one_kept_alive_connection(self):
        r = self.node.curl("-v", "-o", "/dev/null", "-o", "/dev/null", URL, URL + "?module=" + CRAFTED)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.count("< HTTP/1.1 200 OK"), 2, r.stderr)
        self.assertIn("Re-using existing connection", r.stderr)
        self.assertEqual(r.stderr.count("< Content-Type: text/plain; version=0.0.4"), 2)
        body = self.node.curl(URL).stdout
        self.assertEqual(ek.promtool_problems(body), "")
        self.assertIn("tarnlet_agent_up 1\n", body)
        self.assertIn("tarnlet_babel_neighbours 20\n", body)
        only = self.node.curl(URL + "?module=" + CRAFTED).stdout
        self.assertIn('tarnlet_module_value{module="core.test.crafted",path="/seq"} 1\n', only)
        self.assertNotIn("tarnlet_babel", only)

    def test_status_codes(self):
        long_line = b"GET /metrics?" + b"x" * REQUEST_LINE_MAX + b" HTTP/1.1\r\n\r\n"
        huge_head = b"GET /metrics HTTP/1.1\r\n" + b"X-Fill: " + b"y" * 100 + b"\r\n" * 0
        huge_head += b"".join(b"X-%d: %s\r\n" % (i, b"z" * 100) for i in range(REQUEST_HEADERS_MAX // 100)) + b"\r\n"
        # request, status, whether the connection ends, a header and its value
        cases = [
            (b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, False, ("content-type", "text/plain; version=0.0.4")),
            (b"GET /metrics HTTP/1.0\r\n\r\n", 200, True, ("connection", "close")),
            (b"GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", 200, True, ("connection", "close")),
            (b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, False, ("allow", "GET, HEAD")),
            (b"DELETE /metrics HTTP/1.1\r\n\r\n", 405, False, ("allow", "GET, HEAD")),
            (b"GET / HTTP/1.1\r\n\r\n", 404, False, None),
            (b"GET /metrics/x HTTP/1.1\r\n\r\n", 404, False, None),
            (b"GET /metrics?module=%zz HTTP/1.1\r\n\r\n", 400, True, None),
            (b"GET /metrics HTTP/2.0\r\n\r\n", 505, True, None),
            (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400, True, None),
            (long_line, 414, True, None),
            (huge_head, 431, True, None),
        ]
        for request, status, ends, header in cases:
            with self.subTest(request[:40]):
                s, r = self.exchange(request)
                self.assertIsNotNone(r)
                self.assertEqual(r[0], status)
                if header:
                    self.assertEqual(r[1].get(header[0]), header[1])
                if ends:
                    self.assertTrue(closed(s))
                else:
                    # The connection goes on: a scrape on it is answered.
                    s.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
                    again = read_response(s)
                    self.assertEqual(again[0], 200)

    def test_an_unchanged_reply_gives_the_same_text_and_a_changed_one_new_text(self):
        # The reply's exposition, after the status lines that count each acquisition.
        first, again = split_status(self.node.curl(URL).stdout)[1], split_status(self.node.curl(URL).stdout)[1]
        self.assertEqual(first, again)
        self.assertIn('tarnlet_module_value{module="core.test.crafted",path="/seq"} 1\n', first)
        only = split_status(self.node.curl(URL + "?module=" + CRAFTED).stdout)[1]
        self.assertNotEqual(only, first)
        self.assertEqual(split_status(self.node.curl(URL).stdout)[1], first)
        self.node.craft(CRAFTED, {"seq": 2})
        try:
            self.assertIsNotNone(ek.wait_module(self.node, CRAFTED, lambda d: d.get("seq") == 2))
            after = self.node.curl(URL).stdout
            self.assertIn('tarnlet_module_value{module="core.test.crafted",path="/seq"} 2\n', after)
            self.assertNotIn('path="/seq"} 1\n', after)
        finally:
            self.node.craft(CRAFTED, {"seq": 1})
            ek.wait_module(self.node, CRAFTED, lambda d: d.get("seq") == 1)

    def test_scrapes_at_once_of_different_selections_each_get_their_own_text(self):
        # Answers in flight at the same time, each selection's text written anew over the
        # last: every connection still gets the text of its own request.
        targets = [b"/metrics", b"/metrics?module=" + CRAFTED.encode(), b"/metrics?module=" + BABEL.encode()]
        want = {t: split_status(self.node.curl(URL.replace("/metrics", t.decode())).stdout)[1] for t in targets}
        self.assertEqual(len(set(want.values())), len(targets))
        clients = [self.connect() for _ in range(9)]
        for round_ in range(6):
            asked = []
            for i, s in enumerate(clients):
                target = targets[(i + round_) % len(targets)]
                s.sendall(b"GET " + target + b" HTTP/1.1\r\n\r\n")
                asked.append(target)
            for s, target in zip(clients, asked):
                status, headers, body = read_response(s)
                self.assertEqual(status, 200)
                self.assertEqual(split_status(body)[1], want[target], target)

    def http_client(self):
        """python's own HTTP client over a connection made in the node's namespace."""
        conn = http.client.HTTPConnection("127.0.0.1", ek.PORT, timeout=30)
        conn.sock = self.connect().sock
        return conn

    def test_gzip_for_clients_that_take_it_is_the_same_text(self):
        # The reply's exposition is compared after the status lines, which move with each
        # acquisition; each answer's whole text is checked by promtool.
        plain = split_status(self.node.curl(URL).stdout)[1]
        self.assertIn("tarnlet_agent_up 1\n", plain)
        # python's client, one kept-alive connection: gzip asked for, not asked for, HEAD.
        conn = self.http_client()
        self.addCleanup(conn.close)
        conn.request("GET", "/metrics", headers={"Accept-Encoding": "gzip"})
        r = conn.getresponse()
        gz = r.read()
        self.assertEqual((r.status, r.getheader("Content-Encoding"), r.getheader("Vary")), (200, "gzip", "Accept-Encoding"))
        self.assertEqual(int(r.getheader("Content-Length")), len(gz))
        text = gzip.decompress(gz).decode()
        status, body = split_status(text)
        self.assertEqual(body, plain)
        self.assertIn("tarnlet_exporter_build_info{", status)
        self.assertEqual(ek.promtool_problems(text), "")
        self.assertLess(len(gz), len(text) / 3)
        conn.request("GET", "/metrics")
        r = conn.getresponse()
        self.assertEqual((r.getheader("Content-Encoding"), r.getheader("Vary")), (None, "Accept-Encoding"))
        self.assertEqual(split_status(r.read())[1], plain)
        conn.request("HEAD", "/metrics", headers={"Accept-Encoding": "deflate, gzip;q=0.5"})
        r = conn.getresponse()
        self.assertEqual((r.status, r.getheader("Content-Encoding")), (200, "gzip"))
        self.assertLess(abs(int(r.getheader("Content-Length")) - len(gz)), 64)
        self.assertEqual(r.read(), b"")
        conn.request("GET", "/metrics", headers={"Accept-Encoding": "gzip;q=0, identity"})
        r = conn.getresponse()
        self.assertIsNone(r.getheader("Content-Encoding"))
        self.assertEqual(split_status(r.read())[1], plain)
        conn.request("GET", "/metrics", headers={"Accept-Encoding": "gzip"})
        self.assertEqual(split_status(gzip.decompress(conn.getresponse().read()))[1], plain)
        # curl, decoding the answer itself, and curl keeping what came.
        r = self.node.curl("--compressed", "-D", "-", URL)
        self.assertIn("Content-Encoding: gzip", r.stdout)
        self.assertTrue(r.stdout.endswith(plain))
        raw = subprocess.run(["ip", "netns", "exec", self.node.ns.name, "curl", "-sS", "-H", "Accept-Encoding: gzip",
                              URL], capture_output=True, timeout=60).stdout
        self.assertEqual(split_status(gzip.decompress(raw))[1], plain)

    def test_head_has_the_length_and_no_body(self):
        s, r = self.exchange(b"HEAD /metrics HTTP/1.1\r\n\r\n", head_only=True)
        self.assertEqual(r[0], 200)
        self.assertGreater(int(r[1]["content-length"]), 100)
        self.assertEqual(s.pending, b"")
        s.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
        status, headers, body = read_response(s)
        self.assertEqual(int(headers["content-length"]), int(r[1]["content-length"]))

    def test_pipelined_requests_are_answered_in_order(self):
        s = self.connect()
        s.sendall(b"GET /nothing HTTP/1.1\r\n\r\nGET /metrics?module=core.test.crafted HTTP/1.1\r\n\r\n"
                  b"POST /metrics HTTP/1.1\r\n\r\nGET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n")
        statuses = []
        for _ in range(4):
            statuses.append(read_response(s)[0])
        self.assertEqual(s.pending, b"")
        self.assertEqual(statuses, [404, 200, 405, 200])
        self.assertTrue(closed(s))

    def test_requests_sent_before_a_half_close_are_all_answered(self):
        s = self.connect()
        s.sendall(b"GET /metrics HTTP/1.1\r\n\r\nGET /nothing HTTP/1.1\r\n\r\nHEAD /metrics HTTP/1.1\r\n\r\n"
                  b"GET /metrics?module=core.test.crafted HTTP/1.1\r\n\r\nGET /metr")
        s.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(read_response(s)[0], 200)
        self.assertEqual(read_response(s)[0], 404)
        self.assertEqual(read_response(s, head_only=True)[0], 200)
        status, _, body = read_response(s)
        self.assertEqual(status, 200)
        self.assertIn(b'path="/seq"} 1\n', body)
        # The unfinished last request is not answered; the connection ends without a reset.
        self.assertEqual(s.pending, b"")
        self.assertTrue(closed_cleanly(s))

    def test_a_request_body_is_read_and_dropped(self):
        body = b"b" * 100000
        # request, its status, whether the connection goes on
        cases = [
            (b"GET /metrics HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body, 200, True),
            (b"POST /metrics HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body, 405, True),
            (b"GET /metrics HTTP/1.1\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + body, 200, False),
            (b"GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411, False),
        ]
        for request, status, goes_on in cases:
            with self.subTest(request[:70]):
                s = self.connect()
                s.sendall(request)
                r = read_response(s)
                self.assertIsNotNone(r)
                self.assertEqual(r[0], status)
                if goes_on:
                    s.sendall(b"GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n")
                    self.assertEqual(read_response(s)[0], 200)
                else:
                    self.assertEqual(r[1].get("connection"), "close")
                s.sock.shutdown(socket.SHUT_WR)
                self.assertTrue(closed_cleanly(s), "reset after the answer")

    def test_a_body_past_the_limit_gets_413_whole_while_the_client_still_sends(self):
        s = self.connect()
        big = 2 << 20
        s.sendall(b"GET /metrics HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % big)

        def send_body():
            try:
                s.sendall(b"b" * big)
            except OSError:
                pass           # closed by the exporter once it dropped enough
        sender = threading.Thread(target=send_body)
        sender.start()
        self.addCleanup(sender.join, 30)
        r = read_response(s)
        self.assertIsNotNone(r)
        self.assertEqual(r[0], 413)
        self.assertEqual(r[1].get("connection"), "close")
        self.assertEqual(r[2], b"Content Too Large\n")

    def test_idle_and_partial_clients_are_closed_without_harm_to_others(self):
        idle = self.connect()
        partial = self.connect()
        partial.sendall(b"GET /metr")
        kept = self.connect()
        kept.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
        self.assertEqual(read_response(kept)[0], 200)
        # Others are served while these wait.
        self.assertEqual(self.node.curl("-o", "/dev/null", "-w", "%{http_code}", URL).stdout, "200")
        r = read_response(partial)
        self.assertEqual(r[0], 408)
        self.assertTrue(closed(partial))
        self.assertTrue(closed(idle))

    def test_a_flood_of_connections_gets_503_past_the_limit_and_leaves_nothing_behind(self):
        # Connections are served up to the limit (the kept-alive one of the start among
        # them while it lasts); the next one is refused.
        held = []
        while True:
            s = self.connect()
            s.sendall(b"GET /metrics HTTP/1.1\r\n\r\n")
            r = read_response(s)
            if r[0] != 200:
                break
            held.append(s)
            self.assertLessEqual(len(held), CONNECTIONS_MAX)
        extra = s
        self.assertIn(len(held), (CONNECTIONS_MAX - 1, CONNECTIONS_MAX))
        self.assertEqual(r[0], 503)
        self.assertEqual(r[1].get("retry-after"), "1")
        self.assertTrue(closed(extra))
        for s in held:
            s.close()
        # Many short-lived clients at once: some leave mid-request, some mid-answer.
        for i in range(200):
            s = self.connect()
            s.sendall(b"GET /metrics HTTP/1.1\r\n\r\n"[: 5 + i % 22])
            if i % 3 == 0:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
        # What is left: the listener, the bus, the kept-alive connection of the start.
        self.assertTrue(th.wait_for(lambda: self.node.exporter_fds() <= self.base_fds + 1, 30),
                        "descriptors: %d, at start %d" % (self.node.exporter_fds(), self.base_fds))
        self.assertEqual(self.node.curl("-o", "/dev/null", "-w", "%{http_code}", URL).stdout, "200")

    def test_huge_heads_from_many_clients_keep_memory_bounded(self):
        before = self.node.exporter_rss_kb()
        socks = [self.connect() for _ in range(CONNECTIONS_MAX - 1)]
        junk = b"GET /metrics HTTP/1.1\r\nX: " + b"a" * (256 << 10)
        for s in socks:
            try:
                s.sendall(junk)
            except OSError:
                pass           # closed by the exporter part way: what it should do
        for s in socks:
            r = read_response(s)
            self.assertEqual(r[0] if r else 431, 431)
        after = self.node.exporter_rss_kb()
        self.assertLess(after - before, 2048, "RSS grew from %d to %d kB" % (before, after))

    def test_the_agent_going_away_and_coming_back(self):
        self.node.agent.stop()
        try:
            body = self.node.curl(URL).stdout
            self.assertEqual(body.splitlines()[-1], "tarnlet_agent_up 0")
            self.assertEqual(ek.promtool_problems(body), "")
        finally:
            self.node.start_agent()
        self.assertTrue(th.wait_for(lambda: "tarnlet_babel_up 1\n" in self.node.curl(URL).stdout, 30))

    def test_every_answer_opens_with_the_build_and_each_modules_status(self):
        before = time.time()
        status, body = split_status(self.node.curl(URL).stdout)
        self.assertRegex(status, r'^# HELP tarnlet_exporter_build_info .*\n# TYPE tarnlet_exporter_build_info gauge\n'
                                 r'tarnlet_exporter_build_info\{version="\d+\.\d+\.\d+"\} 1\n')
        self.assertEqual(ek.promtool_problems(status + body), "")
        samples = dict(re.findall(r"(?m)^(tarnlet_module_\w+\{[^}]*\}) (\S+)$", status))
        for module in (BABEL, CRAFTED):
            with self.subTest(module=module):
                label = '{module="%s"}' % module
                # The crafted modules run every second since the agent started.
                self.assertGreaterEqual(float(samples["tarnlet_module_acquisitions_total" + label]), 1)
                self.assertEqual(samples["tarnlet_module_interval_seconds" + label], "1")
                finished = float(samples["tarnlet_module_last_finish_timestamp_seconds" + label])
                self.assertLess(abs(finished - before), 30)
                self.assertGreaterEqual(float(samples["tarnlet_module_last_duration_seconds" + label]), 0)
        # One module asked for: its status alone; the agent gone: the build alone.
        only = split_status(self.node.curl(URL + "?module=" + CRAFTED).stdout)[0]
        self.assertEqual(set(re.findall(r'module="([^"]+)"', only)), {CRAFTED})
        pid = th.innermost_pid(self.node.agent.proc.pid)
        os.kill(pid, signal.SIGSTOP)
        try:
            s = self.connect()
            s.sendall(b"GET /metrics HTTP/1.1\r\nX-Prometheus-Scrape-Timeout-Seconds: 1\r\n\r\n")
            status, _, body = read_response(s)
        finally:
            os.kill(pid, signal.SIGCONT)
        self.assertEqual(status, 200)
        lines = [l for l in body.decode().splitlines() if not l.startswith("#")]
        self.assertEqual(lines, ['tarnlet_exporter_build_info{version="%s"} 1' % re.search(
            r'version="([^"]+)"', split_status(self.node.curl(URL).stdout)[0]).group(1), "tarnlet_agent_up 0"])

    def test_a_hung_agent_reads_agent_up_0_within_the_scrape_timeout(self):
        # Prometheus gives up on a scrape at its timeout (X-Prometheus-Scrape-Timeout-Seconds):
        # the exporter answers before that, telling that the agent did not answer, even though
        # its own call waits longer (5 s).
        pid = th.innermost_pid(self.node.agent.proc.pid)
        os.kill(pid, signal.SIGSTOP)
        try:
            for timeout in ("2", "1.25"):
                with self.subTest(timeout=timeout):
                    s = self.connect()
                    s.settimeout(float(timeout))
                    started = time.monotonic()
                    s.sendall(b"GET /metrics HTTP/1.1\r\nX-Prometheus-Scrape-Timeout-Seconds: %s\r\n\r\n"
                              % timeout.encode())
                    status, _, body = read_response(s)
                    took = time.monotonic() - started
                    self.assertEqual(status, 200)
                    self.assertEqual(body.decode().splitlines()[-1], "tarnlet_agent_up 0")
                    # It waited for the agent most of that time, and no longer.
                    self.assertGreater(took, 0.7 * float(timeout))
        finally:
            os.kill(pid, signal.SIGCONT)
        self.assertTrue(th.wait_for(lambda: "tarnlet_babel_up 1\n" in self.node.curl(URL).stdout, 30))

    def test_zy_an_idle_kept_alive_connection_is_closed_without_an_answer(self):
        self.assertTrue(closed(self.kept, 60))

    def test_zz_stops_cleanly_on_sigterm(self):
        # Last: under the sanitizers a leak or fault shows in the exit status.
        self.assertEqual(th.signal_and_wait(self.node.exporter, signal.SIGTERM, 30), 0,
                         "\n".join(self.node.exporter_log))


if __name__ == "__main__":
    th.main()
