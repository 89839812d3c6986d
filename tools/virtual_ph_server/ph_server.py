"""Starts and stops the simulated pH meter (virtual-ph-server) for the tests,
the demo and the benchmark.

    with PhServer(ph=6.5, temperature=21.0) as server:
        ravelin.run_op("opcua_ph_source", {"endpoint": server.endpoint})

Each server listens on a free loopback port of its own unless given one;
start() waits for its "ready" line and fails with its output when it does not
come. stop() sends SIGTERM, then SIGKILL after a grace period; restart()
starts it again on the same port.
"""

import collections
import contextlib
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

__all__ = ["PhServer", "free_port", "native_stdout_captured", "server_executable", "probe_executable"]

# Slow under the sanitizers or valgrind; a plain build is ready in ~0.2 s.
READY_TIMEOUT = 60.0 if os.environ.get("NORVANE_SANITIZE") else 15.0
STOP_TIMEOUT = 10.0

_libc = ctypes.CDLL(None, use_errno=True)
_SOURCE_ROOT = Path(__file__).resolve().parents[2]
_STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def _built(name):
    build_dir = os.environ.get("NORVANE_BUILD_DIR")
    path = Path(build_dir) / "bin" / name if build_dir else _SOURCE_ROOT / "build" / "bin" / name
    if path.is_file():
        return path
    found = shutil.which(name)
    if found:
        return Path(found)
    raise FileNotFoundError(f"{path} not found: build it first (scripts/build)")


def server_executable():
    """Path of virtual-ph-server in the build directory in use (NORVANE_BUILD_DIR, else build/)."""
    return _built("virtual-ph-server")


def probe_executable():
    """Path of ph-probe, the small OPC UA client built beside the server."""
    return _built("ph-probe")


def free_port(host="127.0.0.1"):
    """A TCP port that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class PhServer:
    """One virtual-ph-server process on a loopback port.

    port: a fixed port, or None for a free one (then a start that loses the
    port to another process is retried on a new one).
    ph, temperature: pin the readings to these values.
    seed: the simulation's seed, for repeatable readings.
    interval: the update period in milliseconds.
    bulk: that many more Double variables (VirtualPhMeter01.bulk.K).
    meters: that many meters in Objects/Line1 (Meter01 to MeterNN).
    history: seconds of history kept of the meters' variables (HistoryRead).
    namespace_padding: namespaces registered before the simulator's own.
    alarm_high, alarm_low: pH limits whose crossings raise events.
    alarm_every: milliseconds between periodic events.
    limits: operation limits by option name without its dashes, for instance
    {"max-nodes-per-read": 100}.
    security: also offer signed and encrypted endpoints.
    write_certificate: write the server certificate (DER) into a temporary
    folder; its path is then `certificate_path` (implies security).
    users: (name, password) pairs or "name:password" texts for username logins.
    allow_anonymous, allow_insecure: the options of the same names.
    args: further command-line options (for instance ["--log-level", "info"]).
    log_path: also append the server's output to this file.
    new_session: run the server in a session of its own, so that a Ctrl-C on
    the terminal reaches only the caller, which stops the server itself.
    parent_death_signal: a signal the server gets when the calling process
    dies (Linux), so that it never outlives a killed caller.
    executable: the server program (default: server_executable()).
    """

    HOST = "127.0.0.1"

    def __init__(self, port=None, ph=None, temperature=None, seed=None, args=(), *, interval=None, bulk=None,
                 meters=None, history=None, namespace_padding=None, alarm_high=None, alarm_low=None,
                 alarm_every=None, limits=None, security=False, write_certificate=False, users=(), allow_anonymous=False, allow_insecure=False,
                 log_path=None, new_session=False, parent_death_signal=None, executable=None):
        self._fixed_port = port
        self.port = port
        self._options = []
        if ph is not None:
            self._options += ["--ph", repr(float(ph))]
        if temperature is not None:
            self._options += ["--temperature", repr(float(temperature))]
        if seed is not None:
            self._options += ["--seed", str(int(seed))]
        if interval is not None:
            self._options += ["--interval", str(interval)]
        if bulk is not None:
            self._options += ["--bulk", str(int(bulk))]
        for option, value in (("--meters", meters), ("--history", history),
                              ("--namespace-padding", namespace_padding), ("--alarm-high", alarm_high),
                              ("--alarm-low", alarm_low), ("--alarm-every", alarm_every),
                              *((f"--{name}", n) for name, n in (limits or {}).items())):
            if value is not None:
                self._options += [option, str(value)]
        if security:
            self._options.append("--security")
        for user in users:
            self._options += ["--user", user if isinstance(user, str) else f"{user[0]}:{user[1]}"]
        if allow_anonymous:
            self._options.append("--allow-anonymous")
        if allow_insecure:
            self._options.append("--allow-insecure")
        self._options += [str(a) for a in args]
        self._write_certificate = write_certificate
        self._certificate_dir = None
        self.certificate_path = None
        self._log_path = Path(log_path) if log_path else None
        self._new_session = new_session
        self._parent_death_signal = parent_death_signal
        self._executable = executable
        self._process = None
        self._reader = None
        self._ready = False
        self._lines = collections.deque(maxlen=500)
        self.returncode = None

    @property
    def endpoint(self):
        return f"opc.tcp://{self.HOST}:{self.port}/VirtualPhServer"

    @property
    def pid(self):
        return self._process.pid if self._process is not None else None

    @property
    def output(self):
        """The lines the server printed so far ("ready" and its log)."""
        return list(self._lines)

    def running(self):
        return self._process is not None and self._process.poll() is None

    def start(self):
        """Starts the server and waits for its "ready" line; returns self.

        With a fixed port, a start that finds the port taken is retried until
        the ready timeout: the previous holder may still be on its way out.
        """
        if self._process is not None:
            raise RuntimeError("server already running")
        if self._fixed_port is None:
            for _ in range(3):
                if self._launch(free_port(self.HOST)):
                    return self
        else:
            deadline = time.monotonic() + READY_TIMEOUT
            while not self._launch(self._fixed_port):
                if time.monotonic() >= deadline:
                    break
                time.sleep(0.2)
            else:
                return self
        raise RuntimeError(
            f"virtual-ph-server did not get ready on {self.endpoint} "
            f"(exit status {self.returncode}):\n" + "\n".join(self._lines))

    def restart(self):
        """Stops the server and starts it again on the same port; returns self."""
        self.stop()
        fixed, self._fixed_port = self._fixed_port, self.port
        try:
            return self.start()
        finally:
            self._fixed_port = fixed

    def stop(self, sig=signal.SIGTERM):
        """Stops the server with sig (SIGKILL after a grace period) and returns its exit status."""
        process, self._process = self._process, None
        if process is None:
            return self.returncode
        if process.poll() is None:
            process.send_signal(sig)
        try:
            process.wait(timeout=STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        self._reader.join(timeout=STOP_TIMEOUT)
        process.stdout.close()
        self.returncode = process.returncode
        return self.returncode

    def kill(self):
        """Ends the server at once (SIGKILL), as a crash would."""
        return self.stop(signal.SIGKILL)

    def close(self):
        """Stops the server and removes its temporary certificate folder."""
        self.stop()
        if self._certificate_dir is not None:
            self._certificate_dir.cleanup()
            self._certificate_dir = None
            self.certificate_path = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    def _command(self, port):
        command = [str(self._executable or server_executable()), "--host", self.HOST, "--port", str(port),
                   *self._options]
        if self._write_certificate:
            if self._certificate_dir is None:
                self._certificate_dir = tempfile.TemporaryDirectory(prefix="virtual-ph-server-")
                self.certificate_path = Path(self._certificate_dir.name) / "server-certificate.der"
            command += ["--write-certificate", str(self.certificate_path)]
        return command

    def _child_setup(self):
        if self._parent_death_signal is not None:
            with contextlib.suppress(OSError, AttributeError):
                _libc.prctl(1, int(self._parent_death_signal))  # PR_SET_PDEATHSIG
        if self._new_session:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, _STOP_SIGNALS)

    def _launch(self, port):
        self.port = port
        self.returncode = None
        self._lines.clear()
        command = self._command(port)
        # In a session of its own, the stop signals wait until the process is
        # on record, so that the caller's handler can stop it.
        blocked = self._new_session and threading.current_thread() is threading.main_thread()
        if blocked:
            signal.pthread_sigmask(signal.SIG_BLOCK, _STOP_SIGNALS)
        try:
            process = subprocess.Popen(
                command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                text=True, errors="replace", start_new_session=self._new_session,
                preexec_fn=self._child_setup if (self._new_session or self._parent_death_signal) else None)
        finally:
            if blocked:
                signal.pthread_sigmask(signal.SIG_UNBLOCK, _STOP_SIGNALS)
        self._ready = False
        settled = threading.Event()
        log = open(self._log_path, "a", encoding="utf-8") if self._log_path else None
        # Drains the pipe for the server's whole life, so that its log can
        # never fill the pipe and stall it.
        reader = threading.Thread(target=self._read, args=(process.stdout, settled, log), daemon=True)
        reader.start()
        self._process, self._reader = process, reader
        settled.wait(READY_TIMEOUT)
        if self._ready:
            return True
        self.stop(signal.SIGKILL)
        return False

    def _read(self, stream, settled, log):
        try:
            for line in stream:
                if log is not None:
                    log.write(line)
                    log.flush()
                line = line.rstrip("\n")
                self._lines.append(line)
                if line == "ready":
                    self._ready = True
                    settled.set()
        finally:
            if log is not None:
                log.close()
            settled.set()  # the server ended before it got ready


@contextlib.contextmanager
def native_stdout_captured():
    """Sends what native code writes to file descriptor 1 into a buffer.

    Yields a list that holds the captured text once the block ends.
    """
    captured = []
    sys.stdout.flush()
    _libc.fflush(None)
    saved = os.dup(1)
    with tempfile.TemporaryFile(mode="w+b") as sink:
        os.dup2(sink.fileno(), 1)
        try:
            yield captured
        finally:
            sys.stdout.flush()
            _libc.fflush(None)  # what C's stdio still holds belongs here too
            os.dup2(saved, 1)
            os.close(saved)
            sink.seek(0)
            captured.append(sink.read().decode("utf-8", "replace"))
