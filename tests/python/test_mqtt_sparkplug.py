"""Sparkplug B through "mqtt_publish" and "mqtt_subscribe", read and written
on the other side by a protobuf wire-format reader and writer of the tests'
own, made from the Sparkplug B payload's field numbers."""

import copy
import os
import signal
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

import ravelin
import _mqtt_link

from live_support import Forwarder
from mqtt_broker import Broker, MosquittoSub, mosquitto_executable, publish_then_sigkill

SLOW = 3.0 if os.environ.get("NORVANE_SANITIZE") else 1.0
PUB = "mqtt_publish_op: "
SUB = "mqtt_subscribe_op: "

# --- protobuf wire format -------------------------------------------------


def _varint(buf, i):
    shift = result = 0
    while True:
        b = buf[i]
        i += 1
        result |= (b & 0x7F) << shift
        if not b & 0x80:
            return result, i
        shift += 7


def _fields(buf):
    """(field number, value) of one message: int for varints, bytes otherwise."""
    i = 0
    while i < len(buf):
        key, i = _varint(buf, i)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, i = _varint(buf, i)
        elif wire == 1:
            value, i = buf[i:i + 8], i + 8
        elif wire == 5:
            value, i = buf[i:i + 4], i + 4
        elif wire == 2:
            n, i = _varint(buf, i)
            value, i = buf[i:i + n], i + n
        else:
            raise ValueError(f"wire type {wire}")
        yield number, value


def _property_value(buf):
    for number, value in _fields(buf):
        if number == 3:
            return struct.unpack("<i", struct.pack("<I", value))[0]
        if number in (4, 7):
            return value
        if number == 6:
            return struct.unpack("<d", value)[0]
    return None


def _metric(buf):
    m = {"name": None, "alias": None, "timestamp": None, "datatype": None, "historical": False, "null": False,
         "value": None, "properties": {}}
    keys, values = [], []
    for number, value in _fields(buf):
        if number == 1:
            m["name"] = value.decode()
        elif number in (2, 3, 4):
            m[{2: "alias", 3: "timestamp", 4: "datatype"}[number]] = value
        elif number == 5:
            m["historical"] = bool(value)
        elif number == 7:
            m["null"] = bool(value)
        elif number == 9:
            for n, v in _fields(value):
                (keys.append(v.decode()) if n == 1 else values.append(_property_value(v)))
        elif number in (10, 11):
            m["value"] = value
        elif number == 13:
            m["value"] = struct.unpack("<d", value)[0]
        elif number == 14:
            m["value"] = bool(value)
        elif number == 15:
            m["value"] = value.decode()
    m["properties"] = dict(zip(keys, values))
    return m


def decode(buf):
    p = {"timestamp": None, "seq": None, "metrics": []}
    for number, value in _fields(buf):
        if number == 1:
            p["timestamp"] = value
        elif number == 2:
            p["metrics"].append(_metric(value))
        elif number == 3:
            p["seq"] = value
    return p


def _enc_varint(n):
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def _field(number, value):
    if isinstance(value, bool) or isinstance(value, int):
        return _enc_varint(number << 3) + _enc_varint(int(value))
    if isinstance(value, float):
        return _enc_varint(number << 3 | 1) + struct.pack("<d", value)
    value = value.encode() if isinstance(value, str) else value
    return _enc_varint(number << 3 | 2) + _enc_varint(len(value)) + value


def encode(metrics, seq=None, timestamp=1700000000000):
    """A payload of metrics given as dicts of name, alias, datatype, value."""
    out = _field(1, timestamp)
    for m in metrics:
        body = b""
        if "name" in m:
            body += _field(1, m["name"])
        if "alias" in m:
            body += _field(2, m["alias"])
        body += _field(3, timestamp) + _field(4, m["datatype"])
        value = m["value"]
        body += _field({bool: 14, float: 13, int: 11}[type(value)], value)
        out += _field(2, body)
    if seq is not None:
        out += _field(3, seq)
    return out


# --- helpers ---------------------------------------------------------------


def reading(value, status=0, t=1700000000.25):
    return {"value": value, "status": status, "statusName": "Good", "sourceTimestamp": t, "serverTimestamp": t}


def publish(payload):
    ravelin.run_op("mqtt_publish", payload)
    return payload["mqtt_status"]


class Listener(MosquittoSub):
    """The broker's own subscriber on the Sparkplug B namespace, decoded."""

    def __init__(self, broker, client_id, topic="spBv1.0/#"):
        super().__init__(broker, topic, client_id, hex_payload=True)

    def messages(self):
        """(kind, topic, decoded payload) of every message but the hosts' STATE."""
        out = []
        for line in self.read():
            topic, _, payload = line.partition(" ")
            if topic.split("/")[1] != "STATE":
                out.append((topic.split("/")[2], topic, decode(bytes.fromhex(payload))))
        return out

    def wait_for(self, want, timeout=30.0):
        until = time.monotonic() + timeout * SLOW
        while time.monotonic() < until:
            got = self.messages()
            if want(got):
                return got
            time.sleep(0.05)
        raise AssertionError(f"not seen in {timeout} s; got {[(t, p['seq']) for _, t, p in self.messages()]}")

    def ready(self, broker):
        """Returns once the subscription is in place: a fresh marker comes back."""
        marker = os.urandom(8).hex()
        until = time.monotonic() + 30 * SLOW
        while time.monotonic() < until:
            MosquittoSub.publish(broker, "spBv1.0/STATE/marker", marker.encode())
            if any(marker.encode().hex() in line for line in self.read()):
                return
            time.sleep(0.2)
        raise AssertionError("the listener did not subscribe")


def wait_until(condition, timeout=20.0):
    until = time.monotonic() + timeout * SLOW
    while not condition():
        if time.monotonic() > until:
            raise AssertionError(f"still not so after {timeout} s")
        time.sleep(0.05)


def kinds(messages):
    return [k for k, _, _ in messages]


def seqs(messages):
    return [p["seq"] for k, _, p in messages if k != "NDEATH"]


def bd_seq(payload):
    return next(m["value"] for m in payload["metrics"] if m["name"] == "bdSeq")


@unittest.skipIf(mosquitto_executable() is None, "no mosquitto in this build (scripts/bootstrap fetches it)")
class SparkplugTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = Broker().start()
        cls.addClassCleanup(cls.broker.stop)

    def setUp(self):
        self.addCleanup(_mqtt_link.close_connections)

    def node(self, edge, **extra):
        return dict({"broker": self.broker.url, "format": "sparkplug", "groupId": "plant", "edgeNodeId": edge,
                     "deviceId": "ph1", "timeoutMs": 20000 * SLOW}, **extra)

    def listen(self, name, broker=None):
        listener = Listener(broker or self.broker, "listen-" + name)
        self.addCleanup(listener.stop)
        listener.ready(broker or self.broker)
        return listener

    def test_births_before_data_aliases_quality_and_a_wrapping_sequence(self):
        listener = self.listen("births")
        node = self.node("births")
        publish(dict(node, opcua_readings={"pH": reading(6.5), "temperature": reading(21.0, 0x40000000)}))
        publish(dict(node, opcua_readings={"pH": reading(None, 0x80000000)}))
        publish(dict(node, opcua_readings={"pH": reading(6.75), "redox": reading(0.25)}))  # a new metric
        for i in range(260):
            publish(dict(node, opcua_readings={"pH": reading(float(i))}))
        got = listener.wait_for(lambda m: len(kinds(m)) >= 266)
        self.assertEqual(kinds(got)[:6], ["NBIRTH", "DBIRTH", "DDATA", "DDATA", "DBIRTH", "DDATA"])
        self.assertEqual(set(kinds(got)[6:]), {"DDATA"})
        self.assertEqual(seqs(got), [i % 256 for i in range(266)])
        self.assertEqual(got[0][1], "spBv1.0/plant/NBIRTH/births")
        self.assertEqual(got[1][1], "spBv1.0/plant/DBIRTH/births/ph1")

        nbirth = got[0][2]
        self.assertEqual({m["name"]: (m["datatype"], m["value"]) for m in nbirth["metrics"]},
                         {"bdSeq": (4, bd_seq(nbirth)), "Node Control/Rebirth": (11, False)})
        dbirth = got[1][2]
        aliases = {m["name"]: m["alias"] for m in dbirth["metrics"]}
        self.assertEqual(set(aliases), {"pH", "temperature"})
        self.assertEqual({m["datatype"] for m in dbirth["metrics"]}, {10})

        first, second = got[2][2]["metrics"], got[3][2]["metrics"]
        self.assertTrue(all(m["name"] is None for m in first + second))
        by_alias = {m["alias"]: m for m in first}
        self.assertEqual(by_alias[aliases["pH"]]["value"], 6.5)
        self.assertEqual(by_alias[aliases["pH"]]["timestamp"], 1700000000250)
        self.assertEqual(by_alias[aliases["pH"]]["properties"], {"Quality": 192})
        self.assertEqual(by_alias[aliases["temperature"]]["properties"], {"Quality": 64})
        self.assertTrue(second[0]["null"])
        self.assertEqual(second[0]["properties"], {"Quality": 0})

        rebirth = got[4][2]
        self.assertEqual({m["name"] for m in rebirth["metrics"]}, {"pH", "temperature", "redox"})
        self.assertEqual([m["value"] for _, _, p in got[-3:] for m in p["metrics"]], [257.0, 258.0, 259.0])

        _mqtt_link.close_connections()  # a node that leaves says so itself
        got = listener.wait_for(lambda m: "NDEATH" in kinds(m))
        death = next(p for k, _, p in got if k == "NDEATH")
        self.assertEqual(bd_seq(death), bd_seq(nbirth))

    def test_death_certificate_when_the_publisher_is_killed(self):
        listener = self.listen("killed")
        child = textwrap.dedent(f"""
            import os, signal, ravelin, _mqtt_link
            p = {self.node("killed")!r}
            p["opcua_readings"] = {{"pH": {{"value": 7.0, "status": 0}}}}
            ravelin.run_op("mqtt_publish", p)
            while p["mqtt_status"]["pending"]:  # the broker has it all, then the end
                p["opcua_readings"] = {{}}
                ravelin.run_op("mqtt_publish", p)
            assert p["mqtt_status"]["connected"], p
            os.kill(os.getpid(), signal.SIGKILL)
        """)
        proc = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120 * SLOW)
        self.assertEqual(proc.returncode, -signal.SIGKILL, proc.stderr)
        got = listener.wait_for(lambda m: "NDEATH" in kinds(m))
        self.assertEqual(kinds(got)[0], "NBIRTH")
        births = [p for k, _, p in got if k == "NBIRTH"]
        death = next(p for k, _, p in got if k == "NDEATH")
        self.assertIsNone(death["seq"])
        self.assertEqual(bd_seq(death), bd_seq(births[-1]))

    def test_rebirth_on_a_node_command(self):
        listener = self.listen("ncmd")
        node = self.node("ncmd", opcua_readings={"pH": reading(7.0)})
        publish(node)
        listener.wait_for(lambda m: kinds(m) == ["NBIRTH", "DBIRTH", "DDATA"])
        command = encode([{"name": "Node Control/Rebirth", "datatype": 11, "value": True}])
        MosquittoSub.publish(self.broker, "spBv1.0/plant/NCMD/ncmd", command)
        listener.wait_for(lambda m: "NCMD" in kinds(m))
        until = time.monotonic() + 20 * SLOW
        while kinds(listener.messages()).count("NBIRTH") < 2 and time.monotonic() < until:
            publish(node)
            time.sleep(0.1)
        got = [m for m in listener.messages() if m[0] != "NCMD"]
        second = [i for i, (k, _, _) in enumerate(got) if k == "NBIRTH"][1]
        self.assertEqual(kinds(got[second:])[:3], ["NBIRTH", "DBIRTH", "DDATA"], kinds(got))
        self.assertEqual(seqs(got[second:])[:3], [0, 1, 2])
        births = [p for k, _, p in got if k == "NBIRTH"]
        self.assertEqual(bd_seq(births[0]), bd_seq(births[1]))  # the same session

    def test_data_held_while_the_broker_is_away_follows_the_new_births(self):
        listener = self.listen("away")
        link = Forwarder(self.broker.port)  # the node's way to the broker; the listener stays
        self.addCleanup(link.stop)
        node = dict(self.node("away"), broker=f"mqtt://127.0.0.1:{link.port}")
        publish(dict(node, opcua_readings={"pH": reading(1.0)}))
        listener.wait_for(lambda m: kinds(m) == ["NBIRTH", "DBIRTH", "DDATA"])
        wait_until(lambda: publish(dict(node, opcua_readings={}))["pending"] == 0)  # acknowledged: not sent again
        link.down()
        wait_until(lambda: not any(c["connected"] for c in _mqtt_link.connections()))
        held = [publish(dict(node, timeoutMs=300, opcua_readings={"pH": reading(float(v))})) for v in (2, 3, 4)]
        self.assertEqual([s["connected"] for s in held], [False] * 3)
        self.assertEqual(held[-1]["spooled"], 3)
        link.up()  # no further call: the node reconnects, is born again and sends what waits
        got = listener.wait_for(lambda m: kinds(m).count("NBIRTH") == 2 and kinds(m).count("DDATA") == 4)
        self.assertEqual(kinds(got)[3], "NDEATH")  # the broker's, for the broken link
        second = [i for i, (k, _, _) in enumerate(got) if k == "NBIRTH"][1]
        after = got[second:]
        self.assertEqual(kinds(after), ["NBIRTH", "DBIRTH", "DDATA", "DDATA", "DDATA"])
        self.assertEqual(seqs(after), list(range(5)))
        data = [p["metrics"][0] for k, _, p in after if k == "DDATA"]
        self.assertEqual([(m["value"], m["historical"]) for m in data], [(2.0, True), (3.0, True), (4.0, True)])
        self.assertGreater(bd_seq(after[0][2]), bd_seq(got[0][2]))  # one more per connect attempt
        st = publish(dict(node, opcua_readings={"pH": reading(5.0)}))
        self.assertEqual((st["connected"], st["spooled"]), (True, 0))
        got = listener.wait_for(lambda m: kinds(m).count("DDATA") == 5)
        self.assertEqual((got[-1][2]["seq"], got[-1][2]["metrics"][0]["historical"]), (5, False))

    def test_a_node_killed_with_a_spool_sends_what_it_accepted(self):
        listener = self.listen("spooled")
        link = Forwarder(self.broker.port)
        self.addCleanup(link.stop)
        link.down()
        spool = tempfile.mkdtemp(prefix="norvane-spool-")
        node = dict(self.node("spooled"), broker=f"mqtt://127.0.0.1:{link.port}", spoolDir=spool, timeoutMs=300)
        readings = '{"pH": {"value": float(i), "status": 0}, "temperature": {"value": 20.0 + i, "status": 0}}'
        for proc in publish_then_sigkill(node, readings, ((0, 30), (30, 70)), timeout=120 * SLOW):
            self.assertEqual(proc.returncode, -signal.SIGKILL, proc.stderr)
            self.assertIn("accepted", proc.stdout)
        link.up()
        st = publish(dict(node, timeoutMs=20000 * SLOW, opcua_readings={"pH": reading(70.0)}))
        self.assertEqual(st["accepted"], 1)
        got = listener.wait_for(lambda m: kinds(m).count("DDATA") >= 71, timeout=60)
        self.assertEqual(kinds(got)[:2], ["NBIRTH", "DBIRTH"])
        self.assertEqual(seqs(got)[:73], list(range(73)))
        birth = {m["name"]: m["alias"] for m in got[1][2]["metrics"]}
        self.assertEqual(set(birth), {"pH", "temperature"})
        values = [{m["alias"]: m["value"] for m in p["metrics"]} for k, _, p in got if k == "DDATA"]
        self.assertEqual([v[birth["pH"]] for v in values], [float(i) for i in range(71)])
        self.assertEqual([v.get(birth["temperature"]) for v in values[:70]], [20.0 + i for i in range(70)])
        self.assertTrue(all(m["historical"] for k, _, p in got[2:72] if k == "DDATA" for m in p["metrics"]))

    def test_data_waits_for_the_primary_host(self):
        listener = self.listen("primary")
        node = self.node("primary", primaryHostId="scada")
        st = publish(dict(node, opcua_readings={"pH": reading(1.0)}))
        self.assertEqual((st["connected"], st["spooled"]), (True, 1))
        listener.wait_for(lambda m: kinds(m) == ["NBIRTH", "DBIRTH"])
        MosquittoSub.publish(self.broker, "spBv1.0/STATE/scada", b'{"online": true, "timestamp": 1}', retain=True)
        self.addCleanup(MosquittoSub.publish, self.broker, "spBv1.0/STATE/scada", b"", True)
        until = time.monotonic() + 20 * SLOW
        while publish(dict(node, opcua_readings={"pH": reading(2.0)}))["spooled"] and time.monotonic() < until:
            time.sleep(0.1)
        got = listener.wait_for(lambda m: kinds(m).count("DDATA") >= 2)
        data = [p["metrics"][0] for k, _, p in got if k == "DDATA"]
        self.assertEqual((data[0]["value"], data[-1]["value"]), (1.0, 2.0))
        self.assertEqual([m["historical"] for m in data], [True] * (len(data) - 1) + [False])

    def test_subscribe_resolves_names_counts_gaps_and_asks_for_rebirths(self):
        sub = {"broker": self.broker.url, "topics": ["spBv1.0/other/#"], "format": "sparkplug",
               "valueMetric": "pH", "clientId": "host-gaps", "timeoutMs": 20000 * SLOW}
        p = dict(sub, waitMs=0)
        ravelin.run_op("mqtt_subscribe", p)
        self.assertTrue(p["mqtt_subscription"]["connected"])
        sent = [("NBIRTH", "", encode([{"name": "bdSeq", "datatype": 4, "value": 3}], seq=0)),
                ("DBIRTH", "/d", encode([{"name": "pH", "alias": 7, "datatype": 10, "value": 6.0}], seq=1)),
                ("DDATA", "/d", encode([{"alias": 7, "datatype": 10, "value": 6.5}], seq=2)),
                ("DDATA", "/d", encode([{"alias": 7, "datatype": 10, "value": 6.75}], seq=5))]
        for kind, device, payload in sent:
            MosquittoSub.publish(self.broker, f"spBv1.0/other/{kind}/edge{device}", payload)
        MosquittoSub.publish(self.broker, "spBv1.0/other/DDATA/edge/d", b"\x12\x7f\x01")
        got, gaps, births, values = [], 0, 0, []
        until = time.monotonic() + 20 * SLOW
        while len(got) < 5 and time.monotonic() < until:
            p = dict(sub, waitMs=200, values=values)
            ravelin.run_op("mqtt_subscribe", p)
            got += p["mqtt_messages"]
            values = p["values"]
            gaps += p["mqtt_subscription"]["gaps"]
            births += p["mqtt_subscription"]["births"]
        self.assertEqual([m["payload"]["type"] for m in got[:4]], ["NBIRTH", "DBIRTH", "DDATA", "DDATA"])
        ddata = got[2]["payload"]
        self.assertEqual((ddata["groupId"], ddata["edgeNodeId"], ddata["deviceId"], ddata["seq"]),
                         ("other", "edge", "d", 2))
        self.assertEqual([(m["name"], m["alias"], m["value"]) for m in ddata["metrics"]], [("pH", 7, 6.5)])
        self.assertEqual((gaps, births, values), (1, 2, [6.5, 6.75]))
        self.assertEqual(got[4]["error"], "not a Sparkplug B payload")

        # A host that joins after the births asks for them again.
        listener = self.listen("late")
        node = self.node("late", opcua_readings={"pH": reading(7.25)})
        publish(node)
        late = {"broker": self.broker.url, "topics": ["spBv1.0/plant/+/late/#"], "format": "sparkplug",
                "valueMetric": "pH", "requestRebirth": True, "clientId": "host-late", "timeoutMs": 20000 * SLOW}
        ravelin.run_op("mqtt_subscribe", dict(late, waitMs=0))
        requested, values = 0, []
        until = time.monotonic() + 30 * SLOW
        while not values and time.monotonic() < until:
            publish(node)
            p = dict(late, waitMs=200, values=values)
            ravelin.run_op("mqtt_subscribe", p)
            requested += p["mqtt_subscription"]["rebirthsRequested"]
            values = p["values"]
        self.assertEqual(requested, 1)
        self.assertEqual(values[:1], [7.25])
        self.assertIn("NCMD", kinds(listener.messages()))

    def test_bad_input_is_a_value_error_and_leaves_the_payload(self):
        good = self.node("bad", opcua_readings={"pH": reading(7.0)})
        cases = [({"groupId": "a/b"}, "\"groupId\" must be"), ({"edgeNodeId": "a+"}, "\"edgeNodeId\" must be"),
                 ({"deviceId": "#"}, "\"deviceId\" must be"), ({"deviceId": ""}, "\"deviceId\" must be"),
({"primaryHostId": "h/1"}, "\"primaryHostId\" must be"),
                 ({"groupId": 5}, "\"groupId\" must be a str"), ({"spoolDir": 5}, "\"spoolDir\" must be a str"),
                 ({"topic": "x"}, "\"topic\" does not go"), ({"retain": True}, "\"retain\": True does not go"),
                 ({"retain": "no"}, "\"retain\" must be a bool")]
        cases = [(dict(good, **extra), message) for extra, message in cases]
        for key in ("groupId", "edgeNodeId", "deviceId"):
            cases.append(({k: v for k, v in good.items() if k != key}, f"needs \"{key}\""))
        for payload, message in cases:
            with self.subTest(payload=payload):
                before = copy.deepcopy(payload)
                with self.assertRaises(ValueError) as ctx:
                    ravelin.run_op("mqtt_publish", payload)
                self.assertTrue(str(ctx.exception).startswith(PUB), str(ctx.exception))
                self.assertIn(message, str(ctx.exception))
                self.assertEqual(payload, before)
        for extra, message in (({"valueMetric": "pH"}, "go with \"format\": \"sparkplug\""),
                               ({"format": "sparkplug", "requestRebirth": 1}, "\"requestRebirth\" must be a bool")):
            with self.subTest(extra=extra):
                payload = dict({"broker": self.broker.url, "topics": ["spBv1.0/#"]}, **extra)
                with self.assertRaises(ValueError) as ctx:
                    ravelin.run_op("mqtt_subscribe", payload)
                self.assertTrue(str(ctx.exception).startswith(SUB), str(ctx.exception))
                self.assertIn(message, str(ctx.exception))


if __name__ == "__main__":
    unittest.main()
