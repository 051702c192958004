# test_bus_client_output: how host-bus prints replies: indentation, integer widths, booleans, doubles, strings
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bussession  # noqa: E402
import tlharness  # noqa: E402

SHAPES = (
    '{\n'
    '\t"s": "tab\\there \\"q\\" back\\\\slash /",\n'
    '\t"ctl": "a\\nb\\u0001c\u00e9\x7f",\n'
    '\t"yes": true,\n'
    '\t"no": false,\n'
    '\t"u8_200": true,\n'
    '\t"u16": -25536,\n'
    '\t"u32_max": -1,\n'
    '\t"i32": -5,\n'
    '\t"u64": 1099511627776,\n'
    '\t"i64": -1234567890123,\n'
    '\t"d": 1.500000,\n'
    '\t"tenth": 0.100000,\n'
    '\t"tbl": {\n'
    '\t\t"k": "v",\n'
    '\t\t"inner": {\n'
    '\t\t\t"deep": 7\n'
    '\t\t}\n'
    '\t},\n'
    '\t"arr": [\n'
    '\t\t1,\n'
    '\t\t"two",\n'
    '\t\t{\n'
    '\t\t\t"b": true\n'
    '\t\t},\n'
    '\t\t[\n'
    '\t\t\t\n'
    '\t\t]\n'
    '\t],\n'
    '\t"empty": {\n'
    '\t\t\n'
    '\t}\n'
    '}\n'
)

SHAPES_SIMPLE = (
    '{"s":"tab\\there \\"q\\" back\\\\slash /","ctl":"a\\nb\\u0001c\u00e9\x7f","yes":true,"no":false,'
    '"u8_200":true,"u16":-25536,"u32_max":-1,"i32":-5,"u64":1099511627776,"i64":-1234567890123,'
    '"d":1.500000,"tenth":0.100000,"tbl":{"k":"v","inner":{"deep":7}},'
    '"arr":[1,"two",{"b":true},[]],"empty":{}}\n'
)


class ClientOutput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = bussession.Session()

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def call(self, *args):
        r = self.s.run(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_pretty_reply_of_every_kind_of_value(self):
        self.assertEqual(self.call("call", "test.echo", "shapes"), SHAPES)

    def test_simple_reply_is_one_compact_line(self):
        self.assertEqual(self.call("-S", "call", "test.echo", "shapes"), SHAPES_SIMPLE)

    def test_empty_reply_table(self):
        self.assertEqual(self.call("call", "test.echo", "empty"), "{\n\t\n}\n")

    def test_no_reply_data_prints_nothing(self):
        self.assertEqual(self.call("call", "test.echo", "nodata"), "")

    def test_each_data_message_is_its_own_document(self):
        self.assertEqual(self.call("call", "test.echo", "multi"),
                         '{\n\t"part": 1\n}\n{\n\t"part": 2\n}\n')

    def test_json_arguments_keep_their_widths_and_order(self):
        cases = [
            ('{"small":1,"max":2147483647,"min":-2147483648}',
             '{"small":1,"max":2147483647,"min":-2147483648}'),
            # Outside int32 they travel as int64.
            ('{"big":4294967296,"neg":-2147483649,"huge":9223372036854775807}',
             '{"big":4294967296,"neg":-2147483649,"huge":9223372036854775807}'),
            ('{"t":true,"f":false,"nul":null}', '{"t":true,"f":false,"nul":null}'),
            ('{"d":2.0,"e":1e2,"neg":-0.5}', '{"d":2.000000,"e":100.000000,"neg":-0.500000}'),
            ('{"arr":[1,"x",[],{}],"obj":{"k":{"z":"y"}}}', '{"arr":[1,"x",[],{}],"obj":{"k":{"z":"y"}}}'),
            ('{}', '{}'),
        ]
        for arg, out in cases:
            with self.subTest(arg=arg):
                self.assertEqual(self.call("-S", "call", "test.echo", "args", arg), out + "\n")

    def test_pretty_arguments_nest_with_tabs(self):
        self.assertEqual(self.call("call", "test.echo", "args", '{"a":[{"b":[]}],"c":{}}'),
                         '{\n\t"a": [\n\t\t{\n\t\t\t"b": [\n\t\t\t\t\n\t\t\t]\n\t\t}\n\t],\n'
                         '\t"c": {\n\t\t\n\t}\n}\n')


if __name__ == "__main__":
    tlharness.main()
