"""MQTT ravelin ops: "mqtt_publish" and "mqtt_subscribe".

Importing the module registers both ops with the ravelin host; these
functions look at (and close) the broker connections the ops keep open.
"""

from typing import Any

def connections() -> list[dict[str, Any]]:
    """The pooled connections of this process, one dict each: "broker",
    "clientId", "role" ("publish" or "subscribe"), "connected",
    "published", "received", "reconnects", "dropped" and "lastError"
    (None or a message)."""

def close_connections() -> int:
    """Closes every pooled connection (messages in flight get a second to
    finish); returns how many there were."""
