"""A feature table on disk: a full materialize against appending one day of one-minute bars.

    python bench/materialize_bench.py [--symbols 100] [--bars 100000] [--day 1440] [--repeat 1]
                                      [--dir DIR]

S symbols x B random-walk bars with the twenty features of the columnar benchmark and one
forward-return label (horizon 60, so each append completes the labels of the previous day's
last hour). Figures (wall time, best of --repeat): `materialize` over all S x (B + day) bars
into a fresh dataset, and `append` of the day's bars to a dataset that holds the B bars, with
their ratio (the goal is an append at least 50 times cheaper); the append's parts (restoring the
state, pushing and building, writing); the dataset's size on disk; then one symbol read back
with each reader (pyarrow, pandas, Polars, DuckDB where installed), through a filter on
`symbol`. Needs numpy, pandas and pyarrow.
"""

from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from columnar_bench import SPEC, make_frame  # noqa: E402

import ostrel_feature_store as ofs  # noqa: E402
from ostrel_feature_store import _materialize  # noqa: E402

BENCH_SPEC = {**SPEC, "labels": [{"kind": "forward_return", "horizon": 60}]}


def best(repeat, fn, before=None):
    """(best wall seconds, last result) of repeat runs of fn(), each after before()."""
    wall, out = float("inf"), None
    for _ in range(repeat):
        if before is not None:
            before()
        t0 = time.perf_counter()
        out = fn()
        wall = min(wall, time.perf_counter() - t0)
    return wall, out


def size_of(folder):
    total = 0
    for root, _, files in os.walk(folder):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


class Parts:
    """Wall time of the append's parts, taken around the module's own steps."""

    def __init__(self):
        self.times = {}

    def wrap(self, name, fn):
        def timed(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.times[name] = self.times.get(name, 0.0) + time.perf_counter() - t0

        return timed


def readers(path, symbol):
    """(name, seconds, rows) of one symbol read through each reader's filter."""
    import pandas as pd
    import pyarrow as pa
    import pyarrow.dataset as ds

    part = ds.partitioning(pa.schema([("symbol", pa.string())]), flavor="hive")
    calls = [
        ("ours (FeatureDataset.read)",
         lambda: ofs.FeatureDataset.open(path).read(symbols=[symbol]).num_rows),
        ("pyarrow dataset", lambda: ds.dataset(path, format="parquet", partitioning=part)
         .to_table(filter=ds.field("symbol") == symbol).num_rows),
        ("pandas read_parquet", lambda: len(pd.read_parquet(
            path, partitioning=part, filters=[("symbol", "==", symbol)]))),
    ]
    try:
        import polars as pl

        calls.append(("polars scan_parquet", lambda: pl.scan_parquet(
            f"{path}/**/*.parquet", hive_partitioning=True, hive_schema={"symbol": pl.String})
            .filter(pl.col("symbol") == symbol).collect().height))
    except ImportError:
        pass
    try:
        import duckdb

        calls.append(("duckdb read_parquet", lambda: duckdb.sql(
            f"SELECT count(*) FROM read_parquet('{path}/*/*.parquet', hive_partitioning = true, "
            f"hive_types = {{'symbol': VARCHAR}}) WHERE symbol = '{symbol}'").fetchall()[0][0]))
    except ImportError:
        pass
    out = []
    for name, call in calls:
        t0 = time.perf_counter()
        rows = call()
        out.append((name, time.perf_counter() - t0, rows))
    return out


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--symbols", type=int, default=100)
    ap.add_argument("--bars", type=int, default=100_000)
    ap.add_argument("--day", type=int, default=1440)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--threads", type=int, default=None)
    ap.add_argument("--dir", default=None, help="where to write (default: a temporary folder)")
    args = ap.parse_args()

    frame = make_frame(args.symbols, args.bars + args.day)
    history = frame.groupby("symbol", sort=False).head(args.bars).reset_index(drop=True)
    day = frame.groupby("symbol", sort=False).tail(args.day).reset_index(drop=True)
    work = tempfile.mkdtemp(dir=args.dir)
    full_path, path = os.path.join(work, "full"), os.path.join(work, "features")
    print(f"{args.symbols} symbols x {args.bars} bars, {len(SPEC['features'])} features and one "
          f"label; append {args.day} bars per symbol; {os.cpu_count()} cores")

    def clear(p):
        def run():
            if os.path.islink(p):  # the dataset is a link: rmtree refuses one
                os.unlink(p)
            shutil.rmtree(os.path.join(work, f".{os.path.basename(p)}.versions"),
                          ignore_errors=True)
        return run

    full, _ = best(args.repeat,
                   lambda: ofs.materialize(BENCH_SPEC, frame, full_path, threads=args.threads),
                   before=clear(full_path))

    parts = Parts()
    originals = {n: getattr(_materialize, n)
                 for n in ("_restore_store", "_built", "_write_version", "_steps")}
    names = {"_restore_store": "restore state", "_built": "push + build",
             "_write_version": "write version", "_steps": "read + check bars"}

    def fresh_history():
        clear(path)()
        ofs.materialize(BENCH_SPEC, history, path, threads=args.threads)
        parts.times.clear()
        for n, fn in originals.items():
            setattr(_materialize, n, parts.wrap(names[n], fn))

    try:
        append, dataset = best(
            args.repeat,
            lambda: ofs.FeatureDataset.open(path).append(day, threads=args.threads),
            before=fresh_history,
        )
    finally:
        for n, fn in originals.items():
            setattr(_materialize, n, fn)

    print(f"full materialize        {full:9.3f} s  ({dataset.rows:,} rows)")
    print(f"append of one day       {append:9.3f} s  ratio {full / append:.1f}x (goal >= 50x)")
    for name, seconds in parts.times.items():
        print(f"  {name:<22}{seconds:9.3f} s")
    state = os.path.getsize(os.path.join(os.path.realpath(path), _materialize.STATE))
    print(f"on disk: {size_of(os.path.realpath(path)) / 1e6:,.1f} MB, of which the state "
          f"{state / 1e6:,.1f} MB")
    symbol = dataset.symbols[len(dataset.symbols) // 2]
    for name, seconds, rows in readers(path, symbol):
        print(f"read {symbol}: {name:<28}{seconds * 1e3:9.1f} ms  {rows:,} rows")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
