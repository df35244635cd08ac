"""The build on a Dask LocalCluster against the plain columnar build, from Parquet on disk.

    python bench/dask_bench.py [--symbols 200] [--bars 100000] [--workers 1,2] [--repeat 2]

The input is a Parquet dataset partitioned by symbol (written once, kept in --data). Each run
builds the twenty features of the columnar benchmark for every symbol and keeps the table where
it was built (only the row count of each partition comes back), so the figures are reading and
building, not gathering:
  dask-N   ostrel_feature_store.dask.build on a LocalCluster of N worker processes, one thread
           each (cluster started and libraries imported in the workers before the clock)
  plain-N  pyarrow.parquet.read_table of the dataset, then ostrel_feature_store.build with N
           threads, in this process
Needs numpy, pandas, pyarrow, dask[dataframe] and distributed. Prints one line per run (wall
time, and CPU time of every process involved: client, scheduler and workers) and a summary with
the scaling ratio (dask-1 / dask-2) and the overhead (dask-N / plain-N), from the best runs.
With --check-z-score it instead compares the z-scored table with one machine's.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from columnar_bench import SPEC, make_frame  # noqa: E402


def write_dataset(path: str, symbols: int, bars: int) -> None:
    import pyarrow as pa
    import pyarrow.dataset as ds

    if os.path.isdir(path):
        return
    print(f"writing {symbols} x {bars} bars to {path}", flush=True)
    frame = make_frame(symbols, bars)
    table = pa.Table.from_pandas(frame, preserve_index=False)
    tmp = path + ".tmp"
    ds.write_dataset(table, tmp, format="parquet", partitioning=["symbol"],
                     partitioning_flavor="hive", basename_template="part.{i}.parquet",
                     use_threads=False, preserve_order=True,
                     existing_data_behavior="overwrite_or_ignore")
    os.rename(tmp, path)


def _warm() -> None:
    import pandas  # noqa: F401
    import pyarrow.parquet  # noqa: F401

    import ostrel_feature_store.dask  # noqa: F401


def run_dask(path: str, workers: int) -> tuple:
    from dask.distributed import Client, LocalCluster

    from ostrel_feature_store import dask as odask

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        # Workers of a running cluster have their libraries loaded; so do these before the clock.
        client.run(_warm)
        before = sum(client.run(time.process_time).values())
        t, c = time.perf_counter(), time.process_time()
        rows = int(odask.build(SPEC, path).map_partitions(len).compute().sum())
        wall, cpu = time.perf_counter() - t, time.process_time() - c
        cpu += sum(client.run(time.process_time).values()) - before
        return wall, cpu, rows


def run_plain(path: str, threads: int) -> tuple:
    import pyarrow as pa
    import pyarrow.parquet as pq

    import ostrel_feature_store as ofs

    t, c = time.perf_counter(), time.process_time()
    table = pq.read_table(path)
    table = table.set_column(table.schema.get_field_index("symbol"), "symbol",
                             table.column("symbol").cast(pa.string()))
    out = ofs.build(SPEC, table, threads=threads)
    rows = out.num_rows
    del out, table
    return time.perf_counter() - t, time.process_time() - c, rows


def check_z_score(path: str, workers: int) -> None:
    """How far the pooled z-scores are from one machine's on the whole benchmark table."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq
    from dask.distributed import Client, LocalCluster

    import ostrel_feature_store as ofs
    from ostrel_feature_store import dask as odask

    spec = dict(SPEC, scaling="z_score")
    table = pq.read_table(path)
    table = table.set_column(table.schema.get_field_index("symbol"), "symbol",
                             table.column("symbol").cast(pa.string()))
    want = ofs.build(spec, table).to_pandas()
    del table
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster):
        got = odask.build(spec, path).compute().reset_index(drop=True)
    worst, renders = 0.0, 0
    for i in range(len(SPEC["features"])):
        a, b = got.iloc[:, 2 + i].to_numpy(), want.iloc[:, 2 + i].to_numpy()
        ok = np.isfinite(b)
        err = np.abs(a[ok] - b[ok]) / np.maximum(np.abs(b[ok]), 1.0)
        worst = max(worst, float(err.max(initial=0.0)))
        renders += int(np.count_nonzero(np.round(a[ok], 8) != np.round(b[ok], 8)))
    print(f"z_score over {len(want)} rows: largest |dz| / max(1, |z|) = {worst:.2e}; "
          f"cells rounding differently at 1e-8: {renders}")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--symbols", type=int, default=200)
    ap.add_argument("--bars", type=int, default=100_000)
    ap.add_argument("--workers", default="1,2")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--data", default=None, help="dataset directory (default under /tmp)")
    ap.add_argument("--check-z-score", action="store_true",
                    help="only compare the z-scored table with one machine's")
    args = ap.parse_args()
    path = args.data or f"/tmp/ostrel_dask_bench_{args.symbols}x{args.bars}"
    write_dataset(path, args.symbols, args.bars)
    if args.check_z_score:
        check_z_score(path, max(int(w) for w in args.workers.split(",")))
        return 0
    best: dict = {}
    cpus: dict = {}
    for n in [int(w) for w in args.workers.split(",")]:
        for method, fn in (("dask", run_dask), ("plain", run_plain)):
            for _ in range(args.repeat):
                wall, cpu, rows = fn(path, n)
                assert rows == args.symbols * args.bars, rows
                print(f"{method}-{n}: {wall:.2f} s wall, {cpu:.2f} s CPU "
                      f"(load {os.getloadavg()[0]:.1f})", flush=True)
                best[(method, n)] = min(best.get((method, n), wall), wall)
                cpus[(method, n)] = min(cpus.get((method, n), cpu), cpu)
    for (method, n), wall in sorted(best.items()):
        print(f"best {method}-{n}: {wall:.2f} s wall, {cpus[method, n]:.2f} s CPU")
    if ("dask", 1) in best and ("dask", 2) in best:
        print(f"scaling dask-1 / dask-2: {best['dask', 1] / best['dask', 2]:.2f}x")
    for n in sorted({n for _, n in best}):
        if ("dask", n) in best and ("plain", n) in best:
            print(f"overhead dask-{n} / plain-{n}: {best['dask', n] / best['plain', n]:.2f}x wall, "
                  f"{cpus['dask', n] / cpus['plain', n]:.2f}x CPU")
    return 0


if __name__ == "__main__":
    sys.exit(main())
