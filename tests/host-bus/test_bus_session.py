# test_bus_session: a bus session of real processes: host-busd, a publisher of "test.echo", host-bus calls
import concurrent.futures
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bussession  # noqa: E402
import tlharness  # noqa: E402

USAGE_START = "Usage: "


class BusSession(unittest.TestCase):
    def setUp(self):
        self.s = bussession.Session()

    def tearDown(self):
        self.s.close()

    def call(self, *args, **kw):
        return self.s.run("call", "test.echo", *args, **kw)

    def test_call_with_arguments_of_the_policy(self):
        r = self.call("echo", '{"msg":"hi","n":5,"flag":true}')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, '{\n\t"msg": "hi",\n\t"n": 5,\n\t"flag": true,\n\t"recognised": 3\n}\n')
        self.assertEqual(r.stderr, "")

    def test_call_without_arguments(self):
        r = self.call("echo")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, '{\n\t"empty": true\n}\n')

    def test_arguments_of_the_wrong_type_are_not_recognised(self):
        r = self.call("echo", '{"msg":5,"n":"five","flag":1,"other":"x"}')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, '{\n\t"recognised": 0\n}\n')

    def test_missing_object(self):
        r = self.s.run("call", "test.nothing", "echo")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (4, "", "Command failed: Not found\n"))

    def test_missing_method(self):
        r = self.call("nothing", '{"a":1}')
        self.assertEqual(r.returncode, 253)
        self.assertEqual(r.stderr, 'Command failed: ubus call test.echo nothing {"a":1} (Method not found)\n')

    def test_owner_dying_mid_call_leaves_the_caller_to_its_timeout(self):
        start = time.monotonic()
        r = self.s.run("-t", "2", "call", "test.echo", "die")
        self.assertGreaterEqual(time.monotonic() - start, 1.9, "the caller heard of the owner's end")
        self.assertEqual(r.returncode, 249)
        self.assertEqual(r.stderr, "Command failed: ubus call test.echo die (Request timed out)\n")
        self.assertEqual(self.s.publisher.wait(10), 3)
        r = self.call("echo")
        self.assertEqual(r.returncode, 4)

    def test_data_sent_before_an_error_is_printed(self):
        r = self.call("fail")
        self.assertEqual(r.returncode, 252)
        self.assertEqual(r.stdout, '{\n\t"partial": true\n}\n')
        self.assertEqual(r.stderr, "Command failed: ubus call test.echo fail (Not found)\n")

    def test_invalid_argument_status_also_prints_the_usage(self):
        r = self.call("badarg")
        self.assertEqual(r.returncode, 254)
        first, rest = r.stderr.split("\n", 1)
        self.assertEqual(first, "Command failed: ubus call test.echo badarg (Invalid argument)")
        self.assertTrue(rest.startswith(USAGE_START), rest)

    def test_timeout_in_seconds(self):
        start = time.monotonic()
        r = self.s.run("-t", "1", "call", "test.echo", "hang")
        waited = time.monotonic() - start
        self.assertEqual(r.returncode, 249)
        self.assertEqual(r.stderr, "Command failed: ubus call test.echo hang (Request timed out)\n")
        self.assertGreaterEqual(waited, 0.9)
        self.assertLess(waited, 10)

    def test_message_that_is_not_a_json_object(self):
        for text in ("[1,2]", "{bad", "5"):
            with self.subTest(text=text):
                # Parsing comes before the lookup, so even a missing object reports it.
                for obj in ("test.echo", "test.nothing"):
                    r = self.s.run("call", obj, "echo", text)
                    self.assertEqual(r.returncode, 244)
                    self.assertEqual(r.stderr, "Command failed: ubus call %s echo %s (Parsing message data failed)\n"
                                     % (obj, text))

    def test_simple_output_is_compact_and_quiet(self):
        r = self.s.run("-S", "call", "test.echo", "echo", '{"msg":"a b","n":-1}')
        self.assertEqual((r.returncode, r.stdout), (0, '{"msg":"a b","n":-1,"recognised":2}\n'))
        r = self.s.run("-S", "call", "test.echo", "nothing")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (3, "", ""))
        r = self.s.run("-S", "call", "test.nothing", "echo")
        self.assertEqual((r.returncode, r.stderr), (4, ""))

    def test_usage_errors(self):
        for args in ((), ("frobnicate",), ("call",), ("call", "test.echo"),
                     ("call", "a", "b", "c", "d"), ("list", "a", "b"), ("-x", "list")):
            with self.subTest(args=args):
                r = self.s.run(*args)
                self.assertEqual(r.returncode, 254)
                self.assertIn(USAGE_START, r.stderr)

    def test_cannot_connect(self):
        r = subprocess.run(tlharness.emulated([self.s.client_path, "-s", os.path.join(self.s.dir, "none.sock"), "list"]),
                           capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stderr), (255, "Failed to connect to ubus\n"))

    def test_list(self):
        second = subprocess.Popen(tlharness.emulated([self.s.pub_path, "-s", self.s.socket, "-o", "test.alpha"]),
                                  stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.s.procs.append(second)
        self.assertTrue(second.stdout.readline().startswith(b"ready "))
        r = self.s.run("list")
        self.assertEqual((r.returncode, r.stdout), (0, "test.alpha\ntest.echo\n"))
        r = self.s.run("list", "test.e*")
        self.assertEqual(r.stdout, "test.echo\n")
        r = self.s.run("list", "nothing")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (4, "", "Command failed: Not found\n"))

    def test_list_on_an_empty_bus_prints_nothing(self):
        empty = bussession.Session(publish=False)
        self.addCleanup(empty.close)
        r = empty.run("list")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        r = empty.run("list", "*")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (4, "", "Command failed: Not found\n"))

    def test_list_verbose(self):
        expected = ("'test.echo' @%s\n"
                    '\t"echo":{"msg":"String","n":"Integer","flag":"Boolean","list":"Array","opts":"Table"}\n'
                    % self.s.object_id)
        for m in ("shapes", "multi", "fail", "die", "hang", "count", "empty", "nodata", "badarg", "args", "huge"):
            expected += '\t"%s":{}\n' % m
        for args in (("list", "-v", "test.echo"), ("-v", "list", "test.echo")):
            with self.subTest(args=args):
                r = self.s.run(*args)
                self.assertEqual((r.returncode, r.stdout), (0, expected))

    def test_many_concurrent_callers(self):
        def one(i):
            return self.call("echo", '{"msg":"m%d","n":%d}' % (i, i))

        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as ex:
            results = list(ex.map(one, range(48)))
        for i, r in enumerate(results):
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, '{\n\t"msg": "m%d",\n\t"n": %d,\n\t"recognised": 2\n}\n' % (i, i))


class LostConnection(unittest.TestCase):
    def tearDown(self):
        self.s.close()

    def test_default_reaction_keeps_the_loop_running(self):
        self.s = bussession.Session(publisher_args=("-t",))
        self.assertEqual(self.s.stop_daemon(), 0)
        ticks_at_loss = len(self.s.pub_out.lines)
        self.assertTrue(self.s.pub_out.wait(lambda ls: len(ls) >= ticks_at_loss + 5),
                        "the publisher's loop stopped with the bus")
        self.assertIsNone(self.s.publisher.poll())
        self.assertNotIn("loop ended", self.s.pub_out.lines)

    def test_own_handler_can_end_the_loop(self):
        self.s = bussession.Session(publisher_args=("-l",))
        self.assertEqual(self.s.stop_daemon(signal.SIGINT), 0)
        self.assertEqual(self.s.publisher.wait(10), 0)
        self.assertTrue(self.s.pub_out.wait(lambda ls: ls[-2:] == ["lost", "loop ended"]))


class DefaultSocket(unittest.TestCase):
    """Without -s, daemon and clients meet at /var/run/ubus/ubus.sock (in a private mount namespace)."""

    def test_default_path(self):
        reason = tlharness.root_reason()
        if reason:
            self.skipTest(reason)
        busd, client, pub = bussession.programs()
        sb = tlharness.Sandbox()
        try:
            d = sb.spawn([busd])
            sock = sb.path("run", "ubus", "ubus.sock")
            self.assertTrue(tlharness.wait_for(lambda: os.path.exists(sock), 10))
            p = sb.spawn([pub], stdout=subprocess.PIPE)
            self.assertTrue(p.stdout.readline().startswith(b"ready "))
            r = subprocess.run(sb.wrap([client, "call", "test.echo", "echo", '{"msg":"x"}']),
                               capture_output=True, text=True, timeout=30)
            self.assertEqual((r.returncode, r.stdout), (0, '{\n\t"msg": "x",\n\t"recognised": 1\n}\n'))
            d.terminate()
            self.assertEqual(d.wait(10), 0)
            self.assertFalse(os.path.exists(sock))
        finally:
            sb.cleanup()


if __name__ == "__main__":
    tlharness.main()
