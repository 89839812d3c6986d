"""The live OPC UA read op "opcua_read" against the simulated pH meter."""

import copy
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from pathlib import Path

import ravelin
import _gantree_live
import _mirlow  # noqa: F401 - the window and the average for the pipeline

from live_support import SLACK, Forwarder, Peer, sessions_of
from ph_server import PhServer, free_port

PH = 6.25
TEMPERATURE = 21.5
NODE = "ns=2;s=VirtualPhMeter01."
PREFIX = "opcua_read_op: "


def read(payload):
    ravelin.run_op("opcua_read", payload)
    return payload


def dead_endpoint():
    return f"opc.tcp://127.0.0.1:{free_port()}/VirtualPhServer"


def moving_mean(endpoint, runs, **keys):
    """Runs the read -> window -> average pipeline; returns the last payload."""
    pipeline = ravelin.Pipeline(["opcua_read", "fifo_window_buffer", "average"])
    fifo = f"live-{time.monotonic_ns()}"
    for _ in range(runs):
        payload = pipeline.run({"endpoint": endpoint, "windowSize": 5, "fifoId": fifo, **keys})
    return payload


class ImportTest(unittest.TestCase):
    def test_import_registers_the_ops_and_adds_only_the_session_functions(self):
        script = textwrap.dedent("""
            import ravelin
            before = set(ravelin.registered_ops())
            import _gantree_live
            print(sorted(set(ravelin.registered_ops()) - before))
            print(sorted(n for n in dir(_gantree_live) if not n.startswith("__")))
        """)
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), ["['opcua_browse', 'opcua_events', 'opcua_history_read', 'opcua_read', 'opcua_subscribe']",
                                                    "['close_sessions', 'sessions', 'subscriptions']"])


class LiveReadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = PhServer(ph=PH, temperature=TEMPERATURE, args=["--bulk", "2000"]).start()
        cls.addClassCleanup(cls.server.stop)

    def payload(self, **keys):
        return {"endpoint": self.server.endpoint, **keys}

    def test_default_nodes_give_readings_with_quality_and_timestamps(self):
        before = time.time()
        p = read(self.payload(values=[1.0, 2.0]))
        after = time.time()
        self.assertEqual(list(p["opcua_readings"]), ["pH", "temperature"])
        ph = p["opcua_readings"]["pH"]
        self.assertEqual(list(ph), ["value", "status", "statusName", "sourceTimestamp", "serverTimestamp"])
        self.assertEqual((ph["value"], ph["status"], ph["statusName"]), (PH, 0, "Good"))
        self.assertEqual(p["opcua_readings"]["temperature"]["value"], TEMPERATURE)
        self.assertLessEqual(before - 5, ph["serverTimestamp"])
        self.assertLessEqual(ph["serverTimestamp"], after + 5)
        self.assertIsInstance(ph["sourceTimestamp"], float)
        self.assertEqual(p["values"], [1.0, 2.0, PH])

    def test_nodes_as_a_list_or_a_dict_and_the_value_node(self):
        cases = [
            ({"nodes": [NODE + "temperature", NODE + "pH"]}, [NODE + "temperature", NODE + "pH"], TEMPERATURE),
            ({"nodes": {"t": NODE + "temperature", "p": NODE + "pH"}, "valueNode": "p"}, ["t", "p"], PH),
            ({"nodes": (NODE + "pH",)}, [NODE + "pH"], PH),
        ]
        for keys, names, appended in cases:
            with self.subTest(keys=keys):
                p = read(self.payload(**keys))
                self.assertEqual(list(p["opcua_readings"]), names)
                self.assertEqual(p["values"], [appended])

    def test_values_of_every_kind_and_nodes_that_fail_alone(self):
        nodes = {
            "float": NODE + "pHFloat",
            "int32": NODE + "pHInt32",
            "sequence": NODE + "sequence",
            "text": NODE + "label",
            "array": NODE + "recentPH",
            "missing": "ns=2;s=NoSuchNode",
            "garbled": "ns=2;x=what",
            "nul": "ns=2;s=VirtualPhMeter01.pH\x00tail",
        }
        readings = read(self.payload(nodes=nodes))["opcua_readings"]
        expected = {
            "float": (PH, "Good"),
            "int32": (float(round(PH)), "Good"),
            "text": (None, "Good"),
            "array": (None, "Good"),
            "missing": (None, "BadNodeIdUnknown"),
            "garbled": (None, "BadNodeIdInvalid"),
            "nul": (None, "BadNodeIdInvalid"),
        }
        for name, (value, status) in expected.items():
            with self.subTest(node=name):
                self.assertEqual((readings[name]["value"], readings[name]["statusName"]), (value, status))
        self.assertIsInstance(readings["sequence"]["value"], float)

    def test_quality_decides_what_reaches_values(self):
        cases = [
            ("faulty", False, "BadSensorFailure", []),
            ("faulty", True, "BadSensorFailure", []),
            ("uncertain", False, "UncertainLastUsableValue", []),
            ("uncertain", True, "UncertainLastUsableValue", None),
            ("label", True, "Good", []),
        ]
        for node, accept, status, values in cases:
            with self.subTest(node=node, acceptUncertain=accept):
                p = read(self.payload(nodes={node: NODE + node}, acceptUncertain=accept))
                reading = p["opcua_readings"][node]
                self.assertEqual(reading["statusName"], status)
                if node != "label":
                    self.assertIsInstance(reading["value"], float)  # sent whatever the status
                self.assertEqual(p["values"], [reading["value"]] if values is None else values)

    def test_starting_list_rules(self):
        cases = [
            ({"values": [1.0], "sampleChunk": [9.0]}, [1.0, PH]),
            ({"values": "not numbers", "sampleChunk": (2, 3)}, [2.0, 3.0, PH]),
            ({"values": [1, None]}, [PH]),
            ({}, [PH]),
        ]
        for keys, values in cases:
            with self.subTest(keys=keys):
                self.assertEqual(read(self.payload(**keys))["values"], values)

    def test_two_thousand_nodes_in_one_call(self):
        nodes = [f"{NODE}bulk.{i}" for i in range(2000)]
        readings = read(self.payload(nodes=nodes))["opcua_readings"]
        self.assertEqual(list(readings), nodes)
        self.assertTrue(all(r["statusName"] == "Good" and isinstance(r["value"], float) for r in readings.values()))

    def test_bad_input_raises_value_error_before_any_connection(self):
        missing = os.path.join(tempfile.gettempdir(), "no-such-password-file")
        cases = [
            ({"endpoint": 4840}, '"endpoint" must be a str'),
            ({"nodes": "ns=2;s=x"}, '"nodes" must be a list'),
            ({"nodes": []}, '"nodes" names no node'),
            ({"nodes": [1]}, '"nodes" must list str'),
            ({"nodes": {"a": 1}}, '"nodes" must map str'),
            ({"nodes": ["a", "a"]}, "names a twice"),
            ({"valueNode": "pressure"}, '"valueNode" pressure names none of the nodes'),
            ({"acceptUncertain": 1}, '"acceptUncertain" must be a bool'),
            ({"timeoutMs": 1.5}, '"timeoutMs" must be an int'),
            ({"timeoutMs": 0}, '"timeoutMs" must be from 1'),
            ({"securityMode": "Encrypt"}, 'unknown "securityMode" Encrypt'),
            ({"securityMode": "Sign", "securityPolicy": "Basic128Rsa15"}, 'unknown "securityPolicy" Basic128Rsa15'),
            ({"username": "alice"}, '"username" and "passwordFile" go together'),
            ({"username": "alice", "passwordFile": missing}, "cannot read password file " + missing),
            ({"password": "secret"}, '"passwordFile"'),
            ({"certificate": "c.der"}, '"certificate" and "privateKey" go together'),
            ({"trustedCertificates": "c.der"}, '"trustedCertificates" must be a list'),
            ({"securityMode": "Sign", "trustedCertificates": [missing]}, "cannot read trusted certificate"),
        ]
        for keys, message in cases:
            with self.subTest(keys=keys):
                # A dead endpoint: a connection attempt would fail differently.
                p = {"endpoint": dead_endpoint(), **keys}
                before = copy.deepcopy(p)
                with self.assertRaises(ValueError) as caught:
                    read(p)
                self.assertTrue(str(caught.exception).startswith(PREFIX), caught.exception)
                self.assertIn(message, str(caught.exception))
                self.assertEqual(p, before)

    def test_a_long_pipeline_run_keeps_one_session(self):
        before = [s["reads"] for s in sessions_of(self.server.endpoint)]
        payload = moving_mean(self.server.endpoint, 2000)
        self.assertEqual(payload["window"], [PH] * 5)
        self.assertEqual(payload["mean"], PH)
        (stats,) = sessions_of(self.server.endpoint)
        self.assertEqual(stats["reads"] - (before[0] if before else 0), 2000)
        self.assertEqual(stats["reconnects"], 0)

    def test_threads_share_a_session_and_run_side_by_side(self):
        errors, results = [], []

        def worker():
            try:
                for _ in range(50):
                    results.append(read(self.payload())["values"][-1])
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(results, [PH] * 400)
        mine = sessions_of(self.server.endpoint)
        self.assertEqual(len(mine), 1)

    def test_a_forked_child_uses_a_session_of_its_own(self):
        read(self.payload())
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                fresh = _gantree_live.sessions() == []
                code = 0 if fresh and read(self.payload())["values"] == [PH] else 2
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        # The parent's session is untouched by the child.
        self.assertEqual(read(self.payload())["values"], [PH])

    def test_the_interpreter_lock_is_released_while_waiting(self):
        peer = Peer("silent")
        self.addCleanup(peer.stop)
        ticks = []
        stop = threading.Event()

        def ticker():
            while not stop.is_set():
                ticks.append(1)
                time.sleep(0.01)

        t = threading.Thread(target=ticker)
        t.start()
        with self.assertRaises(RuntimeError):
            read({"endpoint": peer.endpoint, "timeoutMs": 500})
        stop.set()
        t.join()
        self.assertGreater(len(ticks), 10)


class SessionLifeTest(unittest.TestCase):
    def test_restarted_server_serves_the_next_call(self):
        server = PhServer(port=free_port(), ph=PH).start()
        self.addCleanup(server.stop)
        p = {"endpoint": server.endpoint}
        read(dict(p))
        server.stop()
        server.start()  # same port
        self.assertEqual(read(dict(p))["values"], [PH])
        (stats,) = sessions_of(server.endpoint)
        self.assertEqual((stats["state"], stats["reconnects"], stats["reads"]), ("connected", 1, 2))

    def test_backoff_keeps_a_dead_endpoint_quiet_and_every_call_fast(self):
        peer = Peer("hangs up")
        endpoint = peer.endpoint
        messages = []
        started = time.monotonic()
        for _ in range(100):
            call = time.monotonic()
            with self.assertRaises(RuntimeError) as caught:
                read({"endpoint": endpoint})
            self.assertLess(time.monotonic() - call, SLACK)
            messages.append(str(caught.exception))
        elapsed = time.monotonic() - started
        attempts = peer.stop()
        # One attempt per backoff step (0.5 s, then doubling) at the most.
        self.assertGreaterEqual(attempts, 1)
        self.assertLessEqual(attempts, 3 + int(elapsed / 0.4))
        self.assertTrue(messages[0].startswith(f"{PREFIX}connect failed for endpoint {endpoint}: "), messages[0])
        self.assertRegex(messages[-1], rf"^{PREFIX}endpoint {endpoint} unavailable: Bad\w+ \(next attempt in \d+\.\d s\)$")
        (stats,) = sessions_of(endpoint)
        self.assertEqual(stats["state"], "backoff")
        self.assertGreater(stats["retryInSeconds"], 0.0)
        self.assertEqual(stats["failures"], 100)

    def test_backoff_ends_and_a_server_that_came_back_is_used(self):
        port = free_port()
        endpoint = f"opc.tcp://127.0.0.1:{port}/VirtualPhServer"
        with self.assertRaisesRegex(RuntimeError, "connect failed"):
            read({"endpoint": endpoint})
        failed = time.monotonic()
        with self.assertRaisesRegex(RuntimeError, "unavailable"):
            read({"endpoint": endpoint})
        server = PhServer(port=port, ph=PH).start()
        self.addCleanup(server.stop)
        time.sleep(max(0.0, failed + 0.7 - time.monotonic()))  # the first step is 0.5 s, +-20 %
        self.assertEqual(read({"endpoint": endpoint})["values"], [PH])

    def test_a_silent_peer_is_bounded_by_the_timeout(self):
        peer = Peer("silent")
        self.addCleanup(peer.stop)
        for timeout_ms in (200, 600):
            with self.subTest(timeoutMs=timeout_ms):
                _gantree_live.close_sessions()  # no backoff left from the case before
                started = time.monotonic()
                with self.assertRaisesRegex(RuntimeError, f"^{PREFIX}connect failed for endpoint .*: BadTimeout$"):
                    read({"endpoint": peer.endpoint, "timeoutMs": timeout_ms})
                self.assertLess(time.monotonic() - started, timeout_ms / 1000 + SLACK)

    def test_a_server_frozen_mid_session_is_bounded_by_the_timeout(self):
        with PhServer(ph=PH) as server:
            endpoint = server.endpoint
            read({"endpoint": endpoint})
            os.kill(server.pid, signal.SIGSTOP)
            try:
                started = time.monotonic()
                with self.assertRaisesRegex(RuntimeError, f"^{PREFIX}read failed for endpoint .*: BadTimeout$"):
                    read({"endpoint": endpoint, "timeoutMs": 300})
                self.assertLess(time.monotonic() - started, 0.3 + SLACK)
            finally:
                os.kill(server.pid, signal.SIGCONT)
            # A timed-out read is no failed connect: no backoff, a new session at once.
            self.assertEqual(read({"endpoint": endpoint})["values"], [PH])

    def test_cut_connections_resume_the_same_session(self):
        # A connection that breaks between calls is opened again and the
        # session activated on it: no session is left behind on the server
        # for each cut, so its session limit is never reached.
        with PhServer(ph=PH) as server:
            forwarder = Forwarder(server.port)
            self.addCleanup(forwarder.stop)
            for _ in range(100):
                self.assertEqual(read({"endpoint": forwarder.endpoint, "timeoutMs": 2000})["values"], [PH])
                forwarder.cut()
            (stats,) = sessions_of(forwarder.endpoint)
            self.assertEqual((stats["failures"], stats["reconnects"], stats["resumes"]), (0, 0, 99))
            _gantree_live.close_sessions()
            self.assertEqual(sessions_of(forwarder.endpoint), [])
            # A new session of another client is still welcome.
            self.assertEqual(read({"endpoint": server.endpoint, "timeoutMs": 2000})["values"], [PH])

    def test_close_sessions_waits_for_running_calls_and_never_doubles_a_session(self):
        # Calls that start while close_sessions() runs wait for it and then
        # share one new session: there are never two sessions of one key.
        with PhServer(ph=PH) as server:
            stop = time.monotonic() + 3
            errors, counts = [], []

            def reader():
                while time.monotonic() < stop:
                    try:
                        read({"endpoint": server.endpoint})
                    except Exception as e:  # noqa: BLE001 - collected and reported below
                        errors.append(e)

            def closer():
                while time.monotonic() < stop:
                    time.sleep(0.03)
                    _gantree_live.close_sessions()
                    counts.append(len(sessions_of(server.endpoint)))

            threads = [threading.Thread(target=reader) for _ in range(4)] + [threading.Thread(target=closer)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(errors, [])
            self.assertGreater(len(counts), 10)
            self.assertLessEqual(max(counts), 1)

    def test_close_sessions_closes_and_the_next_call_reconnects(self):
        with PhServer(ph=PH) as server:
            read({"endpoint": server.endpoint})
            self.assertGreaterEqual(_gantree_live.close_sessions(), 1)
            self.assertEqual(_gantree_live.sessions(), [])
            self.assertEqual(_gantree_live.close_sessions(), 0)
            self.assertEqual(read({"endpoint": server.endpoint})["values"], [PH])


class SecurityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.dir.cleanup)
        d = Path(cls.dir.name)
        cls.server_cert = d / "server.der"
        cls.server = PhServer(ph=PH, args=["--security", "--write-certificate", cls.server_cert,
                                           "--user", "alice:wonderland"]).start()
        cls.addClassCleanup(cls.server.stop)
        cls.password = d / "password"
        cls.password.write_text("wonderland\n")
        cls.wrong = d / "wrong"
        cls.wrong.write_text("looking-glass\n")
        der = cls.server_cert.read_bytes()
        import base64
        cls.server_pem = d / "server.pem"
        body = "\n".join(textwrap.wrap(base64.b64encode(der).decode(), 64))
        cls.server_pem.write_text(f"-----BEGIN CERTIFICATE-----\n{body}\n-----END CERTIFICATE-----\n")

    def secure(self, **keys):
        return {"endpoint": self.server.endpoint, "securityMode": "SignAndEncrypt", "username": "alice",
                "passwordFile": str(self.password), "trustedCertificates": [str(self.server_cert)], **keys}

    def test_every_policy_with_a_user(self):
        for mode in ("Sign", "SignAndEncrypt"):
            for policy in ("Basic256Sha256", "Aes128Sha256RsaOaep", "Aes256Sha256RsaPss"):
                with self.subTest(mode=mode, policy=policy):
                    p = read(self.secure(securityMode=mode, securityPolicy=policy))
                    self.assertEqual(p["values"], [PH])
        (stats,) = [s for s in _gantree_live.sessions()
                    if s["endpoint"] == self.server.endpoint and s["securityPolicy"] == "Aes256Sha256RsaPss"
                    and s["securityMode"] == "SignAndEncrypt"]
        self.assertEqual(stats["username"], "alice")

    def test_a_pem_trust_file_works_like_der(self):
        self.assertEqual(read(self.secure(trustedCertificates=[str(self.server_pem)]))["values"], [PH])

    def test_refusals_name_the_status(self):
        cases = [
            ({"passwordFile": str(self.wrong)}, "BadUserAccessDenied"),
            ({"trustedCertificates": []}, "BadCertificateUntrusted"),
            ({"securityMode": "None", "trustedCertificates": []}, "Bad"),
        ]
        for keys, status in cases:
            with self.subTest(keys=keys):
                with self.assertRaises(RuntimeError) as caught:
                    read(self.secure(**keys))
                self.assertTrue(str(caught.exception).startswith(f"{PREFIX}connect failed for endpoint"))
                self.assertIn(status, str(caught.exception))

    def test_the_pipeline_runs_over_sign_and_encrypt(self):
        keys = self.secure()
        del keys["endpoint"]
        self.assertEqual(moving_mean(self.server.endpoint, 20, **keys)["mean"], PH)

    @unittest.skipIf(shutil.which("openssl") is None, "openssl is not installed")
    def test_a_client_certificate_of_ones_own_in_pem(self):
        d = Path(self.dir.name)
        made = subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=pipeline",
             "-addext", "subjectAltName=URI:urn:example:pipeline,DNS:localhost",
             "-keyout", str(d / "client.key.pem"), "-out", str(d / "client.pem")], capture_output=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        keys = self.secure(certificate=str(d / "client.pem"), privateKey=str(d / "client.key.pem"))
        self.assertEqual(read(keys)["values"], [PH])

    def test_hostile_files_are_refused_before_any_connection(self):
        # Named pipes without a writer, endless devices, directories, empty,
        # oversized and unparseable files: each a ValueError naming the file,
        # at once, with the payload unchanged.
        d = Path(self.dir.name)
        fifo = d / "fifo"
        if not fifo.exists():
            os.mkfifo(fifo)
        empty = d / "empty"
        empty.write_bytes(b"")
        big = d / "big"
        big.write_bytes(b"x" * (2 << 20))
        text = d / "text"
        text.write_text("not a certificate\n")
        pem = str(self.server_pem)
        cases = [
            ("passwordFile", str(fifo), "password file {} is not a regular file"),
            ("passwordFile", "/dev/zero", "password file {} is not a regular file"),
            ("passwordFile", str(d), "password file {} is not a regular file"),
            ("passwordFile", str(big), "password file {} is larger than 65536 bytes"),
            ("certificate", str(fifo), "certificate {} is not a regular file"),
            ("certificate", "/dev/zero", "certificate {} is not a regular file"),
            ("certificate", str(empty), "certificate {} is empty"),
            ("certificate", str(d), "certificate {} is not a regular file"),
            ("certificate", str(big), "certificate {} is larger than 1048576 bytes"),
            ("certificate", str(text), "certificate {} is not a certificate"),
            ("privateKey", str(fifo), "private key {} is not a regular file"),
            ("privateKey", str(empty), "private key {} is empty"),
            ("privateKey", pem, "private key {} is not a private key"),
            ("trustedCertificates", str(fifo), "trusted certificate {} is not a regular file"),
            ("trustedCertificates", str(empty), "trusted certificate {} is empty"),
        ]
        for key, path, message in cases:
            with self.subTest(key=key, path=path):
                # The other half of a certificate pair is a sound file.
                keys = {"certificate": {"certificate": path, "privateKey": pem},
                        "privateKey": {"certificate": str(self.server_cert), "privateKey": path},
                        "trustedCertificates": {key: [path]}}.get(key, {key: path})
                p = self.secure(**keys, endpoint=dead_endpoint(), timeoutMs=500)
                before = copy.deepcopy(p)
                started = time.monotonic()
                with self.assertRaises(ValueError) as caught:
                    read(p)
                self.assertEqual(str(caught.exception), PREFIX + message.format(path))
                self.assertEqual(p, before)
                self.assertLess(time.monotonic() - started, SLACK)

    @unittest.skipIf(os.environ.get("NORVANE_SANITIZE"),
                     "a child forked while another thread allocates can stop in the sanitizer's own allocator")
    def test_fork_during_the_first_secure_call(self):
        # The process makes its client certificate on its first secure call,
        # under a lock; a child forked meanwhile must not wait for that lock
        # for ever. Each delay in a fresh interpreter (the certificate is made
        # once per process).
        code = textwrap.dedent(f"""
            import os, sys, threading, time
            import ravelin, _gantree_live
            secure = {self.secure(timeoutMs=3000)!r}
            t = threading.Thread(target=lambda: ravelin.run_op("opcua_read", dict(secure)))
            t.start()
            time.sleep(float(sys.argv[1]) / 1000)
            pid = os.fork()
            if pid == 0:
                try:
                    ravelin.run_op("opcua_read", dict(secure))
                    os._exit(0)
                except Exception:
                    os._exit(1)
            end = time.monotonic() + 20
            while time.monotonic() < end:
                got, status = os.waitpid(pid, os.WNOHANG)
                if got:
                    print(os.waitstatus_to_exitcode(status), flush=True)
                    break
                time.sleep(0.05)
            else:
                print("hung", flush=True)
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            t.join()
        """)
        for delay in (1, 5, 15, 40):
            with self.subTest(fork_after_ms=delay):
                done = subprocess.run([sys.executable, "-c", code, str(delay)], capture_output=True, text=True,
                                      timeout=90)
                self.assertEqual(done.stdout.strip(), "0", done.stderr[-500:])

    def test_trust_any_server(self):
        self.assertEqual(read(self.secure(trustedCertificates=[], trustAnyServer=True))["values"], [PH])


class SilenceTest(unittest.TestCase):
    def test_nothing_is_printed(self):
        with PhServer(ph=PH) as server:
            script = textwrap.dedent(f"""
                import ravelin, _gantree_live
                for endpoint in ({server.endpoint!r}, {dead_endpoint()!r}):
                    for _ in range(3):
                        try:
                            ravelin.run_op("opcua_read", {{"endpoint": endpoint}})
                        except RuntimeError:
                            pass
                _gantree_live.close_sessions()
            """)
            done = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=60)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))


if __name__ == "__main__":
    unittest.main()
