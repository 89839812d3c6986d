"""The simulated pH meter's options and variables, checked with ph-probe."""

import subprocess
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


def run_server(*args):
    return subprocess.run([str(server_executable()), *args], capture_output=True, text=True, timeout=TIMEOUT)


class CommandLineTest(unittest.TestCase):
    def test_help_lists_every_option_and_variable(self):
        result = run_server("--help")
        self.assertEqual(result.returncode, 0)
        for option in ("--host", "--port", "--set-point", "--ph", "--temperature", "--seed", "--interval", "--bulk",
                       "--log-level", "--verbose", "--help", "--security", "--certificate", "--private-key",
                       "--write-certificate", "--user", "--allow-anonymous", "--allow-insecure"):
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


if __name__ == "__main__":
    unittest.main()
