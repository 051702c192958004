# test_rules_families: the alerting rules ask only for families that the exporter serves (its table in docs/metrics.md), and their texts only for labels those families have
import os
import re
import unittest

import tlharness

SOURCE = os.environ.get("TL_SOURCE_DIR", "")
RULES = os.path.join(SOURCE, "prometheus", "tarnlet-rules.yml")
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
        self.assertEqual(len(rules()), 19)
        missing = sorted({f for _, families, _ in rules() for f in families} - set(table))
        self.assertEqual(missing, [])

    def test_every_label_of_an_alert_text_is_one_of_its_families(self):
        table = served()
        for name, families, labels in rules():
            have = set().union(*(table.get(f, set()) for f in families))
            self.assertLessEqual(labels, have, name)


if __name__ == "__main__":
    tlharness.main()
