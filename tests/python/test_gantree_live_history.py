"""The server's history in the live ops: "opcua_history_read", gaps filled
by "backfill", a collector's restart bridged by "backfillFrom", and events
received through "opcua_events"."""

import copy
import re
import subprocess
import sys
import textwrap
import time
import unittest

import ravelin
import _gantree_live

from live_support import Forwarder
from ph_server import PhServer, free_port

NODE = "ns=2;s=VirtualPhMeter01."
SEQUENCE = {"sequence": NODE + "sequence"}


def run(op, payload):
    ravelin.run_op(op, payload)
    return payload


def sequence_numbers(samples):
    return [int(s["value"]) for s in samples if s["node"] == "sequence" and s["statusName"] == "Good"]


class HistoryReadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # 100 updates a second, kept for a minute.
        cls.server = PhServer(interval=10, history=60).start()
        cls.addClassCleanup(cls.server.stop)
        time.sleep(1.5)

    def history(self, **keys):
        p = {"endpoint": self.server.endpoint, "nodes": SEQUENCE, **keys}
        return run("opcua_history_read", p)

    def interval(self):
        """A one-second interval well inside the kept history, and the
        sequence numbers it holds (read in one request)."""
        end = time.time() - 0.2
        start = end - 1.0
        whole = self.history(start=start, end=end)["opcua_history"]["sequence"]
        return start, end, [int(r["value"]) for r in whole["readings"]]

    def test_exact_values_of_an_interval_whatever_the_paging(self):
        start, end, expected = self.interval()
        self.assertGreater(len(expected), 50)
        self.assertEqual(expected, list(range(expected[0], expected[0] + len(expected))))
        for per_request in (1, 7, len(expected), 10000):
            with self.subTest(valuesPerRequest=per_request):
                p = self.history(start=start, end=end, valuesPerRequest=per_request, values=[1.5])
                node = p["opcua_history"]["sequence"]
                self.assertEqual((node["status"], node["statusName"]), (0, "Good"))
                got = [int(r["value"]) for r in node["readings"]]
                self.assertEqual(got, expected)
                self.assertEqual(p["values"], [1.5] + [float(v) for v in expected])
                times = [r["sourceTimestamp"] for r in node["readings"]]
                self.assertEqual(times, sorted(times))
                self.assertTrue(start <= times[0] and times[-1] < end)

    def test_max_values_takes_the_first_in_time(self):
        start, end, expected = self.interval()
        for cap, per_request in ((5, 10000), (5, 2), (len(expected) + 10, 3)):
            with self.subTest(maxValues=cap, valuesPerRequest=per_request):
                node = self.history(start=start, end=end, maxValues=cap,
                                    valuesPerRequest=per_request)["opcua_history"]["sequence"]
                self.assertEqual([int(r["value"]) for r in node["readings"]], expected[:cap])

    def test_a_node_without_history_fails_alone(self):
        start, end, _ = self.interval()
        p = self.history(nodes={"sequence": NODE + "sequence", "bulk": "ns=2;s=Nothing", "bad": "ns=2;q=x"},
                         start=start, end=end)
        h = p["opcua_history"]
        self.assertEqual(list(h), ["sequence", "bulk", "bad"])
        self.assertGreater(len(h["sequence"]["readings"]), 50)
        self.assertEqual((h["bad"]["statusName"], h["bad"]["readings"]), ("BadNodeIdInvalid", []))
        self.assertTrue(h["bulk"]["statusName"].startswith("Bad"))
        self.assertEqual(h["bulk"]["readings"], [])

    def test_bad_input_is_a_value_error_before_any_connection(self):
        closed = f"opc.tcp://127.0.0.1:{free_port()}/VirtualPhServer"
        now = time.time()
        cases = [
            ({"end": now}, '"start" is required'),
            ({"start": now - 1}, '"end" is required'),
            ({"start": now, "end": now - 1}, '"start" must be before "end"'),
            ({"start": now, "end": now}, '"start" must be before "end"'),
            ({"start": "yesterday", "end": now}, '"start" must be a number'),
            ({"start": float("nan"), "end": now}, '"start" must be a finite number'),
            ({"start": now - 1, "end": now, "maxValues": -1}, '"maxValues" must be from 0'),
            ({"start": now - 1, "end": now, "valuesPerRequest": 0}, '"valuesPerRequest" must be from 1'),
            ({"start": now - 1, "end": now, "maxValues": True}, '"maxValues" must be an int'),
        ]
        for keys, message in cases:
            with self.subTest(keys=keys):
                p = {"endpoint": closed, **keys}
                before = copy.deepcopy(p)
                with self.assertRaises(ValueError) as caught:
                    run("opcua_history_read", p)
                self.assertIn(message, str(caught.exception))
                self.assertTrue(str(caught.exception).startswith("opcua_history_read_op: "))
                self.assertEqual(p, before)


class BackfillTest(unittest.TestCase):
    def subscribe(self, endpoint, **keys):
        return run("opcua_subscribe", {"endpoint": endpoint, "nodes": SEQUENCE, "samplingIntervalMs": 10,
                                       "publishingIntervalMs": 50, "queueSize": 1000, "timeoutMs": 2000, **keys})

    def test_a_gap_is_filled_from_history(self):
        with PhServer(interval=10, history=60) as server:
            forwarder = Forwarder(server.port)
            self.addCleanup(forwarder.stop)
            keys = {"sessionTimeoutMs": 1000, "backfill": True}
            seen = sequence_numbers(self.subscribe(forwarder.endpoint, **keys)["opcua_samples"])
            time.sleep(0.5)
            seen += sequence_numbers(self.subscribe(forwarder.endpoint, **keys)["opcua_samples"])
            forwarder.down()
            time.sleep(3.0)  # longer than the session timeout: the session is lost
            forwarder.up()
            out = None
            for _ in range(50):
                try:
                    out = self.subscribe(forwarder.endpoint, **keys)
                    break
                except RuntimeError:
                    time.sleep(0.2)
            self.assertIsNotNone(out)
            (gap,) = out["opcua_subscription"]["gaps"]
            self.assertEqual((gap["reason"], gap["backfillStatus"]), ("session lost", "Good"))
            filled = [s for s in out["opcua_samples"] if s.get("backfilled")]
            self.assertEqual(gap["backfilled"], len(filled))
            self.assertGreater(len(filled), 100)
            seen += sequence_numbers(out["opcua_samples"])
            time.sleep(0.3)
            seen += sequence_numbers(self.subscribe(forwarder.endpoint, **keys)["opcua_samples"])
            # Complete again, each update once: the filled ones stand in
            # their place in time, before what came after the gap.
            self.assertEqual(seen, list(range(seen[0], seen[0] + len(seen))))

    def test_a_restarted_server_without_that_history_says_why(self):
        port = free_port()
        server = PhServer(port=port, interval=10, history=60).start()
        self.addCleanup(server.stop)
        self.subscribe(server.endpoint, backfill=True)
        time.sleep(0.3)
        self.subscribe(server.endpoint, backfill=True)
        server.stop()
        time.sleep(0.5)
        # Back on the same port, without the history of the time before.
        server = PhServer(port=port, interval=10).start()
        self.addCleanup(server.stop)
        out = None
        for _ in range(50):
            try:
                out = self.subscribe(server.endpoint, backfill=True)
                break
            except RuntimeError:
                time.sleep(0.2)
        self.assertIsNotNone(out)
        (gap,) = out["opcua_subscription"]["gaps"]
        self.assertEqual(gap["reason"], "session lost")
        self.assertEqual(gap["backfilled"], 0)
        self.assertNotEqual(gap["backfillStatus"], "Good")

    def test_a_collector_restart_continues_from_its_last_stored_timestamp(self):
        # Each collector is a process of its own; the second starts where
        # the first stored its last sample, a second later.
        collector = textwrap.dedent("""
            import json, sys, time
            import ravelin, _gantree_live
            payload = {"endpoint": sys.argv[1], "nodes": {"sequence": "ns=2;s=VirtualPhMeter01.sequence"},
                       "samplingIntervalMs": 10, "queueSize": 1000, "timeoutMs": 5000}
            if sys.argv[2] != "-":
                payload["backfillFrom"] = float(sys.argv[2])
            samples = []
            for _ in range(3):
                p = dict(payload)
                ravelin.run_op("opcua_subscribe", p)
                samples += [(s["value"], s["sourceTimestamp"]) for s in p["opcua_samples"]]
                time.sleep(0.3)
            print(json.dumps(samples))
        """)
        with PhServer(interval=10, history=60) as server:
            def collect(since):
                done = subprocess.run([sys.executable, "-c", collector, server.endpoint, since],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                import json
                return json.loads(done.stdout)
            first = collect("-")
            time.sleep(1.0)
            second = collect(repr(first[-1][1]))
            sequence = [int(v) for v, _ in first + second]
            self.assertGreater(len(second), 100)  # the second covers the second in between
            self.assertEqual(sequence, list(range(sequence[0], sequence[0] + len(sequence))))


class EventsTest(unittest.TestCase):
    # What each event's message says after the pH: the band of the pH before
    # the event and after it, and the event's severity.
    CROSSINGS = {
        "above the high limit 7.01": ("inside", "above", 700),
        "below the low limit 6.99": ("inside", "below", 700),
        "back below the high limit 7.01": ("above", "inside", 300),
        "back above the low limit 6.99": ("below", "inside", 300),
    }

    def test_every_crossing_once_in_order_with_its_fields(self):
        # Limits close around the set point: the drifting pH crosses them often.
        with PhServer(interval=10, args=["--set-point", "7.0"], alarm_high=7.01, alarm_low=6.99) as server:
            p = {"endpoint": server.endpoint, "fields": ["SourceName", "Severity", "Message", "Time", "EventType"]}
            events = run("opcua_events", dict(p))["opcua_events"]
            end = time.monotonic() + 3
            while time.monotonic() < end:
                events += run("opcua_events", dict(p, waitMs=200))["opcua_events"]
            self.assertGreater(len(events), 3)
            crossings = []
            for event in events:
                self.assertEqual(list(event), p["fields"])
                self.assertEqual(event["SourceName"], "Meter01")
                self.assertEqual(event["EventType"], "i=2041")
                said = re.fullmatch(r"pH [0-9]+\.[0-9]+ (.+)", event["Message"])
                self.assertIsNotNone(said, event)
                self.assertIn(said[1], self.CROSSINGS, event)
                before, after, severity = self.CROSSINGS[said[1]]
                self.assertEqual(event["Severity"], severity, event)
                crossings.append((before, after))
            # One update that jumps from beyond one limit to beyond the other
            # raises two events with its Time: back inside, then out on the
            # other side. An event is its Time and its Message.
            times = [e["Time"] for e in events]
            self.assertEqual(times, sorted(times))
            keys = [(e["Time"], e["Message"]) for e in events]
            self.assertEqual(len(set(keys)), len(keys), "an event delivered twice")
            # Each event starts where the one before left the pH: an event
            # lost or repeated breaks the chain.
            self.assertEqual([b for b, _ in crossings[1:]], [a for _, a in crossings[:-1]], events)

    def test_min_severity_is_filtered_by_the_server(self):
        with PhServer(interval=10, args=["--set-point", "7.0"], alarm_high=7.01, alarm_low=6.99) as server:
            p = {"endpoint": server.endpoint, "minSeverity": 500, "fields": ["Severity"]}
            events = run("opcua_events", dict(p))["opcua_events"]
            end = time.monotonic() + 2
            while time.monotonic() < end:
                events += run("opcua_events", dict(p, waitMs=200))["opcua_events"]
            self.assertTrue(events)
            self.assertEqual({e["Severity"] for e in events}, {700})

    def test_a_full_queue_is_counted_as_overflow(self):
        with PhServer(alarm_every=1) as server:
            p = {"endpoint": server.endpoint, "queueSize": 5, "fields": ["Message"]}
            run("opcua_events", dict(p))
            time.sleep(0.5)
            out = run("opcua_events", dict(p))
            self.assertGreaterEqual(out["opcua_event_subscription"]["overflows"], 1)
            self.assertEqual(out["opcua_event_subscription"]["queueSize"], 5)

    def test_bad_input_is_a_value_error_before_any_connection(self):
        closed = f"opc.tcp://127.0.0.1:{free_port()}/VirtualPhServer"
        cases = [({"fields": []}, '"fields" names no field'), ({"fields": "Message"}, '"fields" must be a list'),
                 ({"fields": ["a//b"]}, "no browse path"), ({"minSeverity": 0}, '"minSeverity" must be from 1'),
                 ({"minSeverity": 1001}, '"minSeverity" must be from 1'), ({"eventNode": "ns=2;q=x"}, "no node id"),
                 ({"queueSize": 0}, '"queueSize" must be from 1'), ({"waitMs": -1}, '"waitMs"')]
        for keys, message in cases:
            with self.subTest(keys=keys):
                p = {"endpoint": closed, **keys}
                before = copy.deepcopy(p)
                with self.assertRaises(ValueError) as caught:
                    run("opcua_events", p)
                self.assertIn(message, str(caught.exception))
                self.assertEqual(p, before)


if __name__ == "__main__":
    unittest.main()
