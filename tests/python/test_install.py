"""The wheels, end to end: scripts/wheel builds them, scripts/install puts them
into a fresh virtual environment, a pipeline runs from another folder with an
empty environment, and pip uninstall leaves the environment as it was."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from importlib import metadata
from pathlib import Path

SOURCE = Path(os.environ.get("NORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
MODULES = ("_kestrum", "_mirlow", "_tarrowby", "_gantree", "_gantree_live", "_mqtt_link")
OPS = ["fifo_window_buffer", "average", "csv_sink", "duckdb_checkpoint_cpp", "duckdb_sql_cpp", "opcua_ph_source",
       "opcua_read", "opcua_subscribe", "opcua_history_read", "opcua_browse", "opcua_events", "mqtt_publish",
       "mqtt_subscribe"]
DISTS = ("norvane-native", "ravelin-standin")


def project_version():
    for line in (SOURCE / "CMakeLists.txt").read_text().splitlines():
        if line.startswith("project(norvane VERSION "):
            return line.split()[2]
    raise AssertionError("no version in CMakeLists.txt")


def run(cmd, **kw):
    result = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=1800, **kw)
    if result.returncode != 0:
        raise AssertionError(f"{cmd} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


def tree(folder):
    return {str(p.relative_to(folder)) for p in folder.rglob("*") if "__pycache__" not in p.parts}


@unittest.skipIf(os.environ.get("NORVANE_SANITIZE") == "1",
                 "the wheels are built without sanitizers; the plain suite checks them")
class WheelsIntoAVenv(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        tmp = Path(cls.tmp.name)
        cls.dist = tmp / "dist"
        cls.venv = tmp / "venv"
        cls.elsewhere = tmp / "elsewhere"
        cls.elsewhere.mkdir()
        try:
            cls.wheels = [Path(line) for line in run([SOURCE / "scripts" / "wheel", "--out", cls.dist]).stdout.split()]
            run([sys.executable, "-m", "venv", cls.venv])
            cls.python = cls.venv / "bin" / "python"
            cls.site = Path(run([cls.python, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"]).stdout.strip())
            cls.before = tree(cls.venv)
            run([SOURCE / "scripts" / "install", "--venv", cls.venv, "--from", cls.dist])
        except BaseException:
            cls.tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def isolated(self, code):
        """The venv's interpreter with no environment at all, in a folder of its own."""
        return subprocess.run([str(self.python), "-I", "-c", code], env={}, cwd=self.elsewhere,
                              capture_output=True, text=True, timeout=120)

    def test_wheel_contents(self):
        version = project_version()
        names = sorted(w.name for w in self.wheels)
        self.assertEqual(len(names), 2, names)
        self.assertTrue(names[0].startswith(f"norvane_native-{version}-cp312-cp312-"), names)
        self.assertTrue(names[1].startswith(f"ravelin_standin-{version}-cp312-cp312-"), names)
        native = zipfile.ZipFile(self.wheels[[w.name for w in self.wheels].index(names[0])]).namelist()
        host = zipfile.ZipFile(self.wheels[[w.name for w in self.wheels].index(names[1])]).namelist()
        for name in MODULES:
            with self.subTest(module=name):
                self.assertEqual(len([n for n in native if n.startswith(name + ".cpython-312")]), 1, native)
        self.assertIn("_kestrum.pyi", native)
        self.assertIn("_gantree_live.pyi", native)
        self.assertIn("_mqtt_link.pyi", native)
        libs = [n for n in native if n.startswith("norvane.libs/") and "/licenses/" not in n]
        licenses = [n for n in native if n.startswith("norvane.libs/licenses/")]
        for stem in ("libduckdb.so", "libopen62541.so", "libmbedcrypto.so", "libpaho-mqtt3as.so", "libprotobuf-c.so"):
            with self.subTest(library=stem):
                self.assertTrue(any(n.startswith("norvane.libs/" + stem) for n in libs), libs)
        self.assertTrue(any(n.endswith("/duckdb/LICENSE") for n in licenses), licenses)
        self.assertTrue(any("libopen62541" in n for n in licenses), licenses)
        self.assertTrue(any(n.endswith(".data/scripts/virtual-ph-server") for n in native), native)
        # The stand-in stays out of the modules' wheel, and the modules out of its.
        self.assertFalse([n for n in native if n.startswith("ravelin/")])
        self.assertEqual(sorted(n for n in host if not n.startswith("ravelin_standin-")),
                         sorted(["ravelin/__init__.py"] + [n for n in host if n.startswith("ravelin/_host.")]))

    def test_pipeline_from_another_folder_with_no_environment(self):
        code = """
import json
from importlib import metadata
import ravelin, _kestrum, _mirlow, _tarrowby, _gantree, _gantree_live, _mqtt_link
payload = {"values": [7.0, 7.5], "windowSize": 4, "csvPath": "out.csv",
           "run_id": "r1", "duckdb_path": "out.duckdb"}
ravelin.Pipeline(["fifo_window_buffer", "average", "csv_sink", "duckdb_checkpoint_cpp"]).run(payload)
maps = open("/proc/self/maps").read().split()
print(json.dumps({
    "files": [m.__file__ for m in (_kestrum, _mirlow, _tarrowby, _gantree, _gantree_live, _mqtt_link, ravelin)],
    "ops": ravelin.registered_ops(),
    "mean": payload["mean"],
    "table": payload["data_table"],
    "libs": sorted({p for p in maps if any(n in p for n in ("/libduckdb", "/libopen62541", "/libpaho", "/libprotobuf-c"))}),
    "versions": [metadata.version(d) for d in ("norvane-native", "ravelin-standin")],
}))
"""
        result = self.isolated(code)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        report = json.loads(result.stdout)
        for path in report["files"]:
            self.assertTrue(path.startswith(str(self.site) + "/"), path)
        self.assertEqual(sorted(report["ops"]), sorted(OPS))
        self.assertEqual((report["mean"], report["table"]), (7.25, "data_r1_C"))
        self.assertEqual(report["versions"], [project_version()] * 2)
        self.assertEqual(len(report["libs"]), 4, report["libs"])
        for lib in report["libs"]:
            self.assertTrue(lib.startswith(str(self.site / "norvane.libs") + "/"), lib)
        self.assertTrue((self.elsewhere / "out.csv").is_file())

    def test_installed_server_serves_the_installed_source_op(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        log = Path(self.tmp.name) / f"server-{port}.log"
        with open(log, "wb") as out:
            server = subprocess.Popen([str(self.venv / "bin" / "virtual-ph-server"), "--port", str(port), "--ph", "6.5"],
                                      env={}, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while b"ready" not in log.read_bytes():
                self.assertIsNone(server.poll(), log.read_text(errors="replace"))
                self.assertLess(time.monotonic(), deadline, "virtual-ph-server did not get ready")
                time.sleep(0.05)
            result = self.isolated(f"""
import ravelin, _gantree, _gantree_live
payload = ravelin.run_op("opcua_ph_source", {{"endpoint": "opc.tcp://127.0.0.1:{port}/VirtualPhServer"}})
print("pH", payload["opcua_sample"]["pH"])
payload = ravelin.run_op("opcua_read", {{"endpoint": "opc.tcp://127.0.0.1:{port}/VirtualPhServer"}})
print("live", payload["values"])
""")
        finally:
            server.terminate()
            server.wait(10)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("pH 6.5\nlive [6.5]\n", result.stdout)

    def test_uninstall_leaves_nothing_behind(self):
        # Last by name; it runs on its own copy of the state it checks.
        try:
            run([self.python, "-m", "pip", "uninstall", "--yes", *DISTS])
            leftover = tree(self.venv) - self.before
            self.assertEqual(sorted(leftover), [])
            result = self.isolated("import _kestrum")
            self.assertIn("ModuleNotFoundError", result.stderr)
        finally:
            # Back to installed, for any test that runs after this one.
            run([SOURCE / "scripts" / "install", "--venv", self.venv, "--from", self.dist])


if __name__ == "__main__":
    unittest.main()
