"""The live subscription op "opcua_subscribe" against the simulated pH meter."""

import copy
import os
import signal
import threading
import time
import unittest

import ravelin
import _gantree_live

from live_support import SLACK, Forwarder, sessions_of, subscriptions_of
from ph_server import PhServer, free_port

NODE = "ns=2;s=VirtualPhMeter01."
PREFIX = "opcua_subscribe_op: "
SEQUENCE = {"sequence": NODE + "sequence"}


def subscribe(payload):
    payload = dict(payload)
    ravelin.run_op("opcua_subscribe", payload)
    return payload


def sequence_numbers(samples):
    return [int(s["value"]) for s in samples if s["node"] == "sequence" and s["statusName"] == "Good"]


class SubscribeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Updates every 10 ms: "sequence" counts them.
        cls.server = PhServer(args=["--interval", "10"]).start()
        cls.addClassCleanup(cls.server.stop)

    def payload(self, **keys):
        return {"endpoint": self.server.endpoint, **keys}

    def test_no_sample_is_lost_between_calls(self):
        p = self.payload(nodes=SEQUENCE, samplingIntervalMs=10, queueSize=1000, publishingIntervalMs=100)
        first = subscribe(p)
        granted = first["opcua_subscription"]
        self.assertEqual(granted["queueSize"], 1000)
        self.assertLessEqual(granted["samplingIntervalMs"], 10.0)  # the simulator samples on change: 0
        seen = sequence_numbers(first["opcua_samples"])
        self.assertGreaterEqual(len(seen), 1)  # the current value
        overflows = 0
        ends = time.monotonic() + 10
        while time.monotonic() < ends:
            time.sleep(0.5)
            out = subscribe(p)
            seen += sequence_numbers(out["opcua_samples"])
            overflows += out["opcua_subscription"]["overflows"]
            self.assertFalse(out["opcua_subscription"]["resubscribed"])
            self.assertEqual(out["values"], [float(s["value"]) for s in out["opcua_samples"]])
        self.assertEqual(overflows, 0)
        self.assertGreater(len(seen), 800)
        self.assertEqual(seen, list(range(seen[0], seen[0] + len(seen))), "a gap or a repeat")

    def test_calls_too_far_apart_report_overflows(self):
        p = self.payload(nodes=SEQUENCE, samplingIntervalMs=10, queueSize=5)
        subscribe(p)
        time.sleep(0.6)
        out = subscribe(p)
        self.assertGreater(out["opcua_subscription"]["overflows"], 0)
        flagged = [s for s in out["opcua_samples"] if s["status"] & 0x480 == 0x480]
        self.assertEqual(len(flagged), out["opcua_subscription"]["overflows"])
        self.assertTrue(all(s["statusName"] == "Good" for s in flagged))

    def test_deadband_reports_only_larger_changes(self):
        nodes = {"pH": NODE + "pH"}
        plain = self.payload(nodes=nodes, samplingIntervalMs=10)
        banded = self.payload(nodes=nodes, samplingIntervalMs=10, deadband={"absolute": 0.5})
        counts = {}
        for name, p in (("plain", plain), ("banded", banded)):
            values = subscribe(p)["values"]
            time.sleep(1.0)
            values += subscribe(p)["values"]
            counts[name] = len(values)
            if name == "banded":
                self.assertTrue(all(abs(b - a) > 0.5 for a, b in zip(values, values[1:])), values)
        self.assertGreater(counts["plain"], 5 * counts["banded"])

    def test_nodes_that_cannot_be_monitored_give_their_status_once(self):
        p = self.payload(nodes={"pH": NODE + "pH", "missing": NODE + "nothing", "garbled": "ns=2;q=1"})
        first = subscribe(p)["opcua_samples"]
        status = {s["node"]: s["statusName"] for s in first if s["node"] != "pH"}
        self.assertEqual(status, {"missing": "BadNodeIdUnknown", "garbled": "BadNodeIdInvalid"})
        later = subscribe(self.payload(**{**p, "waitMs": 500}))["opcua_samples"]
        self.assertEqual({s["node"] for s in later}, {"pH"})

    def test_two_subscriptions_on_one_session(self):
        a = self.payload(nodes=SEQUENCE, samplingIntervalMs=10, queueSize=1000)
        b = self.payload(nodes={"pH": NODE + "pH", "sequence": NODE + "sequence"}, valueNode="sequence",
                         samplingIntervalMs=20, queueSize=1000)
        subscribe(a), subscribe(b)
        time.sleep(0.3)
        out_a, out_b = subscribe(a), subscribe(b)
        self.assertEqual({s["node"] for s in out_a["opcua_samples"]}, {"sequence"})
        self.assertEqual({s["node"] for s in out_b["opcua_samples"]}, {"pH", "sequence"})
        self.assertGreater(len(out_a["values"]), 10)
        mine = sessions_of(self.server.endpoint)
        self.assertEqual(len(mine), 1)
        listed = subscriptions_of(self.server.endpoint)
        self.assertGreaterEqual(len(listed), 2)
        self.assertEqual(set(listed[0]), {"endpoint", "nodes", "samples", "overflows", "resubscribed", "resumes",
                                           "republished", "gaps"})

    def test_wait_ms_waits_for_a_new_sample(self):
        p = self.payload(nodes=SEQUENCE, samplingIntervalMs=10, publishingIntervalMs=200, waitMs=2000)
        subscribe(p)
        started = time.monotonic()
        out = subscribe(p)
        self.assertTrue(out["opcua_samples"])
        self.assertLess(time.monotonic() - started, 1.5)

    def test_bad_input_raises_value_error_with_the_payload_unchanged(self):
        cases = [
            ({"samplingIntervalMs": "10"}, '"samplingIntervalMs" must be a number'),
            ({"publishingIntervalMs": 0}, '"publishingIntervalMs" must be a finite number > 0'),
            ({"queueSize": 0}, '"queueSize" must be from 1'),
            ({"queueSize": 2.0}, '"queueSize" must be an int'),
            ({"deadband": 0.5}, '"deadband" must be'),
            ({"deadband": {"relative": 1}}, '"deadband" must be'),
            ({"deadband": {"percent": 150}}, "out of range"),
            ({"waitMs": -1}, '"waitMs" must be'),
            ({"waitMs": 10**400}, '"waitMs" is out of range'),
            ({"backfillFrom": -10**400}, '"backfillFrom" is out of range'),
            ({"password": "x"}, '"passwordFile"'),
        ]
        for keys, message in cases:
            with self.subTest(keys=keys):
                p = self.payload(**keys)
                before = copy.deepcopy(p)
                with self.assertRaises(ValueError) as caught:
                    ravelin.run_op("opcua_subscribe", p)
                self.assertTrue(str(caught.exception).startswith(PREFIX), caught.exception)
                self.assertIn(message, str(caught.exception))
                self.assertEqual(p, before)


class ServerLimitsTest(unittest.TestCase):
    def test_two_thousand_nodes_under_limits_of_one_hundred(self):
        # Reads are split by MaxNodesPerRead and monitored items made in
        # batches of MaxMonitoredItemsPerCall; results keep the callers' order.
        limits = {"max-nodes-per-read": 100, "max-monitored-items-per-call": 100}
        with PhServer(bulk=2000, limits=limits) as server:
            nodes = {f"b{k}": f"{NODE}bulk.{k}" for k in range(2000)}
            p = {"endpoint": server.endpoint, "nodes": nodes, "timeoutMs": 10000}
            ravelin.run_op("opcua_read", p)
            self.assertEqual(list(p["opcua_readings"]), list(nodes))
            self.assertEqual({r["statusName"] for r in p["opcua_readings"].values()}, {"Good"})
            out = subscribe(dict(p, queueSize=10))
            self.assertEqual(sorted(s["node"] for s in out["opcua_samples"]), sorted(nodes))
            self.assertEqual({s["statusName"] for s in out["opcua_samples"]}, {"Good"})


    def test_a_subscription_cut_short_while_its_items_are_made_leaves_nothing_behind(self):
        # 20,001 items in batches of 100 take longer than the first call's
        # time-out: the subscription is left half made. The next call makes
        # it anew, and the first one must not keep feeding it ("sequence" is
        # in the first batch, so a leftover would hand its updates out twice).
        with PhServer(bulk=20000, limits={"max-monitored-items-per-call": 100}, args=["--interval", "10"]) as server:
            nodes = dict(SEQUENCE, **{f"b{k}": f"{NODE}bulk.{k}" for k in range(20000)})
            p = {"endpoint": server.endpoint, "nodes": nodes, "samplingIntervalMs": 10, "queueSize": 100}
            ravelin.run_op("opcua_read", {"endpoint": server.endpoint, "nodes": SEQUENCE})  # the session is up
            with self.assertRaises(RuntimeError):
                subscribe(dict(p, timeoutMs=30))
            seen = []
            until = time.monotonic() + 3.0 * SLACK
            while time.monotonic() < until:
                seen += sequence_numbers(subscribe(dict(p, timeoutMs=30000, waitMs=300))["opcua_samples"])
            self.assertGreater(len(seen), 50)
            self.assertEqual(seen, sorted(set(seen)), "an update handed out twice")


class ResubscribeTest(unittest.TestCase):
    def test_a_restarted_server_is_subscribed_again_and_said_so_once(self):
        server = PhServer(port=free_port(), args=["--interval", "10"]).start()
        self.addCleanup(server.stop)
        p = {"endpoint": server.endpoint, "nodes": SEQUENCE, "samplingIntervalMs": 10, "queueSize": 1000}
        before = sequence_numbers(subscribe(p)["opcua_samples"])
        server.stop()
        server.start()
        listening = time.monotonic()
        out = None
        while time.monotonic() - listening < 1.0 + (2.0 if os.environ.get("NORVANE_SANITIZE") else 0.5):
            try:
                out = subscribe(p)
                break
            except RuntimeError:
                time.sleep(0.05)
        self.assertIsNotNone(out, "no subscription within a second of the server listening again")
        self.assertTrue(out["opcua_subscription"]["resubscribed"])
        self.assertTrue(sequence_numbers(out["opcua_samples"]))  # the new server counts afresh
        time.sleep(0.2)
        again = subscribe(p)
        self.assertFalse(again["opcua_subscription"]["resubscribed"])
        self.assertTrue(before)
        (listed,) = subscriptions_of(server.endpoint)
        self.assertEqual(listed["resubscribed"], 1)

    def test_a_cut_connection_resumes_the_session_and_loses_nothing(self):
        with PhServer(args=["--interval", "10"]) as server:
            forwarder = Forwarder(server.port)
            self.addCleanup(forwarder.stop)
            p = {"endpoint": forwarder.endpoint, "nodes": SEQUENCE, "samplingIntervalMs": 10, "queueSize": 1000,
                 "publishingIntervalMs": 50}
            seen = sequence_numbers(subscribe(p)["opcua_samples"])
            for _ in range(5):
                forwarder.cut()
                time.sleep(0.3)
                out = subscribe(p)
                self.assertFalse(out["opcua_subscription"]["resubscribed"])
                seen += sequence_numbers(out["opcua_samples"])
            self.assertEqual(seen, list(range(seen[0], seen[0] + len(seen))))
            (stats,) = sessions_of(forwarder.endpoint)
            self.assertEqual((stats["reconnects"], stats["resumes"]), (0, 5))

    def test_a_frozen_server_is_noticed_and_its_session_resumed(self):
        # A server that stops answering sends no keep-alives: a drain must
        # not take that silence for a steady value.
        with PhServer(args=["--interval", "50"]) as server:
            p = {"endpoint": server.endpoint, "nodes": SEQUENCE, "publishingIntervalMs": 100, "timeoutMs": 1000}
            seen = sequence_numbers(subscribe(p)["opcua_samples"])
            os.kill(server.pid, signal.SIGSTOP)
            frozen = time.monotonic()
            try:
                with self.assertRaises(RuntimeError) as caught:
                    while time.monotonic() - frozen < 10:
                        seen += sequence_numbers(subscribe(dict(p, waitMs=300))["opcua_samples"])
                # Keep-alives were due every second.
                self.assertLess(time.monotonic() - frozen, 1.0 + 0.5 + 1.0 + SLACK)
                self.assertIn(str(server.endpoint), str(caught.exception))
                self.assertNotEqual(sessions_of(server.endpoint)[0]["state"], "connected")
            finally:
                os.kill(server.pid, signal.SIGCONT)
            # Back: the session resumes and what the server queued arrives.
            out = None
            deadline = time.monotonic() + 15
            while out is None and time.monotonic() < deadline:
                try:
                    out = subscribe(dict(p, timeoutMs=2000))
                except RuntimeError:
                    time.sleep(0.2)
            self.assertIsNotNone(out)
            self.assertFalse(out["opcua_subscription"]["resubscribed"])
            seen += sequence_numbers(out["opcua_samples"])
            self.assertEqual(seen, sorted(set(seen)))

    def test_close_sessions_while_calls_drain_hands_out_no_update_twice(self):
        # Calls that start while close_sessions() runs wait for it and share
        # the one new subscription: the calls run one after the other, never
        # on two subscriptions at once.
        with PhServer(args=["--interval", "10"]) as server:
            p = {"endpoint": server.endpoint, "nodes": SEQUENCE, "samplingIntervalMs": 10,
                 "publishingIntervalMs": 20, "queueSize": 1000, "timeoutMs": 2000}
            stop = time.monotonic() + 4
            calls, closed, lock = [], [], threading.Lock()

            def drain():
                while time.monotonic() < stop:
                    try:
                        got = sequence_numbers(subscribe(p)["opcua_samples"])
                    except RuntimeError:
                        continue
                    if got:
                        with lock:
                            calls.append(got)

            def close():
                while time.monotonic() < stop:
                    time.sleep(0.05)
                    closed.append(_gantree_live.close_sessions())

            threads = [threading.Thread(target=drain) for _ in range(4)] + [threading.Thread(target=close)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertGreater(len(set().union(*calls)), 100)
            # In the order they ran, each call starts where the one before
            # ended: calls on two subscriptions at once would interleave. (The
            # threads' clocks cannot tell which calls ran at once: they count
            # the waits for the session's turn and for the interpreter too.)
            # The call that makes the subscription after a close starts with
            # the current value: when the server has not updated since, that
            # is the update the call before ended with, once per closed
            # session at most.
            calls.sort(key=lambda got: (got[0], got[-1]))
            for got in calls:
                self.assertEqual(got, sorted(set(got)), "an update twice in one call")
            for before, after in zip(calls, calls[1:]):
                self.assertGreaterEqual(after[0], before[-1], "two calls at once")
            repeated = sum(after[0] == before[-1] for before, after in zip(calls, calls[1:]))
            self.assertLessEqual(repeated, sum(closed), "an update handed out twice")

    def test_close_sessions_deletes_every_subscription(self):
        with PhServer() as server:
            subscribe({"endpoint": server.endpoint})
            self.assertTrue(subscriptions_of(server.endpoint))
            _gantree_live.close_sessions()
            self.assertEqual(_gantree_live.subscriptions(), [])


if __name__ == "__main__":
    unittest.main()
