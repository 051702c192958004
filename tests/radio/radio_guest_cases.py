# radio_guest_cases: radio-report and core.radio against a real nl80211 stack (simulated radios in the guest), checked against iw
import json
import os
import re
import sys
import unittest

import tlharness
import guest

SSID = "tarnlet lab"
HOSTAPD_CONF = "interface=wlan0\ndriver=nl80211\nssid=%s\nhw_mode=g\nchannel=6\n" % SSID
WPA_CONF = 'network={\n\tssid="%s"\n\tkey_mgmt=NONE\n}\n' % SSID

# Runs in the guest; every section starts with a "@@ name" line.
GUEST_SCRIPT = r'''
report() {
	section "report $1 $2"
	/bin/radio-report $1 2>/tmp/stderr; echo "@@ status $?"
	section "stderr $1 $2"; cat /tmp/stderr
}
i=0; while [ ! -e /sys/class/net/wlan1 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
# No IPv6 neighbour and listener traffic: the station's last transmit rate then stays put.
for c in /proc/sys/net/ipv6/conf/*/disable_ipv6; do echo 1 >$c; done
section setup
hostapd -B /etc/hostapd.conf
wpa_supplicant -B -i wlan1 -c /etc/wpa.conf -D nl80211
i=0; while ! iw dev wlan1 link | grep -q '^Connected' && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
# Unicast data to the access point: its acknowledgements give the station's rate control the
# figures it expects a throughput from. None is answered, and all is sent before the readings.
/usr/sbin/ip addr add 192.168.77.2/24 dev wlan1
/usr/sbin/ip neigh add 192.168.77.9 lladdr $(cat /sys/class/net/wlan0/address) dev wlan1 nud permanent
ping -c 100 -i 0.02 -W 1 -q -I wlan1 192.168.77.9 >/dev/null 2>&1
phy=phy$(iw dev wlan1 info | sed -n 's/^.*wiphy \([0-9]*\)$/\1/p')
section "iw-info wlan1"; iw dev wlan1 info
section "iw-info wlan0"; iw dev wlan0 info
section "iw-link before"; iw dev wlan1 link
report wlan1 off
section "iw-link after"; iw dev wlan1 link
section "iw-survey wlan1"; iw dev wlan1 survey dump
section "iw-phy off"; iw phy $phy info
report wlan0 off
report lo off
iw phy $phy set rts 500
iw phy $phy set frag 1000
section "iw-phy set"; iw phy $phy info
report wlan1 set
if [ -x /bin/tarnlet-agent ]; then
	# core.radio: the agent, the bus daemon and the module, first beside the access point and its
	# station, then (the same agent, its next acquisition) with both radios as mesh points.
	mkdir -p /var/run/tarnlet-agent /etc/config
	host-busd -s /var/run/ubus.sock & busd=$!
	i=0; while [ ! -S /var/run/ubus.sock ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
	snapshot() { iw dev wlan0 station dump >/tmp/$1.wlan0; iw dev wlan1 station dump >/tmp/$1.wlan1; }
	# Waits for an acquisition whose data holds $2 at least $3 times. The station dumps taken
	# before the get_data call ahead of the one that shows it (or before collect, when the
	# first call shows it), and after that call, bound its figures.
	collect() {
		i=0; while [ $i -lt 600 ]; do
			mv /tmp/cur.wlan0 /tmp/prev.wlan0; mv /tmp/cur.wlan1 /tmp/prev.wlan1; snapshot cur
			host-bus -s /var/run/ubus.sock call tarnlet.agent get_data '{"module":"core.radio"}' >/tmp/data 2>/dev/null
			[ $(grep -c "$2" /tmp/data) -ge $3 ] && break
			sleep 0.2; i=$((i+1))
		done
		section "iw-station wlan0 $1 before"; cat /tmp/prev.wlan0
		section "iw-station wlan1 $1 before"; cat /tmp/prev.wlan1
		section "agent $1"; cat /tmp/data
		section "iw-station wlan0 $1 after"; iw dev wlan0 station dump
		section "iw-station wlan1 $1 after"; iw dev wlan1 station dump
		section "iw-info wlan0 $1"; iw dev wlan0 info
		section "iw-info wlan1 $1"; iw dev wlan1 info
		section "iw-link wlan1 $1"; iw dev wlan1 link
		section "iw-phy $1"; iw phy $phy info | grep -i threshold
		section "agent-fds $1"; for fd in /proc/$agent/fd/*; do readlink $fd; done | sort
	}
	snapshot cur
	tarnlet-agent -f -s /var/run/ubus.sock 2>>/tmp/agent.log & agent=$!
	collect managed '"interfaces"' 1
	# The same data through the exporter, before the agent's next acquisition 30 seconds on.
	if [ -x /bin/tarnlet-exporter ]; then
		section "metrics managed"; tarnlet-exporter -1 -s /var/run/ubus.sock; echo "@@ status $?"
		section "agent all managed"; host-bus -s /var/run/ubus.sock call tarnlet.agent get_data
	fi
	kill $(pidof hostapd) $(pidof wpa_supplicant); sleep 0.5
	for dev in wlan0 wlan1; do
		ip link set $dev down; iw dev $dev set type mp; ip link set $dev up
		iw dev $dev mesh join tarnlet-mesh freq 2437
	done
	i=0; while ! { iw dev wlan0 station dump | grep -q ESTAB && iw dev wlan1 station dump | grep -q ESTAB; } && [ $i -lt 300 ]; do
		sleep 0.1; i=$((i+1))
	done
	# The module's next acquisition, 30 seconds after its first, on the link it kept open.
	snapshot cur
	collect mesh '"mesh-point"' 2
	section "agent-exit"; kill $agent; wait $agent; echo "@@ status $?"
	kill $busd
	section "agent log"; cat /tmp/agent.log
fi
'''

KEY_ORDER = ("mac", "essid", "mode", "phy", "channel", "frequency", "channel_width", "bssid",
             "signal", "bitrate", "noise", "survey.time_active", "survey.time_busy",
             "survey.time_rx", "survey.time_tx", "frag_threshold", "rts_threshold")


def report_map(lines, ifname):
    prefix = "wireless.radios.%s." % ifname
    values = {}
    for line in lines:
        assert line.startswith(prefix), line
        key, sep, value = line[len(prefix):].partition(": ")
        assert sep, line
        values[key] = value
    return values


def iw_field(lines, pattern):
    for line in lines:
        m = re.search(pattern, line)
        if m:
            return m.group(1)
    return None


# The agent's programs in the guest, by the environment variable naming each build output.
AGENT_PROGRAMS = (("TL_TARNLET_AGENT", "/bin/tarnlet-agent"), ("TL_HOST_BUSD", "/bin/host-busd"),
                  ("TL_HOST_BUS", "/bin/host-bus"),
                  ("TL_RADIO_COLLECTOR", "/usr/lib/tarnlet-agent/radio-collector.so"))
EXPORTER = ("TL_TARNLET_EXPORTER", "/bin/tarnlet-exporter")
GUEST_PROGRAMS = ("/usr/sbin/hostapd", "/usr/sbin/wpa_supplicant", "/usr/sbin/iw", "/usr/sbin/ip")


def part():
    """The radio checks' part of the guest boot: simulated radios, the access point and station
    daemons, iw, radio-report and, where they are built, the agent with core.radio."""
    radio = tlharness.env_path("TL_RADIO_REPORT")
    programs = list(GUEST_PROGRAMS)
    renames = {}
    if radio:
        programs.append(radio)
        renames[radio] = "/bin/radio-report"
    agent_parts = [(tlharness.env_path(var), dst) for var, dst in AGENT_PROGRAMS]
    if all(src for src, _ in agent_parts):
        exporter = tlharness.env_path(EXPORTER[0])
        for src, dst in agent_parts + ([(exporter, EXPORTER[1])] if exporter else []):
            programs.append(src)
            renames[src] = dst
    return guest.Part(
        "radio", modules=("mac80211_hwsim",), programs=programs, renames=renames,
        files={"/etc/hostapd.conf": HOSTAPD_CONF, "/etc/wpa.conf": WPA_CONF,
               # The bus daemon names the owner of every connection.
               "/etc/passwd": "root:x:0:0:root:/:/bin/sh\n", "/etc/group": "root:x:0:\n"},
        head=GUEST_SCRIPT, unavailable=None if radio else "radio-report not built")


def radio_boot():
    """The sections of the shared guest boot; SkipTest when it has no radio part."""
    out = guest.shared_boot("radio", emulated=bool(tlharness.emulator()),
                            cache_root=os.environ.get("TL_BUILD_DIR"))
    if "_radio_printed" not in _printed:
        _printed.add("_radio_printed")
        for name in ("iw-info wlan1", "iw-link before", "report wlan1 off", "iw-link after", "report wlan1 set"):
            print("== %s\n%s" % (name, "\n".join(out.get(name, []))))
        sys.stdout.flush()
    return out


_printed = set()


class RadioReportInGuest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = radio_boot()

    def report(self, ifname, phase):
        key = "report %s %s" % (ifname, phase)
        self.assertEqual(self.out.get(key + " status"), 0, self.out.get("stderr %s %s" % (ifname, phase)))
        self.assertEqual(self.out["stderr %s %s" % (ifname, phase)], [])
        lines = self.out[key]
        keys = [l.split(": ", 1)[0].rsplit(".", 1)[-1] if ".survey." not in l
                else "survey." + l.split(": ", 1)[0].rsplit(".", 1)[-1] for l in lines]
        order = [KEY_ORDER.index(k) for k in keys]
        self.assertEqual(order, sorted(order), "lines out of order:\n" + "\n".join(lines))
        self.assertEqual(len(set(keys)), len(keys), "repeated keys:\n" + "\n".join(lines))
        return report_map(lines, ifname)

    def test_station_interface_matches_iw_info(self):
        r = self.report("wlan1", "off")
        info = self.out["iw-info wlan1"]
        self.assertEqual(r["mac"], iw_field(info, r"^\s*addr (\S+)"))
        self.assertEqual(r["essid"], iw_field(info, r"^\s*ssid (.*)$"))
        self.assertEqual(r["essid"], SSID)
        self.assertEqual(r["mode"], iw_field(info, r"^\s*type (\S+)"))
        self.assertEqual(r["mode"], "managed")
        self.assertEqual(r["phy"], "phy" + iw_field(info, r"^\s*wiphy (\d+)"))
        self.assertEqual(r["channel"], iw_field(info, r"^\s*channel (\d+) "))
        self.assertEqual(r["frequency"], iw_field(info, r"^\s*channel \d+ \((\d+) MHz\)"))
        self.assertEqual(r["channel_width"], iw_field(info, r"width: (\d+) MHz"))

    def test_station_interface_matches_iw_link(self):
        r = self.report("wlan1", "off")
        before, after = self.out["iw-link before"], self.out["iw-link after"]
        self.assertEqual(r["bssid"], iw_field(before, r"^Connected to (\S+)"))
        self.assertEqual(r["essid"], iw_field(before, r"^\s*SSID: (.*)$"))
        self.assertEqual(r["signal"], iw_field(before, r"^\s*signal: (-?\d+) dBm"))
        rates = {iw_field(before, r"^\s*tx bitrate: ([\d.]+) MBit/s"),
                 iw_field(after, r"^\s*tx bitrate: ([\d.]+) MBit/s")}
        self.assertIn(r["bitrate"], rates)

    def test_simulated_signal_is_tx_power_less_50_db(self):
        r = self.report("wlan1", "off")
        txpower = float(iw_field(self.out["iw-info wlan0"], r"^\s*txpower ([\d.]+) dBm"))
        self.assertEqual(int(r["signal"]), int(txpower) - 50)

    def test_no_survey_lines_without_a_channel_in_use(self):
        survey = self.out["iw-survey wlan1"]
        self.assertTrue(any("frequency:" in l for l in survey), survey)
        self.assertFalse(any("in use" in l for l in survey))
        r = self.report("wlan1", "off")
        self.assertFalse([k for k in r if k == "noise" or k.startswith("survey.")])

    def test_thresholds_switched_off_print_zero(self):
        phy = self.out["iw-phy off"]
        self.assertIsNone(iw_field(phy, r"^\s*RTS threshold: (\d+)"))
        self.assertIsNone(iw_field(phy, r"^\s*Fragmentation threshold: (\d+)"))
        r = self.report("wlan1", "off")
        self.assertEqual(r["rts_threshold"], "0")
        self.assertEqual(r["frag_threshold"], "0")

    def test_thresholds_set_match_iw_phy(self):
        phy = self.out["iw-phy set"]
        r = self.report("wlan1", "set")
        self.assertEqual(r["rts_threshold"], iw_field(phy, r"^\s*RTS threshold: (\d+)"))
        self.assertEqual(r["frag_threshold"], iw_field(phy, r"^\s*Fragmentation threshold: (\d+)"))
        self.assertEqual((r["rts_threshold"], r["frag_threshold"]), ("500", "1000"))

    def test_access_point_interface(self):
        r = self.report("wlan0", "off")
        info = self.out["iw-info wlan0"]
        self.assertEqual(r["mode"], "ap")
        self.assertEqual(r["mac"], iw_field(info, r"^\s*addr (\S+)"))
        self.assertEqual(r["essid"], SSID)
        self.assertEqual(r["phy"], "phy" + iw_field(info, r"^\s*wiphy (\d+)"))
        self.assertEqual(r["frequency"], iw_field(info, r"^\s*channel \d+ \((\d+) MHz\)"))
        # An access point is in no BSS of its own: no station query, no station lines.
        for key in ("bssid", "signal", "bitrate"):
            self.assertNotIn(key, r)
        self.assertIn("rts_threshold", r)

    def test_interface_that_is_not_wireless_prints_nothing(self):
        self.assertEqual(self.report("lo", "off"), {})


def station_dump(lines):
    """The stations of `iw dev X station dump`: {mac: {field: value text}}."""
    out = {}
    current = None
    for line in lines:
        m = re.match(r"^Station (\S+) \(on \S+\)", line)
        if m:
            current = out.setdefault(m.group(1), {})
        elif current is not None and ":" in line:
            key, _, value = line.strip().partition(":")
            current[key.strip()] = value.strip()
    return out


def iw_number(text):
    return int(re.match(r"-?\d+", text).group(0))


def iw_rate(text):
    """An iw bitrate, "54.0 MBit/s ...", in bit/s."""
    m = re.match(r"(\d+)\.(\d) MBit/s", text)
    return (int(m.group(1)) * 10 + int(m.group(2))) * 100000


# iw's names of the interface types that the guest runs.
IW_TYPES = {"AP": "ap", "managed": "managed", "mesh point": "mesh-point", "IBSS": "ibss"}

# Station figures that only grow: the agent's value lies between iw's before and after it.
COUNTERS = (("rx_bytes", "rx bytes"), ("tx_bytes", "tx bytes"), ("rx_packets", "rx packets"),
            ("tx_packets", "tx packets"), ("tx_retries", "tx retries"), ("tx_failed", "tx failed"),
            ("connected_time", "connected time"))


class RadioCollectorInGuest(unittest.TestCase):
    """core.radio's get_data in the guest against iw in the same boot."""

    @classmethod
    def setUpClass(cls):
        cls.out = radio_boot()
        if "agent managed" not in cls.out:
            raise unittest.SkipTest("tarnlet-agent, host-busd, host-bus or radio-collector not built")
        for phase in ("managed", "mesh"):
            for name in ("agent %s" % phase, "iw-station wlan0 %s after" % phase, "iw-station wlan1 %s after" % phase,
                         "iw-info wlan0 %s" % phase, "iw-info wlan1 %s" % phase, "iw-link wlan1 %s" % phase,
                         "iw-phy %s" % phase):
                print("== %s\n%s" % (name, "\n".join(cls.out.get(name, []))))
        print("== agent log\n" + "\n".join(cls.out.get("agent log", [])))
        sys.stdout.flush()

    def data(self, phase):
        text = "\n".join(self.out["agent %s" % phase])
        self.assertEqual(self.out.get("agent-exit status"), 0, self.out.get("agent log"))
        radio = json.loads(text)["core.radio"]
        return {i["name"]: i for i in radio["interfaces"]}

    def check_stations(self, phase, ifname, listed):
        before = station_dump(self.out["iw-station %s %s before" % (ifname, phase)])
        after = station_dump(self.out["iw-station %s %s after" % (ifname, phase)])
        self.assertEqual(listed["station_count"], len(listed["stations"]))
        self.assertEqual(sorted(s["mac"] for s in listed["stations"]), sorted(after))
        for st in listed["stations"]:
            b, a = before[st["mac"]], after[st["mac"]]
            for member, field in COUNTERS:
                self.assertLessEqual(iw_number(b[field]), st[member], (st["mac"], member))
                self.assertLessEqual(st[member], iw_number(a[field]), (st["mac"], member))
            self.assertEqual(st["signal"], iw_number(a["signal"]))
            self.assertEqual(st["signal_avg"], iw_number(a["signal avg"]))
            for member, field in (("tx_bitrate", "tx bitrate"), ("rx_bitrate", "rx bitrate")):
                # A rate comes with the first frame; once there, it stays.
                if member in st:
                    self.assertIn(st[member], {iw_rate(x[field]) for x in (b, a) if field in x}, st["mac"])
                else:
                    self.assertNotIn(field, b, st["mac"])
            self.assertGreaterEqual(st["inactive_time"], 0)
            # Airtime the driver accounts (none in the simulation: 0, which must match too).
            for member, field in (("rx_duration", "rx duration"), ("tx_duration", "tx duration")):
                if field not in a:
                    self.assertNotIn(member, st, st["mac"])
                    continue
                self.assertLessEqual(iw_number(b[field]), st[member], (st["mac"], member))
                self.assertLessEqual(st[member], iw_number(a[field]), (st["mac"], member))
            # The expected throughput comes once the rate control has figures; iw shows it as
            # its kbit/s × 1000 / 1024, whole thousandths after the point without leading zeros.
            field = "expected throughput"
            if "expected_throughput" in st:
                t = st["expected_throughput"] // 1000 * 1000 // 1024
                self.assertIn("%d.%dMbps" % (t // 1000, t % 1000), {x.get(field) for x in (b, a)}, st["mac"])
            else:
                self.assertNotIn(field, b, st["mac"])
        return after

    def check_info(self, iface, info):
        self.assertEqual(iface["mac"], iw_field(info, r"^\s*addr (\S+)"))
        self.assertEqual(iface["ifindex"], int(iw_field(info, r"^\s*ifindex (\d+)")))
        self.assertEqual(iface["mode"], IW_TYPES[iw_field(info, r"^\s*type (.+)$")])
        self.assertEqual(iface["phy"], "phy" + iw_field(info, r"^\s*wiphy (\d+)"))
        self.assertEqual(iface["channel"], int(iw_field(info, r"^\s*channel (\d+) ")))
        self.assertEqual(iface["frequency"], int(iw_field(info, r"^\s*channel \d+ \((\d+) MHz\)")))
        self.assertEqual(iface["channel_width"], int(iw_field(info, r"width: (\d+) MHz")))
        self.assertEqual(iface["txpower"], int(float(iw_field(info, r"^\s*txpower ([\d.]+) dBm"))))

    def check_thresholds(self, iface, phase):
        phy = self.out["iw-phy %s" % phase]
        self.assertEqual(iface["rts_threshold"], int(iw_field(phy, r"RTS threshold: (\d+)") or 0))
        self.assertEqual(iface["frag_threshold"], int(iw_field(phy, r"Fragmentation threshold: (\d+)") or 0))

    def test_access_point_lists_its_station_as_iw_station_dump(self):
        ap = self.data("managed")["wlan0"]
        self.check_info(ap, self.out["iw-info wlan0 managed"])
        self.assertEqual(ap["mode"], "ap")
        self.assertEqual(ap["essid"], SSID)
        stations = self.check_stations("managed", "wlan0", ap)
        sta_mac = iw_field(self.out["iw-info wlan1 managed"], r"^\s*addr (\S+)")
        self.assertEqual(list(stations), [sta_mac])
        self.assertEqual(ap["station_count"], 1)
        for key in ("bssid", "signal", "bitrate"):
            self.assertNotIn(key, ap)

    def test_station_side_matches_iw_info_and_link(self):
        sta = self.data("managed")["wlan1"]
        self.check_info(sta, self.out["iw-info wlan1 managed"])
        self.check_thresholds(sta, "managed")
        self.assertEqual((sta["rts_threshold"], sta["frag_threshold"]), (500, 1000))
        link = self.out["iw-link wlan1 managed"]
        self.assertEqual(sta["mode"], "managed")
        self.assertEqual(sta["essid"], iw_field(link, r"^\s*SSID: (.*)$"))
        self.assertEqual(sta["bssid"], iw_field(link, r"^Connected to (\S+)"))
        self.assertEqual(sta["signal"], int(iw_field(link, r"^\s*signal: (-?\d+) dBm")))
        self.assertEqual([s["mac"] for s in sta["stations"]], [sta["bssid"]])
        # The access point's entry in the station's dump gives the interface's own signal and rate.
        self.assertEqual(sta["bitrate"], sta["stations"][0]["tx_bitrate"])
        self.check_stations("managed", "wlan1", sta)
        # The station's data to the access point gave its rate control the figures to expect from.
        self.assertGreater(sta["stations"][0]["expected_throughput"], 0)

    def test_mesh_points_list_each_other_as_peers(self):
        data = self.data("mesh")
        macs = {name: iw_field(self.out["iw-info %s mesh" % name], r"^\s*addr (\S+)") for name in ("wlan0", "wlan1")}
        for name, other in (("wlan0", "wlan1"), ("wlan1", "wlan0")):
            iface = data[name]
            self.check_info(iface, self.out["iw-info %s mesh" % name])
            self.assertEqual(iface["mode"], "mesh-point")
            self.check_stations("mesh", name, iface)
            peers = [s for s in iface["stations"] if s["mac"] == macs[other]]
            self.assertEqual(len(peers), 1, iface["stations"])
            self.assertEqual(peers[0]["plink_state"], "ESTAB")
            after = station_dump(self.out["iw-station %s mesh after" % name])
            self.assertEqual(after[macs[other]]["mesh plink"], "ESTAB")

    def test_next_acquisition_keeps_its_socket_and_opens_nothing_more(self):
        # The mesh data comes from the agent's second acquisition: the same descriptors, the
        # same socket inodes among them, as after the first.
        self.data("mesh")
        self.assertTrue(any(l.startswith("socket:") for l in self.out["agent-fds managed"]))
        self.assertEqual(self.out["agent-fds managed"], self.out["agent-fds mesh"])

    def test_metrics_hold_the_data_and_pass_promtool(self):
        if "metrics managed" not in self.out:
            self.skipTest("tarnlet-exporter not built")
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "exporter"))
        import exporterkit
        import metricsmodel
        reason = exporterkit.tools_reason()
        if reason:
            self.skipTest(reason)
        self.assertEqual(self.out.get("metrics managed status"), 0)
        text = "\n".join(self.out["metrics managed"]) + "\n"
        self.assertEqual(exporterkit.promtool_problems(text), "")
        doc = json.loads("\n".join(self.out["agent all managed"]))

        def key(s):
            return (s[0], tuple(sorted(s[1].items())), float(s[2]))
        got = {key(s) for s in exporterkit.parse(text)["samples"]}
        self.assertEqual(got, {key(s) for s in metricsmodel.expected(doc)})
        sta = self.data("managed")["wlan1"]["stations"][0]
        self.assertIn(("tarnlet_radio_station_expected_throughput_bytes_per_second",
                       (("interface", "wlan1"), ("station", sta["mac"])), sta["expected_throughput"] / 8), got)

    def test_agent_logs_no_radio_warning(self):
        self.assertEqual([l for l in self.out.get("agent log", []) if "radio" in l and "Loaded" not in l], [])
