"""Every op run many times in one process, on success and failure paths:
resident size and open file descriptors stay flat after a warm-up.

Native leaks proper are the business of the valgrind check at the end, which
runs only in the long run (scripts/reliability), as it takes minutes; its
verdict on valgrind's records is tested here on every run.
"""

import collections
import gc
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

import _mqtt_link
import reliability_workloads as w
from mqtt_broker import Broker, mosquitto_executable
from ph_server import PhServer
from reliability_support import (BUILD_DIR, SANITIZE, free_port, iterations, server_binary,
                                 summary)

PAGE = os.sysconf("SC_PAGE_SIZE")
# What a healthy process may still gain after the warm-up: allocator caches,
# the interpreter's free lists. A leak of a few dozen bytes per call in the
# long run, or of a file's buffer per call in the short one, goes well past it.
RSS_BOUND = 4 * 1024 * 1024

# Rounds per op in the short run (each round is one success and two or three
# failures); the long run multiplies them.
ROUNDS = {
    "fifo_window_buffer": 2000,
    "average": 2000,
    "csv_sink": 300,
    "duckdb_checkpoint_cpp": 20,
    "duckdb_sql_cpp": 20,
    "opcua_ph_source": 20,
    "opcua_read": 500,
    "opcua_subscribe": 100,
    "opcua_history_read": 200,
    "opcua_browse": 200,
    "opcua_events": 100,
    "mqtt_publish": 300,
    "mqtt_subscribe": 200,
}


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def open_fds():
    return sorted(os.listdir("/proc/self/fd"))


class GrowthTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        # A port nobody listens on: connects to it are refused (about 1 s each).
        cls.env = w.Env(cls.tmp.name, None, f"opc.tcp://127.0.0.1:{free_port()}/VirtualPhServer",
                        closed_every=10, closed_broker=f"mqtt://127.0.0.1:{free_port()}")
        w.prepare_checkpoint(cls.env)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def check_flat(self, name):
        workload = w.WORKLOADS[name]
        rounds = iterations(ROUNDS[name])
        # Long enough for the allocator to reach its working set: a DuckDB
        # open/close swings resident size by about 2 MiB from one call to the
        # next, and needs some ten rounds before it stops climbing.
        warm = max(10, rounds // 5)
        c = w.Counter()
        workload(c, warm, self.env)
        gc.collect()
        rss0, fds0 = rss(), open_fds()
        workload(c, rounds, self.env)
        gc.collect()
        rss1, fds1 = rss(), open_fds()
        # A descriptor may be a connection attempt still under way (the MQTT
        # client's to a closed broker lives until its network thread's next
        # turn): it ends on its own, and one open at the first look and gone
        # at the second is no leak.
        settle = time.monotonic() + 5
        while not set(fds1) <= set(fds0) and time.monotonic() < settle:
            time.sleep(0.1)
            fds1 = open_fds()
        growth = rss1 - rss0
        summary(f"leaks {name}", iterations=c.calls, failed_calls=c.failed,
                rss_growth_kib=growth // 1024, fd_growth=len(fds1) - len(fds0))
        self.assertLessEqual(set(fds1), set(fds0), f"{name}: descriptors were left open")
        if not SANITIZE:  # the sanitizer's quarantine keeps freed memory resident by design
            self.assertLess(growth, RSS_BOUND, f"{name}: resident size grew by {growth} bytes")

    def test_fifo_window_buffer(self):
        self.check_flat("fifo_window_buffer")

    def test_average(self):
        self.check_flat("average")

    def test_csv_sink(self):
        self.check_flat("csv_sink")

    def test_duckdb_checkpoint(self):
        self.check_flat("duckdb_checkpoint_cpp")

    def test_duckdb_sql(self):
        self.check_flat("duckdb_sql_cpp")

    @unittest.skipIf(server_binary() is None, "virtual-ph-server is not built")
    def test_opcua_ph_source(self):
        server = PhServer(port=free_port()).start()
        self.addCleanup(server.stop)
        self.env.endpoint = server.endpoint
        self.check_flat("opcua_ph_source")

    @unittest.skipIf(server_binary() is None, "virtual-ph-server is not built")
    def test_live_ops(self):
        # The pooled session and its subscriptions are made in the warm-up
        # and then kept: what a steady pipeline sees.
        server = PhServer(port=free_port()).start()
        self.addCleanup(server.stop)
        self.env.endpoint = server.endpoint
        for name in ("opcua_read", "opcua_subscribe", "opcua_history_read", "opcua_browse", "opcua_events"):
            with self.subTest(name):
                self.check_flat(name)

    @unittest.skipIf(mosquitto_executable() is None, "no mosquitto in this build")
    def test_mqtt_ops(self):
        # The pooled connections are made in the warm-up and then kept.
        broker = Broker().start()
        self.addCleanup(broker.stop)
        self.addCleanup(_mqtt_link.close_connections)
        self.env.broker = broker.url
        for name in ("mqtt_publish", "mqtt_subscribe"):
            with self.subTest(name):
                self.check_flat(name)


# Frames of our own code in a valgrind stack: the modules, the host, libkestrum.
# Source paths are whole only with --fullpath-after= (an empty prefix);
# without it valgrind prints bare file names and nothing here would match.
PROJECT_FRAME = re.compile(r"(_mirlow|_tarrowby|_gantree_live|_gantree|_mqtt_link|_kestrum|_host)\.cpython|/(ops|signal|modules|host)/[\w/]+\.(cpp|hpp)")
LOST_RECORD = re.compile(r"([\d,]+) bytes in ([\d,]+) blocks are definitely lost")
FRAME = re.compile(r"^==\d+==\s+(?:at|by) 0x[0-9A-Fa-f]+: (.*)$", re.MULTILINE)


def lost_in_project(valgrind_log):
    """Blocks "definitely lost" per allocation stack, for the stacks that pass
    through our code. A stack is its frames without addresses, so the same
    allocation site has the same key in two runs of the same build."""
    lost = collections.Counter()
    for record in re.split(r"\n==\d+== \n", valgrind_log):
        head = LOST_RECORD.search(record)
        if head and PROJECT_FRAME.search(record):
            lost[tuple(FRAME.findall(record))] += int(head.group(2).replace(",", ""))
    return lost


def growing_leaks(log_short, log_long, extra_rounds):
    """The stacks of our code that lost more blocks in the long run, by at
    least one block per extra round. A leak in any call grows with the number
    of calls; a one-time allocation (a static, a library's once-per-process
    set-up, a module imported on first use) loses the same in both runs."""
    short, long = lost_in_project(log_short), lost_in_project(log_long)
    return {stack: (short[stack], blocks) for stack, blocks in long.items()
            if blocks - short[stack] >= extra_rounds}


def valgrind_record(pid, blocks, frames):
    """One "definitely lost" record as valgrind prints it, for the tests of the check."""
    lines = [f"=={pid}== {blocks * 48:,} bytes in {blocks:,} blocks are definitely lost in loss record 1 of 9"]
    for number, frame in enumerate(frames):
        lines.append(f"=={pid}==    {'at' if number == 0 else 'by'} 0x{0x4841000 + number * 0x1000:X}: {frame}")
    return "\n".join(lines)


def valgrind_log(pid, records):
    summary_lines = [f"=={pid}== LEAK SUMMARY:", f"=={pid}==    definitely lost: 1 bytes in 1 blocks"]
    return f"=={pid}== Memcheck\n=={pid}== \n" + f"\n=={pid}== \n".join(
        [valgrind_record(pid, blocks, frames) for blocks, frames in records] + ["\n".join(summary_lines)]) + "\n"


class LeakCheckTest(unittest.TestCase):
    """The valgrind check's verdict on logs in valgrind's format, with a
    planted leak: it must see a leak in our code and only there, and must not
    take one-time allocations for leaks."""

    ROOT = "/src/norvane"
    MALLOC = "malloc (in /usr/libexec/valgrind/vgpreload_memcheck-amd64-linux.so)"
    PYTHON = "PyUnicode_New (/tmp/python-build/Python-3.12.1/Objects/unicodeobject.c:1251)"
    OURS = f"tarrowby::duckdb_checkpoint_cpp(pipeline::Data&) ({ROOT}/ops/duckdb/checkpoint_op.cpp:197)"
    HOST = f"run_op (in {ROOT}/build/python/ravelin/_host.cpython-312-x86_64-linux-gnu.so)"
    CALL = "cfunction_vectorcall_FASTCALL (/tmp/python-build/Python-3.12.1/Objects/methodobject.c:438)"

    def test_verdicts(self):
        once = [self.MALLOC, self.PYTHON, self.OURS, self.CALL]
        per_call = [self.MALLOC, "operator new(unsigned long) (in /usr/lib/libstdc++.so.6)", self.OURS, self.CALL]
        through_module = [self.MALLOC, self.HOST, self.CALL]
        python_only = [self.MALLOC, self.PYTHON, self.CALL]
        bare_names = [self.MALLOC, "tarrowby::duckdb_checkpoint_cpp(pipeline::Data&) (checkpoint_op.cpp:197)"]
        rounds = 3
        cases = [
            ("one-time allocation in our code", [(24, once)], [(24, once)], []),
            ("leak per call in our code", [(3, per_call)], [(6, per_call)], [per_call]),
            ("leak per call found through the module's name", [(3, through_module)], [(6, through_module)],
             [through_module]),
            ("leak that only shows in the long run", [], [(3, per_call)], [per_call]),
            ("planted leak beside one-time allocations", [(24, once), (3, per_call), (9, python_only)],
             [(24, once), (6, per_call), (18, python_only)], [per_call]),
            ("growth below one block per round", [(24, once)], [(25, once)], []),
            ("leak outside our code", [(3, python_only)], [(6, python_only)], []),
            # What valgrind prints without --fullpath-after=: no frame is ours.
            ("bare file names", [(3, bare_names)], [(6, bare_names)], []),
        ]
        for label, short, long, expected in cases:
            with self.subTest(label):
                found = growing_leaks(valgrind_log(101, short), valgrind_log(202, long), rounds)
                self.assertEqual(sorted(found), sorted(tuple(stack) for stack in expected))


def run_under_valgrind(log, rounds):
    """The workloads under valgrind; returns the log's text and the counts of calls."""
    env = dict(os.environ, PYTHONMALLOC="malloc")
    env.pop("LD_PRELOAD", None)
    cmd = ["valgrind", "--leak-check=full", "--show-leak-kinds=definite", "--num-callers=40",
           "--fullpath-after=", f"--log-file={log}", sys.executable, "-m", "reliability_workloads",
           "--iterations", str(rounds), "--only", os.environ.get("NORVANE_RELIABILITY_ONLY", "")]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=3600,
                          cwd=os.path.dirname(os.path.abspath(__file__)))
    if proc.returncode != 0:
        raise AssertionError(f"the workloads failed under valgrind: {proc.stderr[-2000:]}")
    with open(log) as f:
        text = f.read()
    calls = re.search(r"workloads: calls=(\d+) failed=(\d+)", proc.stderr)
    return text, (int(calls.group(1)), int(calls.group(2))) if calls else (0, 0)


@unittest.skipUnless(os.environ.get("NORVANE_RELIABILITY_VALGRIND") == "1",
                     "the valgrind leak check runs in the long run (scripts/reliability)")
class NativeLeakTest(unittest.TestCase):
    def test_no_leak_in_project_code_grows_with_the_calls(self):
        # The workloads run twice, the second time with twice the rounds: a
        # leak shows as blocks lost per call, which one-time allocations never do.
        rounds = int(os.environ.get("NORVANE_RELIABILITY_VALGRIND_ROUNDS", "3"))
        with tempfile.TemporaryDirectory() as tmp:
            # Kept in the build directory, for a look at the records after a failure.
            logs = [os.path.join(BUILD_DIR or tmp, f"reliability-valgrind-{n}.log") for n in (rounds, 2 * rounds)]
            short, short_calls = run_under_valgrind(logs[0], rounds)
            long, long_calls = run_under_valgrind(logs[1], 2 * rounds)
        leaks = growing_leaks(short, long, rounds)
        total = re.search(r"definitely lost: ([\d,]+ bytes in [\d,]+ blocks)", long)
        summary("valgrind", rounds=f"{rounds}+{2 * rounds}", calls=short_calls[0] + long_calls[0],
                failed_calls=short_calls[1] + long_calls[1],
                definitely_lost_total=total.group(1) if total else "0 bytes",
                one_time_records_in_project=len(lost_in_project(short)), project_leaks=len(leaks))
        self.assertEqual(leaks, {}, "\n\n".join(
            f"{before} -> {after} blocks lost:\n  " + "\n  ".join(stack) for stack, (before, after) in leaks.items()))


if __name__ == "__main__":
    unittest.main()
