"""Every script answers -h/--help before doing any work, and reports a bad
option as one line with exit status 2."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("NORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SCRIPTS = ["bootstrap", "build", "test", "install", "wheel", "python", "demo", "bench", "reliability", "format", "fuzz"]
# scripts/test hands other arguments to ctest, and scripts/python to python.
PASS_THROUGH = {"test", "python"}


class ScriptOptions(unittest.TestCase):
    def run_script(self, name, *args):
        # Empty build and cache folders: any work would leave files there.
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, NORVANE_BUILD_DIR=f"{tmp}/build", NORVANE_DEPS_DIR=f"{tmp}/deps",
                       NORVANE_BENCH_BUILD_DIR=f"{tmp}/bench")
            result = subprocess.run([str(SOURCE / "scripts" / name), *args], env=env, capture_output=True,
                                    text=True, timeout=60, stdin=subprocess.DEVNULL)
            self.assertEqual(os.listdir(tmp), [], f"scripts/{name} {' '.join(args)} did work")
        return result

    def test_help(self):
        for name in SCRIPTS:
            for flag in ("-h", "--help"):
                with self.subTest(script=name, flag=flag):
                    result = self.run_script(name, flag)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn(f"scripts/{name}", result.stdout)

    def test_bad_option(self):
        for name in sorted(set(SCRIPTS) - PASS_THROUGH):
            with self.subTest(script=name):
                result = self.run_script(name, "--no-such-option")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertRegex(lines[0], rf"^{name}: error: .*--no-such-option.*\(see scripts/{name} --help\)$")


if __name__ == "__main__":
    unittest.main()
