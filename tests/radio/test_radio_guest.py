# test_radio_guest: radio-report against a real nl80211 stack (simulated radios in a virtual machine), checked against iw
import os
import re
import sys
import tempfile
import unittest

import tlharness
import radio_guest

SSID = "tarnlet lab"
HOSTAPD_CONF = "interface=wlan0\ndriver=nl80211\nssid=%s\nhw_mode=g\nchannel=6\n" % SSID
WPA_CONF = 'network={\n\tssid="%s"\n\tkey_mgmt=NONE\n}\n' % SSID

# Runs in the guest; every section starts with a "@@ name" line.
GUEST_SCRIPT = r'''
section() { echo "@@ $1"; }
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
section end
'''

KEY_ORDER = ("mac", "essid", "mode", "phy", "channel", "frequency", "channel_width", "bssid",
             "signal", "bitrate", "noise", "survey.time_active", "survey.time_busy",
             "survey.time_rx", "survey.time_tx", "frag_threshold", "rts_threshold")


def sections(text):
    out = {}
    name = None
    for line in text.splitlines():
        if line.startswith("@@ "):
            name = line[3:].strip()
            if name.startswith("status "):
                out[current + " status"] = int(name.split()[1])
                name = current
                continue
            current = name
            out.setdefault(name, [])
        elif name is not None:
            out[name].append(line)
    return out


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


class RadioReportInGuest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = None
        reason = None
        radio = tlharness.env_path("TL_RADIO_REPORT")
        if radio is None:
            reason = "radio-report not built"
        elif tlharness.emulator():
            reason = "the guest is x86-64; this build's programs are for another architecture"
        else:
            reason = radio_guest.unavailable_reason()
        if reason:
            raise unittest.SkipTest(reason)
        cache = os.path.join(os.environ.get("TL_BUILD_DIR", tempfile.gettempdir()), "radio-guest")
        os.makedirs(cache, exist_ok=True)
        try:
            vmlinuz, modules = radio_guest.prepare_kernel(cache)
        except radio_guest.Unavailable as e:
            raise unittest.SkipTest(str(e))
        with tempfile.TemporaryDirectory(prefix="radio-guest-") as work:
            initramfs = os.path.join(work, "initramfs")
            radio_guest.build_initramfs(
                initramfs, modules, list(radio_guest.GUEST_PROGRAMS) + [radio],
                {"/etc/hostapd.conf": HOSTAPD_CONF, "/etc/wpa.conf": WPA_CONF},
                GUEST_SCRIPT, renames={radio: "/bin/radio-report"})
            results, console = radio_guest.boot(work, vmlinuz, initramfs, timeout=120)
        cls.out = sections(results)
        for name in ("iw-info wlan1", "iw-link before", "report wlan1 off", "iw-link after", "report wlan1 set"):
            print("== %s\n%s" % (name, "\n".join(cls.out.get(name, []))))
        sys.stdout.flush()
        if "end" not in cls.out:
            raise AssertionError("the guest did not finish its script.\nresults:\n%s\nconsole:\n%s"
                                 % (results[-4000:], console[-4000:]))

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


def main():
    """Runs the cases; exits 77 when the guest could not be had (the whole class skipped)."""
    result = unittest.main(exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped and len(result.skipped) >= result.testsRun:
        for _, why in result.skipped:
            print("skipped: " + why)
        sys.exit(tlharness.SKIP)
    sys.exit(0)


if __name__ == "__main__":
    main()
