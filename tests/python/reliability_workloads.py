"""Repeated op calls on success and failure paths, for the growth and leak
checks. Each workload runs one op `n` times per path in the current process.

Run as a program it runs every workload once with small counts: that is what
the valgrind check of scripts/reliability runs under the leak checker.
"""

import argparse
import os
import sys
import tempfile
import time

import ravelin
import _mirlow  # noqa: F401  (registers its ops)
import _tarrowby  # noqa: F401
import _gantree  # noqa: F401
import _gantree_live  # noqa: F401
import _mqtt_link  # noqa: F401

from hostile import FloatRaises, IterRaisesList, StrRaises


class Counter:
    def __init__(self):
        self.calls = 0
        self.failed = 0

    def ok(self, op, payload):
        self.calls += 1
        ravelin.run_op(op, payload)

    def fails(self, op, payload, exc_type=Exception):
        self.calls += 1
        try:
            ravelin.run_op(op, payload)
        except exc_type:
            self.failed += 1
            return
        raise AssertionError(f"{op} did not fail on {payload!r}")


def fifo(c, n, _env):
    for i in range(n):
        c.ok("fifo_window_buffer", {"values": [1.0, 2.0, float(i)], "windowSize": 16, "fifoId": "leak"})
        c.fails("fifo_window_buffer", {"fifoId": 7})
        c.fails("fifo_window_buffer", {"values": IterRaisesList([1.0, 2.0, 3.0], 2), "fifoId": "leak"})


def average(c, n, _env):
    for i in range(n):
        c.ok("average", {"window": [1.0, 2.0, float(i + 1)], "averageMethod": "harmonic"})
        c.fails("average", {"values": [1.0, -2.0], "averageMethod": "geometric"}, ValueError)
        c.fails("average", {"values": [FloatRaises()], "mode": None})


def csv_sink(c, n, env):
    path = os.path.join(env.tmp, "leak.csv")
    for i in range(n):
        if i % 500 == 0 and os.path.exists(path):
            os.unlink(path)  # keeps the file small in long runs
        c.ok("csv_sink", {"csvPath": path, "stats": {"mean": float(i), "se": 0.5}})
        c.fails("csv_sink", {"csvPath": env.tmp, "data": {"a": 1}})  # a directory
        c.fails("csv_sink", {"csvPath": path, "data": {1: "int key"}})
        c.fails("csv_sink", {"csvPath": path, "data": {"a": StrRaises()}})
        c.fails("csv_sink", {"handleUri": 5})


def checkpoint(c, n, env):
    db = os.path.join(env.tmp, "leak.duckdb")
    missing = os.path.join(env.tmp, "missing", "x.duckdb")
    for i in range(n):
        c.ok("duckdb_checkpoint_cpp", {"run_id": "leak", "duckdb_path": db, "values": [1.0, 2.0], "sample_id": i})
        c.fails("duckdb_checkpoint_cpp", {"run_id": "leak", "duckdb_path": missing, "values": [1.0]})
        c.fails("duckdb_checkpoint_cpp", {"run_id": "leak", "duckdb_path": db, "values": ["x"]})
        # A table of the data table's name with other columns: DuckDB refuses the rows.
        c.fails("duckdb_checkpoint_cpp", {"run_id": "other", "duckdb_path": db, "values": [1.0]})


def prepare_checkpoint(env):
    db = os.path.join(env.tmp, "leak.duckdb")
    ravelin.run_op("duckdb_sql_cpp", {"duckdb_path": db, "data_table": "x", "out_table": "x",
                                      "sql": "CREATE TABLE IF NOT EXISTS data_other_C (name TEXT)"})


def sql(c, n, env):
    db = os.path.join(env.tmp, "leak.duckdb")
    base = {"duckdb_path": db, "data_table": "data_leak_C", "out_table": "leak_out"}
    for _ in range(n):
        c.ok("duckdb_sql_cpp", dict(base, sql="CREATE OR REPLACE TABLE {out_table} AS SELECT count(*) AS n FROM {in_table}"))
        c.fails("duckdb_sql_cpp", dict(base, sql="SELECT * FROM no_such_table"), RuntimeError)
        c.fails("duckdb_sql_cpp", dict(base, duckdb_path=os.path.join(env.tmp, "missing", "x.duckdb"), sql="SELECT 1"))


def opcua(c, n, env):
    for i in range(n):
        c.ok("opcua_ph_source", {"endpoint": env.endpoint, "values": [1.0, 2.0]})
        c.fails("opcua_ph_source", {"endpoint": 5})
        if env.closed_endpoint and i % env.closed_every == 0:
            c.fails("opcua_ph_source", {"endpoint": env.closed_endpoint}, RuntimeError)


def live_read(c, n, env):
    nodes = {"pH": "ns=2;s=VirtualPhMeter01.pH", "gone": "ns=2;s=NoSuchNode", "garbled": "ns=2;q=x",
             "byUri": "nsu=urn:norvane:virtual-ph-server;s=VirtualPhMeter01.pH", "unknownUri": "nsu=urn:nowhere;i=1"}
    for i in range(n):
        c.ok("opcua_read", {"endpoint": env.endpoint, "nodes": nodes, "values": [1.0, 2.0]})
        c.fails("opcua_read", {"endpoint": env.endpoint, "nodes": []}, ValueError)
        c.fails("opcua_read", {"endpoint": env.endpoint, "password": "x"}, ValueError)
        if env.closed_endpoint and i % env.closed_every == 0:
            # In backoff after the first: fails at once, with no connection.
            c.fails("opcua_read", {"endpoint": env.closed_endpoint}, RuntimeError)


def live_subscribe(c, n, env):
    keys = {"endpoint": env.endpoint, "samplingIntervalMs": 10, "queueSize": 50}
    for i in range(n):
        # A fresh subscription now and then, the same one otherwise: both the
        # making and the draining paths.
        c.ok("opcua_subscribe", dict(keys, nodes={"pH": "ns=2;s=VirtualPhMeter01.pH",
                                                    "gone": "ns=2;s=NoSuchNode"}, queueSize=50 + i % 3,
                                     backfill=i % 2 == 0))
        c.fails("opcua_subscribe", dict(keys, deadband={"relative": 1}), ValueError)
        if env.closed_endpoint and i % env.closed_every == 0:
            c.fails("opcua_subscribe", {"endpoint": env.closed_endpoint}, RuntimeError)


def live_history(c, n, env):
    keys = {"endpoint": env.endpoint, "nodes": {"pH": "ns=2;s=VirtualPhMeter01.pH", "gone": "ns=2;s=NoSuchNode"}}
    for i in range(n):
        now = time.time()
        # A server without history answers per node; the op still succeeds.
        c.ok("opcua_history_read", dict(keys, start=now - 60, end=now, valuesPerRequest=2 + i % 3))
        c.fails("opcua_history_read", dict(keys, start=now, end=now - 1), ValueError)


def live_browse(c, n, env):
    meter = "nsu=urn:norvane:virtual-ph-server;s=VirtualPhMeter01"
    for i in range(n):
        c.ok("opcua_browse", {"endpoint": env.endpoint, "pattern": "VirtualPhMeter01/*"})
        c.ok("opcua_browse", {"endpoint": env.endpoint, "root": meter, "pattern": "**", "maxNodes": 3,
                              "nodeClasses": ["Variable", "Object"]})
        c.fails("opcua_browse", {"endpoint": env.endpoint, "root": "nsu=urn:nowhere;i=1"}, RuntimeError)
        c.fails("opcua_browse", {"endpoint": env.endpoint, "pattern": "a//b"}, ValueError)
        if env.closed_endpoint and i % env.closed_every == 0:
            c.fails("opcua_browse", {"endpoint": env.closed_endpoint}, RuntimeError)


def live_events(c, n, env):
    keys = {"endpoint": env.endpoint, "fields": ["Message", "Severity", "Time"]}
    for i in range(n):
        c.ok("opcua_events", dict(keys, queueSize=10 + i % 3))
        c.fails("opcua_events", dict(keys, fields=[]), ValueError)


def _reading(i):
    return {"value": float(i), "status": 0, "sourceTimestamp": 1700000000.0 + i}


def mqtt_publish(c, n, env):
    keys = {"broker": env.broker, "topic": "leak/{name}", "clientId": "leak-pub"}
    node = {"broker": env.broker, "format": "sparkplug", "groupId": "leak", "edgeNodeId": "node", "deviceId": "d"}
    for i in range(n):
        c.ok("mqtt_publish", dict(keys, opcua_readings={"pH": _reading(i), "t": _reading(i)}))
        c.ok("mqtt_publish", dict(keys, format="json-batch", topic="leak/all", opcua_readings={"pH": _reading(i)}))
        # A new metric now and then: the device is born again.
        c.ok("mqtt_publish", dict(node, opcua_readings={f"m{i % 50}": _reading(i), "pH": _reading(i)}))
        c.fails("mqtt_publish", dict(keys, topic="leak/+"), ValueError)
        c.fails("mqtt_publish", dict(node, groupId="a/b"), ValueError)
        # A spool file beside the library's store; the file's head moves on
        # as the library takes its messages.
        c.ok("mqtt_publish", dict(keys, clientId="leak-spool", spoolDir=os.path.join(env.tmp, "spool"),
                                  opcua_readings={"pH": _reading(i)}))
        if env.closed_broker and i % env.closed_every == 0:
            # Nothing listens: the messages wait, bounded, and the call succeeds.
            c.ok("mqtt_publish", dict(keys, broker=env.closed_broker, timeoutMs=50, maxSpoolBytes=4096,
                                      opcua_readings={"pH": _reading(i)}))
            c.ok("mqtt_publish", dict(node, broker=env.closed_broker, timeoutMs=50, maxSpoolBytes=4096,
                                      spoolDir=os.path.join(env.tmp, "node-spool"),
                                      opcua_readings={"pH": _reading(i)}))


def mqtt_subscribe(c, n, env):
    pub = {"broker": env.broker, "clientId": "leak-feed"}
    node = {"broker": env.broker, "format": "sparkplug", "groupId": "leaksub", "edgeNodeId": "node",
            "deviceId": "d", "clientId": "leak-node"}
    subs = [{"broker": env.broker, "topics": ["leaksub/#"], "clientId": "leak-json", "format": "json",
             "valueTopic": "leaksub/pH"},
            {"broker": env.broker, "topics": ["leaksub/#"], "clientId": "leak-raw", "format": "raw"},
            {"broker": env.broker, "topics": ["spBv1.0/leaksub/#"], "clientId": "leak-sp", "format": "sparkplug",
             "valueMetric": "pH", "requestRebirth": True}]
    for i in range(n):
        c.ok("mqtt_publish", dict(pub, topic="leaksub/{name}", opcua_readings={"pH": _reading(i)}))
        c.ok("mqtt_publish", dict(node, opcua_readings={"pH": _reading(i)}))
        for sub in subs:
            c.ok("mqtt_subscribe", dict(sub, waitMs=1))
        c.fails("mqtt_subscribe", dict(subs[0], topics=["a/#/b"]), ValueError)


WORKLOADS = {
    "fifo_window_buffer": fifo,
    "average": average,
    "csv_sink": csv_sink,
    "duckdb_checkpoint_cpp": checkpoint,
    "duckdb_sql_cpp": sql,
    "opcua_ph_source": opcua,
    "opcua_read": live_read,
    "opcua_subscribe": live_subscribe,
    "opcua_history_read": live_history,
    "opcua_browse": live_browse,
    "opcua_events": live_events,
    "mqtt_publish": mqtt_publish,
    "mqtt_subscribe": mqtt_subscribe,
}

# The workloads that need the simulator.
NEEDS_SERVER = {"opcua_ph_source", "opcua_read", "opcua_subscribe", "opcua_history_read", "opcua_browse",
                "opcua_events"}
# The workloads that need an MQTT broker.
NEEDS_BROKER = {"mqtt_publish", "mqtt_subscribe"}


class Env:
    def __init__(self, tmp, endpoint=None, closed_endpoint=None, closed_every=10, broker=None,
                 closed_broker=None):
        self.tmp = tmp
        self.broker = broker
        self.closed_broker = closed_broker
        self.endpoint = endpoint
        self.closed_endpoint = closed_endpoint
        self.closed_every = closed_every


def main():
    from mqtt_broker import Broker, mosquitto_executable
    from ph_server import PhServer
    from reliability_support import free_port, server_binary
    parser = argparse.ArgumentParser()
    parser.add_argument("--iterations", type=int, default=20)
    parser.add_argument("--only", default="", help="comma-separated workload names (default: all)")
    args = parser.parse_args()
    only = set(filter(None, args.only.split(",")))
    with tempfile.TemporaryDirectory() as tmp:
        server = PhServer(port=free_port()).start() if server_binary() else None
        broker = Broker().start() if mosquitto_executable() else None
        try:
            env = Env(tmp, server.endpoint if server else None,
                      f"opc.tcp://127.0.0.1:{free_port()}/VirtualPhServer", closed_every=10,
                      broker=broker.url if broker else None, closed_broker=f"mqtt://127.0.0.1:{free_port()}")
            prepare_checkpoint(env)
            c = Counter()
            for name, workload in WORKLOADS.items():
                if (name in NEEDS_SERVER and server is None) or (name in NEEDS_BROKER and broker is None):
                    continue
                if only and name not in only:
                    continue
                workload(c, args.iterations, env)
            print(f"workloads: calls={c.calls} failed={c.failed}", file=sys.stderr)
        finally:
            _mqtt_link.close_connections()
            if broker:
                broker.stop()
            if server:
                server.stop()


if __name__ == "__main__":
    main()
