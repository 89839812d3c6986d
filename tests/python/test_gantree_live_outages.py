"""The live subscription across outages: a link reset or black-holed by a
forwarder between the op and the simulator, a cut longer than the session
timeout, a restarted server. Nothing the server could still give is lost,
and what is lost is reported as a gap."""

import time
import unittest

import ravelin
import _gantree_live  # noqa: F401 - registers the live ops

from live_support import Forwarder, sessions_of, subscriptions_of
from ph_server import PhServer, free_port

SEQUENCE = {"sequence": "ns=2;s=VirtualPhMeter01.sequence"}


def sequence_numbers(samples):
    return [int(s["value"]) for s in samples if s["node"] == "sequence" and s["statusName"] == "Good"]


class Collector:
    """Drains one subscription every `every` seconds, keeping what arrived."""

    def __init__(self, endpoint, every=0.5, **keys):
        self.payload = {"endpoint": endpoint, "nodes": SEQUENCE, "samplingIntervalMs": 10, "queueSize": 1000,
                        "publishingIntervalMs": 50, "timeoutMs": 1000, **keys}
        self.every = every
        self.sequence, self.samples, self.infos, self.errors = [], [], [], []

    def drain(self):
        p = dict(self.payload)
        try:
            ravelin.run_op("opcua_subscribe", p)
        except RuntimeError as e:
            self.errors.append(str(e))
            return None
        self.samples += p["opcua_samples"]
        self.sequence += sequence_numbers(p["opcua_samples"])
        self.infos.append(p["opcua_subscription"])
        return p

    def run_for(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.drain()
            time.sleep(self.every)

    def drain_until_served(self, seconds=15):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.drain() is not None:
                return True
            time.sleep(0.2)
        return False

    def count(self, key):
        return sum(1 for info in self.infos if info[key])

    def gaps(self):
        return [gap for info in self.infos for gap in info["gaps"]]


class OutageTest(unittest.TestCase):
    def setUp(self):
        self.server = PhServer(port=free_port(), args=["--interval", "10"]).start()
        self.addCleanup(self.server.stop)
        self.forwarder = Forwarder(self.server.port)
        self.addCleanup(self.forwarder.stop)

    def assert_complete(self, sequence):
        self.assertGreater(len(sequence), 100)
        self.assertEqual(sequence, list(range(sequence[0], sequence[0] + len(sequence))),
                         "the concatenated sequence has a gap or a repeat")

    def test_a_short_outage_loses_nothing(self):
        # A link reset (connections refused) and a black hole (connections
        # open, every byte dropped), each for 2 s: the session is resumed on
        # a new connection, and what the server sent into the dead one is
        # asked for again.
        for kind in ("down", "hole"):
            with self.subTest(outage=kind):
                collector = Collector(self.forwarder.endpoint)
                collector.run_for(1.5)
                getattr(self.forwarder, kind)()
                collector.run_for(2.0)
                self.forwarder.up()
                self.assertTrue(collector.drain_until_served())
                collector.run_for(1.5)
                self.assert_complete(collector.sequence)
                self.assertEqual(collector.gaps(), [])
                self.assertEqual(collector.count("resumed"), 1)
                self.assertEqual(collector.count("resubscribed"), 0)
                _gantree_live.close_sessions()

    def test_a_cut_longer_than_the_session_timeout_is_one_gap(self):
        collector = Collector(self.forwarder.endpoint, sessionTimeoutMs=1000)
        collector.run_for(1.0)
        self.forwarder.down()
        time.sleep(3.0)
        self.forwarder.up()
        self.assertTrue(collector.drain_until_served())
        collector.run_for(1.0)
        (gap,) = collector.gaps()
        self.assertEqual(gap["reason"], "session lost")
        self.assertEqual((gap["backfilled"], gap["backfillStatus"]), (0, None))
        # "from" and "to" bound the missing updates: the samples around them
        # carry exactly those source timestamps.
        before = [s for s in collector.samples if s["sourceTimestamp"] <= gap["from"]]
        after = [s for s in collector.samples if s["sourceTimestamp"] >= gap["to"]]
        self.assertEqual(len(before) + len(after), len(collector.samples))
        last_before = max(sequence_numbers(before))
        first_after = min(sequence_numbers(after))
        self.assertGreater(first_after - last_before, 100)  # about 3 s of updates every 10 ms
        self.assertEqual(collector.count("resubscribed"), 1)
        (listed,) = subscriptions_of(self.forwarder.endpoint)
        self.assertEqual(listed["gaps"], 1)
        (session,) = sessions_of(self.forwarder.endpoint)
        self.assertEqual(session["reconnects"], 1)

    def test_a_remade_subscription_does_not_hand_out_the_last_sample_again(self):
        # The meter updates once a minute: after the session is lost and the
        # subscription made again, its first notification is the value the
        # previous call already delivered (same value, same source
        # timestamp), and is not delivered twice.
        with PhServer(args=["--interval", "60000"]) as server:
            forwarder = Forwarder(server.port)
            self.addCleanup(forwarder.stop)
            collector = Collector(forwarder.endpoint, sessionTimeoutMs=1000)
            collector.drain()
            self.assertEqual(collector.sequence, [0])
            forwarder.down()
            time.sleep(2.5)
            forwarder.up()
            self.assertTrue(collector.drain_until_served())
            self.assertEqual(collector.sequence, [0])
            self.assertEqual(collector.count("resubscribed"), 1)

    def test_a_restarted_server_is_a_session_lost_gap(self):
        collector = Collector(self.server.endpoint)
        collector.run_for(1.0)
        self.server.stop()
        self.server.start()
        self.assertTrue(collector.drain_until_served())
        (gap,) = collector.gaps()
        self.assertEqual(gap["reason"], "session lost")
        self.assertIsNotNone(gap["from"])
        self.assertGreaterEqual(gap["to"], gap["from"])


if __name__ == "__main__":
    unittest.main()
