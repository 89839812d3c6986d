"""scripts/demo end to end: the simulator, the six ops, the files it promises."""

import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

import ravelin
import _tarrowby  # noqa: F401  (registers the checkpoint op, for the gap-check fixture)

from duckdb_reader import query

SOURCE = Path(os.environ.get("NORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD = Path(os.environ.get("NORVANE_BUILD_DIR", SOURCE / "build"))
DEMO = SOURCE / "scripts" / "demo"
SVG = "{http://www.w3.org/2000/svg}"
TIMEOUT = 180

sys.path.insert(0, str(SOURCE / "tools" / "demo"))
import norvane_demo  # noqa: E402


def demo_env():
    # The build exists under ctest: the demo uses it as it is, with the
    # interpreter running the tests.
    return dict(os.environ, NORVANE_BUILD_DIR=str(BUILD), PYTHON=sys.executable)


def run_demo(out, *args):
    return subprocess.run([str(DEMO), "--no-build", "--out", str(out), *args], env=demo_env(),
                          capture_output=True, text=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL)


def server_pid(output):
    match = re.search(r"started virtual-ph-server \(pid (\d+)\)", output)
    return int(match.group(1)) if match else None


def server_alive(pid):
    try:
        return b"virtual-ph-server" in Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return False


def read_until(stream, marker, timeout):
    """What the stream gave until `marker` showed up, or the time ran out."""
    seen = b""
    deadline = time.monotonic() + timeout
    while marker not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(stream.fileno(), 4096) if ready else b""
        if ready and not chunk:
            break
        seen += chunk
    return seen


def run_id(output):
    return re.search(r"run (demo-\S+):", output).group(1)


def table(run, kind):
    return f"{kind}_{run.replace('-', '_')}" + ("_C" if kind == "data" else "")


def csv_means(path):
    return [float(line.split(",")[0]) for line in path.read_text().splitlines()[1:]]


class LiveRun(unittest.TestCase):
    """One run of `scripts/demo --steps 5 --interval 0.1 --window 20` into a fresh folder."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = Path(cls.tmp.name) / "out"
        cls.result = run_demo(cls.out, "--steps", "5", "--interval", "0.1", "--window", "20")
        cls.run_id = run_id(cls.result.stdout)
        cls.db = str(cls.out / "norvane_demo.duckdb")
        match = re.search(r"^  samples +(\d+) \(", cls.result.stdout, re.M)
        cls.samples = int(match.group(1)) if match else None

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_succeeds_and_prints_the_summary(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        out = self.result.stdout
        self.assertEqual(len(re.findall(r"^step +\d/5 ", out, re.M)), 5, out)
        self.assertIn("through opcua_subscribe", out)
        for label in ("overflows       0", "last pH", "moving mean", "DuckDB summary", "time per step",
                      str(self.out / "ph_stats.csv"), str(self.out / "norvane_demo.duckdb"),
                      str(self.out / "ph_chart.svg")):
            self.assertIn(label, out)
        self.assertNotIn("OPC UA log", out)
        self.assertFalse((self.out / "opcua.log").exists())
        # Five steps with the meter updating every 10 ms: many samples each.
        self.assertGreater(self.samples, 10, out)

    def test_the_sequence_verdict_is_no_gap_and_matches_the_file(self):
        verdict = re.search(r"^  sequence +no gap \((\d+)\.\.(\d+), (\d+) samples\)$", self.result.stdout, re.M)
        self.assertIsNotNone(verdict, self.result.stdout)
        first, last, count = map(int, verdict.groups())
        (stored,) = query(self.db, f"SELECT min(sequence), max(sequence), count(*), count(DISTINCT sequence), "
                                   f"count(DISTINCT sample_id) FROM {table(self.run_id, 'sequence')}")
        self.assertEqual(tuple(map(int, stored)), (first, last, count, count, 5))
        self.assertEqual(last - first + 1, count)
        # The meter's pH changes at every update: one pH sample per count.
        self.assertEqual(count, self.samples)

    def test_server_is_stopped(self):
        pid = server_pid(self.result.stdout)
        self.assertIsNotNone(pid, self.result.stdout)
        self.assertFalse(server_alive(pid))

    def test_every_sample_goes_through_the_window_into_csv_and_duckdb(self):
        rows = query(self.db, f"SELECT sample_id, value FROM {table(self.run_id, 'data')} ORDER BY sample_id, idx")
        self.assertEqual(len(rows), self.samples)
        self.assertEqual({int(r[0]) for r in rows}, {1, 2, 3, 4, 5})
        values = [float(r[1]) for r in rows]
        self.assertTrue(all(0.0 <= v <= 14.0 for v in values))

        lines = (self.out / "ph_stats.csv").read_text().splitlines()
        self.assertEqual(lines[0], "mean,se,standardError")
        self.assertEqual(len(lines), 6)
        # The last moving mean is that of the last 20 stored samples, in order.
        self.assertAlmostEqual(csv_means(self.out / "ph_stats.csv")[-1], sum(values[-20:]) / 20)

        (summary,) = query(self.db, f"SELECT samples, sequence_missing, sequence_repeated, coalesce(sequence_gaps, 'none') "
                                    f"FROM {table(self.run_id, 'summary')}")
        self.assertEqual(summary, (str(self.samples), "0", "0", "none"))
        (state,) = query(self.db, f"SELECT count(*) FROM pipeline_state WHERE run_id = '{self.run_id}'")
        self.assertEqual(state, ("5",))

    def test_svg_is_well_formed_with_every_sample_and_the_mean(self):
        root = ET.parse(self.out / "ph_chart.svg").getroot()
        self.assertEqual(root.tag, SVG + "svg")
        groups = {g.get("id"): g for g in root.iter(SVG + "g")}
        for series, points in (("ph-samples", self.samples), ("moving-mean", 5)):
            with self.subTest(series=series):
                lines = [p for p in groups[series].iter(SVG + "path") if p.get("class") == "line"]
                self.assertEqual(len(lines), 1)
                self.assertEqual(len(lines[0].get("d").split("L")), points)
        band = [p for p in groups["moving-mean"].iter(SVG + "path") if p.get("class") == "se-band"]
        self.assertEqual(len(band), 1)
        texts = {t.text for t in root.iter(SVG + "text")}
        self.assertTrue({"sample", "pH", "pH sample"} <= texts, texts)


class PhSourceWithComparison(unittest.TestCase):
    """`--source ph --compare`: the one-shot pipeline, then the live one on the same schedule."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.out = Path(cls.tmp.name) / "out"
        cls.result = run_demo(cls.out, "--source", "ph", "--compare", "--steps", "3", "--interval", "0.1")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_both_runs_are_stored_and_compared(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        out = self.result.stdout
        self.assertIn("through opcua_ph_source", out)
        self.assertIn("readings taken  3\n", out)
        main = run_id(out)
        (readings,) = query(str(self.out / "norvane_demo.duckdb"),
                            f"SELECT count(*), min(sample_id), max(sample_id) FROM {table(main, 'data')}")
        self.assertEqual(readings, ("3", "1", "3"))
        self.assertEqual(len((self.out / "ph_stats.csv").read_text().splitlines()), 4)
        self.assertEqual(len((self.out / "ph_stats_live.csv").read_text().splitlines()), 4)

        header = re.search(r"^ +opcua_ph_source +opcua_subscribe$", out, re.M)
        self.assertIsNotNone(header, out)
        samples = re.search(r"^  samples +(\d+) +(\d+)$", out, re.M)
        self.assertIsNotNone(samples, out)
        self.assertEqual(samples.group(1), "3")
        (live,) = query(str(self.out / "norvane_demo.duckdb"),
                        f"SELECT count(*) FROM {table(main + '-live', 'data')}")
        self.assertEqual(live, (samples.group(2),))
        for label in ("per second", "acquisition", "whole pipeline"):
            self.assertRegex(out, rf"(?m)^  {label} ")
        self.assertFalse(server_alive(server_pid(out)))


class GapCheck(unittest.TestCase):
    """The summary's gap check, on update counts that skip and repeat."""

    def test_missing_and_repeated_counts_are_found(self):
        with tempfile.TemporaryDirectory() as tmp:
            args = norvane_demo.parse_args(["--out", tmp])
            run = norvane_demo.new_run(args, "live", "gaps")
            steps = [[1, 2], [4, 5, 5], [], [9, 10, 12]]
            for step, counts in enumerate(steps, start=1):
                samples = [{"node": "sequence", "value": float(c), "statusName": "Good"} for c in counts]
                # A sample with a bad status has no count to check.
                samples.append({"node": "sequence", "value": None, "statusName": "BadNodeIdUnknown"})
                payload = {"run_id": run["run_id"], "sample_id": step, "duckdb_path": str(run["db"]),
                           "values": [7.0] * len(counts), "opcua_samples": samples}
                ravelin.run_op("duckdb_checkpoint_cpp", payload)
                payload.update(sql=norvane_demo.live_step_sql(run, step), out_table=run["summary_table"])
                ravelin.run_op("duckdb_sql_cpp", payload)
            row = norvane_demo.read_summary(ravelin, run)
            self.assertEqual((row["samples"], row["sequence_samples"], row["sequence_missing"],
                              row["sequence_repeated"], row["sequence_gaps"]), ("8", "8", "5", "1", "3 6..8 11"))
            whole, verdict = norvane_demo.sequence_verdict(row, norvane_demo.Tally("live"), "counter")
            self.assertFalse(whole)
            self.assertEqual(verdict, "5 missing (3 6..8 11), 1 repeated in 1..12, 8 samples")


class DemoFailures(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.out = Path(tmp.name) / "out"

    def test_unreachable_endpoint_is_one_line_and_a_failure(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        endpoint = f"opc.tcp://127.0.0.1:{port}/VirtualPhServer"
        for source in ("live", "ph"):
            with self.subTest(source=source):
                result = run_demo(self.out, "--steps", "3", "--endpoint", endpoint, "--source", source)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.strip().splitlines(),
                                 [f"demo: error: cannot reach OPC UA endpoint {endpoint} (connect failed at step 1)"])
                self.assertIsNone(server_pid(result.stdout))  # --endpoint starts no server

    def test_a_node_that_gives_no_reading_fails_the_run(self):
        result = run_demo(self.out, "--steps", "2", "--interval", "0", "--ph-node", "ns=2;s=NoSuchNode")
        self.assertEqual(result.returncode, 1)
        self.assertIn("demo: error: no pH value could be read: node ns=2;s=NoSuchNode", result.stderr)
        self.assertIn("BadNodeIdUnknown", result.stderr)
        self.assertRegex(result.stdout, r"(?m)^  samples +0 ")
        self.assertFalse(server_alive(server_pid(result.stdout)))

    def test_a_stop_signal_stops_the_server_too(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum.name):
                proc = subprocess.Popen(
                    [str(DEMO), "--no-build", "--out", str(self.out), "--steps", "1000", "--interval", "0.05"],
                    env=demo_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
                try:
                    # Signalled once the first step is through, with the server up.
                    seen = read_until(proc.stdout, b"\nstep ", TIMEOUT).decode()
                    pid = server_pid(seen)
                    self.assertIsNotNone(pid, seen)
                    self.assertTrue(server_alive(pid))
                    proc.send_signal(signum)
                    _, err = proc.communicate(timeout=60)
                finally:
                    proc.kill()
                    proc.wait()
                err = err.decode()
                self.assertEqual(proc.returncode, 128 + signum)
                self.assertRegex(err, r"demo: interrupted after \d+ of 1000 steps")
                self.assertFalse(server_alive(pid))
                # What came in so far is drawn.
                ET.parse(self.out / "ph_chart.svg")

    def test_a_second_run_replaces_the_csv_and_adds_to_the_database(self):
        first = run_demo(self.out, "--steps", "2", "--interval", "0")
        second = run_demo(self.out, "--steps", "3", "--interval", "0")
        self.assertEqual((first.returncode, second.returncode), (0, 0), first.stderr + second.stderr)
        self.assertEqual(len((self.out / "ph_stats.csv").read_text().splitlines()), 4)
        runs = query(str(self.out / "norvane_demo.duckdb"),
                     "SELECT run_id, count(*) AS n FROM pipeline_state GROUP BY run_id ORDER BY n")
        self.assertEqual(runs, [(run_id(first.stdout), "2"), (run_id(second.stdout), "3")])


if __name__ == "__main__":
    unittest.main()
