# test_thermal.py: core.thermal in the agent, on this machine's own sysfs and on the trees of real boards bound over /sys/class/thermal and /sys/class/hwmon
import os
import shutil
import tempfile
import unittest

import tlharness as h

MODULE = "core.thermal"
HERE = os.path.dirname(os.path.abspath(__file__))

# Inside the agent's namespace: the board's trees in place of the machine's (a tmpfs over
# /sys/class, which sysfs would not let the test add directories to).
BIND = """set -e
mount -t tmpfs tmpfs /sys/class
mkdir /sys/class/thermal /sys/class/hwmon
mount --bind "$TL_BOARD/thermal" /sys/class/thermal
mount --bind "$TL_BOARD/hwmon" /sys/class/hwmon
exec "$@"
"""

# What each board's tree must give.
EXPECTED = {
    "turris-omnia": {
        "zones": [{"zone": "thermal_zone0", "type": "armada_thermal", "temperature": 61848}],
        "sensors": [
            {"hwmon": "hwmon0", "chip": "armada_thermal", "sensor": "temp1", "temperature": 61848},
            {"hwmon": "hwmon1", "chip": "ath10k_hwmon", "sensor": "temp1", "temperature": 52000},
            {"hwmon": "hwmon2", "chip": "ath10k_hwmon", "sensor": "temp1", "temperature": 49000},
            {"hwmon": "hwmon3", "chip": "sfp", "sensor": "temp1", "temperature": 38500},
        ]},
    "filogic": {
        "zones": [{"zone": "thermal_zone0", "type": "cpu-thermal", "temperature": 52345}],
        "sensors": [
            {"hwmon": "hwmon0", "chip": "mt7915_phy0", "sensor": "temp1", "temperature": 45000},
            {"hwmon": "hwmon1", "chip": "mt7915_phy1", "sensor": "temp1", "temperature": 47000},
        ]},
    "x86-apu": {
        "zones": [],
        "sensors": [
            {"hwmon": "hwmon0", "chip": "k10temp", "sensor": "temp1", "temperature": 56875},
            {"hwmon": "hwmon2", "chip": "nvme", "sensor": "temp1", "label": "Composite", "temperature": 38850},
            {"hwmon": "hwmon2", "chip": "nvme", "sensor": "temp2", "label": "Sensor 1", "temperature": 38850},
            {"hwmon": "hwmon2", "chip": "nvme", "sensor": "temp3", "label": "Sensor 2", "temperature": 42850},
            {"hwmon": "hwmon10", "chip": "drivetemp", "sensor": "temp1", "temperature": 31000},
        ]},
    "outdoor": {
        "zones": [
            {"zone": "thermal_zone0", "type": "soc-thermal", "temperature": -12500},
            {"zone": "thermal_zone1", "type": "iwlwifi_1"},
            {"zone": "thermal_zone2", "type": "gpu-thermal"},
            {"zone": "thermal_zone10", "type": "battery", "temperature": 21000},
        ],
        "sensors": [
            {"hwmon": "hwmon0", "chip": "lm75", "sensor": "temp1", "temperature": 41500},
            {"hwmon": "hwmon1", "chip": "", "sensor": "temp1", "label": "board", "temperature": 30000},
        ]},
}


def collector():
    path = h.env_path("TL_THERMAL_COLLECTOR")
    if path is None:
        raise unittest.SkipTest("thermal-collector not built")
    return path


def materialize(tree, root):
    """A board's tree file as directories and files under root: "path = value" is a file
    holding the value and a newline, "path/ =" a directory where a file would be."""
    for sub in ("thermal", "hwmon"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    with open(tree) as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            path, _, value = line.partition(" = ") if " = " in line else line.partition(" =")
            target = os.path.join(root, path)
            if path.endswith("/"):
                os.makedirs(target, exist_ok=True)
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w") as out:
                out.write(value + "\n")


def read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def machine_view():
    """This machine's zones and temperature sensors as the test reads them itself."""
    out = {}
    if os.path.isdir("/sys/class/thermal"):
        zones = []
        for name in os.listdir("/sys/class/thermal"):
            if name.startswith("thermal_zone") and name[12:].isdigit():
                zones.append((int(name[12:]), name, read("/sys/class/thermal/%s/type" % name) or ""))
        out["zones"] = [(n, t) for _, n, t in sorted(zones)]
    if os.path.isdir("/sys/class/hwmon"):
        sensors = []
        for chip in os.listdir("/sys/class/hwmon"):
            base = "/sys/class/hwmon/" + chip
            for f in os.listdir(base):
                if f.startswith("temp") and f.endswith("_input"):
                    k = f[4:-6]
                    sensors.append((int(chip[5:]), int(k), chip, read(base + "/name") or "", "temp" + k))
        out["sensors"] = [(c, n, s) for _, _, c, n, s in sorted(sensors)]
    return out


class BoardSandbox:
    """The sandbox, with the agent started over a board's trees."""

    def __init__(self, sandbox, board_dir):
        self.sandbox = sandbox
        self.bus_socket = sandbox.bus_socket
        self.board_dir = board_dir

    def spawn(self, argv, **kw):
        return self.sandbox.spawn(["env", "TL_BOARD=" + self.board_dir, "sh", "-c", BIND, "sh"] + h.emulated(argv),
                                  **kw)


class ThermalCollector(unittest.TestCase):
    def setUp(self):
        self.sb = h.Sandbox()
        self.addCleanup(self.sb.cleanup)
        self.sb.install_module(collector())
        self.sb.start_bus()

    def data(self, whatever=False):
        """The module's data once it holds a member (whatever: once the first acquisition
        has written the feed, members or not)."""
        def get():
            if whatever and not os.path.exists(self.sb.feed):
                return None
            status, reply, _ = self.sb.bus_call("tarnlet.agent", "get_data", {"module": MODULE})
            d = (reply or {}).get(MODULE)
            return d if status == 0 and d and (whatever or len(d) > 1) else None
        d = h.wait_for(get, 60, 0.1)
        self.assertIsNotNone(d, "no acquisition of %s finished" % MODULE)
        d.pop("_meta")
        return d

    def test_boards_as_their_sysfs_shows_them(self):
        for tree in sorted(os.listdir(os.path.join(HERE, "boards"))):
            board = tree[:-len(".tree")]
            with self.subTest(board=board):
                work = tempfile.mkdtemp(prefix="tl-thermal-", dir="/var/tmp")
                try:
                    materialize(os.path.join(HERE, "boards", tree), work)
                    agent = h.Agent(BoardSandbox(self.sb, work))
                    try:
                        self.assertEqual(self.data(), EXPECTED[board])
                        self.assertEqual([l for l in agent.log() if "Loaded" not in l and "Loading" not in l], [])
                    finally:
                        agent.stop()
                finally:
                    shutil.rmtree(work, ignore_errors=True)

    def test_this_machine_as_the_test_reads_it(self):
        self.sb.configure_feed()
        h.Agent(self.sb)
        d = self.data(whatever=True)
        view = machine_view()
        self.assertEqual(sorted(d), sorted(view))
        if "zones" in view:
            self.assertEqual([(z["zone"], z["type"]) for z in d["zones"]], view["zones"])
        if "sensors" in view:
            self.assertEqual([(s["hwmon"], s["chip"], s["sensor"]) for s in d["sensors"]], view["sensors"])
        for entry in d.get("zones", []) + d.get("sensors", []):
            if "temperature" in entry:
                self.assertTrue(-60000 < entry["temperature"] < 150000, entry)


if __name__ == "__main__":
    h.main()
