"""The simulated pH meter's options and variables, checked with ph-probe."""

import math
import re
import subprocess
import time
import unittest

from ph_server import PhServer, free_port, probe_executable, server_executable

NODE = "ns=2;s=VirtualPhMeter01."
TIMEOUT = 60


def probe(*args):
    return subprocess.run([str(probe_executable()), *args], capture_output=True, text=True, timeout=TIMEOUT)


def read(endpoint, *names, user=None):
    extra = ["--user", user] if user else []
    result = probe("read", endpoint, *[NODE + n for n in names], *extra)
    return result, [tuple(line.split(" ", 1)) for line in result.stdout.splitlines()]


def now_ticks():
    """Now in ph-probe's time unit: 100 ns since the Unix epoch."""
    return time.time_ns() // 100


def history(endpoint, node, start, end, *extra):
    """(values as (ticks, status, value) tuples, the final "result" line's words)."""
    result = probe("history", endpoint, node, str(start), str(end), *[str(e) for e in extra])
    lines = result.stdout.splitlines()
    if result.returncode != 0 or not lines:
        raise AssertionError(f"history failed: {result.stderr}")
    values = [(int(t), status, value) for t, status, value in (line.split(" ") for line in lines[:-1])]
    return values, lines[-1].split()


def run_server(*args):
    return subprocess.run([str(server_executable()), *args], capture_output=True, text=True, timeout=TIMEOUT)


class CommandLineTest(unittest.TestCase):
    def test_help_lists_every_option_and_variable(self):
        result = run_server("--help")
        self.assertEqual(result.returncode, 0)
        for option in ("--host", "--port", "--set-point", "--ph", "--temperature", "--seed", "--interval", "--bulk",
                       "--log-level", "--verbose", "--help", "--security", "--certificate", "--private-key",
                       "--write-certificate", "--user", "--allow-anonymous", "--allow-insecure", "--meters",
                       "--history", "--namespace-padding", "--alarm-high", "--alarm-low", "--alarm-every",
                       "--max-nodes-per-read", "--max-nodes-per-browse", "--max-monitored-items-per-call",
                       "--max-nodes-per-history-read", "--max-references-per-node"):
            self.assertIn(f"  {option}", result.stdout.replace("-v, --verbose", "--verbose").replace(
                "-h, --help", "  --help"))
        for name in ("sequence", "faulty", "uncertain", "bulk.K"):
            self.assertIn(f"VirtualPhMeter01.{name} ", result.stdout)

    def test_bad_options_exit_with_status_2(self):
        cases = [
            ["--bulk", "-1"],
            ["--bulk", "100001"],
            ["--bulk", "many"],
            ["--user", "nopassword"],
            ["--user", ":pw"],
            ["--certificate", "/tmp/c.der"],  # without its key
            ["--private-key", "/tmp/k.der"],
            ["--write-certificate", ""],
            ["--security=yes"],
            ["--meters", "0"],
            ["--meters", "1001"],
            ["--history", "0"],
            ["--history", "86401"],
            ["--namespace-padding", "1001"],
            ["--alarm-high", "14.5"],
            ["--alarm-low", "7", "--alarm-high", "6"],
            ["--alarm-every", "0"],
            ["--max-nodes-per-read", "-1"],
            ["--max-nodes-per-browse", "4294967296"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = run_server(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertIn("virtual-ph-server: ", result.stderr)

    def test_an_unreadable_certificate_fails_the_start(self):
        result = run_server("--port", str(free_port()), "--certificate", "/nonexistent/c.der",
                            "--private-key", "/nonexistent/k.der")
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot read /nonexistent/c.der", result.stderr)


class VariablesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PhServer(bulk=10000).start()
        cls.addClassCleanup(cls.server.stop)

    def test_values_and_statuses(self):
        cases = [
            ("faulty", ("BadSensorFailure", "7")),
            ("uncertain", ("UncertainLastUsableValue", "7")),
            ("bulk.0", ("Good", "0")),
            ("bulk.9999", ("Good", "9999")),
            ("bulk.10000", ("BadNodeIdUnknown", "-")),
        ]
        result, rows = read(self.server.endpoint, *[name for name, _ in cases])
        self.assertEqual(result.returncode, 0, result.stderr)
        for (name, expected), row in zip(cases, rows):
            with self.subTest(name=name):
                self.assertEqual(row, expected)

    def test_sequence_counts_updates(self):
        _, first = read(self.server.endpoint, "sequence")
        self.assertEqual(first[0][0], "Good")
        # The default update period is 200 ms.
        for _ in range(50):
            _, later = read(self.server.endpoint, "sequence")
            if int(later[0][1]) > int(first[0][1]):
                break
        self.assertGreater(int(later[0][1]), int(first[0][1]))


class SubscriptionTest(unittest.TestCase):
    def test_a_subscriber_sees_every_update_once(self):
        # Sampling at the update period (10 ms), publishing every 100 ms.
        with PhServer(interval=10) as server:
            result = probe("subscribe", server.endpoint, NODE + "sequence", "10", "10", "100", "1000")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[0].split()[2:], ["100", "1000"])  # publishing interval and queue as asked
        seen = [int(v) for v in lines[1:]]
        # 10 s at 10 ms; generous for a loaded machine.
        self.assertGreater(len(seen), 200, lines[:5])
        steps = [b - a for a, b in zip(seen, seen[1:])]
        self.assertEqual([(i, s) for i, s in enumerate(steps) if s != 1], [])


class PortTest(unittest.TestCase):
    def test_a_restart_after_clients_listens_at_once(self):
        server = PhServer(ph=7.0).start()
        for _ in range(3):
            self.assertEqual(read(server.endpoint, "pH")[1], [("Good", "7")])
        self.assertEqual(server.stop(), 0)
        # The connections it closed wait in TIME_WAIT on the port; a new
        # server there must listen on its first try, with no retry.
        proc = subprocess.Popen([str(server_executable()), "--port", str(server.port), "--ph", "7"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            if proc.stdout.readline().strip() != "ready":
                proc.wait(timeout=TIMEOUT)
                self.fail(f"exit status {proc.returncode}: {proc.stderr.read()}")
            self.assertEqual(read(server.endpoint, "pH")[1], [("Good", "7")])
        finally:
            proc.terminate()
            proc.communicate(timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 0)

    def test_a_second_server_on_a_live_port_exits_with_status_1(self):
        with PhServer() as server:
            read(server.endpoint, "pH")
            result = run_server("--port", str(server.port))
            self.assertEqual(result.returncode, 1)
            self.assertNotIn("ready", result.stdout)
            self.assertIn("the port is in use", result.stderr)
            self.assertEqual(read(server.endpoint, "faulty")[1][0][0], "BadSensorFailure")

    def test_restart_keeps_the_port(self):
        with PhServer() as server:
            port = server.port
            read(server.endpoint, "pH")
            server.restart()
            self.assertEqual(server.port, port)
            self.assertEqual(read(server.endpoint, "faulty")[1][0][0], "BadSensorFailure")


class SecurityTest(unittest.TestCase):
    def test_security_offers_signed_and_encrypted_endpoints_and_hands_out_its_certificate(self):
        with PhServer(security=True, write_certificate=True) as server:
            result = probe("endpoints", server.endpoint)
            der = server.certificate_path.read_bytes()
            # Sessions without security are refused; discovery still works.
            refused, _ = read(server.endpoint, "pH")
        self.assertEqual(result.returncode, 0, result.stderr)
        prefix = "http://opcfoundation.org/UA/SecurityPolicy#"
        expected = {(prefix + "None", "None")} | {
            (prefix + policy, mode)
            for policy in ("Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss")
            for mode in ("Sign", "SignAndEncrypt")}
        self.assertEqual({tuple(line.split()) for line in result.stdout.splitlines()}, expected)
        self.assertEqual(der[0], 0x30)  # a DER sequence, not PEM text
        self.assertIn(b"urn:norvane:VirtualPhServer", der)
        self.assertIn(b"localhost", der)
        self.assertNotEqual(refused.returncode, 0)

    def test_username_logins(self):
        with PhServer(users=[("ann", "secret")], ph=7.0) as server:
            cases = [
                (None, "BadIdentityTokenRejected"),  # anonymous is refused
                ("ann:wrong", "BadUserAccessDenied"),
                ("bob:secret", "BadUserAccessDenied"),
                ("ann:secret", None),
            ]
            for user, refusal in cases:
                with self.subTest(user=user):
                    result, rows = read(server.endpoint, "pH", user=user)
                    if refusal is None:
                        self.assertEqual(result.returncode, 0, result.stderr)
                        self.assertEqual(rows, [("Good", "7")])
                    else:
                        self.assertEqual(result.returncode, 1)
                        self.assertIn(refusal, result.stderr)

    def test_allow_anonymous_next_to_users(self):
        with PhServer(users=["ann:secret"], allow_anonymous=True, ph=7.0) as server:
            self.assertEqual(read(server.endpoint, "pH")[1], [("Good", "7")])


class HistoryTest(unittest.TestCase):
    """Raw history of a meter updated every 10 ms."""

    @classmethod
    def setUpClass(cls):
        # A minute of history: far more than the tests' intervals, which a
        # slow (sanitized) run must not see expire between two reads.
        cls.server = PhServer(interval=10, history=60, bulk=1).start()
        cls.addClassCleanup(cls.server.stop)
        cls.started = now_ticks()
        time.sleep(2.0)
        cls.seq = NODE + "sequence"

    def test_an_interval_reads_every_update_once_whatever_the_paging(self):
        end = now_ticks() - 2_000_000  # 0.2 s ago: nothing more arrives in it
        start = end - 10_000_000
        values, tail = history(self.server.endpoint, self.seq, start, end)
        self.assertEqual(tail[:4], ["result", "Good", "requests", "1"])
        numbers = [int(v) for _, _, v in values]
        self.assertGreater(len(numbers), 20)
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))))
        times = [t for t, _, _ in values]
        self.assertEqual(times, sorted(set(times)))
        self.assertTrue(start <= times[0] and times[-1] < end)
        for per_request in (1, 7, len(values), len(values) + 1):
            with self.subTest(per_request=per_request):
                paged, tail = history(self.server.endpoint, self.seq, start, end, per_request)
                self.assertEqual(paged, values)
                self.assertEqual(int(tail[3]), max(1, math.ceil(len(values) / per_request)))
        # Another variable of the same updates carries the same timestamps.
        ph, _ = history(self.server.endpoint, NODE + "pH", start, end)
        self.assertEqual([t for t, _, _ in ph], times)

    def test_bounds_and_direction(self):
        end = now_ticks() - 2_000_000
        values, _ = history(self.server.endpoint, self.seq, end - 5_000_000, end)
        t = [v[0] for v in values]
        seq = [int(v[2]) for v in values]
        future = now_ticks() + 36_000_000_000
        endpoint = self.server.endpoint
        cases = [
            # (start, end, options, expected sequence numbers or statuses)
            ("start in, end out", t[2], t[5], [], seq[2:5]),
            ("bounds at exact times", t[2], t[5], ["--bounds"], seq[2:6]),
            ("bounds between times", t[2] + 1, t[5] - 1, ["--bounds"], seq[2:6]),
            ("backwards", t[5], t[2], [], seq[5:2:-1]),
            ("backwards with bounds", t[5] - 1, t[2] + 1, ["--bounds"], seq[5:1:-1]),
            ("one time", t[3], t[3], [], seq[3:4]),
            # The first request's values only.
            ("open end", t[3], 0, [3, "--release-after", 1], seq[3:6]),
            ("open start", 0, t[3], [3, "--release-after", 1], seq[3:0:-1]),
        ]
        for name, start, stop, options, expected in cases:
            with self.subTest(name):
                got, tail = history(endpoint, self.seq, start, stop, *options)
                self.assertEqual([int(v) for _, _, v in got], expected)
                self.assertEqual(tail[1], "Good")
        statuses = [
            ("future", future, future + 10, [], [], "GoodNoData"),
            ("future with bounds", future, future + 10, ["--bounds"], ["Good", "BadBoundNotFound"], "Good"),
            ("both open", 0, 0, [5], [], "BadInvalidTimestampArgument"),
            ("open end without a count", t[3], 0, [], [], "BadInvalidTimestampArgument"),
        ]
        for name, start, stop, options, expected, result in statuses:
            with self.subTest(name):
                got, tail = history(endpoint, self.seq, start, stop, *options)
                self.assertEqual([status for _, status, _ in got], expected)
                self.assertEqual(tail[1], result)

    def test_release_ends_the_paging(self):
        end = now_ticks() - 2_000_000
        values, tail = history(self.server.endpoint, self.seq, end - 5_000_000, end, 5, "--release-after", 1)
        self.assertEqual(len(values), 5)
        self.assertEqual(tail, ["result", "Good", "requests", "2"])

    def test_keeps_values_for_the_time_asked_and_the_newest_always(self):
        with PhServer(interval=10, history=1.0) as server:
            started = now_ticks()
            time.sleep(2.5)
            asked = now_ticks()
            values, _ = history(server.endpoint, self.seq, started - 100_000_000, asked)
            oldest_age = (asked - values[0][0]) / 1e7
            self.assertLess(oldest_age, 1.0 + 1.0)  # kept 1 s, give or take a turn of the loop
            faulty, _ = history(server.endpoint, NODE + "faulty", started - 100_000_000, now_ticks())
        self.assertEqual([(s, v) for _, s, v in faulty], [("BadSensorFailure", "7")])

    def test_historizing_is_declared_and_plain_nodes_have_no_history(self):
        result = probe("read", self.server.endpoint, NODE + "pH", NODE + "bulk.0", "--attribute", "20")
        self.assertEqual(result.stdout.splitlines(), ["Good true", "Good false"])
        result = probe("read", self.server.endpoint, NODE + "pH", "ns=2;s=Line1.Meter01.pH", "--attribute", "17")
        self.assertEqual(result.stdout.splitlines(), ["Good 5", "Good 5"])  # CurrentRead | HistoryRead
        cases = [(NODE + "bulk.0", "BadHistoryOperationUnsupported"), (NODE + "nothing", "BadNodeIdUnknown")]
        for node, status in cases:
            with self.subTest(node):
                self.assertEqual(history(self.server.endpoint, node, 1, now_ticks())[1][1], status)


class PlantTest(unittest.TestCase):
    def test_namespace_padding_moves_the_index(self):
        for padding, index in ((None, 2), (3, 5)):
            with self.subTest(padding=padding), PhServer(namespace_padding=padding) as server:
                result = probe("namespaces", server.endpoint)
                uris = dict(line.split(" ", 1) for line in result.stdout.splitlines())
                self.assertEqual(uris[str(index)], "urn:norvane:virtual-ph-server")
                self.assertEqual(len(uris), index + 1)
                if padding:
                    self.assertEqual(uris["2"], "urn:norvane:padding:1")
                rows = read(server.endpoint, "faulty")[1] if index == 2 else [
                    tuple(line.split(" ", 1)) for line in
                    probe("read", server.endpoint, f"ns={index};s=Line1.Meter01.faulty",
                          f"ns={index};s=VirtualPhMeter01.faulty", NODE + "faulty").stdout.splitlines()]
                self.assertEqual(rows[0], ("BadSensorFailure", "7"))
                if padding:
                    self.assertEqual(rows[1:], [("BadSensorFailure", "7"), ("BadNodeIdUnknown", "-")])

    def test_fifty_meters_browse_with_a_cycle_and_continuation_points(self):
        # A long update period: no update falls between the reads below.
        with PhServer(meters=50, seed=5, interval=60000, limits={"max-references-per-node": 10}) as server:
            def browse(node):
                result = probe("browse", server.endpoint, "ns=2;s=" + node)
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.splitlines()
                return [line.split(" ") for line in lines[:-1]], int(lines[-1].split()[1])

            meters, requests = browse("Line1")
            expected = [[f"2:Meter{k:02d}", f"ns=2;s=Line1.Meter{k:02d}", "Object"] for k in range(1, 51)]
            self.assertEqual(sorted(meters), sorted(expected + [["2:Links", "ns=2;s=Line1.Links", "Object"]]))
            self.assertEqual(requests, 6)  # 51 references, 10 per answer
            variables, _ = browse("Line1.Meter50")
            self.assertEqual([v[0] for v in variables],
                             ["2:pH", "2:temperature", "2:sequence", "2:faulty", "2:uncertain"])
            self.assertEqual(browse("Line1.Links")[0], [["2:Line1", "ns=2;s=Line1", "Object"]])
            result = probe("read", server.endpoint, NODE + "pH",
                           *[f"ns=2;s=Line1.Meter{k:02d}.pH" for k in range(1, 51)])
            values = [line.split(" ")[1] for line in result.stdout.splitlines()]
            self.assertEqual(values[0], values[1])  # VirtualPhMeter01 is Meter01
            self.assertEqual(len(set(values[1:])), 50)  # each drifts on its own


class EventsTest(unittest.TestCase):
    MESSAGE = re.compile(r"pH (\d+\.\d+) (above|below|back below|back above) the (high|low) limit (\d+(?:\.\d+)?)$")

    def test_limit_crossings_raise_events_in_turn(self):
        # The set point on a limit: the noise crosses it while a meter's slow
        # drift stays near it, which may take a while for any one meter;
        # twenty meters make crossings frequent.
        cases = [
            ("high", {"set_point": 7.5, "alarm_high": 7.5}, ("above", "back below")),
            ("low", {"set_point": 6.5, "alarm_low": 6.5, "alarm_high": 9}, ("below", "back above")),
        ]
        for name, options, (leave, back) in cases:
            set_point = options.pop("set_point")
            with self.subTest(name), PhServer(interval=10, history=60, meters=20, args=["--set-point", set_point],
                                              **options) as server:
                result = probe("events", server.endpoint, "i=2253", "60", "6")
                self.assertEqual(result.returncode, 0, result.stderr)
                events = [line.split("\t") for line in result.stdout.splitlines()[1:]]
                self.assertEqual(len(events), 6, result.stdout)
                limit = options[f"alarm_{name}"]
                leaving = {}
                for severity, source, node, ticks, message in events:
                    match = self.MESSAGE.match(message)
                    self.assertIsNotNone(match, message)
                    ph, direction, which, shown_limit = match.groups()
                    self.assertEqual((which, float(shown_limit)), (name, limit))
                    self.assertIn(direction, (leave, back))
                    leaving.setdefault(source, []).append(direction == leave)
                    self.assertEqual(int(severity), 700 if leaving[source][-1] else 300)
                    self.assertRegex(source, r"^Meter\d\d$")
                    self.assertEqual(node, f"ns=2;s=Line1.{source}")
                    outside = float(ph) > limit if name == "high" else float(ph) < limit
                    self.assertEqual(outside, leaving[source][-1], message)
                    # Time is the update's: the meter's pH at that time is the one shown.
                    at, _ = history(server.endpoint, f"ns=2;s=Line1.{source}.pH", int(ticks), int(ticks))
                    self.assertEqual(len(at), 1)
                    self.assertAlmostEqual(float(at[0][2]), float(ph), delta=0.006)
                # Per meter, leaving and returning take turns; a subscription
                # may start with either.
                for turns in leaving.values():
                    self.assertEqual([a != b for a, b in zip(turns, turns[1:])], [True] * (len(turns) - 1))

    def test_periodic_events_go_round_the_meters(self):
        with PhServer(meters=3, alarm_every=5) as server:
            result = probe("events", server.endpoint, "i=2253", "30", "50")
        events = [line.split("\t") for line in result.stdout.splitlines()[1:]]
        self.assertEqual(len(events), 50, result.stderr)
        numbers = [int(re.match(r"periodic event (\d+): pH \d+\.\d+$", e[4]).group(1)) for e in events]
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + 50)))
        self.assertEqual([e[1] for e in events], [f"Meter{(n - 1) % 3 + 1:02d}" for n in numbers])
        self.assertEqual({e[0] for e in events}, {"100"})


class LimitsTest(unittest.TestCase):
    def test_operation_limits_are_declared_and_enforced(self):
        limits = {"max-nodes-per-read": 10, "max-nodes-per-browse": 5, "max-monitored-items-per-call": 4,
                  "max-nodes-per-history-read": 3}
        with PhServer(history=10, limits=limits) as server:
            declared = probe("read", server.endpoint, "i=11705", "i=11710", "i=11714", "i=12165").stdout.split()
            self.assertEqual(declared, ["Good", "10", "Good", "5", "Good", "4", "Good", "3"])
            for service, limit in (("read", 10), ("browse", 5), ("monitor", 4), ("history", 3)):
                for count, status in ((limit, "Good"), (limit + 1, "BadTooManyOperations")):
                    with self.subTest(service=service, count=count):
                        result = probe("batch", server.endpoint, service, str(count), NODE + "pH")
                        self.assertEqual(result.stdout.strip(), status, result.stderr)

    def test_sessions_and_subscriptions_last_as_long_as_asked(self):
        cases = [
            # asked (session ms, publishing ms, lifetime count, keep-alive count) -> granted
            ((600_000, 10, 60_000, 10), ["session 600000", "subscription 10 60000 10"]),
            ((7_200_000, 1000, 1_000_000, 50), ["session 3.6e+06", "subscription 1000 360000 50"]),
        ]
        with PhServer() as server:
            for asked, granted in cases:
                with self.subTest(asked=asked):
                    result = probe("timeouts", server.endpoint, *[str(a) for a in asked])
                    self.assertEqual(result.stdout.splitlines(), granted, result.stderr)


if __name__ == "__main__":
    unittest.main()
