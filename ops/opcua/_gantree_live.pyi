"""Session-keeping OPC UA ravelin ops: "opcua_read", "opcua_subscribe",
"opcua_history_read", "opcua_browse" and "opcua_events".

Importing the module registers the ops with the ravelin host; these
functions look at (and close) the sessions the ops keep open.
"""

from typing import Any

def sessions() -> list[dict[str, Any]]:
    """The pooled sessions of this process, one dict each: "endpoint",
    "securityMode", "securityPolicy", "username" (None when anonymous),
    "state" ("connected", "backoff" or "disconnected"), "reads",
    "reconnects" (sessions made anew after a loss), "resumes" (the same
    session activated again on a new connection), "failures", "lastError"
    (None or a message) and "retryInSeconds" (0.0 unless in backoff)."""

def close_sessions() -> int:
    """Closes every pooled session, deleting its subscriptions; returns how
    many sessions there were."""

def subscriptions() -> list[dict[str, Any]]:
    """The live subscriptions of this process, one dict each: "endpoint",
    "nodes" (how many), "samples" (delivered so far), "overflows",
    "resubscribed", "resumes", "republished" and "gaps" (counts so far)."""
