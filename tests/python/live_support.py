"""What the tests of the live OPC UA ops share: the slack for timing bounds,
the sessions and subscriptions of one endpoint, peers that misbehave in a
process of their own, and a forwarder that cuts connections on demand."""

import os
import subprocess
import sys
import textwrap

import _gantree_live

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
        self.endpoint = f"opc.tcp://127.0.0.1:{int(self.proc.stdout.readline())}/VirtualPhServer"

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
