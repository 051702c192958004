# metricsmodel: the families of docs/metrics.md worked out in Python on their own, as the tests' expectation of an exposition
OLSR, BABEL, SYSTEM, NETDEV, RADIO = "core.routing.olsr", "core.routing.babel", "core.system", "core.netdev", "core.radio"
WIREGUARD, KERNEL, THERMAL = "core.wireguard", "core.kernel", "core.thermal"


def F(name, member, rule="number", arg=None):
    return (name, member, rule, arg, None)


def PER_MEMBER(name, label, members, rule="number", arg=None):
    """A family with one sample per member of each entry, labelled label=<the member's name>."""
    return (name, None, rule, arg, (label, members))


def L(label, *path, level=0, key=False):
    return (label, path, level, key)


EACH = ("each",)


def M(name):
    return ("member", name)


GROUPS = {
    OLSR: [
        ([], [], [F("tarnlet_olsr_up", "neighbours", "present"), F("tarnlet_olsr_link_local_addresses", "link_local", "count"),
                  F("tarnlet_olsr_exported_routes", "exported_routes", "count"), F("tarnlet_olsr_neighbours", "neighbours", "count")]),
        ([], [L("router_id", "router_id")], [F("tarnlet_olsr_info", "router_id", "info")]),
        ([M("neighbours"), EACH], [L("address", "address"), L("interface", "interface")],
         [F("tarnlet_olsr_neighbour_link_quality_ratio", "lq"), F("tarnlet_olsr_neighbour_inverse_link_quality_ratio", "ilq"),
          F("tarnlet_olsr_neighbour_link_cost", "cost", "etx")]),
    ],
    BABEL: [
        ([], [], [F("tarnlet_babel_up", "router_id", "present"), F("tarnlet_babel_link_local_addresses", "link_local", "count"),
                  F("tarnlet_babel_neighbours", "neighbours", "count"), F("tarnlet_babel_exported_routes", "exported_routes", "count"),
                  F("tarnlet_babel_installed_routes", "installed_routes"),
                  F("tarnlet_babel_installed_router_ids", "installed_router_ids")]),
        ([], [L("router_id", "router_id")], [F("tarnlet_babel_info", "router_id", "info")]),
        ([M("neighbours"), EACH], [L("address", "address"), L("interface", "interface")],
         [F("tarnlet_babel_neighbour_reachability_ratio", "reachability", "bits16"), F("tarnlet_babel_neighbour_rxcost", "rxcost"),
          F("tarnlet_babel_neighbour_txcost", "txcost"), F("tarnlet_babel_neighbour_rtt_seconds", "rtt", "div", 1e6),
          F("tarnlet_babel_neighbour_rttcost", "rttcost"), F("tarnlet_babel_neighbour_cost", "cost")]),
        ([M("exported_routes"), EACH], [L("dst_prefix", "dst_prefix"), L("src_prefix", "src_prefix")],
         [F("tarnlet_babel_exported_route_metric", "metric")]),
    ],
    SYSTEM: [
        ([], [], [F("tarnlet_system_uptime_seconds", "uptime_seconds"), F("tarnlet_system_load1", "load_1m"),
                  F("tarnlet_system_load5", "load_5m"), F("tarnlet_system_load15", "load_15m"),
                  F("tarnlet_system_processes", "processes")]),
        ([], [L("hostname", "hostname"), L("kernel_release", "kernel_release"), L("model", "board", "model"),
              L("board_name", "board", "board_name"), L("distribution", "board", "release", "distribution"),
              L("firmware", "board", "release", "version"), L("revision", "board", "release", "revision"),
              L("target", "board", "release", "target")],
         [F("tarnlet_system_info", "hostname", "info")]),
        ([M("memory")], [], [F("tarnlet_system_memory_%s_bytes" % k, "%s_bytes" % k)
                             for k in ("total", "free", "available", "buffers", "cached")]),
        ([M("filesystems"), EACH], [L("filesystem", key=True)],
         [F("tarnlet_system_filesystem_%s_bytes" % k, "%s_bytes" % k) for k in ("size", "used", "available")]),
    ],
    NETDEV: [
        ([], [], [F("tarnlet_netdev_interfaces", "interfaces", "length")]),
        ([M("interfaces"), EACH], [L("interface", "name"), L("mac", "mac")], [F("tarnlet_netdev_info", "name", "info")]),
        ([M("interfaces"), EACH], [L("interface", "name")],
         [F("tarnlet_netdev_index", "index"), F("tarnlet_netdev_up", "up"), F("tarnlet_netdev_carrier", "carrier"),
          F("tarnlet_netdev_mtu_bytes", "mtu"), F("tarnlet_netdev_ipv4_addresses", "ipv4", "length"),
          F("tarnlet_netdev_ipv6_addresses", "ipv6", "length")] +
         [F("tarnlet_netdev_%s_%s_total" % (d, k), "%s_%s" % (s, k)) for d, s in (("receive", "rx"), ("transmit", "tx"))
          for k in ("bytes", "packets", "errors", "dropped")] +
         [F("tarnlet_netdev_carrier_changes_total", "carrier_changes"),
          F("tarnlet_netdev_speed_bytes_per_second", "speed", "times", 125000)]),
        ([M("interfaces"), EACH, M("ipv4"), EACH], [L("interface", "name", level=0), L("address", "address", level=1)],
         [F("tarnlet_netdev_ipv4_prefix_length", "prefix_length")]),
        ([M("interfaces"), EACH, M("ipv6"), EACH], [L("interface", "name", level=0), L("address", "address", level=1)],
         [F("tarnlet_netdev_ipv6_prefix_length", "prefix_length")]),
        ([M("interfaces"), EACH], [L("interface", "name"), L("operstate", "operstate"), L("duplex", "duplex")],
         [F("tarnlet_netdev_link_info", "operstate", "info")]),
    ],
    RADIO: [
        ([], [], [F("tarnlet_radio_interfaces", "interfaces", "length")]),
        ([M("interfaces"), EACH], [L("interface", "name"), L("mode", "mode"), L("phy", "phy"), L("mac", "mac"),
                                   L("essid", "essid"), L("bssid", "bssid")], [F("tarnlet_radio_info", "name", "info")]),
        ([M("interfaces"), EACH], [L("interface", "name")],
         [F("tarnlet_radio_ifindex", "ifindex"), F("tarnlet_radio_channel", "channel"),
          F("tarnlet_radio_frequency_hertz", "frequency", "times", 1000000),
          F("tarnlet_radio_channel_width_hertz", "channel_width", "times", 1000000),
          F("tarnlet_radio_txpower_dbm", "txpower"), F("tarnlet_radio_signal_dbm", "signal"),
          F("tarnlet_radio_bitrate_bytes_per_second", "bitrate", "div", 8), F("tarnlet_radio_noise_dbm", "noise"),
          F("tarnlet_radio_fragmentation_threshold_bytes", "frag_threshold"),
          F("tarnlet_radio_rts_threshold_bytes", "rts_threshold"), F("tarnlet_radio_stations", "station_count")]),
        ([M("interfaces"), EACH, M("survey")], [L("interface", "name")],
         [F("tarnlet_radio_channel_%s_seconds_total" % n, m, "div", 1000)
          for n, m in (("active", "time_active"), ("busy", "time_busy"), ("receive", "time_rx"), ("transmit", "time_tx"))]),
        ([M("interfaces"), EACH, M("stations"), EACH],
         [L("interface", "name", level=0), L("station", "mac", level=1), L("plink_state", "plink_state", level=1)],
         [F("tarnlet_radio_station_info", "plink_state", "info")], "station"),
        ([M("interfaces"), EACH, M("stations"), EACH], [L("interface", "name", level=0), L("station", "mac", level=1)],
         [F("tarnlet_radio_station_signal_dbm", "signal"), F("tarnlet_radio_station_signal_average_dbm", "signal_avg"),
          F("tarnlet_radio_station_transmit_rate_bytes_per_second", "tx_bitrate", "div", 8),
          F("tarnlet_radio_station_receive_rate_bytes_per_second", "rx_bitrate", "div", 8),
          F("tarnlet_radio_station_inactive_seconds", "inactive_time", "div", 1000),
          F("tarnlet_radio_station_connected_seconds", "connected_time")] +
         [F("tarnlet_radio_station_%s_total" % n, m) for n, m in (
             ("receive_bytes", "rx_bytes"), ("transmit_bytes", "tx_bytes"), ("receive_packets", "rx_packets"),
             ("transmit_packets", "tx_packets"), ("transmit_retries", "tx_retries"), ("transmit_failed", "tx_failed"))] +
         [F("tarnlet_radio_station_expected_throughput_bytes_per_second", "expected_throughput", "div", 8),
          F("tarnlet_radio_station_receive_airtime_seconds_total", "rx_duration", "div", 1e6),
          F("tarnlet_radio_station_transmit_airtime_seconds_total", "tx_duration", "div", 1e6)],
         "station"),
    ],
    WIREGUARD: [
        ([], [], [F("tarnlet_wireguard_interfaces", "interfaces", "length")]),
        ([M("interfaces"), EACH], [L("interface", "name"), L("public_key", "public_key")],
         [F("tarnlet_wireguard_interface_info", "name", "info")]),
        ([M("interfaces"), EACH], [L("interface", "name")],
         [F("tarnlet_wireguard_ifindex", "ifindex"), F("tarnlet_wireguard_listen_port", "listen_port"),
          F("tarnlet_wireguard_peers", "peer_count")]),
        ([M("interfaces"), EACH, M("peers"), EACH],
         [L("interface", "name", level=0), L("public_key", "public_key", level=1), L("endpoint", "endpoint", level=1)],
         [F("tarnlet_wireguard_peer_info", "public_key", "info")]),
        ([M("interfaces"), EACH, M("peers"), EACH], [L("interface", "name", level=0), L("public_key", "public_key", level=1)],
         [F("tarnlet_wireguard_peer_latest_handshake_timestamp_seconds", "latest_handshake"),
          F("tarnlet_wireguard_peer_receive_bytes_total", "rx_bytes"),
          F("tarnlet_wireguard_peer_transmit_bytes_total", "tx_bytes"),
          F("tarnlet_wireguard_peer_allowed_ips", "allowed_ips"),
          F("tarnlet_wireguard_peer_persistent_keepalive_seconds", "persistent_keepalive")]),
    ],
    KERNEL: [
        ([], [], [F("tarnlet_kernel_cpus", "cpus", "length"),
                  F("tarnlet_kernel_context_switches_total", "context_switches"),
                  F("tarnlet_kernel_interrupts_total", "interrupts"), F("tarnlet_kernel_forks_total", "forks"),
                  F("tarnlet_kernel_processes_running", "processes_running"),
                  F("tarnlet_kernel_processes_blocked", "processes_blocked")]),
        ([M("conntrack")], [], [F("tarnlet_kernel_conntrack_entries", "entries"),
                                F("tarnlet_kernel_conntrack_entries_limit", "limit")]),
        ([M("cpus"), EACH], [L("cpu", "name")],
         [PER_MEMBER("tarnlet_kernel_cpu_seconds_total", "mode",
                     ("user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"), "div", 1000)]),
    ],
    THERMAL: [
        ([], [], [F("tarnlet_thermal_zones", "zones", "length"), F("tarnlet_thermal_sensors", "sensors", "length")]),
        ([M("zones"), EACH], [L("zone", "zone"), L("type", "type")],
         [F("tarnlet_thermal_zone_temperature_celsius", "temperature", "div", 1000)]),
        ([M("sensors"), EACH], [L("hwmon", "hwmon"), L("chip", "chip"), L("sensor", "sensor"), L("label", "label")],
         [F("tarnlet_thermal_sensor_temperature_celsius", "temperature", "div", 1000)]),
    ],
}


def written(text):
    """A string as the exposition writes it in a label: each byte that is not UTF-8 (a surrogate
    escape of the reply's reading) as \\xNN, the rest as it is."""
    return "".join("\\x%02x" % (ord(c) - 0xdc00) if 0xdc80 <= ord(c) <= 0xdcff else c for c in text)


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) or isinstance(v, bool)


def num(v):
    return int(v) if isinstance(v, bool) else v


def entries(node, source, levels):
    """(entry, levels) for every entry the source leads to."""
    if not source:
        if isinstance(node, dict):
            yield node, levels
        return
    step = source[0]
    if step[0] == "member":
        child = node.get(step[1]) if isinstance(node, dict) else None
        if isinstance(child, (dict, list)):
            yield from entries(child, source[1:], levels)
        return
    items = node.items() if isinstance(node, dict) else [(None, v) for v in node]
    for key, child in items:
        if isinstance(child, (dict, list)):
            yield from entries(child, source[1:], levels + [(key, child)])


def label_value(label, entry, levels):
    _, path, level, key = label
    if level < len(levels):
        k, node = levels[level]
    else:
        k, node = None, entry
    if key:
        return k if isinstance(k, str) else ""
    for step in path:
        node = node.get(step) if isinstance(node, dict) else None
    return node if isinstance(node, str) else ""


def value(rule, arg, entry, member):
    present = isinstance(entry, dict) and member in entry
    v = entry.get(member) if present else None
    if rule == "present":
        return 1 if present else 0
    if rule == "count":
        return len(v) if isinstance(v, (list, dict)) else 0
    if rule == "length":
        return len(v) if isinstance(v, list) else None
    if rule == "info":
        return 1 if isinstance(v, str) else None
    if not is_num(v):
        return None
    v = num(v)
    if rule == "number":
        return v
    if rule == "div":
        return v / arg
    if rule == "times":
        return v * arg
    if rule == "etx":
        return v / 1024 if isinstance(v, int) else v
    if rule == "bits16":
        return bin(v & 0xffff).count("1") / 16 if isinstance(v, int) else None
    raise ValueError(rule)


def takes(rule, v):
    return rule in ("number", "div", "times", "etx") or (rule == "bits16" and isinstance(num(v), int))


def groups_of(module):
    for g in GROUPS.get(module, []):
        yield g[0], g[1], g[2], (len(g) > 3 and g[3] == "station")


def expected(doc, stations=True):
    """(name, labels, value) of every sample the exposition of a get_data reply holds."""
    out = [("tarnlet_agent_up", {}, 1), ("tarnlet_agent_omitted_modules", {}, len(doc.get("_omitted", [])))]
    # A module whose name is written as an earlier one's is a repeat of it.
    modules, names = [], set()
    for k, v in doc.items():
        if not k.startswith("_") and isinstance(v, dict) and written(k) not in names:
            names.add(written(k))
            modules.append((k, v))
    for name, data in modules:
        version = data.get("_meta", {}).get("version") if isinstance(data.get("_meta"), dict) else None
        if is_num(version):
            out.append(("tarnlet_module_version", {"module": written(name)}, num(version)))
    for name, data in modules:
        for source, labels, families, per_station in groups_of(name):
            if per_station and not stations:
                continue
            seen, rows = set(), []
            for entry, levels in entries(data, source, []):
                key = tuple(written(label_value(l, entry, levels)) for l in labels)
                if key in seen:
                    continue
                seen.add(key)
                rows.append((entry, dict(zip([l[0] for l in labels], key))))
            for fname, member, rule, arg, per_member in families:
                for entry, lv in rows:
                    if per_member is None:
                        v = value(rule, arg, entry, member)
                        if v is not None:
                            out.append((fname, lv, v))
                        continue
                    label, members = per_member
                    for m in members:
                        v = value(rule, arg, entry, m)
                        if v is not None:
                            out.append((fname, dict(lv, **{label: m}), v))
    for name, data in modules:
        out += generic(name, data, stations)
    return out


def matches(source, steps):
    if len(steps) > len(source):
        return False
    return all(s[0] == "each" or (not isinstance(k, int) and k == s[1]) for s, k in zip(source, steps))


def generic(module, data, stations):
    out, paths = [], set()

    def taken(steps, v):
        if steps == ["_meta", "version"]:
            return True
        if isinstance(steps[-1], int):
            return False
        for source, labels, families, per_station in groups_of(module):
            if len(source) == len(steps) - 1 and matches(source, steps[:-1]):
                if any(steps[-1] in ((m,) if pm is None else pm[1]) and takes(rule, v)
                       for _, m, rule, _, pm in families):
                    return True
        return False

    def switched_off(steps):
        for source, labels, families, per_station in groups_of(module):
            upto = len(source) - 1 if source and source[-1][0] == "each" else len(source)
            if per_station and source and len(steps) == upto and matches(source, steps):
                return True
        return False

    def walk(node, steps):
        items = node.items() if isinstance(node, dict) else enumerate(node)
        for k, v in items:
            here = steps + [k]
            if is_num(v) and v is not None:
                if not taken(here, v):
                    path = written("".join("/" + str(s).replace("~", "~0").replace("/", "~1") for s in here))
                    if path not in paths:     # a path written as an earlier one's is a repeat
                        paths.add(path)
                        out.append(("tarnlet_module_value", {"module": written(module), "path": path}, num(v)))
            elif isinstance(v, (dict, list)) and len(here) < 16:
                if not stations and switched_off(here):
                    continue
                walk(v, here)
    walk(data, [])
    return out
