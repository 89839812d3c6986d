"""The MQTT ops "mqtt_publish" and "mqtt_subscribe" against Debian's broker
mosquitto, started by the tests on free loopback ports."""

import copy
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

import ravelin
import _mqtt_link

from live_support import Forwarder
from mqtt_broker import Broker, MosquittoSub, make_certificates, mosquitto_executable, publish_then_sigkill
from ph_server import free_port

PUB = "mqtt_publish_op: "
SUB = "mqtt_subscribe_op: "
SLOW = 3.0 if os.environ.get("NORVANE_SANITIZE") else 1.0


def reading(value, status=0):
    return {"value": value, "status": status, "statusName": "Good" if status == 0 else "Uncertain",
            "sourceTimestamp": 1700000000.25, "serverTimestamp": 1700000000.5}


def publish(payload):
    ravelin.run_op("mqtt_publish", payload)
    return payload["mqtt_status"]


def collect(sub, want, timeout=30.0):
    """Calls "mqtt_subscribe" until want(messages so far) holds or timeout passes."""
    got = []
    until = time.monotonic() + timeout * SLOW
    while time.monotonic() < until:
        p = dict(sub, waitMs=200)
        ravelin.run_op("mqtt_subscribe", p)
        got += p["mqtt_messages"]
        if want(got):
            break
    return got


def ready(sub):
    """The consumer's first call: connected and subscribed before anything is
    published (a new connection beside others takes the client library a
    second or two)."""
    p = dict(sub, waitMs=0, timeoutMs=20000 * SLOW)
    ravelin.run_op("mqtt_subscribe", p)
    assert p["mqtt_subscription"]["connected"], p
    return p["mqtt_messages"]


def drain(pub, timeout=30.0):
    """Publishes nothing until every accepted message is acknowledged."""
    quiet = {k: v for k, v in pub.items() if k not in ("opcua_samples", "opcua_readings", "publishStats")}
    until = time.monotonic() + timeout * SLOW
    while time.monotonic() < until:
        st = publish(dict(quiet, opcua_readings={}))
        if st["connected"] and st["pending"] == 0 and st["spooled"] == 0:
            return st
        time.sleep(0.05)
    raise AssertionError(f"messages still waiting after {timeout} s: {st}")


@unittest.skipIf(mosquitto_executable() is None, "no mosquitto in this build (scripts/bootstrap fetches it)")
class PlainBrokerTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker = Broker().start()
        cls.addClassCleanup(cls.broker.stop)

    def setUp(self):
        self.addCleanup(_mqtt_link.close_connections)

    def test_json_formats_round_trip_on_both_protocol_versions(self):
        for version in ("3.1.1", "5"):
            for fmt in ("json", "json-batch"):
                with self.subTest(version=version, format=fmt):
                    root = f"rt/{version}/{fmt}"
                    sub = {"broker": self.broker.url, "topics": [root + "/#"], "mqttVersion": version,
                           "valueTopic": root + "/pH", "values": [1.0], "clientId": f"rt-{version}-{fmt}"}
                    ready(sub)
                    pub = {"broker": self.broker.url, "mqttVersion": version, "format": fmt,
                           "topic": root + ("/{name}" if fmt == "json" else "/all"),
                           "opcua_readings": {"pH": reading(6.5), "temperature": reading(21.0, 0x40000000)}}
                    st = publish(pub)
                    self.assertEqual(st["accepted"], 2 if fmt == "json" else 1)
                    drain(pub)
                    got = collect(sub, lambda m: len(m) >= st["accepted"])
                    if fmt == "json":
                        by_topic = {m["topic"]: m for m in got}
                        self.assertEqual(set(by_topic), {root + "/pH", root + "/temperature"})
                        self.assertEqual(by_topic[root + "/pH"]["payload"], reading(6.5))
                        self.assertEqual(by_topic[root + "/temperature"]["payload"]["status"], 0x40000000)
                        self.assertEqual(by_topic[root + "/pH"]["qos"], 1)
                    else:
                        self.assertEqual([m["topic"] for m in got], [root + "/all"])
                        self.assertEqual(got[0]["payload"], [dict(reading(6.5), name="pH"),
                                                             dict(reading(21.0, 0x40000000), name="temperature")])

    def test_subscribe_values_take_usable_readings_only(self):
        pub = {"broker": self.broker.url, "topic": "vals/{name}"}
        sent = (reading(7.0), reading(7.5, 0x40000000), reading(8.0, 0x80000000), reading(None), reading(7.25))
        for accept, expected in ((False, [0.5, 7.0, 7.25]), (True, [0.5, 7.0, 7.5, 7.25])):
            with self.subTest(acceptUncertain=accept):
                sub = {"broker": self.broker.url, "topics": ["vals/+"], "valueTopic": "vals/pH",
                       "acceptUncertain": accept, "clientId": f"vals-{accept}"}
                ready(sub)
                for r in sent:
                    publish(dict(pub, opcua_readings={"pH": r, "other": reading(1.0)}))
                drain(pub)
                values, count = [0.5], 0
                until = time.monotonic() + 20 * SLOW
                while count < 2 * len(sent) and time.monotonic() < until:
                    p = dict(sub, values=values, waitMs=200)
                    ravelin.run_op("mqtt_subscribe", p)
                    values, count = p["values"], count + len(p["mqtt_messages"])
                self.assertEqual(values, expected)

    def test_raw_format_and_undecodable_json_keep_the_bytes(self):
        sub = {"broker": self.broker.url, "topics": ["raw/#"], "clientId": "raw"}
        ready(sub)
        pub = {"broker": self.broker.url, "topic": "raw/{name}", "opcua_readings": {"x": reading(1.0)}}
        publish(pub)
        drain(pub)
        got = collect(dict(sub, format="raw"), lambda m: len(m) >= 1)
        self.assertEqual(json.loads(got[0]["payload"]), reading(1.0))
        self.assertIsInstance(got[0]["payload"], bytes)

    def test_publish_stats_and_topic_fields(self):
        sub = {"broker": self.broker.url, "topics": ["st/#"], "clientId": "stats"}
        ready(sub)
        pub = {"broker": self.broker.url, "topic": "st/{fifoId}/{run_id}/{name}", "fifoId": "f1", "run_id": 7,
               "publishStats": True, "mean": 6.75, "standardError": 0.125,
               "opcua_samples": [dict(reading(6.5), node="pH"), dict(reading(7.0), node="pH")]}
        self.assertEqual(publish(pub)["accepted"], 4)
        drain(pub)
        got = collect(sub, lambda m: len(m) >= 4)
        self.assertEqual([m["topic"] for m in got], ["st/f1/7/pH"] * 2 + ["st/f1/7/mean", "st/f1/7/standardError"])
        self.assertEqual([m["payload"]["value"] for m in got], [6.5, 7.0, 6.75, 0.125])
        self.assertEqual(got[2]["payload"]["statusName"], "Good")

    def test_bad_input_is_a_value_error_and_leaves_the_payload(self):
        fifo = Path(tempfile.mkdtemp()) / "fifo"
        os.mkfifo(fifo)
        self.addCleanup(os.unlink, fifo)
        # One byte over the limits: a password's 64 KiB, any other file's 1 MiB.
        long_password, big = fifo.parent / "long-password", fifo.parent / "big"
        long_password.write_bytes(b"x" * (64 * 1024 + 1))
        big.write_bytes(b"x" * (1024 * 1024 + 1))
        self.addCleanup(os.unlink, long_password)
        self.addCleanup(os.unlink, big)
        good = {"broker": self.broker.url, "opcua_readings": {"pH": reading(7.0)}}
        cases = [
            ({"broker": 5}, "\"broker\" must be a str"),
            ({"broker": "http://127.0.0.1:1883"}, "mqtt://"),
            ({"broker": "mqtt://127.0.0.1:70000"}, "out of range"),
            ({"broker": "mqtt://127.0.0.1:0"}, "out of range"),
            ({"broker": "mqtt://:1883"}, "no valid host"),
            ({"password": "x"}, "\"password\" key is refused"),
            ({"qos": 2}, "\"qos\" must be between 0 and 1"),
            ({"qos": True}, "\"qos\" must be an int"),
            ({"retain": 1}, "\"retain\" must be a bool"),
            ({"timeoutMs": -1}, "\"timeoutMs\" must be a finite number between 1 and 3600000"),
            ({"timeoutMs": float("nan")}, "\"timeoutMs\""),
            ({"mqttVersion": "4"}, "\"mqttVersion\""),
            ({"format": "xml"}, "\"format\""),
            ({"topic": "a/+/b"}, "wildcards"),
            ({"topic": "a/#"}, "wildcards"),
            ({"topic": "a/{fifoId}"}, "no \"fifoId\""),
            ({"format": "json-batch", "topic": "a/{name}"}, "{name}"),
            ({"opcua_readings": {"p+": reading(1.0)}}, "wildcards"),
            ({"opcua_readings": [1]}, "\"opcua_readings\" must be a dict"),
            ({"opcua_readings": {"pH": {"value": "x"}}}, "\"value\" must be a number"),
            ({"opcua_samples": [{"value": 1.0}]}, "\"node\""),
            ({"username": "u", "passwordFile": "/nonexistent/pw"},
             "cannot read \"passwordFile\" /nonexistent/pw: No such file or directory"),
            ({"passwordFile": str(self.broker.password_file)}, "needs a \"username\""),
            ({"username": "u", "passwordFile": str(fifo)}, f"\"passwordFile\" {fifo} is not a regular file"),
            ({"username": "u", "passwordFile": "/dev/zero"}, "\"passwordFile\" /dev/zero is not a regular file"),
            ({"username": "u", "passwordFile": str(long_password)},
             f"\"passwordFile\" {long_password} is larger than 65536 bytes"),
            ({"username": "u", "passwordFile": "/tmp"}, "not a regular file"),
            ({"broker": "mqtts://127.0.0.1:8883", "caFile": str(fifo)}, f"\"caFile\" {fifo} is not a regular file"),
            ({"broker": "mqtts://127.0.0.1:8883", "caFile": str(big)},
             f"\"caFile\" {big} is larger than 1048576 bytes"),
            ({"broker": "mqtts://127.0.0.1:8883", "certificate": "/dev/zero", "privateKey": "/dev/zero"},
             "not a regular file"),
            ({"broker": "mqtts://127.0.0.1:8883", "certificate": str(self.broker.password_file)}, "go together"),
            ({"caFile": str(self.broker.password_file)}, "need an mqtts:// broker"),
            ({"clientId": ""}, "\"clientId\""),
            ({"spoolDir": str(self.broker.password_file)}, "not a writable folder"),
            ({"maxSpoolBytes": 10}, "\"maxSpoolBytes\""),
            ({"publishStats": True, "mean": "x"}, "\"mean\" must be a number"),
        ]
        for extra, message in cases:
            with self.subTest(extra=extra):
                payload = dict(good, **extra)
                before = copy.deepcopy(payload)
                with self.assertRaises(ValueError) as ctx:
                    ravelin.run_op("mqtt_publish", payload)
                self.assertTrue(str(ctx.exception).startswith(PUB), str(ctx.exception))
                self.assertIn(message, str(ctx.exception))
                self.assertEqual(payload, before)
        sub_cases = [
            ({}, "\"topics\" is required"),
            ({"topics": "a"}, "list"),
            ({"topics": []}, "names no topic"),
            ({"topics": ["a/#/b"]}, "not a valid topic filter"),
            ({"topics": ["a/b+"]}, "not a valid topic filter"),
            ({"topics": ["a"], "format": "csv"}, "\"format\""),
            ({"topics": ["a"], "waitMs": -5}, "\"waitMs\""),
            ({"topics": ["a"], "maxMessages": 0}, "\"maxMessages\""),
            ({"topics": ["a"], "cleanStart": "no"}, "\"cleanStart\" must be a bool"),
            ({"topics": ["a"], "password": "pw"}, "\"password\" key is refused"),
            ({"topics": ["a"], "username": "u", "passwordFile": str(fifo)}, "not a regular file"),
        ]
        for extra, message in sub_cases:
            with self.subTest(extra=extra):
                payload = dict({"broker": self.broker.url}, **extra)
                before = copy.deepcopy(payload)
                with self.assertRaises(ValueError) as ctx:
                    ravelin.run_op("mqtt_subscribe", payload)
                self.assertTrue(str(ctx.exception).startswith(SUB), str(ctx.exception))
                self.assertIn(message, str(ctx.exception))
                self.assertEqual(payload, before)

    def test_connections_are_pooled_and_closed(self):
        pub = {"broker": self.broker.url, "topic": "pool/{name}", "opcua_readings": {"pH": reading(7.0)}}
        publish(pub)
        publish(pub)
        mine = [c for c in _mqtt_link.connections() if c["role"] == "publish"]
        self.assertEqual(len(mine), 1)
        self.assertEqual(mine[0]["published"], 2)
        self.assertGreaterEqual(_mqtt_link.close_connections(), 1)
        self.assertEqual(_mqtt_link.connections(), [])

    def test_connections_of_one_process_never_evict_each_other(self):
        # Other settings make another connection; with the same client id the
        # broker would close one whenever the other connects.
        pubs = [{"broker": self.broker.url, "topic": "evict/a"},
                {"broker": self.broker.url, "topic": "evict/b", "maxSpoolBytes": 1 << 20}]
        subs = [{"broker": self.broker.url, "topics": ["evict/#"]},
                {"broker": self.broker.url, "topics": ["evict/#"], "qos": 0}]
        for sub in subs:
            ready(sub)
        for i in range(20):
            for pub in pubs:
                publish(dict(pub, opcua_readings={"n": reading(float(i))}))
            time.sleep(0.05)
        for sub in subs:
            got = collect(sub, lambda m: len(m) >= 40)
            self.assertEqual(len(got), 40)
        mine = _mqtt_link.connections()
        self.assertEqual(len({c["clientId"] for c in mine}), len(mine))
        self.assertEqual([c["reconnects"] for c in mine], [0] * len(mine))

    def test_a_forked_child_starts_without_connections(self):
        pub = {"broker": self.broker.url, "topic": "fork/x", "opcua_readings": {"pH": reading(7.0)}}
        publish(dict(pub))
        self.assertTrue(_mqtt_link.connections())

        def child(want_connected):
            # Exit codes: 0 as expected, 1 connections inherited, 2 not as expected, 3 a hang.
            pid = os.fork()
            if pid == 0:
                signal.alarm(int(20 * SLOW))
                code = 1 if _mqtt_link.connections() else 0
                try:
                    st = publish(dict(pub, clientId="fork-child", timeoutMs=int(10000 * SLOW)))
                    code = code or (0 if want_connected and st["connected"] else 2)
                except RuntimeError as e:
                    code = code or (0 if not want_connected and "was forked while" in str(e) else 2)
                os._exit(code)
            _, status = os.waitpid(pid, 0)
            return os.waitstatus_to_exitcode(status)

        # With the parent's clients open, the library's threads are the
        # parent's: a child is told so at once instead of never connecting.
        self.assertEqual(child(want_connected=False), 0)
        # Closed before the fork, the child connects as any process does.
        _mqtt_link.close_connections()
        self.assertEqual(child(want_connected=True), 0)


@unittest.skipIf(mosquitto_executable() is None, "no mosquitto in this build (scripts/bootstrap fetches it)")
class StoreAndForwardTests(unittest.TestCase):
    def setUp(self):
        self.addCleanup(_mqtt_link.close_connections)

    def test_broker_away_costs_no_call_and_bounds_the_wait(self):
        pub = {"broker": f"mqtt://127.0.0.1:{free_port()}", "timeoutMs": 300, "maxSpoolBytes": 2000,
               "opcua_readings": {"pH": reading(7.0)}}
        st = publish(pub)
        self.assertEqual((st["accepted"], st["connected"]), (1, False))
        for _ in range(100):
            st = publish(pub)
        self.assertEqual(st["accepted"], 1)
        self.assertLessEqual(st["spooled"], 30)
        self.assertGreater(st["dropped"], 60)

    def test_what_waits_goes_out_in_order_without_another_call(self):
        broker = Broker().start()
        self.addCleanup(broker.stop)
        link = Forwarder(broker.port)  # the publisher's way to the broker
        self.addCleanup(link.stop)
        sub = {"broker": broker.url, "topics": ["wait/#"], "clientId": "wait-consumer", "maxMessages": 100000}
        ready(sub)
        link.down()
        url = f"mqtt://127.0.0.1:{link.port}"
        # The second publisher's bound holds a few messages: the oldest go,
        # counted, and what is left is the newest, whole and in order.
        cases = {"wait/all": ({}, 3000), "wait/bounded": ({"maxSpoolBytes": 2000}, 100)}
        waiting = {}
        for topic, (extra, count) in cases.items():
            pub = dict({"broker": url, "topic": topic, "timeoutMs": 300}, **extra)
            for i in range(count):
                st = publish(dict(pub, opcua_readings={"n": reading(float(i))}))
                self.assertEqual((st["accepted"], st["connected"]), (1, False))
            self.assertEqual(st["spooled"] + st["dropped"], count)
            waiting[topic] = list(range(st["dropped"], count))
        self.assertEqual(len(waiting["wait/all"]), 3000)
        self.assertTrue(0 < len(waiting["wait/bounded"]) < 30, waiting["wait/bounded"])

        link.up()  # no further call: the connections find the broker and send by themselves
        def arrived(messages):
            return {t: [int(m["payload"]["value"]) for m in messages if m["topic"] == t] for t in cases}
        got = collect(sub, lambda m: all(len(set(v)) >= len(waiting[t]) for t, v in arrived(m).items()), timeout=60)
        for topic, values in arrived(got).items():
            with self.subTest(topic=topic):
                first_seen = list(dict.fromkeys(values))  # QoS 1: a repeat may follow, never precede
                self.assertEqual(first_seen, waiting[topic])

    def test_broker_killed_and_restarted_loses_no_sequence_number(self):
        broker = Broker().start()
        self.addCleanup(broker.stop)
        sub = {"broker": broker.url, "topics": ["seq/#"], "clientId": "seq-consumer", "maxMessages": 100000}
        ready(sub)
        independent = MosquittoSub(broker, "seq/#", "seq-independent")
        self.addCleanup(independent.stop)
        pub = {"broker": broker.url, "topic": "seq/{name}"}
        until = time.monotonic() + 20 * SLOW
        while not independent.read() and time.monotonic() < until:  # the independent one has subscribed
            publish(dict(pub, opcua_readings={"ready": reading(0.0)}))
            time.sleep(0.1)
        self.assertTrue(independent.read())

        got = []
        count = 700
        start = time.monotonic()
        killed_at = restarted = None
        for i in range(count):
            publish(dict(pub, opcua_readings={"n": reading(float(i))}))
            now = time.monotonic() - start
            if killed_at is None and now > 1.5:
                broker.kill()
                killed_at = now
            if killed_at is not None and not restarted and now > killed_at + 3.0:
                broker.start()
                restarted = True
            p = dict(sub, waitMs=0)
            ravelin.run_op("mqtt_subscribe", p)
            got += p["mqtt_messages"]
            time.sleep(0.01)
        self.assertTrue(restarted)
        drain(pub, timeout=60)
        want = set(range(count))

        def seen(messages):
            return {int(m["payload"]["value"]) for m in messages if m["topic"] == "seq/n"}

        got += collect(sub, lambda m: want <= seen(got + m), timeout=60)
        self.assertEqual(want - seen(got), set())
        self.assertTrue(all(isinstance(m["duplicate"], bool) for m in got))

        until = time.monotonic() + 60 * SLOW
        while time.monotonic() < until:
            lines = [line.split(" ", 1) for line in independent.read()]
            independent_seen = {int(json.loads(p)["value"]) for t, p in lines if t == "seq/n"}
            if want <= independent_seen:
                break
            time.sleep(0.2)
        self.assertEqual(want - independent_seen, set())

    def test_publisher_killed_keeps_its_spool(self):
        broker = Broker()  # not started: every message waits in the spool
        self.addCleanup(broker.stop)
        spool = tempfile.mkdtemp(prefix="norvane-spool-")
        pub = {"broker": broker.url, "spoolDir": spool, "topic": "spool/{name}", "timeoutMs": 200}
        for proc in publish_then_sigkill(pub, '{"n": {"value": float(i), "status": 0}}', ((0, 50), (50, 120)),
                                         timeout=120 * SLOW):
            self.assertEqual(proc.returncode, -signal.SIGKILL, proc.stderr)
            self.assertIn("accepted", proc.stdout)
        # A crash in the middle of writing leaves a torn record behind.
        spool_files = list(Path(spool).glob("*.spool"))
        self.assertEqual(len(spool_files), 1, os.listdir(spool))
        with open(spool_files[0], "ab") as f:
            f.write(b"\x40\x00\x00\x00\x12\x34")
        broker.start()
        sub = {"broker": broker.url, "topics": ["spool/#"], "clientId": "spool-consumer"}
        ready(sub)
        pub = {"broker": broker.url, "spoolDir": spool, "topic": "spool/{name}"}

        drain(pub, timeout=60)
        got = collect(sub, lambda m: len({x["payload"]["value"] for x in m}) >= 120, timeout=60)
        self.assertEqual({int(m["payload"]["value"]) for m in got}, set(range(120)))
        # One spool serves one process at a time: a second one is told so.
        other = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
            import ravelin, _mqtt_link
            ravelin.run_op("mqtt_publish", {{"broker": {broker.url!r}, "spoolDir": {spool!r}, "timeoutMs": 5000}})
        """)], capture_output=True, text=True, timeout=60 * SLOW)
        self.assertNotEqual(other.returncode, 0)
        self.assertIn("RuntimeError", other.stderr)
        self.assertIn("in use by another connection", other.stderr)


@unittest.skipIf(mosquitto_executable() is None, "no mosquitto in this build (scripts/bootstrap fetches it)")
class SecurityTests(unittest.TestCase):
    def setUp(self):
        self.addCleanup(_mqtt_link.close_connections)

    def test_password_file(self):
        broker = Broker("password").start()
        self.addCleanup(broker.stop)
        wrong = Path(broker.dir) / "wrong.txt"
        wrong.write_text("not-it\n")
        # A refusal is reported by the call that sees it, within its timeout:
        # generous here, so a slow handshake on a busy machine still ends in it.
        pub = {"broker": broker.url, "username": Broker.USER, "timeoutMs": 20000 * SLOW,
               "opcua_readings": {"pH": reading(7.0)}}
        for op, payload in (("mqtt_publish", pub), ("mqtt_subscribe", dict(pub, topics=["x"]))):
            with self.subTest(op=op):
                with self.assertRaises(RuntimeError) as ctx:
                    ravelin.run_op(op, dict(payload, passwordFile=str(wrong)))
                self.assertIn(broker.url, str(ctx.exception))
                self.assertRegex(str(ctx.exception), "not authorised|bad user name or password")
        self.assertTrue(publish(dict(pub, passwordFile=str(broker.password_file)))["connected"])

    def test_tls_with_a_ca_file_and_client_certificates(self):
        for mode in ("tls", "mtls"):
            with self.subTest(mode=mode):
                broker = Broker(mode).start()
                self.addCleanup(broker.stop)
                pub = {"broker": broker.url, "caFile": str(broker.certs["ca"]), "topic": "tls/x",
                       "timeoutMs": 20000 * SLOW, "opcua_readings": {"pH": reading(7.0)}}
                if mode == "mtls":
                    pub.update(certificate=str(broker.certs["client_cert"]),
                               privateKey=str(broker.certs["client_key"]))
                self.assertTrue(publish(pub)["connected"])
                wrong_ca = make_certificates(Path(broker.dir) / "other", name="other")["ca"]
                with self.assertRaises(RuntimeError) as ctx:
                    publish(dict(pub, caFile=str(wrong_ca)))
                self.assertIn(broker.url, str(ctx.exception))
                self.assertIn("TLS", str(ctx.exception))


if __name__ == "__main__":
    unittest.main()
