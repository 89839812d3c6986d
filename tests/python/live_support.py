"""What the tests of the live OPC UA ops share: the slack for timing bounds,
the sessions and subscriptions of one endpoint, peers that misbehave in a
process of their own, and a forwarder that cuts connections on demand."""

import os
import subprocess
import sys
import importlib.util
import textwrap
from pathlib import Path

import _gantree_live

# The forwarder lives beside the simulator's launcher, which the benchmark
# uses too; loaded by its path, as tests/python/ph_server.py loads the
# launcher (that directory is not on the tests' path).
_path = Path(__file__).resolve().parents[2] / "tools" / "virtual_ph_server" / "forwarder.py"
_spec = importlib.util.spec_from_file_location("_virtual_ph_server_forwarder", _path)
_forwarder = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = _forwarder
_spec.loader.exec_module(_forwarder)
Forwarder = _forwarder.Forwarder

# Generous: the machines are shared, and the sanitizers slow everything.
SLACK = 3.0 if os.environ.get("NORVANE_SANITIZE") else 1.5


def sessions_of(endpoint):
    return [s for s in _gantree_live.sessions() if s["endpoint"] == endpoint]


def subscriptions_of(endpoint):
    return [s for s in _gantree_live.subscriptions() if s["endpoint"] == endpoint]


def _child_env():
    # The peers are plain Python: no sanitizer runtime preloaded into them.
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


# Accepts TCP connections and then, by mode, says nothing ("silent"), hangs
# up at once ("hangs up") or answers with bytes that are no OPC UA message
# ("garbage"). Prints its port; on the end of its stdin prints how many
# connections it took and exits.
_PEER = textwrap.dedent("""
    import os, socket, sys, threading
    mode = sys.argv[1]
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    print(sock.getsockname()[1], flush=True)
    accepted = 0

    def end_with_stdin():
        sys.stdin.read()
        print(accepted, flush=True)
        os._exit(0)

    threading.Thread(target=end_with_stdin, daemon=True).start()
    conns = []
    while True:
        conn, _ = sock.accept()
        accepted += 1
        if mode == "hangs up":
            conn.close()
            continue
        if mode == "garbage":
            try:
                conn.sendall(b"HTTP/1.1 400 Bad Request\\r\\n\\r\\n" + bytes(range(256)) * 4)
            except OSError:
                pass
        conns.append(conn)
""")


class Peer:
    """A misbehaving OPC UA peer (see _PEER for the modes)."""

    def __init__(self, mode):
        self.proc = subprocess.Popen([sys.executable, "-c", _PEER, mode], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=_child_env())
        port = self.proc.stdout.readline().strip()
        if not port.isdigit():
            self.stop()
            raise RuntimeError(f"the peer ({mode}) did not start")
        self.endpoint = f"opc.tcp://127.0.0.1:{int(port)}/VirtualPhServer"

    def stop(self):
        """Stops the peer; returns how many connections it took (None if it
        had to be killed)."""
        if self.proc.stdin.closed:
            return None
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
            accepted = self.proc.stdout.read().strip()
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            accepted = b""
        self.proc.stdout.close()
        return int(accepted) if accepted.isdigit() else None
