"""A run's table exported by duckdb_sql_cpp as a Hive-partitioned Parquet
dataset (the recipe in docs/recipes.md for data that outgrows one machine)
reads back whole: every row of every run, with the partition columns
restored."""

import os
import random
import tempfile
import unittest
from pathlib import Path

import ravelin
import _tarrowby  # noqa: F401  (registers the DuckDB ops)

import duckdb_reader

EXPORT = ("COPY (SELECT '{run}' AS run_id, * FROM {{in_table}}) TO '{lake}' "
          "(FORMAT parquet, PARTITION_BY (run_id, sample_id), APPEND)")


@unittest.skipIf(duckdb_reader.exec_path() is None, "duckdb_exec is not built")
class ParquetDataset(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = Path(tmp.name)
        self.db = str(self.dir / "plant.duckdb")
        self.lake = self.dir / "lake" / "readings"
        self.lake.parent.mkdir()

    def checkpoint_and_export(self, run, samples):
        payload = {"run_id": run, "step": "ph", "duckdb_path": self.db}
        for sample_id, values in samples.items():
            payload.update(values=list(values), sample_id=sample_id)
            ravelin.run_op("duckdb_checkpoint_cpp", payload)
        payload.update(sql=EXPORT.format(run=run, lake=self.lake), out_table="lake_export")
        ravelin.run_op("duckdb_sql_cpp", payload)
        return payload["duckdb_path"]

    def test_every_row_of_every_run_reads_back(self):
        rng = random.Random(7)
        runs = {f"run-{r}": {s: [rng.uniform(-1e6, 1e6) if i % 5 else rng.choice([0.0, -0.0, 1e-300, 6.5])
                                 for i in range(rng.randrange(1, 400))]
                             for s in range(rng.randrange(1, 6))}
                for r in range(4)}
        for run, samples in runs.items():
            self.checkpoint_and_export(run, samples)

        folders = {str(p.parent.relative_to(self.lake)) for p in self.lake.rglob("*.parquet")}
        self.assertEqual(folders, {f"run_id={run}/sample_id={s}" for run, samples in runs.items() for s in samples})

        # The stored tables against the dataset, both ways, with duplicates counted.
        tables = " UNION ALL ".join(
            f"SELECT '{run}' AS run_id, sample_id, idx, value FROM data_{run.replace('-', '_')}_ph" for run in runs)
        dataset = (f"SELECT run_id, sample_id, idx, value FROM read_parquet('{self.lake}/*/*/*.parquet', "
                   "hive_partitioning = true)")
        for first, second in ((tables, dataset), (dataset, tables)):
            with self.subTest(missing_from="dataset" if first is tables else "tables"):
                self.assertEqual(duckdb_reader.query(self.db, f"SELECT count(*) FROM (({first}) EXCEPT ALL ({second}))"),
                                 [("0",)])
        total = sum(len(v) for samples in runs.values() for v in samples.values())
        self.assertEqual(duckdb_reader.query(self.db, f"SELECT count(*) FROM ({dataset})"), [(str(total),)])

    def test_missing_parent_folder_fails_and_writes_nothing(self):
        self.lake = self.dir / "no" / "such" / "readings"
        with self.assertRaisesRegex(RuntimeError, "duckdb_sql_cpp failed: .*(directory|Directory)"):
            self.checkpoint_and_export("run-1", {1: [7.0]})
        self.assertFalse((self.dir / "no").exists())


if __name__ == "__main__":
    unittest.main()
