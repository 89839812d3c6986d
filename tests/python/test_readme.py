"""The README's examples run as printed, so the README cannot drift from the code.

How an example is marked (follow this when adding a section):

- A fenced ``sh`` block on the line right after ``<!-- example -->`` is an
  example. The test runs it with ``bash -euo pipefail`` from the checkout's
  root, as a reader would paste it, with a time limit of two minutes.
- When the next fenced block is right after a line ``<!-- output -->``, the
  example's standard output must equal that block exactly. Output that
  varies (readings of the simulator, times) goes in an unmarked block.
- Examples run the interpreter as ``scripts/python`` and write only into a
  folder of their own (the Python ones start with
  ``os.chdir(tempfile.mkdtemp(prefix="norvane-"))``); the test points TMPDIR at
  a folder it removes afterwards.
- An example that needs the simulator starts it itself, on a port no other
  example uses (48401, 48402, ...), and stops it at its end: see the
  ``coproc SIM`` lines in the ``_gantree`` section. The test kills whatever an
  example leaves running.
"""

import os
import re
import signal
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("NORVANE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD = Path(os.environ.get("NORVANE_BUILD_DIR", SOURCE / "build"))
FENCE = re.compile(r"^```[a-z]*\n(.*?)^```\n", re.S | re.M)


def examples(text):
    """(line number, heading, code, expected output or None) for each marked example."""
    found = []
    for marker in re.finditer(r"^<!-- example -->\n", text, re.M):
        block = FENCE.match(text, marker.end())
        if block is None or not text[marker.end():].startswith("```sh\n"):
            raise AssertionError(f"<!-- example --> at offset {marker.start()} is not followed by a ```sh block")
        expected = None
        rest = text[block.end():]
        nxt = re.search(r"^```", rest, re.M)
        out = re.search(r"^<!-- output -->\n", rest, re.M)
        if out and nxt and out.end() == nxt.start():
            expected = FENCE.match(rest, out.end()).group(1)
        line = text.count("\n", 0, marker.start()) + 2
        heading = re.findall(r"^#+ (.*)$", text[:marker.start()], re.M)[-1]
        found.append((line, heading, block.group(1), expected))
    return found


@unittest.skipIf(BUILD.resolve() != (SOURCE / "build").resolve() or os.environ.get("NORVANE_SANITIZE") == "1",
                 "the examples run against build/ as printed; this suite uses another build folder")
class ReadmeExamples(unittest.TestCase):
    def test_examples_run_as_printed(self):
        found = examples((SOURCE / "README.md").read_text())
        self.assertGreaterEqual(len(found), 1)
        for line, heading, code, expected in found:
            with self.subTest(line=line, section=heading), tempfile.TemporaryDirectory() as tmp:
                env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "NORVANE_BUILD_DIR")}
                env["TMPDIR"] = tmp
                proc = subprocess.Popen(["bash", "-euo", "pipefail", "-c", code], cwd=SOURCE, env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
                try:
                    stdout, stderr = proc.communicate(timeout=120)
                finally:
                    # Anything the example left running (a simulator) goes with it.
                    try:
                        os.killpg(proc.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    proc.wait()
                self.assertEqual(proc.returncode, 0, f"README line {line}:\n{stdout}\n{stderr}")
                if expected is not None:
                    self.assertEqual(stdout, expected, f"README line {line}")


if __name__ == "__main__":
    unittest.main()
