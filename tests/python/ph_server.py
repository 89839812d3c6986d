"""The simulated pH meter as a test fixture: the launcher in
tools/virtual_ph_server/ph_server.py, which the demo and the benchmark use too
(on the tests' PYTHONPATH through tests/CMakeLists.txt).

    @classmethod
    def setUpClass(cls):
        cls.server = PhServer(seed=1).start()
        cls.addClassCleanup(cls.server.stop)
"""

import importlib.util
import sys
from pathlib import Path

# This module and the launcher share a name: load the launcher by its path.
_path = Path(__file__).resolve().parents[2] / "tools" / "virtual_ph_server" / "ph_server.py"
_spec = importlib.util.spec_from_file_location("_virtual_ph_server_launcher", _path)
_launcher = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = _launcher
_spec.loader.exec_module(_launcher)

PhServer = _launcher.PhServer
free_port = _launcher.free_port
native_stdout_captured = _launcher.native_stdout_captured
server_executable = _launcher.server_executable
probe_executable = _launcher.probe_executable
READY_TIMEOUT = _launcher.READY_TIMEOUT
STOP_TIMEOUT = _launcher.STOP_TIMEOUT

__all__ = ["PhServer", "free_port", "native_stdout_captured", "server_executable", "probe_executable"]
