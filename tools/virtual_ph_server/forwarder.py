"""A TCP forwarder between OPC UA clients and a server (or MQTT clients and
a broker) that cuts, refuses or silently drops the connections it carries on
demand, for the tests and the benchmark of the live ops' and the MQTT ops'
outages.

    forwarder = Forwarder(server.port)
    ravelin.run_op("opcua_read", {"endpoint": forwarder.endpoint})
    forwarder.down()   # every connection reset, new ones refused
    forwarder.up()
"""

import os
import subprocess
import sys
import textwrap

__all__ = ["Forwarder"]


def _child_env():
    # The forwarder is plain Python: no sanitizer runtime preloaded into it.
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


# Forwards every connection to the upstream port. Commands on stdin, each
# answered with a line once done: "cut" shuts down every connection it
# carries (a reset); "down" does that and refuses new connections (reset at
# once) until "up"; "hole" keeps the connections open but drops every byte
# both ways, and holds new connections the same way, until "up".
_FORWARDER = textwrap.dedent("""
    import socket, struct, sys, threading
    upstream = int(sys.argv[1])
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    conns, lock = [], threading.Lock()
    state = {"mode": "up"}

    def reset(s):
        # shutdown() wakes the thread blocked in recv() on it (a bare close()
        # would not), and with a zero linger the close then resets.
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()

    def pump(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                if state["mode"] != "hole":
                    b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def accept():
        while True:
            c, _ = server.accept()
            if state["mode"] == "down":
                reset(c)
                continue
            u = socket.create_connection(("127.0.0.1", upstream))
            with lock:
                conns.extend([c, u])
            threading.Thread(target=pump, args=(c, u), daemon=True).start()
            threading.Thread(target=pump, args=(u, c), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    for line in sys.stdin:
        command = line.strip()
        if command in ("cut", "down"):
            with lock:
                for s in conns:
                    reset(s)
                conns.clear()
        state["mode"] = {"cut": state["mode"], "down": "down", "hole": "hole", "up": "up"}[command]
        print(command, flush=True)
""")


class Forwarder:
    """A TCP forwarder between the ops and a server that can cut every
    connection it carries."""

    def __init__(self, upstream_port):
        self.proc = subprocess.Popen([sys.executable, "-c", _FORWARDER, str(upstream_port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=_child_env())
        self.port = int(self.proc.stdout.readline())
        self.endpoint = f"opc.tcp://127.0.0.1:{self.port}/VirtualPhServer"

    def _say(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        self.proc.stdout.readline()

    def cut(self):
        """Resets every connection, as a network blip would."""
        self._say("cut")

    def down(self):
        """Resets every connection and refuses new ones until up()."""
        self._say("down")

    def hole(self):
        """Drops every byte, keeping the connections open, until up()."""
        self._say("hole")

    def up(self):
        self._say("up")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()
