# wireguard_guest_cases: core.wireguard in the guest (Debian's kernel) against real WireGuard peers, checked against `wg show all dump`
import json
import os
import subprocess
import sys
import unittest

import guest
import tlharness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "exporter"))
import exporterkit  # noqa: E402
import metricsmodel  # noqa: E402

WG = "/usr/bin/wg"
IP = "/usr/sbin/ip"   # iproute2's: busybox's shell runs its own applet for a bare "ip"
MANY_ALLOWED_IPS = 2000     # more than one dump message holds: the peer is continued in the next
AGENT_PROGRAMS = (("TL_TARNLET_AGENT", "/bin/tarnlet-agent"), ("TL_HOST_BUSD", "/bin/host-busd"),
                  ("TL_HOST_BUS", "/bin/host-bus"),
                  ("TL_WIREGUARD_COLLECTOR", "/usr/lib/tarnlet-agent/wireguard-collector.so"),
                  ("TL_TARNLET_EXPORTER", "/bin/tarnlet-exporter"))

# Runs in the guest first: wg0 here and wg1 in the namespace wgpeer, joined by a veth pair,
# with a handshake between them; then the agent with core.wireguard alone, with and then
# without the permission to read the devices (a user namespace of its own has no
# CAP_NET_ADMIN over the devices' namespace). The tail ends the unprivileged agent once its
# next acquisition (the one that shows wg2, added after its first) is there.
HEAD = r'''
section "wg setup"
/usr/sbin/ip link set lo up
/usr/sbin/ip netns add wgpeer
/usr/sbin/ip link add wgv0 type veth peer name wgv1 netns wgpeer
/usr/sbin/ip addr add 192.0.2.1/24 dev wgv0
/usr/sbin/ip link set wgv0 up
/usr/sbin/ip -n wgpeer addr add 192.0.2.2/24 dev wgv1
/usr/sbin/ip -n wgpeer link set wgv1 up
/usr/sbin/ip -n wgpeer link set lo up
/usr/sbin/ip link add wg0 type wireguard
wg setconf wg0 /etc/wg/wg0.conf
/usr/sbin/ip addr add 10.9.0.1/24 dev wg0
/usr/sbin/ip link set wg0 up
/usr/sbin/ip -n wgpeer link add wg1 type wireguard
/usr/sbin/ip netns exec wgpeer wg setconf wg1 /etc/wg/wg1.conf
/usr/sbin/ip -n wgpeer addr add 10.9.0.2/24 dev wg1
/usr/sbin/ip -n wgpeer link set wg1 up
ping -c 2 -W 5 10.9.0.2 >/dev/null; echo "@@ status $?"
section "wg ifindex"; cat /sys/class/net/wg0/ifindex
mkdir -p /tmp/wg-modules /var/run/tarnlet-agent
cp /usr/lib/tarnlet-agent/wireguard-collector.so /tmp/wg-modules/
wgbus() {
	host-busd -s $1 &
	i=0; while [ ! -S $1 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
}
# Waits for data holding $3 from the agent on bus $2; the dumps right before and after the call bound it.
wgcollect() {
	i=0; while [ $i -lt 600 ]; do
		wg show all dump >/tmp/wg.before
		host-bus -s $2 call tarnlet.agent get_data '{"module":"core.wireguard"}' >/tmp/wg.data 2>/dev/null
		wg show all dump >/tmp/wg.after
		grep -q "$3" /tmp/wg.data && break
		sleep 0.1; i=$((i+1))
	done
	section "wg-dump $1 before"; cat /tmp/wg.before
	section "wg-agent $1"; cat /tmp/wg.data
	section "wg-dump $1 after"; cat /tmp/wg.after
}
wgbus /run/wg-bus.sock; wgbusd=$!
unshare -m sh -c 'mount --bind /tmp/wg-modules /usr/lib/tarnlet-agent && exec tarnlet-agent -f -s /run/wg-bus.sock' 2>/tmp/wg-agent.log &
wgagent=$!
wgcollect privileged /run/wg-bus.sock '"peers"'
# The same data through the exporter, before the agent's next acquisition 30 seconds on.
section "wg-metrics privileged"; tarnlet-exporter -1 -s /run/wg-bus.sock; echo "@@ status $?"
kill $wgagent; wait $wgagent
section "wg-agent privileged log"; cat /tmp/wg-agent.log
wgbus /run/wgu-bus.sock; wgubusd=$!
unshare -Urm sh -c 'mount --bind /tmp/wg-modules /usr/lib/tarnlet-agent && exec tarnlet-agent -f -s /run/wgu-bus.sock' 2>/tmp/wgu-agent.log &
wguagent=$!
wgcollect unprivileged /run/wgu-bus.sock '"interfaces"'
/usr/sbin/ip link add wg2 type wireguard
'''

TAIL = r'''
wgcollect unprivileged-next /run/wgu-bus.sock '"wg2"'
kill $wguagent; wait $wguagent
section "wg-agent unprivileged log"; cat /tmp/wgu-agent.log
kill $wgbusd $wgubusd
'''


def _wg(*args, stdin=None):
    return subprocess.run([WG] + list(args), input=stdin, capture_output=True, text=True, check=True).stdout.strip()


def _keys():
    """Private and public keys of the guest's ends: a (wg0), b (wg1), c, d, e (wg0's peers
    that never answer), and a preshared key between a and b."""
    keys = {}
    for name in "abcde":
        private = _wg("genkey")
        keys[name] = (private, _wg("pubkey", stdin=private + "\n"))
    keys["psk"] = _wg("genpsk")
    return keys


def _configs(keys):
    many = ", ".join("10.%d.%d.%d/32" % (10 + i // 65536, i // 256 % 256, i % 256) for i in range(MANY_ALLOWED_IPS))
    wg0 = ("[Interface]\nPrivateKey = %s\nListenPort = 51820\n\n"
           "[Peer]\nPublicKey = %s\nPresharedKey = %s\nAllowedIPs = 10.9.0.2/32, fd09::2/128\n"
           "Endpoint = 192.0.2.2:51821\nPersistentKeepalive = 25\n\n"
           "[Peer]\nPublicKey = %s\nAllowedIPs = %s\nEndpoint = [2001:db8:9::3]:51822\n\n"
           "[Peer]\nPublicKey = %s\nAllowedIPs = 10.9.0.4/32\nEndpoint = [fe80::4%%wgv0]:51823\n\n"
           "[Peer]\nPublicKey = %s\n"
           % (keys["a"][0], keys["b"][1], keys["psk"], keys["c"][1], many, keys["d"][1], keys["e"][1]))
    wg1 = ("[Interface]\nPrivateKey = %s\nListenPort = 51821\n\n"
           "[Peer]\nPublicKey = %s\nPresharedKey = %s\nAllowedIPs = 10.9.0.0/24\nEndpoint = 192.0.2.1:51820\n"
           % (keys["b"][0], keys["a"][1], keys["psk"]))
    return wg0, wg1


_KEYS = {}


def part():
    """The WireGuard checks' part of the guest boot."""
    programs, renames = [WG, IP], {}
    missing = []
    for var, dst in AGENT_PROGRAMS:
        src = tlharness.env_path(var)
        if src is None:
            missing.append(var)
        else:
            programs.append(src)
            renames[src] = dst
    why = None
    if not os.path.exists(WG):
        why = "%s is not installed (package wireguard-tools)" % WG
    elif missing:
        why = "not built: " + ", ".join(missing)
    files = {}
    if why is None:
        _KEYS.update(_keys())
        wg0, wg1 = _configs(_KEYS)
        files = {"/etc/wg/wg0.conf": wg0, "/etc/wg/wg1.conf": wg1,
                 "/etc/passwd": "root:x:0:0:root:/:/bin/sh\n", "/etc/group": "root:x:0:\n"}
    return guest.Part("wireguard", modules=("wireguard", "veth"), programs=programs, renames=renames,
                      files=files, head=HEAD, tail=TAIL, unavailable=why)


def dump(lines):
    """`wg show all dump`: {interface: {"interface": [fields], "peers": {public key: [fields]}}}."""
    out = {}
    for line in lines:
        f = line.split("\t")
        if len(f) == 5:
            out[f[0]] = {"interface": f[1:], "peers": {}}
        elif len(f) == 9:
            out[f[0]]["peers"][f[1]] = f[2:]
    return out


class WireguardCollectorInGuest(unittest.TestCase):
    """core.wireguard's get_data in the guest against `wg show all dump` in the same boot."""

    @classmethod
    def setUpClass(cls):
        cls.out = guest.shared_boot("wireguard", emulated=bool(tlharness.emulator()),
                                    cache_root=os.environ.get("TL_BUILD_DIR"))
        for name in ("wg setup", "wg-dump privileged before", "wg-agent privileged", "wg-agent privileged log",
                     "wg-agent unprivileged", "wg-agent unprivileged-next", "wg-agent unprivileged log"):
            print("== %s\n%s" % (name, "\n".join(l[:300] for l in cls.out.get(name, []))))
        sys.stdout.flush()

    def data(self, phase):
        return {i["name"]: i for i in json.loads("\n".join(self.out["wg-agent %s" % phase]))["core.wireguard"]["interfaces"]}

    def test_handshake_between_the_namespaces(self):
        self.assertEqual(self.out.get("wg setup status"), 0, self.out.get("wg setup"))
        peer = dump(self.out["wg-dump privileged after"])["wg0"]["peers"][_KEYS["b"][1]]
        self.assertGreater(int(peer[3]), 0)

    def test_interface_matches_wg_dump(self):
        wg0 = self.data("privileged")["wg0"]
        private, public, port, _fwmark = dump(self.out["wg-dump privileged after"])["wg0"]["interface"]
        self.assertEqual(wg0["ifindex"], int(self.out["wg ifindex"][0]))
        self.assertEqual(wg0["public_key"], public)
        self.assertEqual(wg0["public_key"], _KEYS["a"][1])
        self.assertEqual(wg0["listen_port"], int(port))
        self.assertEqual(list(self.data("privileged")), ["wg0"])

    def test_peers_match_wg_dump(self):
        wg0 = self.data("privileged")["wg0"]
        before = dump(self.out["wg-dump privileged before"])["wg0"]["peers"]
        after = dump(self.out["wg-dump privileged after"])["wg0"]["peers"]
        self.assertEqual(wg0["peer_count"], len(after))
        self.assertEqual([p["public_key"] for p in wg0["peers"]], list(after))
        for p in wg0["peers"]:
            key = p["public_key"]
            _psk, endpoint, allowed, _hs, _rx, _tx, keepalive = after[key]
            self.assertEqual(p.get("endpoint", "(none)"), endpoint, key)
            self.assertEqual(p["allowed_ips"], 0 if allowed == "(none)" else len(allowed.split(",")), key)
            self.assertEqual(p["persistent_keepalive"], 0 if keepalive == "off" else int(keepalive), key)
            for member, column in (("latest_handshake", 3), ("rx_bytes", 4), ("tx_bytes", 5)):
                self.assertLessEqual(int(before[key][column]), p[member], (key, member))
                self.assertLessEqual(p[member], int(after[key][column]), (key, member))

    def test_each_kind_of_peer(self):
        peers = {p["public_key"]: p for p in self.data("privileged")["wg0"]["peers"]}
        b, c, d, e = (peers[_KEYS[k][1]] for k in "bcde")
        self.assertEqual((b["endpoint"], b["allowed_ips"], b["persistent_keepalive"]), ("192.0.2.2:51821", 2, 25))
        self.assertGreater(b["latest_handshake"], 0)
        self.assertGreater(b["rx_bytes"], 0)
        self.assertGreater(b["tx_bytes"], 0)
        # Its allowed IPs spread over several dump messages: one peer, all of them counted.
        self.assertEqual((c["endpoint"], c["allowed_ips"]), ("[2001:db8:9::3]:51822", MANY_ALLOWED_IPS))
        self.assertEqual(d["endpoint"], "[fe80::4%wgv0]:51823")
        self.assertNotIn("endpoint", e)
        for p in (c, d, e):
            self.assertEqual((p["latest_handshake"], p["rx_bytes"], p["persistent_keepalive"]), (0, 0, 0))
        self.assertEqual(e["allowed_ips"], 0)

    def test_no_secret_in_the_data(self):
        text = "\n".join(self.out["wg-agent privileged"])
        for secret in (_KEYS["a"][0], _KEYS["psk"]):
            self.assertNotIn(secret, text)

    def test_privileged_agent_logs_nothing_of_wireguard(self):
        self.assertEqual([l for l in self.out["wg-agent privileged log"] if "wireguard:" in l], [])

    def test_without_the_permission_only_names_and_one_message(self):
        first, nxt = self.data("unprivileged"), self.data("unprivileged-next")
        self.assertEqual(first, {"wg0": {"name": "wg0", "ifindex": int(self.out["wg ifindex"][0])}})
        self.assertEqual(sorted(nxt), ["wg0", "wg2"])
        for iface in nxt.values():
            self.assertEqual(sorted(iface), ["ifindex", "name"])
        told = [l for l in self.out["wg-agent unprivileged log"] if "wireguard:" in l]
        self.assertEqual(len(told), 1, told)
        self.assertIn("CAP_NET_ADMIN", told[0])

    def test_metrics_hold_the_data_and_pass_promtool(self):
        self.assertEqual(self.out.get("wg-metrics privileged status"), 0)
        text = "\n".join(self.out["wg-metrics privileged"]) + "\n"
        reason = exporterkit.tools_reason()
        if reason:
            self.skipTest(reason)
        self.assertEqual(exporterkit.promtool_problems(text), "")
        doc = json.loads("\n".join(self.out["wg-agent privileged"]))

        def key(s):
            return (s[0], tuple(sorted(s[1].items())), float(s[2]))
        got = {key(s) for s in exporterkit.parse(text)["samples"]}
        self.assertEqual(got, {key(s) for s in metricsmodel.expected(doc)})
        self.assertIn(("tarnlet_wireguard_peer_allowed_ips",
                       (("interface", "wg0"), ("public_key", _KEYS["c"][1])), float(MANY_ALLOWED_IPS)), got)
