# unprivileged_guest_cases: core.radio and core.wireguard in the guest as the packaged agent's user, under the packaged ACL and capabilities, against root's agent
import json
import os
import sys
import unittest

import guest
import tlharness

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import accesskit  # noqa: E402

SETPRIV = "/usr/bin/setpriv"     # util-linux's: busybox's changes no user
AGENT_PROGRAMS = (("TL_TARNLET_AGENT", "/bin/tarnlet-agent"), ("TL_HOST_BUSD", "/bin/host-busd"),
                  ("TL_HOST_BUS", "/bin/host-bus"),
                  ("TL_RADIO_COLLECTOR", "/usr/lib/tarnlet-agent/radio-collector.so"),
                  ("TL_WIREGUARD_COLLECTOR", "/usr/lib/tarnlet-agent/wireguard-collector.so"))
CAPABILITIES = os.path.join(accesskit.SOURCE, "modules", "wireguard", "capabilities.json")

# Runs after the radio and WireGuard parts' heads: both radios are mesh points with a peer link,
# wg0..wg2 are there. The agent with both modules runs three times on a bus of its own that
# holds the packaged ACL files: as root, as its user with the packaged capabilities (as procd
# starts it when the WireGuard collector is installed), and as its user with none.
HEAD = r'''
section "unprivileged setup"
mkdir -p /tmp/up-modules /var/run/tarnlet-agent
cp /usr/lib/tarnlet-agent/radio-collector.so /usr/lib/tarnlet-agent/wireguard-collector.so /tmp/up-modules/
chown {uid}:{gid} /var/run/tarnlet-agent; chmod 0700 /var/run/tarnlet-agent
host-busd -s /run/up-bus.sock -A /usr/share/acl.d & upbusd=$!
i=0; while [ ! -S /run/up-bus.sock ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
chmod 0666 /run/up-bus.sock
# The agent run by the rest of the arguments until its data shows both mesh points and wg2.
uprun() {{
	name=$1; shift
	unshare -m sh -c 'mount --bind /tmp/up-modules /usr/lib/tarnlet-agent && exec "$@"' sh "$@" 2>/tmp/up-$name.log &
	upagent=$!
	i=0; while [ $i -lt 300 ] && kill -0 $upagent 2>/dev/null; do
		host-bus -s /run/up-bus.sock call tarnlet.agent get_data >/tmp/up.data 2>/dev/null
		[ $(grep -c '"mesh-point"' /tmp/up.data) -ge 2 ] && grep -q '"wg2"' /tmp/up.data && break
		sleep 0.2; i=$((i+1))
	done
	section "up-agent $name"; cat /tmp/up.data
	# unshare, sh and setpriv each exec the next: the process started is the agent's.
	section "up-agent $name caps"; grep Cap /proc/$upagent/status
	section "up-agent $name exit"; kill $upagent; wait $upagent; echo "@@ status $?"
	section "up-agent $name log"; cat /tmp/up-$name.log
}}
uprun root tarnlet-agent -f -s /run/up-bus.sock
uprun user {setpriv} --reuid={uid} --regid={gid} --clear-groups {caps} -- tarnlet-agent -f -s /run/up-bus.sock
uprun user-without-capabilities {setpriv} --reuid={uid} --regid={gid} --clear-groups -- tarnlet-agent -f -s /run/up-bus.sock
kill $upbusd
'''

# Figures that move between two readings whoever reads them: compared by type only.
MOVING = {"signal", "signal_avg", "tx_bitrate", "rx_bitrate", "bitrate", "inactive_time", "connected_time",
          "rx_bytes", "tx_bytes", "rx_packets", "tx_packets", "tx_retries", "tx_failed", "noise", "survey",
          "latest_handshake"}
NOT_PERMITTED = ("tl-agent: wireguard: Not permitted to read the WireGuard devices (CAP_NET_ADMIN is needed); "
                 "only their names are reported.")



def setpriv_capabilities(path):
    """setpriv's options for what a procd capabilities file grants across the change of user."""
    with open(path) as f:
        caps = json.load(f)

    def names(key):
        return ",".join("+" + c[len("CAP_"):].lower() for c in caps.get(key, []))
    return "--inh-caps=%s --ambient-caps=%s --bounding-set=-all,%s" % (names("inheritable"), names("ambient"),
                                                                       names("bounding"))


def part():
    """This check's part of the guest boot."""
    programs, renames, missing = [SETPRIV], {}, []
    for var, dst in AGENT_PROGRAMS:
        src = tlharness.env_path(var)
        if src is None:
            missing.append(var)
        else:
            programs.append(src)
            renames[src] = dst
    why = "not built: " + ", ".join(missing) if missing else None
    if not os.path.exists(SETPRIV):
        why = "%s is not installed (package util-linux)" % SETPRIV
    users, groups = accesskit.package_accounts()
    uid, gid = next((u, g) for n, u, g in users if n == accesskit.AGENT_USER)
    # The bus daemon names the owner of every connection: root and the package's users.
    files = {"/etc/passwd": "root:x:0:0:root:/:/bin/sh\n" +
             "".join("%s:x:%d:%d::/var/run/%s:/bin/false\n" % (n, u, g, n) for n, u, g in users),
             "/etc/group": "root:x:0:\n" + "".join("%s:x:%d:\n" % (n, g) for n, g, _ in groups)}
    for name, text in accesskit.packaged_acls().items():
        files["/usr/share/acl.d/" + name] = text
    head = HEAD.format(uid=uid, gid=gid, caps=setpriv_capabilities(CAPABILITIES), setpriv=SETPRIV)
    return guest.Part("unprivileged", modules=("mac80211_hwsim", "wireguard", "veth"), programs=programs,
                      renames=renames, files=files, head=head, unavailable=why)


class UnprivilegedAgentInGuest(unittest.TestCase):
    """The agent as its user gives root's data of the radios and, with the packaged capabilities,
    of the WireGuard devices; without them, their names and one message."""

    @classmethod
    def setUpClass(cls):
        cls.out = guest.shared_boot("unprivileged", emulated=bool(tlharness.emulator()),
                                    cache_root=os.environ.get("TL_BUILD_DIR"))
        for run in ("root", "user", "user-without-capabilities"):
            for name in ("up-agent %s" % run, "up-agent %s caps" % run, "up-agent %s log" % run):
                print("== %s\n%s" % (name, "\n".join(l[:300] for l in cls.out.get(name, []))))
        sys.stdout.flush()

    def data(self, run):
        text = "\n".join(self.out["up-agent %s" % run])
        self.assertTrue(text, "no data from the agent run as %s" % run)
        return json.loads(text)

    def caps(self, run):
        return {l.split(":")[0]: int(l.split()[1], 16) for l in self.out["up-agent %s caps" % run]}

    def test_as_its_user_with_the_packaged_capabilities_the_data_is_roots(self):
        root, user = self.data("root"), self.data("user")
        self.assertEqual(accesskit.steady(user, MOVING), accesskit.steady(root, MOVING))
        self.assertEqual([i["mode"] for i in user["core.radio"]["interfaces"]], ["mesh-point", "mesh-point"])
        wg0 = next(i for i in user["core.wireguard"]["interfaces"] if i["name"] == "wg0")
        self.assertTrue(wg0["peers"])
        self.assertEqual(self.out.get("up-agent user exit status"), 0)
        # The capability and nothing else, also in the bounding set.
        net_admin = 1 << 12
        caps = self.caps("user")
        self.assertEqual((caps["CapEff"], caps["CapPrm"], caps["CapBnd"]), (net_admin, net_admin, net_admin))
        self.assertEqual([l for l in self.out["up-agent user log"] if "radio:" in l or "wireguard:" in l], [])

    def test_without_the_capabilities_the_radios_are_the_same_and_the_devices_only_named(self):
        root, user = self.data("root"), self.data("user-without-capabilities")
        self.assertEqual(accesskit.steady(user["core.radio"], MOVING), accesskit.steady(root["core.radio"], MOVING))
        self.assertEqual([i["name"] for i in user["core.wireguard"]["interfaces"]],
                         [i["name"] for i in root["core.wireguard"]["interfaces"]])
        for entry in user["core.wireguard"]["interfaces"]:
            self.assertEqual(sorted(entry), ["ifindex", "name"], entry)
        self.assertEqual(self.caps("user-without-capabilities")["CapEff"], 0)
        self.assertEqual([l for l in self.out["up-agent user-without-capabilities log"] if "wireguard:" in l],
                         [NOT_PERMITTED])
