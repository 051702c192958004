# Module loading through the daemon: what is skipped, what loads, and each load failure with its message
import os
import unittest

import tlharness
from tlagentkit import MODULE_DIR, AgentRun, Kit, scripted_path

LOADING = "Loading modules from '/usr/lib/tarnlet-agent'."
FAILED = "Unable to initialize modules!"


def loaded(name, file):
    return "Loaded module '%s' (%s/%s)." % (name, MODULE_DIR, file)


# Inside the namespace: /usr/lib replaced by links to everything in it except the module directory.
HIDE_MODULE_DIR = """
mkdir -p "$TL_SB/reallib" "$TL_SB/fakelib"
for e in /usr/lib/* /usr/lib/.[!.]*; do
  [ -e "$e" ] || [ -L "$e" ] || continue
  n=${e##*/}
  [ "$n" = tarnlet-agent ] || ln -s "$TL_SB/reallib/$n" "$TL_SB/fakelib/$n"
done
mount --rbind /usr/lib "$TL_SB/reallib"
mount --bind "$TL_SB/fakelib" /usr/lib
"""


class Loading(unittest.TestCase):
    def setUp(self):
        self.kit = Kit()
        self.addCleanup(self.kit.cleanup)

    def run_agent(self, **kw):
        agent = AgentRun(self.kit, **kw)
        self.addCleanup(agent.close)
        return agent

    def failed_start(self, agent):
        self.assertEqual(agent.wait(30), 255, agent.log())
        log = agent.log()
        self.assertEqual(log[-1], FAILED, log)
        return log

    def test_skips_what_is_no_regular_file_and_follows_links(self):
        mods = self.kit.sb.modules
        self.kit.install("alpha")
        os.mkdir(os.path.join(mods, "subdir.so"))
        os.symlink(scripted_path("gamma"), os.path.join(mods, "subdir.so", "gamma.so"))
        os.mkfifo(os.path.join(mods, "fifo.so"))
        os.symlink("/nonexistent/module.so", os.path.join(mods, "dangling.so"))
        outside = self.kit.sb.path("elsewhere")     # /var/tmp is the same inside the namespace
        os.mkdir(outside)
        os.symlink(scripted_path("beta"), os.path.join(outside, "beta.so"))
        os.symlink(os.path.join(outside, "beta.so"), os.path.join(mods, "linked.so"))
        agent = self.run_agent()
        self.assertTrue(tlharness.wait_for(lambda: self.kit.get_data()[0] == 0, 15), agent.log())
        rc, reply = self.kit.get_data()
        self.assertEqual((rc, sorted(reply)), (0, ["core.test.alpha", "core.test.beta"]))
        self.assertEqual(agent.stop(), 0)
        log = agent.log()
        self.assertEqual(log[0], LOADING)
        self.assertCountEqual([l for l in log if "odule" in l or "!" in l],
                              [LOADING, loaded("core.test.alpha", "alpha.so"),
                               loaded("core.test.beta", "linked.so")])

    def test_modules_registered_are_served_in_name_order(self):
        for f in ("gamma", "alpha", "beta"):
            self.kit.install(f)
        self.kit.script("core.test.alpha", mode="never")
        self.kit.script("core.test.beta", mode="never")
        self.kit.script("core.test.gamma", mode="never")
        agent = self.run_agent()
        self.assertTrue(tlharness.wait_for(lambda: self.kit.get_data()[0] == 0, 15), agent.log())
        rc, reply = self.kit.get_data()
        self.assertEqual(rc, 0)
        self.assertEqual(list(reply), ["core.test.alpha", "core.test.beta", "core.test.gamma"])
        self.assertEqual(reply["core.test.gamma"], {"_meta": {"version": 7}})
        self.assertEqual(reply["core.test.alpha"], {"_meta": {"version": 1}})
        self.assertEqual(agent.stop(), 0)

    def test_load_failures(self):
        cases = [
            # (title, what lies beside alpha.so, the warning it gives)
            ("not a shared object", "junk", "Unable to open module '%s/junk.so'!" % MODULE_DIR),
            ("no tl_module symbol", "nosymbol", "Module '%s/nosymbol.so' is not a valid tarnlet agent module!" % MODULE_DIR),
            ("init hook fails", "initfail", "Loading of module 'core.test.beta' (%s/beta.so) has failed!" % MODULE_DIR),
        ]
        for title, kind, warning in cases:
            with self.subTest(title):
                kit = Kit()
                try:
                    kit.install("alpha")
                    if kind == "junk":
                        with open(os.path.join(kit.sb.modules, "junk.so"), "w") as f:
                            f.write("this is not an ELF file\n")
                    elif kind == "nosymbol":
                        kit.install("nosymbol")
                    else:
                        kit.install("beta")
                        kit.script("core.test.beta", init=5)
                    agent = AgentRun(kit)
                    try:
                        self.assertEqual(agent.wait(30), 255, agent.log())
                        log = agent.log()
                        self.assertIn(warning, log)
                        self.assertEqual(log[-1], FAILED)
                        self.assertLess(log.index(warning), log.index(FAILED))
                        # The valid module still loaded before the daemon gave up.
                        self.assertIn(loaded("core.test.alpha", "alpha.so"), log)
                    finally:
                        agent.close()
                finally:
                    kit.cleanup()

    def test_second_module_of_a_name_is_refused(self):
        self.kit.install("alpha")
        self.kit.install("alpha-twin")
        log = self.failed_start(self.run_agent())
        first = [l for l in log if l.startswith("Loaded module 'core.test.alpha'")]
        self.assertEqual(len(first), 1, log)
        first_file = first[0].split("(")[1].split(")")[0]
        other = {MODULE_DIR + "/alpha.so", MODULE_DIR + "/alpha-twin.so"} - {first_file}
        conflict = "Not loading module 'core.test.alpha' (%s) because of name conflict!" % other.pop()
        self.assertIn(conflict, log)
        self.assertLess(log.index(first[0]), log.index(conflict))

    def test_link_to_a_module_of_the_same_directory_is_a_name_conflict(self):
        self.kit.install("alpha")
        os.symlink("alpha.so", os.path.join(self.kit.sb.modules, "again.so"))
        log = self.failed_start(self.run_agent())
        self.assertEqual(len([l for l in log if "because of name conflict!" in l]), 1, log)
        self.assertEqual(len([l for l in log if l.startswith("Loaded module")]), 1, log)

    def test_missing_module_directory_is_no_failure(self):
        agent = self.run_agent(setup=HIDE_MODULE_DIR)
        self.assertTrue(tlharness.wait_for(lambda: self.kit.get_data()[0] == 0, 15), agent.log())
        self.assertEqual(self.kit.get_data(), (0, {}))
        self.assertEqual(agent.stop(), 0)
        log = agent.log()
        self.assertEqual([l for l in log if "odule" in l or "!" in l], [LOADING], log)

if __name__ == "__main__":
    tlharness.main()
