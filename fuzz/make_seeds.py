"""Writes the Sparkplug B fuzz target's seeds from real messages: an edge
node's births and data through "mqtt_publish", as the broker delivered them.
Run from the repository root with the build's modules and the tests' helpers
importable and the broker's NORVANE_MOSQUITTO* variables set as the tests have
them (PYTHONPATH=build/python:tests/python)."""

import struct
import sys
import time
from pathlib import Path

import ravelin
import _mqtt_link

from mqtt_broker import Broker, MosquittoSub

# The target's topic table: NBIRTH, DBIRTH, DDATA, NDATA, NDEATH, DDEATH, STATE.
SELECTOR = {"NBIRTH": 0, "DBIRTH": 1, "DDATA": 2, "NDATA": 3, "NDEATH": 4, "DDEATH": 5, "STATE": 6}


def record(kind, payload):
    return bytes([SELECTOR[kind]]) + struct.pack("<H", len(payload)) + payload


def main(out):
    broker = Broker().start()
    sub = MosquittoSub(broker, "spBv1.0/#", "seeds", hex_payload=True)
    try:
        time.sleep(1)
        node = {"broker": broker.url, "format": "sparkplug", "groupId": "g", "edgeNodeId": "e", "deviceId": "d",
                "timeoutMs": 10000}
        readings = {"pH": {"value": 6.5, "status": 0, "sourceTimestamp": 1700000000.25},
                    "temperature": {"value": 21.0, "status": 0x40000000, "sourceTimestamp": 1700000000.5},
                    "redox": {"value": None, "status": 0x80000000}}
        ravelin.run_op("mqtt_publish", dict(node, opcua_readings=readings))
        ravelin.run_op("mqtt_publish", dict(node, opcua_readings={"pH": readings["pH"]}))
        ravelin.run_op("mqtt_publish", dict(node, opcua_readings={f"m{i}": readings["pH"] for i in range(100)}))
        _mqtt_link.close_connections()
        time.sleep(1)
        messages = []
        for line in sub.read():
            topic, _, payload = line.partition(" ")
            kind = topic.split("/")[2]
            messages.append(record(kind, bytes.fromhex(payload)))
    finally:
        sub.stop()
        broker.stop()
    out.mkdir(parents=True, exist_ok=True)
    (out / "session").write_bytes(b"".join(messages))
    for i, m in enumerate(messages):
        (out / f"message-{i}").write_bytes(m)
    (out / "state").write_bytes(record("STATE", b'{"online" : true, "timestamp" : 1700000000000}'))


if __name__ == "__main__":
    main(Path(sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus/sparkplug_decode_fuzz"))
