# The feed file: its set-up from UCI, its one-line document and how each export replaces it
import json
import os
import stat
import threading
import time
import unittest

import tlharness
from tlagentkit import AgentRun, Kit, jsonc_text, read_feed

ALPHA = "core.test.alpha"
BETA = "core.test.beta"
FEED = "/tmp/tarnlet_agent_feed"
LINK_WARNING = "Unable to create symlink to '/tmp'! This may cause increased flash wear."


def configured(path):
    return "Configured for direct output to '%s'." % path


class FeedCase(unittest.TestCase):
    def setUp(self):
        self.kit = Kit()
        self.addCleanup(self.kit.cleanup)

    def run_agent(self, **kw):
        agent = AgentRun(self.kit, **kw)
        self.addCleanup(agent.close)
        return agent

    def leftovers(self, directory, keep=()):
        own = tlharness.kept_entries("/tmp") if directory == self.kit.sb.path("tmp") else set()
        return sorted(set(os.listdir(directory)) - set(keep) - own)


class FeedFile(FeedCase):
    def test_link_then_document_after_first_acquisition(self):
        self.kit.install("alpha")
        self.kit.install("gamma")
        self.kit.install("beta")
        self.kit.script(ALPHA, mode="later", delay_ms=700)
        self.kit.script(BETA, mode="never")
        self.kit.script("core.test.gamma", mode="never", own_meta=1)
        path = self.kit.configure_feed()
        agent = self.run_agent()
        self.assertTrue(agent.wait_line(configured(path)), agent.log())
        link = self.kit.sb.outside(path)
        self.assertTrue(tlharness.wait_for(lambda: os.path.islink(link), 10))
        self.assertEqual(os.readlink(link), FEED)
        # Nothing is written before the first acquisition finishes.
        self.assertFalse(os.path.exists(self.kit.feed_file()))
        self.assertTrue(self.kit.wait_seq(ALPHA, 1))
        text, doc = read_feed(self.kit.feed_file())
        self.assertIsNotNone(text)
        self.assertTrue(text.endswith("\n"))
        self.assertEqual(text.count("\n"), 1)
        self.assertEqual(list(doc), [ALPHA, BETA, "core.test.gamma"])
        self.assertEqual(list(doc[ALPHA])[-1], "_meta")
        self.assertEqual(doc[BETA], {"_meta": {"version": 1}})
        self.assertEqual(doc["core.test.gamma"], {"_meta": {"version": 7}})
        # json-c's default text, byte for byte.
        self.assertEqual(text, jsonc_text(doc) + "\n")
        st = os.lstat(self.kit.feed_file())
        self.assertTrue(stat.S_ISREG(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o644)
        # Served and exported data agree.
        rc, reply = self.kit.get_data()
        self.assertEqual(rc, 0)
        self.assertEqual(reply[ALPHA]["seq"], doc[ALPHA]["seq"])
        # Rewritten in full after the next acquisition.
        self.assertTrue(self.kit.wait_seq(ALPHA, 2))
        self.assertTrue(tlharness.wait_for(lambda: read_feed(self.kit.feed_file())[1][ALPHA]["seq"] >= 2, 5))
        self.assertEqual(self.leftovers(self.kit.sb.path("tmp"), ["tarnlet_agent_feed"]), [])
        self.assertNotIn(LINK_WARNING, agent.log())
        self.assertEqual(agent.stop(), 0)

    def test_every_rewrite_holds_each_modules_latest_data_as_json_c_writes_it(self):
        # Modules that hand over at their own paces, and one that never does: every document
        # written is json-c's text of the whole, each module's member its data as it stood
        # when the document was written (no member left from an earlier data object).
        gamma, rapid = "core.test.gamma", "core.test.rapid"
        for file in ("alpha", "beta", "gamma", "rapid"):
            self.kit.install(file)
        self.kit.script(ALPHA, mode="later", delay_ms=150)
        self.kit.script(BETA, mode="twice", delay_ms=400)
        self.kit.script(gamma, mode="never", own_meta=1)
        self.kit.script(rapid, mode="later", delay_ms=90)
        self.kit.configure_feed()
        agent = self.run_agent()
        feed = self.kit.feed_file()
        texts = []
        enough = False
        deadline = time.monotonic() + 60
        while not enough and time.monotonic() < deadline and agent.proc.poll() is None:
            text, doc = read_feed(feed)
            if text and (not texts or texts[-1] != text):
                texts.append(text)
                seq = {m: doc[m].get("seq", 0) for m in (ALPHA, BETA, rapid)}
                # The modules keep the times of their first 64 hand-overs.
                enough = seq[ALPHA] >= 3 and seq[BETA] >= 4 or seq[rapid] >= 60
            time.sleep(0.005)
        self.assertTrue(enough, agent.log())
        self.assertEqual(agent.stop(), 0)
        # The times of every hand-over so far, from the last document.
        last = json.loads(texts[-1])
        handovers = {m: last[m]["finishes_us"] for m in (ALPHA, BETA, rapid)}
        for text in texts:
            doc = json.loads(text)
            self.assertEqual(text, jsonc_text(doc) + "\n")
            self.assertEqual(list(doc), [ALPHA, BETA, gamma, rapid])
            self.assertEqual(doc[gamma], {"_meta": {"version": 7}})
            # Written at the hand-over of its latest member: each module's member holds all
            # of that module's hand-overs up to then.
            written = max(doc[m]["finishes_us"][-1] for m in handovers if doc[m].get("finishes_us"))
            for m, times in handovers.items():
                self.assertEqual(doc[m].get("seq", 0), sum(1 for t in times if t <= written), (m, text))

    def test_no_export_without_a_single_string_option(self):
        cases = [
            ("no package", None),
            ("no agent section", "config other\n\toption output_json '/run/feed/x.json'\n"),
            ("no option", "config agent\n\toption other 'x'\n"),
            ("list option", "config agent\n\tlist output_json '/run/feed/x.json'\n"),
            ("option in a later agent section", "config agent\n\nconfig agent\n\toption output_json '/run/feed/x.json'\n"),
            ("package does not parse", "config agent\n\toption output_json '/run/feed/x.json\n"),
        ]
        # Only a package that is there and cannot be read is worth a word.
        unreadable = ["Unable to load '/etc/config/tarnlet' (Parse error (EOF with unterminated ') "
                      "at line 2, byte 38)! Direct output is off."]
        for title, config in cases:
            with self.subTest(title):
                kit = Kit()
                try:
                    kit.install("alpha")
                    os.makedirs(kit.sb.path("run", "feed"))
                    if config is not None:
                        kit.configure(config)
                    agent = AgentRun(kit)
                    try:
                        self.assertTrue(kit.wait_seq(ALPHA, 1), agent.log())
                        self.assertEqual(agent.stop(), 0)
                        self.assertEqual([l for l in agent.log() if "output" in l or "!" in l],
                                         unreadable if title == "package does not parse" else [])
                        self.assertEqual(tlharness.listdir(kit.sb.path("run", "feed"), "/run/feed"), [])
                        self.assertFalse(os.path.lexists(kit.feed_file()))
                    finally:
                        agent.close()
                finally:
                    kit.cleanup()


class Replacement(FeedCase):
    def test_planted_link_at_the_feed_name_is_replaced_not_followed(self):
        self.kit.install("alpha")
        victim = self.kit.sb.path("victim")
        with open(victim, "w") as f:
            f.write("precious\n")
        os.symlink(victim, self.kit.feed_file())
        self.kit.configure_feed()
        agent = self.run_agent()
        self.assertTrue(self.kit.wait_seq(ALPHA, 1), agent.log())
        self.assertTrue(tlharness.wait_for(lambda: not os.path.islink(self.kit.feed_file()), 5))
        with open(victim) as f:
            self.assertEqual(f.read(), "precious\n")
        text, doc = read_feed(self.kit.feed_file())
        self.assertEqual(list(doc), [ALPHA])
        self.assertEqual(stat.S_IMODE(os.lstat(self.kit.feed_file()).st_mode), 0o644)

    def test_reader_never_sees_a_partial_document(self):
        self.kit.install("rapid")
        # schedule_interval 0: a new 256 KiB document every few milliseconds.
        self.kit.script("core.test.rapid", mode="later", delay_ms=3, pad=256 * 1024)
        self.kit.configure_feed()
        agent = self.run_agent()
        feed = self.kit.feed_file()
        self.assertTrue(tlharness.wait_for(lambda: os.path.exists(feed), 15), agent.log())
        seen, reads, bad = set(), 0, []
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline and len(seen) < 200:
            with open(feed) as f:
                text = f.read()
            reads += 1
            try:
                doc = json.loads(text)
                if not text.endswith("\n") or text.count("\n") != 1:
                    raise ValueError("not one line")
                seen.add(doc["core.test.rapid"]["seq"])
            except ValueError as e:
                bad.append((len(text), str(e)[:80]))
        self.assertEqual(bad, [], "partial documents in %d reads" % reads)
        self.assertGreater(len(seen), 20, "too few rewrites seen")
        self.assertEqual(agent.stop(), 0)
        self.assertEqual(self.leftovers(self.kit.sb.path("tmp"), ["tarnlet_agent_feed"]), [])

    def test_failed_export_leaves_nothing_and_is_retried(self):
        # A directory at the feed name: every rename fails until it is gone.
        self.kit.install("alpha")
        os.mkdir(self.kit.feed_file())
        self.kit.configure_feed()
        agent = self.run_agent()
        self.assertTrue(self.kit.wait_seq(ALPHA, 1), agent.log())
        self.assertEqual(self.leftovers(self.kit.sb.path("tmp"), ["tarnlet_agent_feed"]), [])
        self.assertEqual(tlharness.listdir(self.kit.feed_file(), "/tmp/tarnlet_agent_feed"), [])
        os.rmdir(self.kit.feed_file())
        self.assertTrue(tlharness.wait_for(lambda: read_feed(self.kit.feed_file())[1], 5), agent.log())
        self.assertGreaterEqual(read_feed(self.kit.feed_file())[1][ALPHA]["seq"], 2)
        self.assertEqual([l for l in agent.log() if "!" in l], [])
        self.assertEqual(agent.stop(), 0)

    def test_full_disk_leaves_no_temporary_file(self):
        self.kit.install("alpha")
        self.kit.script(ALPHA, pad=64 * 1024)
        self.kit.configure_feed()
        # A 16 KiB /tmp inside the namespace: no document fits.
        agent = self.run_agent(setup="mount -t tmpfs -o size=16k tmpfs /tmp\n" + tlharness.REKEEP)
        self.assertTrue(self.kit.wait_seq(ALPHA, 2), agent.log())
        tmp = "/proc/%d/root/tmp" % agent.pid()
        self.assertEqual(tlharness.listdir(tmp, "/tmp"), [])
        self.assertEqual(agent.stop(), 0)

    def test_link_failure_writes_the_configured_path(self):
        # A non-empty directory at the configured path cannot be replaced by the link.
        self.kit.install("alpha")
        path = self.kit.configure_feed("/run/feed/tarnlet.json")
        busy = self.kit.sb.outside(path)
        os.makedirs(os.path.join(busy, "inside"))
        agent = self.run_agent()
        self.assertTrue(agent.wait_line(LINK_WARNING), agent.log())
        self.assertTrue(self.kit.wait_seq(ALPHA, 2), agent.log())
        # Exports go to the configured path itself; /tmp is not touched.
        self.assertFalse(os.path.lexists(self.kit.feed_file()))
        self.assertEqual(os.listdir(busy), ["inside"])
        self.assertEqual(os.listdir(os.path.dirname(busy)), ["tarnlet.json"])
        log = agent.log()
        self.assertLess(log.index(configured(path)), log.index(LINK_WARNING))
        self.assertEqual(agent.stop(), 0)


if __name__ == "__main__":
    tlharness.main()
