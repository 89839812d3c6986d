"""Node ids by namespace URI in the live ops, and the browse op
"opcua_browse", against the simulated pH meter."""

import copy
import unittest

import ravelin
import _gantree_live  # noqa: F401 - registers the ops

from live_support import sessions_of
from ph_server import PhServer, free_port

PH = 6.25
URI = "urn:norvane:virtual-ph-server"
BY_URI = f"nsu={URI};s=VirtualPhMeter01."
BY_INDEX = "ns=2;s=VirtualPhMeter01."
PREFIX = "opcua_browse_op: "
BULK = 2500  # beyond one answer's 1,000 references: the meter's children need continuation points
# The meter's own variables, in the order the simulator adds them.
METER = ["pH", "temperature", "pHFloat", "pHInt32", "label", "recentPH", "sequence", "faulty", "uncertain"]


def run(op, payload):
    ravelin.run_op(op, payload)
    return payload


def dead_endpoint():
    return f"opc.tcp://127.0.0.1:{free_port()}/VirtualPhServer"


class NamespaceUriTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PhServer(ph=PH, args=["--interval", "20"]).start()
        cls.addClassCleanup(cls.server.stop)

    def payload(self, **keys):
        return {"endpoint": self.server.endpoint, **keys}

    def test_every_form_by_uri_reads_like_its_index_form(self):
        cases = [
            # (node id text, status name, value)
            (BY_URI + "pH", "Good", PH),
            (BY_URI + "pHInt32", "Good", 6.0),
            ("nsu=http://opcfoundation.org/UA/;i=2262", "Good", None),  # the server's product URI: a string
            (f"nsu={URI};i=4711", "BadNodeIdUnknown", None),
            (f"nsu={URI};g=09087e75-8e5e-499b-954f-f2a9603db28a", "BadNodeIdUnknown", None),
            (f"nsu={URI};b=bm9ydmFuZQ==", "BadNodeIdUnknown", None),
            ("nsu=urn:nowhere;s=VirtualPhMeter01.pH", "BadNodeIdUnknown", None),
            ("nsu=;s=VirtualPhMeter01.pH", "BadNodeIdInvalid", None),
            (f"nsu={URI};q=1", "BadNodeIdInvalid", None),
            (f"nsu={URI};g=not-a-guid", "BadNodeIdInvalid", None),
            (f"svr=1;nsu={URI};s=VirtualPhMeter01.pH", "BadNodeIdInvalid", None),
            (f"nsu={URI};s=VirtualPhMeter01.pH\x00", "BadNodeIdInvalid", None),
            # Escapes in the URI; an id whose string holds a ';'; URIs that
            # alternate; an index beside a URI names no node.
            ("nsu=urn%3Anorvane%3Avirtual-ph-server;s=VirtualPhMeter01.pH", "Good", PH),
            (f"nsu={URI};s=Virtual;PhMeter01.pH", "BadNodeIdUnknown", None),
            ("nsu=http://opcfoundation.org/UA/;i=2255", "Good", None),
            (BY_URI + "pH ", "BadNodeIdUnknown", None),
            (f"nsu={URI};ns=2;s=VirtualPhMeter01.pH", "BadNodeIdInvalid", None),
        ]
        readings = run("opcua_read", self.payload(nodes=[text for text, _, _ in cases]))["opcua_readings"]
        for text, status, value in cases:
            with self.subTest(text=text):
                self.assertEqual(readings[text]["statusName"], status)
                if value is not None or status != "Good":
                    self.assertEqual(readings[text]["value"], value)

    def test_uri_and_index_name_the_same_node(self):
        # The simulator's namespace is at index 2: both forms must meet there.
        nodes = {"uri": BY_URI + "sequence", "index": BY_INDEX + "sequence"}
        readings = run("opcua_read", self.payload(nodes=nodes))["opcua_readings"]
        self.assertEqual(readings["uri"]["value"], readings["index"]["value"])
        self.assertEqual(readings["uri"]["sourceTimestamp"], readings["index"]["sourceTimestamp"])

    def test_an_unknown_uri_fails_only_its_node_and_the_session_stays(self):
        p = run("opcua_read", self.payload(nodes={"pH": BY_URI + "pH", "other": "nsu=urn:other-plant;s=x"},
                                           values=[1.0]))
        self.assertEqual(p["opcua_readings"]["other"]["statusName"], "BadNodeIdUnknown")
        self.assertEqual(p["values"], [1.0, PH])
        (stats,) = sessions_of(self.server.endpoint)
        self.assertEqual((stats["failures"], stats["state"]), (0, "connected"))

    def test_a_restarted_server_is_resolved_again(self):
        server = PhServer(port=free_port(), ph=PH).start()
        self.addCleanup(server.stop)
        p = {"endpoint": server.endpoint, "nodes": [BY_URI + "pH"], "timeoutMs": 5000}
        self.assertEqual(run("opcua_read", dict(p))["opcua_readings"][BY_URI + "pH"]["value"], PH)
        server.stop()
        server.start()
        self.assertEqual(run("opcua_read", dict(p))["opcua_readings"][BY_URI + "pH"]["value"], PH)

    def test_the_same_payload_reads_right_after_the_index_moved(self):
        port = free_port()
        payload = {"endpoint": f"opc.tcp://127.0.0.1:{port}/VirtualPhServer", "timeoutMs": 5000,
                   "nodes": {"uri": BY_URI + "pH", "index": BY_INDEX + "pH"}}
        found = []
        for padding in (0, 3):
            server = PhServer(port=port, ph=PH, args=["--namespace-padding", str(padding)]).start()
            try:
                readings = run("opcua_read", copy.deepcopy(payload))["opcua_readings"]
                browsed = run("opcua_browse", {"endpoint": payload["endpoint"], "pattern": "**/pH"})
                found.append([n["nodeId"] for n in browsed["opcua_nodes"]])
            finally:
                server.stop()
            with self.subTest(padding=padding):
                self.assertEqual(readings["uri"]["value"], PH)
                # The index form now names a namespace of nothing, or another one.
                self.assertEqual(readings["index"]["value"] == PH, padding == 0)
        self.assertEqual(found[0], found[1])

    def test_subscribe_gives_an_unknown_uri_one_sample_with_its_status(self):
        p = self.payload(nodes={"pH": BY_URI + "pH", "other": "nsu=urn:other-plant;s=x"}, samplingIntervalMs=20)
        first = run("opcua_subscribe", dict(p))["opcua_samples"]
        self.assertEqual([s["statusName"] for s in first if s["node"] == "other"], ["BadNodeIdUnknown"])
        self.assertIn(PH, [s["value"] for s in first if s["node"] == "pH"])
        later = run("opcua_subscribe", dict(p, waitMs=300))["opcua_samples"]
        self.assertNotIn("other", {s["node"] for s in later})


class BrowseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PhServer(ph=PH, args=["--bulk", str(BULK)]).start()
        cls.addClassCleanup(cls.server.stop)

    def browse(self, **keys):
        p = run("opcua_browse", {"endpoint": self.server.endpoint, **keys})
        self.assertEqual(p["opcua_browse"]["returned"], len(p["opcua_nodes"]))
        return p

    def paths(self, **keys):
        return [n["browsePath"] for n in self.browse(**keys)["opcua_nodes"]]

    def test_patterns_select_by_browse_path(self):
        meter = {f"VirtualPhMeter01/{name}" for name in METER} | {f"VirtualPhMeter01/bulk.{k}" for k in range(BULK)}
        cases = [
            ({"pattern": "*/pH"}, {"VirtualPhMeter01/pH"}),
            ({"pattern": "**/sequence"}, {"VirtualPhMeter01/sequence", "Line1/Meter01/sequence"}),
            ({"pattern": "VirtualPhMeter01/**/pH"}, {"VirtualPhMeter01/pH"}),
            ({"pattern": "**/*/**/pH"}, {"VirtualPhMeter01/pH", "Line1/Meter01/pH"}),
            ({"pattern": "VirtualPhMeter01/*"}, meter),
            ({"pattern": "VirtualPhMeter01/**/**"}, meter),
            ({"pattern": "*", "nodeClasses": ["Object"]},
             {"Aliases", "Locations", "Server", "VirtualPhMeter01", "Line1"}),
            ({"pattern": "VirtualPhMeter01/**", "nodeClasses": ["Object"]}, {"VirtualPhMeter01"}),  # none below
            ({"pattern": "Server/ServerStatus/State"}, {"Server/ServerStatus/State"}),
            ({"pattern": "**/pH", "root": BY_URI[:-1]}, {"pH"}),
            ({"pattern": "pH/**", "root": BY_URI[:-1]}, {"pH"}),  # "**" takes no level as well
            ({"pattern": "pH/*", "root": BY_URI[:-1]}, set()),
            ({"pattern": "nothing/**"}, set()),
        ]
        for keys, expected in cases:
            with self.subTest(**keys):
                got = self.paths(**keys)
                self.assertEqual(len(got), len(set(got)))
                self.assertEqual(set(got), expected)

    def test_the_default_finds_every_variable_depth_first_once(self):
        p = self.browse()
        nodes = p["opcua_nodes"]
        ids = [n["nodeId"] for n in nodes]
        self.assertEqual(len(set(ids)), len(ids))
        paths = [n["browsePath"] for n in nodes]
        self.assertLessEqual({f"VirtualPhMeter01/{m}" for m in METER}, set(paths))
        # Depth first: a node's descendants come right after it, before its
        # next sibling, and the meter's 2,509 variables (three answers to the
        # server) stay in the order the server lists them.
        under = [i for i, x in enumerate(paths) if x.startswith("Server/ServerStatus/")]
        self.assertEqual(under, list(range(under[0], under[0] + len(under))))
        info = paths.index("Server/ServerStatus/BuildInfo")
        self.assertTrue(paths[info + 1].startswith("Server/ServerStatus/BuildInfo/"), paths[info + 1])
        meter = [x for x in paths if x.startswith("VirtualPhMeter01/")]
        self.assertEqual(meter, self.paths(pattern="VirtualPhMeter01/*"))
        self.assertEqual(len(meter), len(METER) + BULK)
        self.assertEqual({n["nodeClass"] for n in nodes}, {"Variable"})
        self.assertEqual(p["opcua_browse"]["truncated"], False)
        self.assertGreater(p["opcua_browse"]["visited"], len(nodes))

    def test_a_node_says_what_it_is(self):
        nodes = {n["browsePath"]: n for n in self.browse(pattern="VirtualPhMeter01/**",
                                                         nodeClasses=["Object", "Variable"])["opcua_nodes"]}
        ph = nodes["VirtualPhMeter01/pH"]
        self.assertEqual(list(ph), ["nodeId", "browsePath", "displayName", "nodeClass", "dataType", "historizing",
                                    "writable"])
        self.assertEqual(ph, {"nodeId": BY_URI + "pH", "browsePath": "VirtualPhMeter01/pH", "displayName": "pH",
                              "nodeClass": "Variable", "dataType": "Double", "historizing": False, "writable": False})
        types = {name: nodes[f"VirtualPhMeter01/{name}"]["dataType"] for name in METER}
        self.assertEqual(types, {"pH": "Double", "temperature": "Double", "pHFloat": "Float", "pHInt32": "Int32",
                                 "label": "String", "recentPH": "Double", "sequence": "UInt32", "faulty": "Double",
                                 "uncertain": "Double"})
        state = self.browse(pattern="Server/ServerStatus/State")["opcua_nodes"]
        self.assertEqual([(n["nodeId"], n["dataType"]) for n in state], [("i=2259", "Int32")])  # an enumeration
        server = self.browse(pattern="Server", nodeClasses=["Object"])["opcua_nodes"]
        self.assertEqual([(n["nodeId"], n["dataType"], n["historizing"], n["writable"]) for n in server],
                         [("i=2253", None, None, None)])

    def test_found_nodes_go_straight_into_read(self):
        nodes = self.browse(pattern="VirtualPhMeter01/*")["opcua_nodes"]
        readings = run("opcua_read", {"endpoint": self.server.endpoint, "nodes": [n["nodeId"] for n in nodes]})
        values = {n["browsePath"]: readings["opcua_readings"][n["nodeId"]]["value"] for n in nodes}
        self.assertEqual(values["VirtualPhMeter01/pH"], PH)
        self.assertEqual([values[f"VirtualPhMeter01/bulk.{k}"] for k in range(BULK)], [float(k) for k in range(BULK)])

    def test_max_nodes_truncates_in_order(self):
        every = self.paths(pattern="VirtualPhMeter01/*")
        for limit, truncated in [(1, True), (5, True), (len(every) - 1, True), (len(every), False)]:
            with self.subTest(maxNodes=limit):
                p = self.browse(pattern="VirtualPhMeter01/*", maxNodes=limit)
                self.assertEqual([n["browsePath"] for n in p["opcua_nodes"]], every[:limit])
                self.assertEqual(p["opcua_browse"]["truncated"], truncated)

    def test_max_depth_bounds_the_walk(self):
        for depth in (1, 2, 3):
            with self.subTest(maxDepth=depth):
                paths = self.paths(maxDepth=depth, nodeClasses=["Object", "Variable", "Method"])
                # Namespaces are named by their URIs, which hold "/" of their own.
                levels = [p.count("/") + 1 for p in paths if "://" not in p]
                self.assertEqual(max(levels), depth)

    def test_the_whole_address_space_is_walked_once_despite_its_cycles(self):
        # From the root folder, through types and back references of every
        # kind the server lists as hierarchical.
        every = ["Object", "Variable", "Method"]
        p = self.browse(root="i=84", maxDepth=64, nodeClasses=every)
        ids = [n["nodeId"] for n in p["opcua_nodes"]]
        self.assertEqual(len(set(ids)), len(ids))
        self.assertGreater(len(ids), BULK)
        self.assertFalse(p["opcua_browse"]["truncated"])

    def test_a_plant_of_fifty_meters(self):
        # Line1 organizes the meters and, through Links, itself: a cycle.
        with PhServer(meters=50, limits={"max-nodes-per-browse": 7}) as server:
            def paths(**keys):
                p = run("opcua_browse", {"endpoint": server.endpoint, "timeoutMs": 10000, **keys})
                return [n["browsePath"] for n in p["opcua_nodes"]], p
            meters = [f"Meter{k:02d}" for k in range(1, 51)]
            got, _ = paths(pattern="Line1/*/pH")
            self.assertEqual(got, [f"Line1/{m}/pH" for m in meters])
            got, _ = paths(pattern="Line1/**/sequence")
            self.assertEqual(got, [f"Line1/{m}/sequence" for m in meters])
            got, p = paths(root="nsu=urn:norvane:virtual-ph-server;s=Line1", pattern="**", nodeClasses=["Object"])
            self.assertEqual(len(got), len(set(got)))
            self.assertEqual(set(got), set(meters) | {"Links"})
            self.assertFalse(p["opcua_browse"]["truncated"])
            got, p = paths(pattern="Line1/*/pH", maxNodes=5)
            self.assertEqual((len(got), p["opcua_browse"]["truncated"]), (5, True))

    def test_a_small_browse_limit_is_honoured(self):
        server = PhServer(port=free_port(), args=["--bulk", "300", "--max-nodes-per-browse", "7"]).start()
        self.addCleanup(server.stop)
        p = run("opcua_browse", {"endpoint": server.endpoint, "pattern": "VirtualPhMeter01/**", "timeoutMs": 10000})
        self.assertEqual(len(p["opcua_nodes"]), len(METER) + 300)

    def test_reads_are_split_by_the_declared_limit(self):
        server = PhServer(port=free_port(), args=["--bulk", "2000", "--max-nodes-per-read", "100"]).start()
        self.addCleanup(server.stop)
        nodes = [f"{BY_URI}bulk.{k}" for k in range(2000)]
        readings = run("opcua_read", {"endpoint": server.endpoint, "nodes": nodes, "timeoutMs": 10000})
        self.assertEqual([readings["opcua_readings"][n]["value"] for n in nodes], [float(k) for k in range(2000)])
        # Browsing reads the variables' attributes within the same limit.
        p = run("opcua_browse", {"endpoint": server.endpoint, "pattern": "VirtualPhMeter01/*", "timeoutMs": 10000})
        self.assertEqual({n["dataType"] for n in p["opcua_nodes"] if "bulk" in n["browsePath"]}, {"Double"})

    def test_an_unknown_root_fails_the_call(self):
        for root in ("nsu=urn:nowhere;i=85", BY_INDEX + "nothing"):
            with self.subTest(root=root):
                with self.assertRaises(RuntimeError) as caught:
                    self.browse(root=root)
                self.assertTrue(str(caught.exception).startswith(PREFIX), caught.exception)
                self.assertIn("BadNodeIdUnknown", str(caught.exception))

    def test_bad_input_raises_value_error_before_any_connection(self):
        cases = [
            ({"root": 85}, '"root" must be a str'),
            ({"root": "Objects"}, '"root" Objects is no node id'),
            ({"root": "nsu=;i=85"}, "is no node id"),
            ({"root": "i=85\x00"}, "i=85\\0 is no node id"),
            ({"pattern": ["*"]}, '"pattern" must be a str'),
            ({"pattern": ""}, "has an empty name"),
            ({"pattern": "a//b"}, "has an empty name"),
            ({"pattern": "/a"}, "has an empty name"),
            ({"pattern": "a/"}, "has an empty name"),
            ({"pattern": "a\x00"}, '"pattern" holds a NUL byte'),
            ({"pattern": "/".join(["*"] * 65)}, "more than 64 names"),
            ({"nodeClasses": "Variable"}, '"nodeClasses" must be a list'),
            ({"nodeClasses": [1]}, '"nodeClasses" must be a list'),
            ({"nodeClasses": []}, '"nodeClasses" names no node class'),
            ({"nodeClasses": ["ObjectType"]}, "unknown node class ObjectType"),
            ({"maxDepth": 0}, '"maxDepth" must be from 1 to 64'),
            ({"maxDepth": 65}, '"maxDepth" must be from 1 to 64'),
            ({"maxDepth": 2.0}, '"maxDepth" must be an int'),
            ({"maxNodes": 0}, '"maxNodes" must be from 1'),
            ({"maxNodes": True}, '"maxNodes" must be an int'),
            ({"timeoutMs": 0}, '"timeoutMs" must be from 1'),
            ({"password": "secret"}, '"passwordFile"'),
        ]
        for keys, message in cases:
            with self.subTest(keys=keys):
                p = {"endpoint": dead_endpoint(), **keys}
                before = copy.deepcopy(p)
                with self.assertRaises(ValueError) as caught:
                    run("opcua_browse", p)
                self.assertTrue(str(caught.exception).startswith(PREFIX), caught.exception)
                self.assertIn(message, str(caught.exception))
                self.assertEqual(p, before)

    def test_a_dead_endpoint_is_a_runtime_error(self):
        with self.assertRaises(RuntimeError) as caught:
            run("opcua_browse", {"endpoint": dead_endpoint()})
        self.assertTrue(str(caught.exception).startswith(PREFIX + "connect failed"), caught.exception)


if __name__ == "__main__":
    unittest.main()
