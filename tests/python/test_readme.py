"""The examples of the README and of docs/ run as printed, so the pages cannot drift from the code.

How an example is marked (follow this when adding a section to any of them):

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
  example of any page uses (48400, 48401, ...), and stops it at its end: see
  the ``coproc SIM`` lines of the README's pipeline. The test kills whatever
  an example leaves running.

The pages' relative links are checked too: each must name a file that exists
and, after a ``#``, a heading of that file.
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
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def pages():
    """The README and every page of docs/, as (path relative to the checkout, text)."""
    paths = [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]
    return [(str(path.relative_to(SOURCE)), path.read_text()) for path in paths]


def prose(text):
    """The text with every fenced block blanked out (line breaks kept), so code is not read as headings or links."""
    return FENCE.sub(lambda block: "\n" * block.group(0).count("\n"), text)


def anchor(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def examples(text):
    """(line number, heading, code, expected output or None) for each marked example."""
    found = []
    outside = prose(text)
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
        headings = re.findall(r"^#+ (.*)$", outside[:marker.start()], re.M)
        found.append((line, headings[-1] if headings else "", block.group(1), expected))
    return found


class PageChecks(unittest.TestCase):
    def test_every_relative_link_names_a_file_and_heading_that_exist(self):
        for name, text in pages():
            page = SOURCE / name
            for link in LINK.finditer(prose(text)):
                target = link.group(1)
                if re.match(r"[a-z]+:", target):
                    continue  # a web address
                line = text.count("\n", 0, link.start()) + 1
                with self.subTest(file=name, line=line, link=target):
                    path, _, fragment = target.partition("#")
                    linked = (page.parent / path).resolve() if path else page
                    self.assertTrue(linked.is_file(), f"{name}:{line}: {path} does not exist")
                    if fragment and linked.suffix == ".md":
                        headings = re.findall(r"^#+ (.*)$", prose(linked.read_text()), re.M)
                        self.assertIn(fragment, [anchor(h) for h in headings], f"{name}:{line}: no heading #{fragment}")

    def test_examples_use_ports_of_their_own(self):
        seen = {}
        for name, text in pages():
            for line, _, code, _ in examples(text):
                for port in re.findall(r"--port (\d+)", code):
                    with self.subTest(file=name, line=line, port=port):
                        self.assertNotIn(port, seen, f"{name}:{line} uses the port of {seen.get(port)}")
                    seen[port] = f"{name}:{line}"


@unittest.skipIf(BUILD.resolve() != (SOURCE / "build").resolve() or os.environ.get("NORVANE_SANITIZE") == "1",
                 "the examples run against build/ as printed; this suite uses another build folder")
class ExamplesRunAsPrinted(unittest.TestCase):
    def test_examples_run_as_printed(self):
        found = [(name, *example) for name, text in pages() for example in examples(text)]
        self.assertIn("README.md", [name for name, *_ in found])
        for name, line, heading, code, expected in found:
            with self.subTest(file=name, line=line, section=heading), tempfile.TemporaryDirectory() as tmp:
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
                self.assertEqual(proc.returncode, 0, f"{name} line {line}:\n{stdout}\n{stderr}")
                if expected is not None:
                    self.assertEqual(stdout, expected, f"{name} line {line}")


if __name__ == "__main__":
    unittest.main()
