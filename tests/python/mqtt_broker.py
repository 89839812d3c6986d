"""Debian's mosquitto as a test fixture: one broker process on a free loopback
port with a generated configuration (plain, with a password file, TLS, or
TLS with client certificates), stopped, killed and restarted on the same port
by the tests. The bootstrap fetches the broker into its cache;
tests/CMakeLists.txt names it in NORVANE_MOSQUITTO.

    @classmethod
    def setUpClass(cls):
        cls.broker = Broker().start()
        cls.addClassCleanup(cls.broker.stop)
"""

import os
import pwd
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

from ph_server import free_port

READY_TIMEOUT = 60.0 if os.environ.get("NORVANE_SANITIZE") else 20.0


def mosquitto_executable():
    """Path of the broker, or None when this build has none."""
    path = os.environ.get("NORVANE_MOSQUITTO")
    return Path(path) if path and Path(path).is_file() else None


def client_tool(name):
    """Path of one of the broker's command-line clients (mosquitto_sub, mosquitto_passwd)."""
    return Path(os.environ["NORVANE_MOSQUITTO_BIN"]) / name


def tool_env():
    """The environment the broker's programs run in: their libraries from the
    cache, and no sanitizer runtime preloaded into an uninstrumented program."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    libs = os.environ.get("NORVANE_MOSQUITTO_LIBS", "")
    env["LD_LIBRARY_PATH"] = libs + (":" + env["LD_LIBRARY_PATH"] if env.get("LD_LIBRARY_PATH") else "")
    return env


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_certificates(folder, name="ca"):
    """A CA and a server and a client certificate signed by it, in folder;
    returns a dict of paths (ca, server_cert, server_key, client_cert, client_key)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    ca_key, ca = folder / f"{name}.key", folder / f"{name}.pem"
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=norvane test {name}",
             "-keyout", ca_key, "-out", ca, cwd=folder)
    out = {"ca": ca}
    for role, san in (("server", "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:127.0.0.1"),
                      ("client", "subjectAltName=DNS:client")):
        key, csr, cert = folder / f"{name}-{role}.key", folder / f"{name}-{role}.csr", folder / f"{name}-{role}.pem"
        ext = folder / f"{name}-{role}.ext"
        ext.write_text(san + "\n")
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={role}", "-keyout", key, "-out", csr,
                 cwd=folder)
        _openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
                 "-extfile", ext, "-out", cert, cwd=folder)
        out[f"{role}_cert"], out[f"{role}_key"] = cert, key
    return out


class Broker:
    """One mosquitto process. mode: "plain", "password" (user "norvane",
    password in self.password_file), "tls" (self.certs["ca"] signs the
    server) or "mtls" (clients need a certificate from the same CA).
    Persistence is on and, with save_every_change, saved after every
    change, so a SIGKILL keeps the consumers' sessions; without it the
    broker saves as deployments usually have it (every half hour), and
    its throughput is its own rather than its disk's."""

    USER = "norvane"
    PASSWORD = "s3cret-pw"

    def __init__(self, mode="plain", save_every_change=True):
        self.mode = mode
        self.save_every_change = save_every_change
        self.port = free_port()
        self.dir = Path(tempfile.mkdtemp(prefix="norvane-mqtt-"))
        self.proc = None
        self.password_file = self.dir / "client-password.txt"
        self.password_file.write_text(self.PASSWORD + "\n")
        self.certs = make_certificates(self.dir / "tls") if mode in ("tls", "mtls") else None
        self._write_config()

    @property
    def url(self):
        return f"{'mqtts' if self.certs else 'mqtt'}://127.0.0.1:{self.port}"

    def _write_config(self):
        lines = [f"listener {self.port} 127.0.0.1",
                 f"user {pwd.getpwuid(os.geteuid()).pw_name}",  # a root broker would drop to a user that cannot read dir
                 "persistence true", f"persistence_location {self.dir}/",
                 *(["autosave_interval 1", "autosave_on_changes true"] if self.save_every_change else []),
                 "max_queued_messages 0", "max_inflight_messages 0",
                 f"log_dest file {self.dir}/broker.log", "log_type all"]
        if self.mode == "password":
            passwd = self.dir / "broker.passwd"
            subprocess.run([client_tool("mosquitto_passwd"), "-b", "-c", passwd, self.USER, self.PASSWORD],
                           env=tool_env(), check=True, capture_output=True, timeout=30)
            lines += ["allow_anonymous false", f"password_file {passwd}"]
        else:
            lines.append("allow_anonymous true")
        if self.certs:
            lines += [f"cafile {self.certs['ca']}", f"certfile {self.certs['server_cert']}",
                      f"keyfile {self.certs['server_key']}"]
            if self.mode == "mtls":
                lines.append("require_certificate true")
        (self.dir / "mosquitto.conf").write_text("\n".join(lines) + "\n")

    def start(self):
        exe = mosquitto_executable()
        if exe is None:
            raise FileNotFoundError("mosquitto not found: run scripts/bootstrap and scripts/build")
        self.proc = subprocess.Popen([exe, "-c", self.dir / "mosquitto.conf"], env=tool_env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        until = time.monotonic() + READY_TIMEOUT
        while time.monotonic() < until:
            if self.proc.poll() is not None:
                raise RuntimeError(f"mosquitto exited with {self.proc.returncode}: {self.proc.stderr.read().decode()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return self
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"mosquitto did not listen on port {self.port} within {READY_TIMEOUT} s")

    def kill(self):
        """SIGKILL: no goodbye to any client, nothing saved but what was."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=30)
        if self.proc is not None and self.proc.stderr:
            self.proc.stderr.close()
        self.proc = None

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self.proc is not None and self.proc.stderr:
            self.proc.stderr.close()
        self.proc = None


class MosquittoSub:
    """The broker's own command-line subscriber as an independent consumer:
    a kept session (-c) under a fixed client id, QoS 1, one "topic payload"
    line per message on its standard output."""

    @staticmethod
    def publish(broker, topic, payload, retain=False):
        """One message through the broker's own command-line publisher."""
        subprocess.run([client_tool("mosquitto_pub"), "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-t",
                        topic, *(["-s"] if payload else ["-n"]), *(["-r"] if retain else [])], input=payload, env=tool_env(), check=True,
                       capture_output=True, timeout=60)

    def __init__(self, broker, topic, client_id, hex_payload=False, line_format=None):
        self.lines = []
        # Its own file description: reading from the start must not move the
        # offset the subscriber writes at.
        fd, self.path = tempfile.mkstemp(prefix="norvane-mosquitto-sub-")
        self.out = os.fdopen(fd, "wb")
        # Binary payloads (Sparkplug B) as hex, one line each all the same.
        shape = ["-F", line_format or "%t %x"] if hex_payload or line_format else ["-v"]
        self.proc = subprocess.Popen(
            [client_tool("mosquitto_sub"), "-h", "127.0.0.1", "-p", str(broker.port), "-q", "1", "-c", "-i",
             client_id, "-t", topic, *shape],
            env=tool_env(), stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.DEVNULL)

    def read(self):
        """The complete lines written so far."""
        with open(self.path, "rb") as f:
            text = f.read().decode()
        return text[:text.rfind("\n") + 1].splitlines()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.out.close()
        os.unlink(self.path)


def publish_then_sigkill(payload, readings, ranges, timeout):
    """For each (first, last) of ranges, a process that calls "mqtt_publish"
    with payload and the readings readings(i) for i from first to last - 1,
    prints "accepted" and is killed with SIGKILL. readings is Python source
    of an expression in i. Returns the finished processes."""
    child = textwrap.dedent(f"""
        import os, signal, sys, ravelin, _mqtt_link
        for i in range(int(sys.argv[1]), int(sys.argv[2])):
            p = dict({payload!r}, opcua_readings={readings})
            ravelin.run_op("mqtt_publish", p)
            assert p["mqtt_status"]["accepted"] == 1, p
        print("accepted", flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    """)
    return [subprocess.run([sys.executable, "-c", child, str(first), str(last)], capture_output=True, text=True,
                           timeout=timeout) for first, last in ranges]
