# test_rules_families: the alerting rules ask only for families that the exporter serves (its table in docs/metrics.md), and their texts only for labels those families have
import os
import re
import unittest

import tlharness

SOURCE = os.environ.get("TL_SOURCE_DIR", "")
RULES = os.path.join(SOURCE, "prometheus", "tarnlet-rules.yml")
ALERTMANAGER = os.path.join(SOURCE, "prometheus", "alertmanager.yml")
TABLE = os.path.join(SOURCE, "docs", "metrics.md")


def served():
    """{family: set of its labels} from the table rows of docs/metrics.md."""
    out = {}
    with open(TABLE) as f:
        for line in f:
            m = re.match(r"^\| `(tarnlet_\w+)` \| (\w+) \|([^|]*)\|", line)
            if m:
                out[m.group(1)] = set(re.findall(r"`(\w+)`", m.group(3)))
    return out


def rules():
    """[(alert name, its families, the labels its texts use)] of the rules file."""
    with open(RULES) as f:
        text = f.read()
    out = []
    for rule in re.split(r"\n      - alert: ", text)[1:]:
        labels = set(re.findall(r"\$labels\.(\w+)", rule)) - {"instance", "job"}
        out.append((rule.split("\n", 1)[0], set(re.findall(r"\b(tarnlet_\w+)", rule)), labels))
    return out


class RulesFamiliesTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(TABLE):
            self.skipTest("docs/metrics.md is not in this tree")

    def test_every_family_of_the_rules_is_served(self):
        table = served()
        self.assertGreater(len(table), 20)
        self.assertEqual(len(rules()), 21)
        missing = sorted({f for _, families, _ in rules() for f in families} - set(table))
        self.assertEqual(missing, [])

    def test_every_label_of_an_alert_text_is_one_of_its_families(self):
        table = served()
        with open(RULES) as f:
            # Labels the rules make themselves (label_replace's target labels), such as the
            # node that holds a neighbour's address.
            made = set(re.findall(r'"(\w+)", "\$1"', f.read()))
        self.assertIn("neighbour_instance", made)
        for name, families, labels in rules():
            have = set().union(made, *(table.get(f, set()) for f in families))
            self.assertLessEqual(labels, have, name)


class AlertmanagerExampleTest(unittest.TestCase):
    def test_inhibitions_name_alerts_of_the_rules_and_labels_they_carry(self):
        with open(RULES) as f:
            text = f.read()
        alerts = set(re.findall(r"^\s*- alert: (\w+)$", text, re.M))
        with open(ALERTMANAGER) as f:
            example = f.read()
        named = set()
        for matcher in re.findall(r"alertname=~?\"([^\"]+)\"", example):
            named |= set(matcher.split("|"))
        self.assertTrue(named)
        self.assertLessEqual(named, alerts)
        # Every alert carries the labels the inhibitions compare.
        for rule in re.split(r"\n      - alert: ", text)[1:]:
            self.assertIn("affected_instance:", rule, rule.split("\n", 1)[0])
        for label in set(re.findall(r"equal: \[([^\]]*)\]", example)):
            for name in (n.strip() for n in label.split(",")):
                self.assertIn(name, {"instance", "interface", "job", "affected_instance", "affected_interface"})


if __name__ == "__main__":
    tlharness.main()
