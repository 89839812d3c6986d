"""The norvane demo: a live pH meter through a six-op pipeline.

Every step builds a fresh payload and runs it through

    opcua_subscribe -> fifo_window_buffer -> average -> csv_sink
        -> duckdb_checkpoint_cpp -> duckdb_sql_cpp

The subscription lives on between steps, so each step takes every update the
meter made since the previous one: all of them go into the moving window,
the window's mean and standard error become a line of a CSV file, and the
samples become rows of a DuckDB table. The SQL step keeps a per-run summary,
including a check of the meter's update counter for gaps, computed from the
stored rows. At the end the demo reads the summary back and draws an SVG
chart of every sample.

--source ph runs the older pipeline through opcua_ph_source instead (one
connection and one reading per step); --compare runs the other source after
the first, on the same schedule, and prints the figures of both.

Run it through scripts/demo, which builds the modules and puts them on the
import path. Only the standard library is used besides the modules.
"""

import argparse
import collections
import contextlib
import csv
import math
import os
import re
import shutil
import signal
import sys
import textwrap
import time
from pathlib import Path

from svg_chart import write_chart

# The simulator's launcher, shared with the tests and the benchmark.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "virtual_ph_server"))
from ph_server import PhServer  # noqa: E402

PROG = "demo"
LIVE, PH = "live", "ph"
SINKS = ["fifo_window_buffer", "average", "csv_sink", "duckdb_checkpoint_cpp", "duckdb_sql_cpp"]
SOURCE_OP = {LIVE: "opcua_subscribe", PH: "opcua_ph_source"}
PIPELINES = {source: [op] + SINKS for source, op in SOURCE_OP.items()}
DEFAULT_WINDOW = {LIVE: 100, PH: 10}

PH_NODE = "ns=2;s=VirtualPhMeter01.pH"
TEMPERATURE_NODE = "ns=2;s=VirtualPhMeter01.temperature"
SEQUENCE_NODE = "ns=2;s=VirtualPhMeter01.sequence"
# The names the subscription gives the two nodes in its samples.
PH_NAME, SEQUENCE_NAME = "pH", "sequence"
# The embedded simulator updates this often; the subscription samples as fast.
UPDATE_MS = 10
PUBLISHING_MS = 50
# Samples the server keeps per node between two steps: at one update every
# 10 ms, ten seconds' worth. A longer --interval shows up as overflows.
QUEUE_SIZE = 1000
# "opcua_subscribe_op: connect failed for endpoint E: ..." and the like,
# "endpoint E unavailable: ..." while a failed session waits to retry.
UNREACHABLE = re.compile(r"^\w+_op: (connect failed for endpoint |endpoint \S+ unavailable)")

CSV_NAME = "ph_stats.csv"
DB_NAME = "norvane_demo.duckdb"
CHART_NAME = "ph_chart.svg"
SERVER_LOG_NAME = "virtual-ph-server.log"


class DemoError(Exception):
    """A failure the demo reports as one line and a non-zero status."""


class Stopped(BaseException):
    """SIGTERM or SIGHUP: unwinds like Ctrl-C, so the server is stopped."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


# --- command line ------------------------------------------------------------


def positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"expects a whole number of at least 1, got {text}")
    return value


def seconds(text):
    value = float(text)
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError(f"expects a number of seconds of at least 0, got {text}")
    return value


class HelpFormatter(argparse.HelpFormatter):
    """Wraps help text without splitting names such as virtual-ph-server."""

    def _fill_text(self, text, width, indent):
        return textwrap.fill(" ".join(text.split()), width, initial_indent=indent,
                             subsequent_indent=indent, break_on_hyphens=False)

    def _split_lines(self, text, width):
        return textwrap.wrap(" ".join(text.split()), width, break_on_hyphens=False)


class ArgumentParser(argparse.ArgumentParser):
    """Reports a bad option as one line, like the other scripts."""

    def error(self, message):
        self.exit(2, f"{PROG}: error: {message} (see scripts/demo --help)\n")


def parse_args(argv):
    parser = ArgumentParser(
        prog="scripts/demo",
        formatter_class=HelpFormatter,
        description=(
            "Subscribes to the pH and the update counter of an OPC UA server and, every step, takes "
            "every sample that arrived since the last one through the pipeline "
            + " -> ".join(PIPELINES[LIVE])
            + ". Writes a CSV file of moving statistics, a DuckDB file with every sample and a "
            "per-run summary (which checks the update counter for gaps), and an SVG chart. Without "
            "--endpoint it starts the simulated pH meter virtual-ph-server, updating every "
            f"{UPDATE_MS} ms, on a free loopback port and stops it at the end."
        ),
        epilog=(
            "The CSV file and the chart of an earlier run in the same --out folder are replaced; "
            "the DuckDB file keeps every run, each under its own run id."
        ),
    )
    parser.add_argument("--steps", type=positive_int, default=60, metavar="N",
                        help="number of pipeline runs (default 60)")
    parser.add_argument("--interval", type=seconds, default=0.2, metavar="SECONDS",
                        help="time from one step to the next (default 0.2)")
    parser.add_argument("--window", type=positive_int, metavar="N",
                        help=f"length of the moving window the mean is taken over (default "
                             f"{DEFAULT_WINDOW[LIVE]} samples; {DEFAULT_WINDOW[PH]} with --source ph)")
    parser.add_argument("--out", type=Path, default=Path("demo-out"), metavar="DIR",
                        help="folder for every output file, created when missing (default ./demo-out)")
    parser.add_argument("--endpoint", metavar="URL",
                        help="OPC UA endpoint of a real instrument or server "
                             "(for instance opc.tcp://meter.local:4840/VirtualPhServer); "
                             "no server is started then")
    parser.add_argument("--ph-node", default=PH_NODE, metavar="NODEID",
                        help=f"node id of the pH variable (default {PH_NODE})")
    parser.add_argument("--sequence-node", default=SEQUENCE_NODE, metavar="NODEID",
                        help="node id of a counter that goes up by one at every update, for the "
                             f"gap check (default {SEQUENCE_NODE}); a server without one "
                             "leaves the check out")
    parser.add_argument("--temperature-node", default=TEMPERATURE_NODE, metavar="NODEID",
                        help=f"node id of the temperature variable, read by --source ph "
                             f"(default {TEMPERATURE_NODE})")
    parser.add_argument("--source", choices=(LIVE, PH), default=LIVE,
                        help="live: opcua_subscribe, every sample over one kept session (default); "
                             "ph: opcua_ph_source, one connection and one reading per step")
    parser.add_argument("--compare", action="store_true",
                        help="then run the other source on the same schedule and print the figures "
                             "of both")
    parser.add_argument("--no-build", action="store_true",
                        help="use the existing build as it is (read by scripts/demo)")
    return parser.parse_args(argv)


# --- output ------------------------------------------------------------------


class Display:
    """The demo's own output: progress, notes and the summary."""

    BAR = 24

    def __init__(self, stream=None):
        self.stream = stream or sys.stdout
        # "±" on a terminal that cannot show it is no reason to fail a run.
        with contextlib.suppress(AttributeError):
            self.stream.reconfigure(errors="replace")
        self.tty = self.stream.isatty()
        self.open_line = 0

    def _end_line(self):
        if self.open_line:
            self.stream.write("\n")
            self.open_line = 0

    def say(self, text):
        self._end_line()
        self.stream.write(f"{PROG}: {text}\n")
        self.stream.flush()

    def lines(self, lines):
        self._end_line()
        self.stream.write("".join(line + "\n" for line in lines))
        self.stream.flush()

    def progress(self, step, total, ph, mean, se):
        width = len(str(total))
        stats = f"pH {ph:6.3f}   mean {mean:6.3f} ± {se:.3f}"
        if self.tty:
            done = self.BAR * step // total
            bar = "#" * done + "-" * (self.BAR - done)
            line = f"[{bar}] {step:>{width}}/{total}  {stats}"
            # Pad over whatever a longer earlier line left on screen.
            self.stream.write("\r" + line.ljust(self.open_line))
            self.open_line = max(self.open_line, len(line))
        else:
            self.stream.write(f"step {step:>{width}}/{total}  {stats}\n")
        self.stream.flush()

    def note(self, text):
        """A line on stderr, after the progress line is ended."""
        self._end_line()
        self.stream.flush()
        print(f"{PROG}: {text}", file=sys.stderr, flush=True)

    def error(self, text):
        self.note(f"error: {text}")

    def close(self):
        # The reader may be gone (scripts/demo | head): nothing left to tell it.
        with contextlib.suppress(BrokenPipeError):
            self._end_line()
            self.stream.flush()


# --- the embedded server -----------------------------------------------------


def find_server(build_dir):
    candidate = build_dir / "bin" / "virtual-ph-server"
    if candidate.is_file() and os.access(candidate, os.X_OK):
        return candidate
    found = shutil.which("virtual-ph-server")
    if found:
        return Path(found)
    raise DemoError(
        f"virtual-ph-server not found in {candidate.parent} or on PATH: build it with scripts/build, "
        "or give --endpoint URL of a running OPC UA server"
    )


class EmbeddedServer:
    """virtual-ph-server on a free loopback port, for the length of one run,
    started through the launcher shared with the tests and the benchmark."""

    def __init__(self, executable, log_path):
        self.log_path = log_path
        # Its own session keeps a Ctrl-C on the terminal from reaching it
        # before the demo is done with it; the demo stops it itself. It goes
        # down with the demo even when the demo is killed outright.
        self.server = PhServer(executable=executable, log_path=log_path, interval=UPDATE_MS,
                               new_session=True, parent_death_signal=signal.SIGTERM)
        self.endpoint = None

    @property
    def pid(self):
        return self.server.pid

    def start(self):
        try:
            self.server.start()
        except OSError as exc:
            raise DemoError(f"cannot run {self.server._executable}: {exc.strerror}") from None
        except RuntimeError:
            lines = [line.strip() for line in self.server.output if line.strip()]
            last = lines[-1] if lines else f"exit status {self.server.returncode}"
            raise DemoError(f"virtual-ph-server did not start: {last} (log: {self.log_path})") from None
        self.endpoint = self.server.endpoint
        return self.endpoint

    def describe_exit(self):
        if self.server.running() or self.server.pid is None:
            return ""
        return f" (virtual-ph-server has exited with status {self.server._process.returncode}; log: {self.log_path})"

    def stop(self):
        self.server.stop()


# --- the pipeline ------------------------------------------------------------


def import_ops():
    try:
        import ravelin
        import _mirlow  # noqa: F401  (importing registers the ops)
        import _tarrowby  # noqa: F401
        import _gantree  # noqa: F401
        import _gantree_live
    except ImportError as exc:
        raise DemoError(f"cannot import the norvane modules ({exc}); build them with scripts/build "
                        "and put build/python on PYTHONPATH, or run scripts/demo") from None
    missing = sorted({name for names in PIPELINES.values() for name in names} - set(ravelin.registered_ops()))
    if missing:
        raise DemoError(f"ops not registered: {', '.join(missing)}")
    return ravelin, _gantree_live


def sql_literal(text):
    return "'" + text.replace("'", "''") + "'"


def ph_summary_sql(run):
    # Rebuilt from the stored readings at every step; a failed read (NaN)
    # counts as a reading but stays out of min, max and mean.
    return (
        "CREATE OR REPLACE TABLE {out_table} AS SELECT "
        f"{sql_literal(run['run_id'])} AS run_id, "
        "count(*) AS samples, "
        "count(*) FILTER (WHERE isnan(value)) AS failed_reads, "
        "min(value) FILTER (WHERE NOT isnan(value)) AS min_ph, "
        "max(value) FILTER (WHERE NOT isnan(value)) AS max_ph, "
        "avg(value) FILTER (WHERE NOT isnan(value)) AS mean_ph "
        "FROM {in_table}"
    )


def live_step_sql(run, step):
    """Stores the step's update counts; the first step also defines the
    run's summary, a view, so it is always current and costs no write.

    The counts come from the checkpoint's record of this step's payload (its
    latest row in pipeline_state), which holds every sample the subscription
    delivered; the gap check then runs on what the file holds.
    """
    run_id = sql_literal(run["run_id"])
    sequence = run["sequence_table"]
    return f"""
CREATE TABLE IF NOT EXISTS {sequence} (sample_id BIGINT, sequence BIGINT);
INSERT INTO {sequence}
  SELECT {step}, TRY_CAST(TRY_CAST((s->>'value') AS DOUBLE) AS BIGINT)
  FROM (SELECT unnest(json_extract(payload_json, '$.opcua_samples[*]')) AS s
        FROM (SELECT payload_json FROM pipeline_state WHERE run_id = {run_id} ORDER BY rowid DESC LIMIT 1))
  WHERE (s->>'node') = {sql_literal(SEQUENCE_NAME)} AND (s->>'statusName') LIKE 'Good%' AND (s->>'value') IS NOT NULL;
CREATE VIEW IF NOT EXISTS {{out_table}} AS
WITH counted AS (
  SELECT sequence, sequence - lag(sequence) OVER (ORDER BY sequence) AS delta FROM {sequence}
)
SELECT {run_id} AS run_id,
  (SELECT count(*) FROM {{in_table}}) AS samples,
  (SELECT min(value) FROM {{in_table}} WHERE NOT isnan(value)) AS min_ph,
  (SELECT max(value) FROM {{in_table}} WHERE NOT isnan(value)) AS max_ph,
  (SELECT avg(value) FROM {{in_table}} WHERE NOT isnan(value)) AS mean_ph,
  (SELECT count(*) FROM counted) AS sequence_samples,
  (SELECT min(sequence) FROM counted) AS sequence_first,
  (SELECT max(sequence) FROM counted) AS sequence_last,
  (SELECT coalesce(sum(delta - 1), 0) FROM counted WHERE delta > 1) AS sequence_missing,
  (SELECT count(*) FROM counted WHERE delta = 0) AS sequence_repeated,
  (SELECT string_agg(CASE WHEN delta = 2 THEN CAST(sequence - 1 AS VARCHAR)
                          ELSE (sequence - delta + 1) || '..' || (sequence - 1) END, ' ' ORDER BY sequence)
     FROM counted WHERE delta > 1) AS sequence_gaps
"""


def payload_for(source, args, run, endpoint, step):
    payload = {
        "endpoint": endpoint,
        "windowSize": run["window"],
        "fifoId": run["run_id"],
        "csvPath": str(run["csv"]),
        "run_id": run["run_id"],
        "sample_id": step,
        "duckdb_path": str(run["db"]),
        "out_table": run["summary_table"],
    }
    if source == LIVE:
        payload.update({
            "nodes": {PH_NAME: args.ph_node, SEQUENCE_NAME: args.sequence_node},
            "valueNode": PH_NAME,
            "samplingIntervalMs": UPDATE_MS,
            "publishingIntervalMs": PUBLISHING_MS,
            "queueSize": QUEUE_SIZE,
            # A step that finds nothing queued waits a little for the next
            # sample; the subscription keeps whatever comes later.
            "waitMs": min(1000.0, max(100.0, args.interval * 1000)),
            "sql": live_step_sql(run, step),
        })
    else:
        payload.update({
            "phNode": args.ph_node,
            "temperatureNode": args.temperature_node,
            "sql": run["ph_sql"],
        })
    return payload


def run_ops(ravelin, names, payload, tally):
    """Runs the ops in order on the payload, as ravelin.Pipeline does, and
    times the source op apart from the whole step."""
    started = time.perf_counter()
    for position, name in enumerate(names):
        try:
            ravelin.run_op(name, payload)
        except Exception as exc:
            exc.add_note(f"in pipeline step {position} ({name!r})")
            raise
        if position == 0:
            tally.acquisition.append(time.perf_counter() - started)
            # The checkpoint takes "values" out of the payload: keep a copy.
            tally.step_values = list(payload.get("values") or [])
    tally.pipeline.append(time.perf_counter() - started)


class Tally:
    """What one run received, for the progress line, the chart and the summary."""

    def __init__(self, source):
        self.source = source
        self.steps = 0
        self.samples = []           # (sample number, pH) of every sample, NaN for a failed read
        self.means = []             # (sample number, mean, standard error) after every step
        self.usable = 0
        self.bad_ph = collections.Counter()        # status name -> pH samples left out
        self.sequence_status = collections.Counter()
        self.overflows = 0
        self.resubscribed = 0
        self.acquisition = []       # seconds in the source op, per step
        self.pipeline = []          # seconds in the whole pipeline, per step
        self.elapsed = 0.0
        self.step_values = []

    def add_step(self, payload):
        self.steps += 1
        for value in self.step_values:
            self.samples.append((len(self.samples) + 1, value))
            self.usable += math.isfinite(value)
        if self.source == LIVE:
            for sample in payload["opcua_samples"]:
                status = sample["statusName"]
                if sample["node"] == SEQUENCE_NAME:
                    self.sequence_status[status] += 1
                elif not status.startswith("Good") or sample["value"] is None:
                    self.bad_ph[status] += 1
            got = payload["opcua_subscription"]
            self.overflows += got["overflows"]
            self.resubscribed += bool(got["resubscribed"])
        self.means.append((len(self.samples), payload["mean"], payload["se"]))

    def last_ph(self):
        return self.samples[-1][1] if self.samples else math.nan


def run_steps(ravelin, source, args, run, endpoint, display, tally, server):
    names = PIPELINES[source]
    started = time.monotonic()
    next_at = started
    try:
        for step in range(1, args.steps + 1):
            payload = payload_for(source, args, run, endpoint, step)
            try:
                run_ops(ravelin, names, payload, tally)
            except Exception as exc:
                message = str(exc)
                if UNREACHABLE.match(message):
                    detail = server.describe_exit() if server else ""
                    raise DemoError(f"cannot reach OPC UA endpoint {endpoint} (connect failed at step {step})"
                                    + detail) from None
                notes = "; ".join(getattr(exc, "__notes__", []))
                raise DemoError(f"step {step} failed: {type(exc).__name__}: {message}"
                                + (f" ({notes})" if notes else "")) from None
            tally.add_step(payload)
            display.progress(step, args.steps, tally.last_ph(), payload["mean"], payload["se"])
            if step < args.steps and args.interval > 0:
                next_at += args.interval
                time.sleep(max(0.0, next_at - time.monotonic()))
    finally:
        tally.elapsed = time.monotonic() - started


def read_summary(ravelin, run):
    """The run's row of the summary table, read back through the SQL op."""
    export = run["out"] / f".summary-{run['run_id']}.csv"
    payload = {
        "duckdb_path": str(run["db"]),
        "data_table": run["summary_table"],
        "out_table": run["summary_table"],
        "sql": f"COPY (SELECT * FROM {{in_table}}) TO {sql_literal(str(export))} (HEADER, DELIMITER ',')",
    }
    try:
        ravelin.run_op("duckdb_sql_cpp", payload)
        with open(export, newline="", encoding="utf-8") as f:
            rows = list(csv.DictReader(f))
    except Exception as exc:
        raise DemoError(f"cannot read the summary table back from {run['db']}: {exc}") from None
    finally:
        with contextlib.suppress(OSError):
            export.unlink()
    if len(rows) != 1:
        raise DemoError(f"the summary table {run['summary_table']} holds {len(rows)} rows, expected 1")
    return rows[0]


# --- the summary -------------------------------------------------------------


def fmt(value, decimals=3):
    try:
        number = float(value)
    except (TypeError, ValueError):
        return "n/a"
    return f"{number:.{decimals}f}" if math.isfinite(number) else "n/a"


def statuses(counter):
    return ", ".join(f"{n} {name}" for name, n in counter.most_common())


def sequence_verdict(row, tally, node):
    """The gap check of the update counter, as the DuckDB file tells it."""
    counted = int(row.get("sequence_samples") or 0)
    if counted == 0:
        seen = statuses(tally.sequence_status)
        return False, f"not checked: {node} gave no values" + (f" ({seen})" if seen else "")
    first, last = row["sequence_first"], row["sequence_last"]
    missing, repeated = int(row["sequence_missing"]), int(row["sequence_repeated"])
    if missing == 0 and repeated == 0:
        return True, f"no gap ({first}..{last}, {counted} samples)"
    problems = []
    if missing:
        problems.append(f"{missing} missing ({row['sequence_gaps']})")
    if repeated:
        problems.append(f"{repeated} repeated")
    return False, f"{', '.join(problems)} in {first}..{last}, {counted} samples"


def per_second(count, elapsed):
    return count / elapsed if elapsed > 0 else math.nan


def summary_lines(run, tally, row, endpoint, args):
    width = 16
    _, mean, se = tally.means[-1]
    elapsed = tally.elapsed
    unit = "samples" if tally.source == LIVE else "readings"
    lines = [f"{PROG}: done: {tally.steps} steps, {len(tally.samples)} {unit} from {endpoint} in {elapsed:.1f} s"]
    if tally.source == LIVE:
        received = f"{len(tally.samples)} ({fmt(per_second(len(tally.samples), elapsed), 1)} per second)"
        if tally.bad_ph:
            received += f"; left out: {statuses(tally.bad_ph)}"
        lines.append(f"  {'samples':<{width}}{received}")
        lines.append(f"  {'sequence':<{width}}{sequence_verdict(row, tally, args.sequence_node)[1]}")
        lost = f"{tally.overflows}" + (f", resubscribed {tally.resubscribed} times" if tally.resubscribed else "")
        lines.append(f"  {'overflows':<{width}}{lost}")
    else:
        failed = len(tally.samples) - tally.usable
        lines.append(f"  {'readings taken':<{width}}{len(tally.samples)}"
                     + (f" ({failed} failed reads, stored as NaN)" if failed else ""))
    lines += [
        f"  {'last pH':<{width}}{fmt(tally.last_ph())}",
        f"  {'moving mean':<{width}}{fmt(mean)} ± {fmt(se, 4)} (standard error, last {run['window']} {unit})",
        f"  {'DuckDB summary':<{width}}{run['summary_table']}: {unit} {row.get('samples', 'n/a')}, "
        f"min {fmt(row.get('min_ph'))}, max {fmt(row.get('max_ph'))}, mean {fmt(row.get('mean_ph'))}",
        f"  {'time per step':<{width}}{timing(tally)}",
        f"  {'CSV':<{width}}{run['csv']}",
        f"  {'DuckDB':<{width}}{run['db']}",
        f"  {'':<{width}}{run['tables']}",
        f"  {'chart':<{width}}{run['chart']}",
    ]
    return lines


def ms(seconds):
    return f"{1000 * seconds:.1f} ms"


def steady(times):
    """Mean time per step after the first, which also opens the session or the file."""
    rest = times[1:] or times
    return sum(rest) / len(rest) if rest else math.nan


def timing(tally):
    if not tally.acquisition:
        return "n/a"
    first = ""
    if tally.source == LIVE and len(tally.acquisition) > 1:
        first = f" (the first step, which connects and subscribes: {ms(tally.acquisition[0])})"
    return (f"{ms(steady(tally.acquisition))} in {SOURCE_OP[tally.source]}{first}, "
            f"{ms(steady(tally.pipeline))} the whole pipeline")


def comparison_lines(args, tallies):
    width, column = 16, 22
    heads = "".join(f"{SOURCE_OP[t.source]:<{column}}" for t in tallies)
    rows = [
        ("samples", [f"{len(t.samples)}" for t in tallies]),
        ("per second", [fmt(per_second(len(t.samples), t.elapsed), 1) for t in tallies]),
        ("acquisition", [f"{ms(steady(t.acquisition))} per step" for t in tallies]),
        ("whole pipeline", [f"{ms(steady(t.pipeline))} per step" for t in tallies]),
        ("first step", [ms(t.pipeline[0]) if t.pipeline else "n/a" for t in tallies]),
        ("run time", [f"{t.elapsed:.1f} s" for t in tallies]),
    ]
    lines = [f"{PROG}: comparison, {args.steps} steps every {args.interval:g} s each "
             "(times per step: the mean after the first step):",
             f"  {'':<{width}}{heads}".rstrip()]
    lines += [f"  {label:<{width}}" + "".join(f"{cell:<{column}}" for cell in cells).rstrip()
              for label, cells in rows]
    return lines


# --- the run -----------------------------------------------------------------


def table_part(run_id):
    # The names the checkpoint op gives the run's table: anything but
    # letters, digits and "_" becomes "_".
    return "".join(c if c.isascii() and (c.isalnum() or c == "_") else "_" for c in run_id)


def new_run(args, source, run_id):
    part = table_part(run_id)
    out = args.out
    # The first run owns the plain names; a comparison run gets its own CSV.
    suffix = "" if source == args.source else f"_{source}"
    run = {
        "run_id": run_id,
        "source": source,
        "window": args.window or DEFAULT_WINDOW[source],
        "out": out,
        "csv": out / CSV_NAME.replace(".csv", f"{suffix}.csv"),
        "db": out / DB_NAME,
        "chart": out / CHART_NAME,
        "data_table": f"data_{part}_C",
        "sequence_table": f"sequence_{part}",
        "summary_table": f"summary_{part}",
    }
    if source == LIVE:
        run["tables"] = f"tables {run['data_table']}, {run['sequence_table']}, pipeline_state; view {run['summary_table']}"
    else:
        run["tables"] = f"tables {run['data_table']}, {run['summary_table']}, pipeline_state"
    run["ph_sql"] = ph_summary_sql(run)
    return run


def new_run_id():
    now = time.time()
    return time.strftime("demo-%Y%m%dT%H%M%S", time.localtime(now)) + f"{int(now * 1000) % 1000:03d}"


def build_dir():
    env = os.environ.get("NORVANE_BUILD_DIR")
    if env:
        return Path(env)
    return Path(__file__).resolve().parents[2] / "build"


def chart(run, tally, note=""):
    unit = "samples" if tally.source == LIVE else "readings"
    write_chart(run["chart"], tally.samples, tally.means, run["window"],
                f"run {run['run_id']} ({SOURCE_OP[tally.source]}), {len(tally.samples)} {unit}, "
                f"window {run['window']}{note}")


def check_run(ravelin, run, tally):
    """The run's summary row, read back from the DuckDB file and checked
    against what the run received."""
    row = read_summary(ravelin, run)
    if str(row.get("samples")) != str(len(tally.samples)):
        raise DemoError(f"DuckDB holds {row.get('samples')} samples for run {run['run_id']}, "
                        f"expected {len(tally.samples)}")
    return row


def report_run(run, tally, row, endpoint, args, display):
    display.lines(summary_lines(run, tally, row, endpoint, args))
    if tally.usable == 0:
        why = f" ({statuses(tally.bad_ph)})" if tally.bad_ph else ""
        raise DemoError(f"no pH value could be read: node {args.ph_node} at {endpoint} gave none{why} "
                        "(a Double or Float variable); check --ph-node")
    if tally.source == LIVE and int(row.get("sequence_samples") or 0) > 0:
        whole, verdict = sequence_verdict(row, tally, args.sequence_node)
        if not whole:
            display.note(f"warning: the update counter {args.sequence_node} tells of lost samples: {verdict}")


def demo(args, display):
    ravelin, live_module = import_ops()
    run_id = new_run_id()
    sources = [args.source] + ([PH if args.source == LIVE else LIVE] if args.compare else [])
    runs = [new_run(args, source, run_id if i == 0 else f"{run_id}-{source}") for i, source in enumerate(sources)]
    try:
        args.out.mkdir(parents=True, exist_ok=True)
        # One run per CSV file: the sink writes the header into a new file.
        for stale in {path for run in runs for path in (run["csv"], run["chart"])}:
            stale.unlink(missing_ok=True)
    except OSError as exc:
        raise DemoError(f"cannot prepare the output folder {args.out}: {exc.strerror}") from None

    tallies = []
    server = None
    with contextlib.ExitStack() as stack:
        endpoint = args.endpoint
        if endpoint is None:
            server = EmbeddedServer(find_server(build_dir()), args.out / SERVER_LOG_NAME)
            stack.callback(server.stop)
            endpoint = server.start()
            display.say(f"started virtual-ph-server (pid {server.pid}) at {endpoint}, updating every {UPDATE_MS} ms")
        # The subscription goes before the server does.
        stack.callback(live_module.close_sessions)
        for i, (source, run) in enumerate(zip(sources, runs)):
            tally = Tally(source)
            tallies.append(tally)
            what = "comparison run" if i else "run"
            display.say(f"{what} {run['run_id']}: {args.steps} steps every {args.interval:g} s through "
                        f"{SOURCE_OP[source]}, window {run['window']}, output in {run['out']}/")
            try:
                run_steps(ravelin, source, args, run, endpoint, display, tally, server)
            except (KeyboardInterrupt, Stopped):
                if tally.samples and i == 0:
                    chart(run, tally, ", interrupted")
                display.note(f"interrupted after {tally.steps} of {args.steps} steps; "
                             f"results so far are in {run['out']}/")
                raise
            live_module.close_sessions()
            row = check_run(ravelin, run, tally)
            if i == 0:
                chart(run, tally)
                if not args.compare and server is not None:
                    server.stop()
                    display.say("stopped virtual-ph-server")
                report_run(run, tally, row, endpoint, args, display)
        if args.compare:
            if server is not None:
                server.stop()
                display.say("stopped virtual-ph-server")
            display.lines(comparison_lines(args, tallies))


def main(argv=None):
    args = parse_args(argv)
    if os.environ.get("NORVANE_DEMO_CHECK_ARGS") == "1":
        # scripts/demo checks the options before it builds anything.
        return 0

    def stop(signum, _frame):
        raise Stopped(signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    display = Display()
    try:
        demo(args, display)
        return 0
    except DemoError as exc:
        display.error(str(exc))
        return 1
    except BrokenPipeError:
        # Whoever read the output stopped reading; the run ends with it, and
        # the interpreter's last flush has nowhere to go either.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + signal.SIGPIPE
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except Stopped as exc:
        return 128 + exc.signum
    finally:
        display.close()


if __name__ == "__main__":
    sys.exit(main())
