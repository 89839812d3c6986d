"""Runs every benchmark scenario and prints one table (run through scripts/bench).

Each scenario times the op, what a user would write instead (the peer) and
the least a native program needs for the same work (the floor). They run
interleaved, round after round, so that a slow spell of this shared machine
hits all of them alike; the table shows the median over the rounds and the
spread (largest minus smallest round, relative to the median).
"""

import argparse
import collections
import csv
import json
import math
import os
import platform
import random
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROUNDS, QUICK_ROUNDS = 9, 3
SCENARIOS = ["average", "kernels", "fifo", "pipeline", "csv", "checkpoint", "sql", "opcua", "opcua_read",
             "opcua_subscribe", "opcua_browse", "opcua_outage", "opcua_history", "opcua_nsu", "opcua_events", "mqtt"]


class FloorMismatch(Exception):
    """A floor whose result differs from the op's: the run stops."""


class Unsupported(Exception):
    """An op that refuses what a scenario needs (a capability not yet
    merged): the scenario is skipped with the reason."""


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build_dir)
        self.bin = os.path.join(self.build, "bench")
        self.rounds = QUICK_ROUNDS if args.quick else ROUNDS
        self.rows = []
        self.scaling = {}
        self.skipped = []
        self.tmp = tempfile.mkdtemp(prefix="norvane-bench-")
        # CPU-bound scenarios are timed in this thread's CPU time, which a
        # busy machine disturbs far less than the wall clock; scenarios that
        # wait for files, databases or the network use the wall clock.
        self.clock = time.perf_counter

    # --- measuring ---------------------------------------------------------

    def interleaved(self, contestants, calls, rounds=None):
        """contestants: name -> function(calls) returning seconds per call.
        Returns name -> list of per-round seconds per call."""
        rounds = rounds or self.rounds
        names = list(contestants)
        times = {n: [] for n in names}
        for r in range(rounds):
            # Rotate the order so that none always runs first (cold) or last.
            order = names[r % len(names):] + names[: r % len(names)]
            for n in order:
                times[n].append(contestants[n](calls))
        return times

    def looped(self, fn, setup=None):
        """A contestant that calls fn() `calls` times; setup(), if given,
        runs untimed before each call and its result is passed to fn."""

        clock = self.clock

        def run(calls):
            total = 0.0
            for _ in range(calls):
                arg = setup()
                start = clock()
                fn(arg)
                total += clock() - start
            return total / calls

        def run_plain(calls):
            start = clock()
            for _ in range(calls):
                fn()
            return (clock() - start) / calls

        return run if setup else run_plain

    def floor_program(self, argv, parse=float):
        """A contestant that runs a floor program once per round; it prints
        its own per-call times (the mean of its lines is taken)."""

        def run(calls):
            out = subprocess.run(argv(calls), check=True, capture_output=True, text=True).stdout
            vals = [parse(line) for line in out.splitlines() if line.strip() and parse(line) is not None]
            return sum(vals) / len(vals)

        return run

    def record(self, scenario, size, times, goal, unit="call", per=1, checks=(), note=""):
        """checks: (text, met) pairs for goals the times do not show (a loss,
        a count); note: a figure printed after the goal."""
        stats = {}
        for name, ts in times.items():
            ts = [t / per for t in ts]
            med = statistics.median(ts)
            stats[name] = {"median": med, "spread": (max(ts) - min(ts)) / med if med else 0.0, "rounds": ts}
        row = {"scenario": scenario, "size": size, "unit": unit, "times": stats, "goal": goal,
               "checks": [list(c) for c in checks], "note": note}
        row["met"], row["ratios"] = self.judge(stats, goal)
        row["met"] = row["met"] and all(met for _, met in checks)
        row["missed"] = self.missed(stats, goal, row["ratios"], unit) + [text for text, met in checks if not met]
        self.rows.append(row)
        self.print_row(row)
        return row

    @staticmethod
    def judge(stats, goal):
        op = stats["op"]["median"]
        ratios = {}
        met = True
        if "peer" in stats:
            ratios["peer/op"] = stats["peer"]["median"] / op
            if "faster" in goal:
                met &= ratios["peer/op"] >= goal["faster"]
        if "floor" in stats:
            ratios["op/floor"] = op / stats["floor"]["median"]
            if "floor" in goal:
                met &= ratios["op/floor"] <= goal["floor"]
        if "max" in goal:
            met &= op <= goal["max"]
        return met, ratios

    @classmethod
    def missed(cls, stats, goal, ratios, unit):
        """The goals a row misses, as print_row names them."""
        out = []
        if "faster" in goal and ratios.get("peer/op", 0.0) < goal["faster"]:
            out.append(f">={goal['faster']}x vs peer")
        if "floor" in goal and ratios.get("op/floor", math.inf) > goal["floor"]:
            out.append(f"<={goal['floor']}x floor")
        if "max" in goal and stats["op"]["median"] > goal["max"]:
            out.append(f"<={cls.fmt_time(goal['max'])}/{unit}")
        return out

    # --- output ------------------------------------------------------------

    HEADER = f"{'scenario':<44} {'size':>9} {'op':>11} {'spread':>6} {'peer':>11} {'peer/op':>8} {'floor':>11} {'op/floor':>8}  goal"

    @staticmethod
    def fmt_time(s):
        if s is None:
            return "-"
        for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
            if s >= scale:
                return f"{s / scale:.3g} {unit}"
        return f"{s / 1e-9:.3g} ns"

    def print_row(self, row):
        t, r, g = row["times"], row["ratios"], row["goal"]
        goal = []
        if "faster" in g:
            goal.append(f">={g['faster']}x vs peer")
        if "floor" in g:
            goal.append(f"<={g['floor']}x floor")
        if "max" in g:
            goal.append(f"<={self.fmt_time(g['max'])}/{row['unit']}")
        goal += [text for text, _ in row.get("checks", [])]
        line = (
            f"{row['scenario']:<44} {row['size']:>9} {self.fmt_time(t['op']['median']):>11} "
            f"{t['op']['spread'] * 100:>5.0f}% "
            f"{self.fmt_time(t.get('peer', {}).get('median')):>11} "
            f"{('%.2fx' % r['peer/op']) if 'peer/op' in r else '-':>8} "
            f"{self.fmt_time(t.get('floor', {}).get('median')):>11} "
            f"{('%.2fx' % r['op/floor']) if 'op/floor' in r else '-':>8}  "
            f"{', '.join(goal)} {('met' if row['met'] else 'MISSED') if goal else ''}"
            f"{' (' + ', '.join(row['missed']) + ')' if goal and not row['met'] and len(goal) > 1 else ''}"
            f"{'  (' + row['note'] + ')' if row.get('note') else ''}"
        )
        print(line, flush=True)

    def print_table(self):
        print()
        print(f"Per call (C++ average: per value); median of {self.rounds} interleaved rounds (C++ kernels: Google Benchmark"
              " repetitions); spread = (max-min)/median of the op. CPU time for _kestrum, the pipeline and the C++ kernels,"
              " wall-clock time for the file, database and network ops.")
        print(self.HEADER)
        for row in self.rows:
            self.print_row(row)
        for name, points in self.scaling.items():
            print(f"\nScaling, {name}:")
            base_size, base = points[0]
            for size, t in points:
                print(f"  {size:>9}  {self.fmt_time(t):>10}  x{t / base:7.2f} for x{size / base_size:g} the size")
        for name, why in self.skipped:
            print(f"skipped: {name}: {why}")

    # --- scenarios ---------------------------------------------------------

    def run(self, only):
        print(self.HEADER, flush=True)
        for name in SCENARIOS:
            if only and name not in only:
                continue
            self.clock = time.thread_time if name in ("average", "fifo", "pipeline") else time.perf_counter
            try:
                getattr(self, "bench_" + name)()
            except ImportError as e:
                self.skipped.append((name, f"module not built ({e})"))
            except (FileNotFoundError, subprocess.CalledProcessError) as e:
                detail = getattr(e, "stderr", None) or ""
                self.skipped.append((name, f"{e} {detail}".strip()))
            except Unsupported as e:
                self.skipped.append((name, str(e)))

    def bench_average(self):
        import _bench_floor
        import _kestrum

        rng = random.Random(1)
        values = [rng.uniform(6.0, 8.0) for _ in range(10_000)]
        weights = [rng.uniform(0.5, 1.5) for _ in range(10_000)]
        n = len(values)
        peers = {
            "arithmetic": lambda: statistics.fmean(values),
            "weighted": lambda: statistics.fmean(values, weights),
            "harmonic": lambda: statistics.harmonic_mean(values),
            "geometric": lambda: statistics.geometric_mean(values),
        }
        # The same arithmetic in C++, reading the list's floats in place
        # (bench/average_floors.hpp).
        floors = {
            "arithmetic": lambda: _bench_floor.average_arithmetic(values),
            "weighted": lambda: _bench_floor.average_weighted(values, weights),
            "harmonic": lambda: _bench_floor.average_harmonic(values),
            "geometric": lambda: _bench_floor.average_geometric(values),
        }
        calls = 20 if self.args.quick else 50
        for method, peer_mean in peers.items():
            w = weights if method == "weighted" else None
            op_result = _kestrum.average(values, method, w)
            self.check_floor(f"_kestrum.average ({method})", (op_result.mean, op_result.standard_error),
                             floors[method]())

            def peer(peer_mean=peer_mean):
                m = peer_mean()
                return m, math.sqrt(sum((x - m) ** 2 for x in values) / n / n)

            times = self.interleaved(
                {
                    "op": self.looped(lambda: _kestrum.average(values, method, w)),
                    "peer": self.looped(peer),
                    "floor": self.looped(floors[method]),
                },
                calls,
            )
            self.record(f"_kestrum.average ({method})", "10^4", times, {"faster": 20, "floor": 1.5})

    @staticmethod
    def check_floor(scenario, op, floor):
        """A floor must compute what the op computes, bit for bit; one that
        does less work is no floor. Stops the run otherwise."""
        if [struct.pack("<d", v) for v in op] != [struct.pack("<d", v) for v in floor]:
            raise FloorMismatch(f"{scenario}: the floor gives {floor!r}, the op {op!r}")

    def bench_kernels(self):
        exe = os.path.join(self.bin, "kernels_bench")
        reps = 3 if self.args.quick else 7
        min_time = "0.05" if self.args.quick else "0.2"
        proc = subprocess.run(
            [exe, "--benchmark_format=json", f"--benchmark_repetitions={reps}", f"--benchmark_min_time={min_time}",
             "--benchmark_enable_random_interleaving=true"],
            capture_output=True, text=True)
        if proc.returncode == 2:
            # kernels_bench checks its floors against the ops before timing.
            raise FloorMismatch(proc.stderr.strip())
        if proc.returncode != 0:
            raise subprocess.CalledProcessError(proc.returncode, exe, proc.stdout, proc.stderr)
        out = proc.stdout
        runs = collections.defaultdict(list)
        for b in json.loads(out)["benchmarks"]:
            if b.get("run_type") == "iteration":
                # CPU time: see Bench.clock.
                runs[b["run_name"]].append(b["cpu_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[b["time_unit"]])
        for method in ("arithmetic", "weighted", "harmonic", "geometric"):
            for n in (10**3, 10**4, 10**5, 10**6, 10**7):
                times = {"op": runs[f"average/{method}/{n}"], "floor": runs[f"average_floor/{method}/{n}"]}
                self.record(f"norvane::average C++ ({method})", f"10^{int(math.log10(n))}", times,
                            {"floor": 1.2}, unit="value", per=n)
        for window in (1000, 100000):
            for chunk in (1, 100):
                times = {"op": runs[f"fifo_window/{window}/{chunk}"], "floor": runs[f"window_copy/{window}"]}
                # No goal of its own: the floor is one copy of the window,
                # the call also moves it down by the chunk.
                self.record(f"norvane::fifo_window_buffer C++ (chunk {chunk})", window, times, {})

    def bench_fifo(self):
        import _kestrum
        import _bench_floor

        calls = 200 if self.args.quick else 1000
        for window in (1000, 100_000):
            for chunk_len in (1, 100):
                chunk = [7.0 + i * 1e-3 for i in range(chunk_len)]
                fid = f"bench-{window}-{chunk_len}"
                _kestrum.reset_fifo(fid)
                _kestrum.fifo_window_buffer([7.0] * window, window, fid)
                d = collections.deque([0.0] * window, maxlen=window)

                def peer():
                    d.extend(chunk)
                    return list(d)

                c = max(20, calls * 1000 // window)
                times = self.interleaved(
                    {
                        "op": self.looped(lambda: _kestrum.fifo_window_buffer(chunk, window, fid)),
                        "peer": self.looped(peer),
                        "floor": self.looped(lambda: _bench_floor.new_float_list(chunk, window)),
                    },
                    c,
                )
                self.record(f"_kestrum.fifo_window_buffer (chunk {chunk_len})", window, times, {"floor": 1.3})
        # Scaling with the window size, chunk 1.
        points = []
        for window in (10, 100, 1000, 10_000, 100_000, 1_000_000):
            fid = f"scale-{window}"
            _kestrum.fifo_window_buffer([0.0] * window, window, fid)
            c = max(5, 20_000_000 // (window * 50 + 2000) // (4 if self.args.quick else 1))
            t = self.interleaved({"op": self.looped(lambda: _kestrum.fifo_window_buffer([1.0], window, fid))}, c)
            points.append((window, statistics.median(t["op"])))
            _kestrum.reset_fifo(fid)
        self.scaling["_kestrum.fifo_window_buffer, chunk 1, by window size"] = points

    def bench_pipeline(self):
        import _kestrum
        import ravelin
        import _mirlow  # noqa: F401

        window = 1000
        samples = [7.0 + (i % 97) * 1e-3 for i in range(window)]
        for fid in ("pipe-op", "pipe-floor"):
            ravelin.run_op("fifo_window_buffer", {"values": samples, "windowSize": window, "fifoId": fid})
            _kestrum.fifo_window_buffer(samples, window, fid)
        d = collections.deque(samples, maxlen=window)
        value = [7.01]

        def op():
            p = {"values": value, "windowSize": window, "fifoId": "pipe-op"}
            ravelin.run_op("fifo_window_buffer", p)
            ravelin.run_op("average", p)

        def peer():
            p = {"values": value, "windowSize": window}
            d.extend(p["values"])
            w = p["window"] = list(d)
            m = statistics.fmean(w)
            se = math.sqrt(sum((x - m) ** 2 for x in w) / len(w) / len(w))
            p["stats"] = {"mean": m, "se": se, "standardError": se}
            p["mean"], p["se"], p["standardError"] = m, se, se

        def floor():
            w = _kestrum.fifo_window_buffer(value, window, "pipe-floor")
            _kestrum.average(w)

        calls = 300 if self.args.quick else 1000
        times = self.interleaved({"op": self.looped(op), "peer": self.looped(peer), "floor": self.looped(floor)}, calls)
        self.record("fifo_window_buffer + average via ravelin.run_op", window, times, {"floor": 1.5})

    def bench_csv(self):
        import ravelin
        import _mirlow  # noqa: F401

        floor_exe = os.path.join(self.bin, "csv_floor")
        calls = 100 if self.args.quick else 300
        sizes = (10, 1000, 100_000, 1_000_000)
        points = []
        for lines in sizes:
            paths = {n: os.path.join(self.tmp, f"{n}-{lines}.csv") for n in ("op", "peer", "floor")}
            prefix = "mean,se\n" + "7.0,0.01\n" * lines
            for p in paths.values():
                with open(p, "w") as f:
                    f.write(prefix)
            size = len(prefix)
            stats = {"mean": 7.0123456789, "se": 0.0123456789}

            def op(calls, path=paths["op"]):
                os.truncate(path, size)
                payload = {"csvPath": path, "stats": stats}
                start = time.perf_counter()
                for _ in range(calls):
                    ravelin.run_op("csv_sink", payload)
                return (time.perf_counter() - start) / calls

            def peer(calls, path=paths["peer"]):
                os.truncate(path, size)
                start = time.perf_counter()
                for _ in range(calls):
                    header = not os.path.exists(path) or os.path.getsize(path) == 0
                    with open(path, "a", newline="") as f:
                        w = csv.writer(f, lineterminator="\n")
                        if header:
                            w.writerow(stats.keys())
                        w.writerow(stats.values())
                return (time.perf_counter() - start) / calls

            floor_run = self.floor_program(lambda calls, path=paths["floor"]: [floor_exe, path, str(calls), "1"])

            def floor(calls, path=paths["floor"]):
                os.truncate(path, size)
                return floor_run(calls)

            times = self.interleaved({"op": op, "peer": peer, "floor": floor}, calls)
            row = self.record("csv_sink, one line per call", f"{lines} lines", times, {"faster": 2.5, "floor": 1.6})
            points.append((lines, row["times"]["op"]["median"]))
            for p in paths.values():
                os.remove(p)
        self.scaling["csv_sink, by file length (lines)"] = points

    def bench_checkpoint(self):
        import ravelin
        import _tarrowby  # noqa: F401

        floor_exe = os.path.join(self.bin, "duckdb_floor")
        points = []
        for n in (10**3, 10**5, 10**6):
            values = [7.0 + (i % 1000) * 1e-3 for i in range(n)]
            rounds = self.rounds if n < 10**6 else max(3, self.rounds // 2)
            calls = 3 if n <= 10**5 and not self.args.quick else 1
            paths = {k: os.path.join(self.tmp, f"ckpt-{k}.duckdb") for k in ("op", "floor")}
            peer_path = os.path.join(self.tmp, "ckpt-peer.sqlite")

            def fresh(path):
                for p in (path, path + ".wal"):
                    if os.path.exists(p):
                        os.remove(p)

            def op_call(_):
                ravelin.run_op("duckdb_checkpoint_cpp", {"run_id": "bench", "duckdb_path": paths["op"], "values": values})

            def peer_call(_):
                con = sqlite3.connect(peer_path)
                with con:
                    con.execute("CREATE TABLE IF NOT EXISTS data_bench_C (idx INTEGER, value REAL, sample_id INTEGER)")
                    con.executemany("INSERT INTO data_bench_C VALUES (?, ?, ?)", ((i, v, 0) for i, v in enumerate(values)))
                    con.execute("CREATE TABLE IF NOT EXISTS pipeline_state (run_id TEXT, step TEXT, duckdb_path TEXT,"
                                " data_table TEXT, payload_json TEXT)")
                    con.execute("INSERT INTO pipeline_state VALUES (?, ?, ?, ?, ?)",
                                ("bench", "C", peer_path, "data_bench_C", json.dumps({"run_id": "bench"})))
                con.close()

            times = self.interleaved(
                {
                    "op": self.looped(op_call, setup=lambda: fresh(paths["op"])),
                    "peer": self.looped(peer_call, setup=lambda: fresh(peer_path)),
                    "floor": self.floor_program(lambda calls: [floor_exe, "checkpoint", paths["floor"], str(n), str(calls)]),
                },
                calls, rounds)
            goal = {"floor": 1.2}
            if n == 10**6:
                goal["faster"] = 3
            row = self.record("duckdb_checkpoint_cpp", f"10^{int(math.log10(n))}", times, goal)
            points.append((n, row["times"]["op"]["median"]))
            for p in list(paths.values()) + [peer_path]:
                fresh(p)
        self.scaling["duckdb_checkpoint_cpp, by values per call"] = points

    def bench_sql(self):
        import ravelin
        import _tarrowby  # noqa: F401

        floor_exe = os.path.join(self.bin, "duckdb_floor")
        n = 10**6
        db = os.path.join(self.tmp, "sql.duckdb")
        lite = os.path.join(self.tmp, "sql.sqlite")
        rng = random.Random(2)
        values = [rng.uniform(6.0, 8.0) for _ in range(n)]
        ravelin.run_op("duckdb_checkpoint_cpp", {"run_id": "bench", "duckdb_path": db, "values": values})
        con = sqlite3.connect(lite)
        with con:
            con.execute("CREATE TABLE data_bench_C (idx INTEGER, value REAL, sample_id INTEGER)")
            con.executemany("INSERT INTO data_bench_C VALUES (?, ?, ?)", ((i, v, 0) for i, v in enumerate(values)))
        con.close()
        select = ("SELECT idx % 100 AS grp, count(*) AS n, avg(value) AS mean, min(value) AS lo, max(value) AS hi"
                  " FROM {in_table} GROUP BY grp")
        sql = "CREATE OR REPLACE TABLE {out_table} AS " + select
        resolved = sql.replace("{in_table}", "data_bench_C").replace("{out_table}", "summary")

        def op():
            ravelin.run_op("duckdb_sql_cpp", {"duckdb_path": db, "data_table": "data_bench_C", "sql": sql,
                                              "out_table": "summary"})

        def peer():
            c = sqlite3.connect(lite)
            with c:
                c.execute("DROP TABLE IF EXISTS summary")
                c.execute("CREATE TABLE summary AS " + select.replace("{in_table}", "data_bench_C"))
            c.close()

        calls = 1 if self.args.quick else 3
        times = self.interleaved(
            {"op": self.looped(op), "peer": self.looped(peer),
             "floor": self.floor_program(lambda calls: [floor_exe, "sql", db, resolved, str(calls)])},
            calls)
        self.record("duckdb_sql_cpp, grouped summary", "10^6 rows", times, {"floor": 1.2})
        for p in (db, db + ".wal", lite):
            if os.path.exists(p):
                os.remove(p)

    def bench_opcua(self):
        import ravelin
        import _gantree  # noqa: F401

        server_exe = os.path.join(self.build, "bin", "virtual-ph-server")
        floor_exe = os.path.join(self.bin, "opcua_floor")
        # The simulator's launcher, shared with the tests and the demo.
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "virtual_ph_server"))
        from ph_server import PhServer

        server = PhServer(executable=server_exe)
        try:
            server.start()
        except (RuntimeError, FileNotFoundError) as exc:
            raise FileNotFoundError(f"virtual-ph-server did not get ready: {exc}") from None
        try:
            endpoint = server.endpoint

            def op():
                ravelin.run_op("opcua_ph_source", {"endpoint": endpoint})

            def parse(line):
                return float(line.split()[1]) if line.startswith("T ") else None

            calls = 3 if self.args.quick else 5
            # The client library logs to standard output in this process too;
            # keep it out of the table.
            sys.stdout.flush()
            saved = os.dup(1)
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            try:
                times = self.interleaved(
                    {"op": self.looped(op),
                     "floor": self.floor_program(lambda calls: [floor_exe, endpoint, str(calls)], parse)},
                    calls)
            finally:
                os.dup2(saved, 1)
                os.close(saved)
                os.close(devnull)
            self.record("opcua_ph_source, loopback simulator", "1 sample", times, {"floor": 1.05})
        finally:
            server.stop()

    # --- live OPC UA ops ---------------------------------------------------

    def simulator(self, **options):
        """A started simulator (the launcher shared with the tests and the demo)."""
        from ph_server import PhServer

        server = PhServer(executable=os.path.join(self.build, "bin", "virtual-ph-server"), **options)
        try:
            return server.start()
        except (RuntimeError, FileNotFoundError) as exc:
            raise FileNotFoundError(f"virtual-ph-server did not get ready: {exc}") from None

    def bench_opcua_read(self):
        import ravelin
        import _gantree  # noqa: F401
        import _gantree_live
        from ph_server import free_port, native_stdout_captured

        floor_exe = os.path.join(self.bin, "opcua_live_floor")
        prefix = "VirtualPhMeter01."
        two = [prefix + "pH", prefix + "temperature"]
        bulk = [f"{prefix}bulk.{i}" for i in range(1000)]
        # One server for the plain and the encrypted reads, so that the two
        # differ in the channel's security only.
        server = self.simulator(bulk=len(bulk), security=True, write_certificate=True, users=[("alice", "pw")],
                                allow_anonymous=True, allow_insecure=True)
        password = os.path.join(self.tmp, "password")
        with open(password, "w") as f:
            f.write("pw\n")
        try:
            endpoint = server.endpoint
            plain = {"endpoint": endpoint, "nodes": ["ns=2;s=" + n for n in two]}
            wide = {"endpoint": endpoint, "nodes": ["ns=2;s=" + n for n in bulk]}
            secure = {**plain, "securityMode": "SignAndEncrypt", "securityPolicy": "Basic256Sha256",
                      "username": "alice", "passwordFile": password,
                      "trustedCertificates": [str(server.certificate_path)]}

            def op(payload):
                # A fresh dict per call: the op appends to the payload's "values".
                return self.looped(lambda: ravelin.run_op("opcua_read", dict(payload)))

            def floor(nodes, how="sync"):
                # The library's synchronous read: on an open session it
                # returns as soon as the answer is in, and was the fastest of
                # the C clients tried (an asynchronous request pumped in 1 ms
                # turns was slower).
                return self.floor_program(lambda calls: [floor_exe, "read", endpoint, str(calls), how, *nodes],
                                          lambda line: float(line.split()[1]) if line.startswith("T ") else None)

            def ph_source(calls):
                # It connects per call: a few calls per round are plenty.
                n = max(1, calls // 400)
                with native_stdout_captured():
                    start = time.perf_counter()
                    for _ in range(n):
                        ravelin.run_op("opcua_ph_source", {"endpoint": endpoint})
                    return (time.perf_counter() - start) / n

            for payload in (plain, wide, secure):
                ravelin.run_op("opcua_read", dict(payload))  # opens the session
            calls = 500 if self.args.quick else 2000
            # Rounds of a few tens of milliseconds: three times the usual
            # number keeps a busy spell of the machine out of the medians.
            rounds = 3 * self.rounds
            times = self.interleaved({"op": op(plain), "peer": ph_source, "floor": floor(two)}, calls, rounds)
            self.record("opcua_read, 2 nodes, open session", "2 nodes", times, {"faster": 500, "floor": 1.3},
                        note="peer: opcua_ph_source")
            times = self.interleaved({"op": op(wide), "floor": floor(bulk)}, 30 if self.args.quick else 100, rounds)
            self.record("opcua_read, 1000 bulk nodes, open session", "10^3 nodes", times,
                        {"floor": 1.3, "max": 1e-6}, unit="value", per=len(bulk))
            # The floor column holds the plain op here: the goal is the cost
            # of encryption, not of the op. The same pair in C shows what the
            # library's encryption costs by itself.
            times = self.interleaved({"op": op(secure), "floor": op(plain), "c_encrypted": floor(two, "encrypted"),
                                      "c_plain": floor(two)}, calls, rounds)
            c_ratio = statistics.median(times["c_encrypted"]) / statistics.median(times["c_plain"])
            self.record("opcua_read, 2 nodes, SignAndEncrypt", "2 nodes", times, {"floor": 1.3},
                        note=f"floor: the plain opcua_read; C client: encrypted {c_ratio:.2f}x plain")

            # A dead endpoint in backoff: only the calls refused by the
            # backoff are timed (the first one tries to connect).
            dead = {"endpoint": f"opc.tcp://127.0.0.1:{free_port()}/VirtualPhServer"}

            def backoff_call(calls):
                spent, counted = 0.0, 0
                for _ in range(calls):
                    start = time.perf_counter()
                    try:
                        ravelin.run_op("opcua_read", dict(dead))
                    except RuntimeError as e:
                        took = time.perf_counter() - start
                        if "unavailable" in str(e):
                            spent, counted = spent + took, counted + 1
                return spent / max(counted, 1)

            times = self.interleaved({"op": backoff_call}, 200)
            self.record("opcua_read, dead endpoint in backoff", "1 call", times, {"max": 1e-3})

            # A restarted server: the time from its "ready" line (it listens)
            # to the first good read, on a session that was connected and is
            # in no backoff step.
            comeback = self.simulator(port=free_port())
            try:
                back = {"endpoint": comeback.endpoint}
                ravelin.run_op("opcua_read", dict(back))

                def restart(_calls):
                    comeback.restart()
                    start = time.perf_counter()
                    while time.perf_counter() - start < 10.0:
                        try:
                            ravelin.run_op("opcua_read", dict(back))
                            break
                        except RuntimeError:
                            pass
                    return time.perf_counter() - start

                times = self.interleaved({"op": restart}, 1)
                (stats,) = [s for s in _gantree_live.sessions() if s["endpoint"] == comeback.endpoint]
                self.record("opcua_read, first good read after a restart", "1 call", times, {"max": 1.0},
                            note=f"{stats['reconnects']} reconnects, {stats['failures']} failed calls")
            finally:
                comeback.stop()
        finally:
            _gantree_live.close_sessions()
            server.close()

    def bench_opcua_subscribe(self):
        import ravelin
        import _gantree_live

        floor_exe = os.path.join(self.bin, "opcua_live_floor")
        items, seconds, drain_s = 100, 10.0, 0.5
        node = "VirtualPhMeter01.sequence"
        # "sequence" changes on every update (10 ms): 100 items on it give
        # 100 samples per update, and a gap in any item's run of numbers is
        # a lost sample.
        server = self.simulator(interval=10)
        try:
            payload = {"endpoint": server.endpoint, "nodes": {f"s{i}": "ns=2;s=" + node for i in range(items)},
                       "samplingIntervalMs": 10, "publishingIntervalMs": 100, "queueSize": 1000}
            results = {"op": [], "floor": []}

            def op(_calls):
                last = {}
                delivered = lost = overflows = 0
                first = dict(payload)
                ravelin.run_op("opcua_subscribe", first)  # makes the subscription
                for s in first["opcua_samples"]:
                    last[s["node"]] = int(s["value"])
                del first
                cpu = 0.0
                started = time.perf_counter()
                while time.perf_counter() - started < seconds:
                    time.sleep(drain_s)
                    # The process's CPU time for the call and for freeing
                    # what it returned; the loss count below is ours.
                    c0 = time.process_time()
                    p = dict(payload)
                    ravelin.run_op("opcua_subscribe", p)
                    samples = p["opcua_samples"]
                    overflows += p["opcua_subscription"]["overflows"]
                    del p
                    cpu += time.process_time() - c0
                    delivered += len(samples)
                    for s in samples:
                        if s["value"] is None:
                            continue
                        name, seq = s["node"], int(s["value"])
                        if name in last:
                            lost += max(0, seq - last[name] - 1)
                        last[name] = seq
                    c0 = time.process_time()
                    del samples
                    cpu += time.process_time() - c0
                wall = time.perf_counter() - started
                _gantree_live.close_sessions()  # the next round subscribes afresh
                results["op"].append((delivered, lost, overflows, wall))
                return cpu / delivered

            def floor(_calls):
                out = subprocess.run([floor_exe, "subscribe", server.endpoint, str(seconds), str(items), node,
                                      str(int(drain_s * 1000)), "100", "1000"],
                                     check=True, capture_output=True, text=True).stdout
                _, delivered, cpu, lost, overflows, wall = out.split()
                results["floor"].append((int(delivered), int(lost), int(overflows), float(wall)))
                return float(cpu) / int(delivered)

            times = self.interleaved({"op": op, "floor": floor}, 1, 1 if self.args.quick else 3)

            def rate(name):
                return statistics.median(d / w for d, _, _, w in results[name])

            lost = sum(r[1] + r[2] for r in results["op"])
            self.record(f"opcua_subscribe, {items} items, CPU per sample", f"{seconds:g} s", times, {"floor": 2},
                        unit="sample", checks=[("no loss", lost == 0)],
                        note=f"sampled every 10 ms, drained every {drain_s:g} s; {rate('op'):.0f} samples/s delivered, "
                             f"{lost} lost, "
                             f"floor {rate('floor'):.0f}/s, floor lost {sum(r[1] + r[2] for r in results['floor'])}")
        finally:
            _gantree_live.close_sessions()
            server.close()

    def bench_opcua_browse(self):
        import ravelin
        import _gantree_live

        floor_exe = os.path.join(self.bin, "opcua_browse_floor")
        bulk = 10000
        server = self.simulator(bulk=bulk)
        try:
            # The default walk: every variable below the Objects folder, 16
            # levels deep; the C client walks the same tree and reads the same
            # three attributes of each variable.
            payload = {"endpoint": server.endpoint, "timeoutMs": 60000}
            found = {}

            def op_call():
                p = dict(payload)
                ravelin.run_op("opcua_browse", p)
                found["op"] = p["opcua_browse"]["returned"]
                found["meter"] = sum(n["browsePath"].startswith("VirtualPhMeter01/") for n in p["opcua_nodes"])

            def parse(line):
                seconds, variables, _nodes, revisits = line.split()
                found["floor"], found["revisits"] = int(variables), int(revisits)
                return float(seconds)

            op_call()  # opens the session
            floor = self.floor_program(lambda calls: [floor_exe, server.endpoint, "i=85", "16", str(calls)], parse)
            times = self.interleaved({"op": self.looped(op_call), "floor": floor}, 3 if self.args.quick else 10)
            # The totals differ by the diagnostics of the other's session,
            # which the server lists below Server while it is open.
            self.record(f"opcua_browse, {bulk} variables, open session", "10^4 vars", times, {"floor": 2},
                        checks=[("every variable of the meter", found["meter"] == bulk + 9)],
                        note=f"{found['op']} variables found, {found['floor']} by the C client, which skipped "
                             f"{found['revisits']} references to nodes it had seen")
        finally:
            _gantree_live.close_sessions()
            server.close()

    def bench_opcua_outage(self):
        import ravelin
        import _gantree_live
        from forwarder import Forwarder

        drain_s, outage_s, node = 0.1, 2.0, "VirtualPhMeter01.sequence"
        # "sequence" counts the updates (every 10 ms): a gap in it is a lost
        # sample. The simulator keeps history so that a gap the server's
        # queue could not cover is filled from it ("backfill").
        server = self.simulator(interval=10, history=600)
        forwarder = Forwarder(server.port)
        try:
            payload = {"endpoint": forwarder.endpoint, "nodes": {"seq": "ns=2;s=" + node}, "samplingIntervalMs": 10,
                       "publishingIntervalMs": 100, "queueSize": 1000, "backfill": True}
            state = {"last": None, "lost": 0, "backfilled": 0, "republished": 0}

            def call():
                p = dict(payload)
                ravelin.run_op("opcua_subscribe", p)
                for s in p["opcua_samples"]:
                    if s["value"] is None:
                        continue
                    seq = int(s["value"])
                    if state["last"] is not None and seq > state["last"] + 1:
                        state["lost"] += seq - state["last"] - 1
                    state["last"] = max(seq, state["last"] or 0)
                    state["backfilled"] += bool(s.get("backfilled"))
                state["republished"] += p["opcua_subscription"]["republished"]

            call()  # makes the subscription
            # A drain's round trip with the link up: the "one round trip of
            # the call that follows" of the goal.
            trips = []
            for _ in range(20):
                time.sleep(drain_s)
                start = time.perf_counter()
                call()
                trips.append(time.perf_counter() - start)
            trip = statistics.median(trips)
            detail = {}

            def outage(how):
                def run(_calls):
                    for _ in range(5):  # settled: draining in step
                        time.sleep(drain_s)
                        call()
                    getattr(forwarder, how)()
                    back = {}

                    def link_returns():
                        # From a thread of its own: a drain may be blocked
                        # (a connect in a hole waits for its timeout) when the
                        # link returns. The outage's last number is read past
                        # the forwarder, on a session of its own.
                        reading = {"endpoint": server.endpoint, "nodes": {"seq": "ns=2;s=" + node}}
                        ravelin.run_op("opcua_read", reading)
                        back["last"] = int(reading["opcua_readings"]["seq"]["value"])
                        forwarder.up()
                        back["at"] = time.perf_counter()

                    timer = threading.Timer(outage_s, link_returns)
                    timer.start()
                    refused = failed = 0
                    let_through = None  # the start of the first call after the return that the backoff let through
                    until = time.perf_counter() + outage_s + 30.0
                    while time.perf_counter() < until:
                        time.sleep(drain_s)
                        start = time.perf_counter()
                        after = "at" in back and start >= back["at"]
                        try:
                            call()
                        except RuntimeError as e:
                            if after and "unavailable" in str(e):
                                refused += 1
                            elif after:
                                failed += 1
                                let_through = let_through or start
                            continue
                        if after:
                            let_through = let_through or start
                        if "last" in back and state["last"] >= back["last"]:
                            break
                    timer.join()
                    up = back["at"]
                    took = time.perf_counter() - up
                    d = detail.setdefault(how, collections.defaultdict(list))
                    d["refused"].append(refused)
                    d["failed"].append(failed)
                    d["after_backoff"].append(up + took - (let_through or up))
                    return took

                return run

            rounds = 2 if self.args.quick else 5
            for how in ("down", "hole"):
                before = dict(state)
                times = self.interleaved({"op": outage(how)}, 1, rounds)
                d = detail[how]
                lost = state["lost"] - before["lost"]
                self.record(f"opcua_subscribe, {outage_s:g} s {how}: up to samples", "1 call",
                            times, {"max": 0.1 + trip}, checks=[("no loss", lost == 0)],
                            note=f"drained every {drain_s:g} s, published every 0.1 s, "
                                 f"round trip {self.fmt_time(trip)}; "
                                 f"calls refused by the backoff after the return {d['refused']}, failed {d['failed']}; "
                                 f"{lost} lost, {state['backfilled'] - before['backfilled']} backfilled, "
                                 f"{state['republished'] - before['republished']} republished")
                # The same recovery counted from the first call that the
                # session's backoff (after the connects that failed during
                # the outage) let through.
                self.record(f"opcua_subscribe, {outage_s:g} s {how}: backoff to samples", "1 call",
                            {"op": d["after_backoff"]}, {"max": 0.1 + trip})
        finally:
            _gantree_live.close_sessions()
            forwarder.stop()
            server.close()

    def bench_opcua_history(self):
        import ravelin
        import _gantree_live

        floor_exe = os.path.join(self.bin, "opcua_live_floor")
        # The simulator updates at most every 10 ms: 100,000 values of one
        # node would take 1,000 s to gather. 100 meters for 10 s give as
        # many values, and with 100 values per node and request each
        # request carries 10,000 values (ten of them in all), as reading
        # one node's 100,000 values at the op's default of 10,000 per
        # request would.
        meters, span, per_request = 100, (5.0 if self.args.quick else 10.0), 100
        server = self.simulator(interval=10, meters=meters, history=600)
        try:
            start = time.time() + 0.5
            end = start + span
            time.sleep(end + 0.5 - time.time())
            nodes = [f"Line1.Meter{k:02d}.pH" for k in range(1, meters + 1)]
            payload = {"endpoint": server.endpoint, "nodes": ["ns=2;s=" + n for n in nodes], "start": start,
                       "end": end, "valuesPerRequest": per_request, "timeoutMs": 60000}

            def read():
                p = dict(payload)
                ravelin.run_op("opcua_history_read", p)
                return sum(len(h["readings"]) for h in p["opcua_history"].values())

            values = read()  # opens the session
            floor_values = []

            def parse(line):
                if not line.startswith("T "):
                    return None
                floor_values.append(int(line.split()[2]))
                return float(line.split()[1])

            floor = self.floor_program(
                lambda calls: [floor_exe, "history", server.endpoint, str(calls), repr(start), repr(end),
                               str(per_request), *nodes], parse)
            times = self.interleaved({"op": self.looped(read), "floor": floor}, 1)
            if set(floor_values) != {values}:
                raise FloorMismatch(f"opcua_history_read: the floor reads {sorted(set(floor_values))} values, "
                                    f"the op {values}")
            rate = values / statistics.median(times["op"])
            self.record(f"opcua_history_read, {meters} nodes x {span * 100:g} values", f"{values}", times,
                        {"floor": 2, "max": 2e-6}, unit="value", per=values,
                        note=f"{rate:,.0f} values/s; {per_request} values per node and request")
        finally:
            _gantree_live.close_sessions()
            server.close()

    def bench_opcua_nsu(self):
        import ravelin
        import _gantree_live

        uri = "urn:norvane:virtual-ph-server"
        bulk = [f"VirtualPhMeter01.bulk.{i}" for i in range(1000)]
        server = self.simulator(bulk=len(bulk))
        try:
            by_index = {"endpoint": server.endpoint, "nodes": ["ns=2;s=" + n for n in bulk]}
            by_uri = {"endpoint": server.endpoint, "nodes": [f"nsu={uri};s={n}" for n in bulk]}
            ravelin.run_op("opcua_read", dict(by_index))  # opens the session
            try:
                p = dict(by_uri)
                ravelin.run_op("opcua_read", p)
            except ValueError as e:
                raise Unsupported(f"opcua_read refuses \"nsu=\" node ids: {e}") from None
            refused = {r["statusName"] for r in p["opcua_readings"].values() if r["statusName"] != "Good"}
            if refused:
                raise Unsupported(f"opcua_read does not resolve \"nsu=\" node ids yet: {', '.join(sorted(refused))}")

            def op(payload):
                return self.looped(lambda: ravelin.run_op("opcua_read", dict(payload)))

            calls = 30 if self.args.quick else 100
            # The floor column holds the same read by "ns=" ids: the goal is
            # the cost of resolving the URI, not of the read.
            times = self.interleaved({"op": op(by_uri), "floor": op(by_index)}, calls, 3 * self.rounds)
            self.record("opcua_read, 1000 nodes by \"nsu=\" ids", "10^3 nodes", times, {"floor": 1.05},
                        unit="value", per=len(bulk), note="floor: the same read by \"ns=\" ids")
        finally:
            _gantree_live.close_sessions()
            server.close()

    def bench_opcua_events(self):
        import ravelin
        import _gantree_live

        floor_exe = os.path.join(self.bin, "opcua_live_floor")
        seconds, drain_s, every_ms = 10.0, 0.1, 1
        server = self.simulator(alarm_every=every_ms)
        try:
            payload = {"endpoint": server.endpoint, "queueSize": 1000}
            results = {"op": [], "floor": []}

            def periodic(message):
                # "periodic event K: ..." counts up: a gap in K is a lost event.
                if isinstance(message, str) and message.startswith("periodic event "):
                    return int(message[15:message.index(":")])
                return None

            def op(_calls):
                delivered = lost = overflows = 0
                last = None
                ravelin.run_op("opcua_events", dict(payload))  # makes the monitored item
                time.sleep(0.2)
                ravelin.run_op("opcua_events", dict(payload))  # what came before belongs to the setup
                cpu = 0.0
                started = time.perf_counter()
                while time.perf_counter() - started < seconds:
                    time.sleep(drain_s)
                    # As in opcua_subscribe: the CPU time of the call and of
                    # freeing what it returned; the loss count is ours.
                    c0 = time.process_time()
                    p = dict(payload)
                    ravelin.run_op("opcua_events", p)
                    events = p["opcua_events"]
                    overflows += p["opcua_event_subscription"]["overflows"]
                    del p
                    cpu += time.process_time() - c0
                    delivered += len(events)
                    for e in events:
                        k = periodic(e["Message"])
                        if k is None:
                            continue
                        if last is not None and k > last + 1:
                            lost += k - last - 1
                        last = k
                    c0 = time.process_time()
                    del events
                    cpu += time.process_time() - c0
                wall = time.perf_counter() - started
                _gantree_live.close_sessions()  # the next round subscribes afresh
                results["op"].append((delivered, lost, overflows, wall))
                return cpu / delivered

            def floor(_calls):
                out = subprocess.run([floor_exe, "events", server.endpoint, str(seconds), str(int(drain_s * 1000)),
                                      "100", "1000"], check=True, capture_output=True, text=True).stdout
                _, delivered, cpu, lost, overflows, wall = out.split()
                results["floor"].append((int(delivered), int(lost), int(overflows), float(wall)))
                return float(cpu) / int(delivered)

            times = self.interleaved({"op": op, "floor": floor}, 1, 1 if self.args.quick else 5)

            def rate(name):
                return statistics.median(d / w for d, _, _, w in results[name])

            lost = sum(r[1] + r[2] for r in results["op"])
            self.record(f"opcua_events, {1000 // every_ms} events/s, CPU per event", f"{seconds:g} s", times,
                        {"floor": 3}, unit="event", checks=[("none lost", lost == 0)],
                        note=f"drained every {drain_s:g} s; {rate('op'):.0f} events/s delivered, {lost} lost, "
                             f"floor {rate('floor'):.0f}/s, floor lost {sum(r[1] + r[2] for r in results['floor'])}")
        finally:
            _gantree_live.close_sessions()
            server.close()

    # --- MQTT ops ------------------------------------------------------------

    def broker(self):
        """A started mosquitto (the tests' launcher), found as the build found it."""
        env_file = os.path.join(self.bin, "mosquitto.env")
        if not os.path.exists(env_file):
            raise FileNotFoundError("no mosquitto in this build (scripts/bootstrap fetches it)")
        with open(env_file) as f:
            os.environ.update(line.strip().split("=", 1) for line in f if "=" in line)
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
        from mqtt_broker import Broker
        # Saved as deployments save it, not after every message: the rows
        # time the clients, not the broker's disk.
        return Broker(save_every_change=False).start()

    def bench_mqtt(self):
        import ravelin
        import _gantree_live
        import _mqtt_link
        from ph_server import free_port

        floor_exe = os.path.join(self.bin, "mqtt_floor")
        broker = self.broker()
        from mqtt_broker import MosquittoSub
        try:
            def reading(i):
                return {"value": 7.0 + i * 1e-3, "status": 0, "statusName": "Good",
                        "sourceTimestamp": time.time(), "serverTimestamp": time.time()}

            per_call = 100
            samples = [dict(reading(i), node="pH") for i in range(per_call)]
            # A new connection beside others takes the client library a second
            # or two: the first call of each may wait that long.
            json_pub = {"broker": broker.url, "topic": "bench/{name}", "opcua_samples": samples, "timeoutMs": 10000}
            node = {"broker": broker.url, "format": "sparkplug", "timeoutMs": 10000, "groupId": "bench", "edgeNodeId": "node",
                    "deviceId": "d", "opcua_readings": {f"m{i}": reading(i) for i in range(per_call)}}

            def captured(pub, topic, kind):
                """The bytes the op publishes, as the broker delivers them."""
                sub = {"broker": broker.url, "topics": [topic], "format": "raw", "clientId": "bench-capture-" + kind}
                ravelin.run_op("mqtt_subscribe", dict(sub, timeoutMs=10000))
                ravelin.run_op("mqtt_publish", dict(pub))
                p = dict(sub, waitMs=5000)
                ravelin.run_op("mqtt_subscribe", p)
                path = os.path.join(self.tmp, topic.replace("/", "_").replace("#", "all"))
                with open(path, "wb") as f:
                    f.write(p["mqtt_messages"][-1]["payload"])
                return path

            json_bytes = captured(dict(json_pub, opcua_samples=samples[:1]), "bench/pH", "json")
            ddata_bytes = captured(node, "spBv1.0/bench/DDATA/node/d", "sparkplug")
            _mqtt_link.close_connections()

            def op(pub, calls):
                # Handed over and acknowledged: the call, then drained.
                def run(n):
                    start = time.perf_counter()
                    for _ in range(n):
                        ravelin.run_op("mqtt_publish", dict(pub))
                    while True:
                        p = {k: v for k, v in pub.items() if k not in ("opcua_samples", "opcua_readings")}
                        ravelin.run_op("mqtt_publish", p)
                        if p["mqtt_status"]["pending"] == 0 and p["mqtt_status"]["spooled"] == 0:
                            break
                        time.sleep(0.0002)
                    return (time.perf_counter() - start) / (n * calls)
                return run

            def floor(path, topic, messages):
                return self.floor_program(lambda calls: [floor_exe, broker.url.replace("mqtt://", "tcp://"), topic,
                                                         path, str(calls * messages), "1"],
                                          lambda line: float(line.split()[1]) if line.startswith("T ") else None)

            ravelin.run_op("mqtt_publish", dict(json_pub))  # connects
            ravelin.run_op("mqtt_publish", dict(node))
            calls = 20 if self.args.quick else 100
            times = self.interleaved({"op": op(json_pub, per_call), "floor": floor(json_bytes, "bench/pH", per_call)},
                                     calls)
            self.record("mqtt_publish json, QoS 1, acknowledged", "1 reading", times, {"floor": 1.5},
                        unit="message", note=f"{1 / statistics.median(times['op']):.0f} messages/s, "
                                             f"floor {1 / statistics.median(times['floor']):.0f}/s")
            # Ten times the calls: a round of a hundred DDATA is over in some
            # 20 ms, and the acknowledgement of its last message may wait 40 ms
            # for TCP's delayed ACK (neither the library nor the broker sets
            # TCP_NODELAY), which would be most of what the row measures.
            times = self.interleaved({"op": op(node, per_call),
                                      "floor": floor(ddata_bytes, "spBv1.0/bench/DDATA/node/d", 1)}, calls * 10)
            # The floor publishes whole DDATA messages: per metric, a hundredth.
            times["floor"] = [t / per_call for t in times["floor"]]
            self.record("mqtt_publish sparkplug, 100 metrics per DDATA", "100 metrics", times, {"floor": 1.5},
                        unit="metric", note=f"{1 / statistics.median(times['op']):.0f} metrics/s, "
                                            f"floor {1 / statistics.median(times['floor']):.0f}/s")

            # A broker that is away: every call after the first hands its
            # message to the bounded wait and returns.
            away = {"broker": f"mqtt://127.0.0.1:{free_port()}", "timeoutMs": 100, "topic": "bench/{name}",
                    "opcua_readings": {"pH": reading(0)}}
            def away_calls(backlog):
                # A fresh outage each round, timed from `backlog` waiting
                # messages on: a call must not grow dearer as the wait does.
                def run(calls):
                    _mqtt_link.close_connections()
                    ravelin.run_op("mqtt_publish", dict(away))
                    for _ in range(backlog):
                        ravelin.run_op("mqtt_publish", dict(away))
                    start = time.perf_counter()
                    for _ in range(calls):
                        ravelin.run_op("mqtt_publish", dict(away))
                    return (time.perf_counter() - start) / calls
                return run

            for backlog in (0, 59_000):
                times = self.interleaved({"op": away_calls(backlog)}, 1000)
                self.record("mqtt_publish, broker away", "1 reading", times, {"max": 50e-6},
                            note=f"1,000 calls with {backlog:,} messages waiting")
            _mqtt_link.close_connections()

            # Latency from a simulator change to a subscriber: opcua_subscribe
            # and mqtt_publish drained every 100 ms, the arrival stamped by the
            # broker's own subscriber.
            server = self.simulator(interval=50)
            listener = MosquittoSub(broker, "lat/#", "bench-latency", line_format="%U %p")
            try:
                time.sleep(1.0)
                sub = {"endpoint": server.endpoint, "nodes": {"pH": "ns=2;s=VirtualPhMeter01.sequence"},
                       "samplingIntervalMs": 10, "publishingIntervalMs": 50, "queueSize": 100}
                seconds = 5.0 if self.args.quick else 20.0
                started = time.perf_counter()
                while time.perf_counter() - started < seconds:
                    p = dict(sub)
                    ravelin.run_op("opcua_subscribe", p)
                    p.update(broker=broker.url, topic="lat/{name}", timeoutMs=10000)
                    ravelin.run_op("mqtt_publish", p)
                    time.sleep(0.1)
                time.sleep(1.0)
            finally:
                lines = listener.read()
                listener.stop()
                server.close()
                _gantree_live.close_sessions()
                _mqtt_link.close_connections()
            delays = []
            for line in lines:
                arrived, _, body = line.partition(" ")
                source = json.loads(body).get("sourceTimestamp")
                if source:
                    delays.append(float(arrived) - source)
            delays.sort()
            if delays:
                p50 = delays[len(delays) // 2]
                p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))]
                self.record("opcua_subscribe -> mqtt_publish -> subscriber", f"{len(delays)} msgs",
                            {"op": [p50]}, {}, unit="message",
                            note=f"latency p50 {self.fmt_time(p50)}, p99 {self.fmt_time(p99)}; drained every 100 ms")
        finally:
            _mqtt_link.close_connections()
            broker.stop()


def main():
    class ArgumentParser(argparse.ArgumentParser):
        def error(self, message):  # one line, like the other scripts
            self.exit(2, f"bench: error: {message} (see scripts/bench --help)\n")

    ap = ArgumentParser(prog="scripts/bench", description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", required=True, help=argparse.SUPPRESS)
    ap.add_argument("--quick", action="store_true", help="fewer rounds and calls: about a minute")
    ap.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    ap.add_argument("--only", help="comma-separated scenarios: " + ",".join(SCENARIOS))
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.build_dir), "python"))
    # The Python-side floors (bench/bench_floor_module.cpp).
    sys.path.insert(0, os.path.join(os.path.abspath(args.build_dir), "bench", "python"))
    # The simulator's launcher, shared with the tests and the demo.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "virtual_ph_server"))
    b = Bench(args)
    started = time.time()
    try:
        b.run(set(args.only.split(",")) if args.only else None)
    except FloorMismatch as e:
        sys.exit(f"bench: error: a floor no longer computes what its op does: {e}")
    b.print_table()
    print(f"\n{time.time() - started:.0f} s, Python {platform.python_version()}, {os.cpu_count()} cores")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"quick": args.quick, "rounds": b.rounds, "python": platform.python_version(),
                       "started": started, "results": b.rows,
                       "scaling": {k: [{"size": s, "seconds": t} for s, t in v] for k, v in b.scaling.items()},
                       "skipped": b.skipped}, f, indent=1)


if __name__ == "__main__":
    main()
