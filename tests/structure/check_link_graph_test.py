#!/usr/bin/env python3
"""The link-graph checker's verdict on small graphs, independent of the tree.

  check_link_graph_test.py <directory of check_link_graph.py>
"""

import io
import sys
import unittest

sys.path.insert(0, sys.argv.pop(1))
import check_link_graph  # noqa: E402


def graph(*lines):
    return "".join("\t".join(line.split()) + "\n" for line in lines)


# name, graph text, exit status, expected output lines.
CASES = [
    ("empty", "", 0, ["link graph: 0 targets, 0 links between them, no cycle"]),
    ("chain and diamond",
     graph("target app", "target a", "target b", "target base",
           "link app a", "link app b", "link a base", "link b base",
           "link base protobuf::libprotobuf", "link app -Wl,--as-needed"),
     0, ["link graph: 4 targets, 4 links between them, no cycle"]),
    ("two-target cycle through a private link",
     graph("target log", "target proto", "target server",
           "link log proto", "link proto $<LINK_ONLY:log>", "link server log"),
     1, ["link graph: cycle: log -> proto -> log"]),
    ("cycle through an alias and a build-interface entry",
     graph("target a", "target b", "target c", "alias ns::c c",
           "link a b", "link b $<BUILD_INTERFACE:ns::c>", "link c $<LINK_ONLY:$<BUILD_INTERFACE:a>>"),
     1, ["link graph: cycle: a -> b -> c -> a"]),
    ("self link", graph("target a", "link a a"), 1, ["link graph: cycle: a -> a"]),
    ("two separate cycles",
     graph("target a", "target b", "target x", "target y", "target z",
           "link a b", "link b a", "link x y", "link y z", "link z x", "link z a"),
     1, ["link graph: cycle: a -> b -> a", "link graph: cycle: x -> y -> z -> x"]),
    ("the shortest cycle of a component is named",
     graph("target a", "target b", "target c", "target d",
           "link a b", "link b c", "link c d", "link d a", "link b a"),
     1, ["link graph: cycle: a -> b -> a"]),
    ("install-only entries and directory markers are not build links",
     graph("target a", "target b", "link a b", "link b $<INSTALL_INTERFACE:a>",
           "link b ::@(0x55d0)", "link b ::@"),
     0, ["link graph: 2 targets, 1 links between them, no cycle"]),
    ("a conditional entry links every target it names",
     graph("target a", "target b", "target c", "alias ns::b b",
           "link a $<$<CONFIG:Debug>:ns::b>", "link b $<$<BOOL:ON>:c;a>"),
     1, ["link graph: cycle: a -> b -> a"]),
    ("a conditional entry naming only outside libraries adds no link",
     graph("target a", "target b", "link a $<$<CXX_COMPILER_ID:GNU>:-Wl,--as-needed;gRPC::grpc++>",
           "link b a"),
     0, ["link graph: 2 targets, 1 links between them, no cycle"]),
]

# Graph texts the checker must refuse rather than read in part.
REFUSED = [
    ("unknown line", "edge\ta\tb\n", "line 1: cannot read"),
    ("link from an unknown target", graph("target a", "link b a"), "not a target"),
]


class CheckLinkGraphTest(unittest.TestCase):
    def test_verdicts(self):
        for name, text, status, lines in CASES:
            with self.subTest(name):
                out = io.StringIO()
                self.assertEqual(check_link_graph.check(text, out), status)
                self.assertEqual(out.getvalue().splitlines(), lines)

    def test_refused(self):
        for name, text, message in REFUSED:
            with self.subTest(name):
                with self.assertRaisesRegex(check_link_graph.GraphError, message):
                    check_link_graph.check(text, io.StringIO())


if __name__ == "__main__":
    unittest.main()
