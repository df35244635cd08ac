"""Feature tables on disk: appends equal a full build, refusals change nothing, a killed append
leaves the dataset whole, and the usual readers read it."""

import json
import os
import random
import signal
import subprocess
import sys
import time
import warnings

import pytest

import numpy as np
import pyarrow as pa
import pyarrow.dataset as pads
import pyarrow.parquet as pq

import ostrel_feature_store as ofs
from test_columnar import all_feature_specs, as_arrow, make_rows

LABELS = [
    {"kind": "forward_return", "horizon": 3},
    {"kind": "triple_barrier", "horizon": 5, "up": 0.01, "down": 0.01},
]
EVERY_NAME = {"universe": ["A"], "features": all_feature_specs(), "labels": LABELS}
SMALL = {
    "universe": ["A"],
    "features": [
        {"kind": "indicator", "name": "Ema", "params": [5]},
        {"kind": "indicator", "name": "Rsi", "params": [4]},
        {"kind": "price", "field": "close"},
    ],
    "labels": [{"kind": "forward_return", "horizon": 2}],
}
# Reads the symbol as text: the readers would otherwise take "000001" for the number 1.
HIVE = pads.partitioning(pa.schema([("symbol", pa.string())]), flavor="hive")


def series(symbols, seed=7, start=None, feeds=True):
    """Rows of make_rows; symbols listed in `start` begin at that step."""
    rows = make_rows(symbols, seed=seed, feeds=feeds)
    first = {s: 1_700_000_000 + 60 * t for s, t in (start or {}).items()}
    return [r for r in rows if r["ts"] >= first.get(r["symbol"], 0)]


def pieces(rows, cuts):
    """The rows split at the step times `cuts` (each piece in arrival order)."""
    bounds = [-np.inf] + [1_700_000_000 + 60 * c for c in cuts] + [np.inf]
    return [[r for r in rows if lo <= r["ts"] < hi] for lo, hi in zip(bounds, bounds[1:])]


def full_build(spec, rows):
    """The store's table over all the rows, as the dataset stores it: symbol as text."""
    t = ofs.build(spec, as_arrow(rows))
    return t.set_column(0, "symbol", t.column("symbol").cast(pa.string()))


def assert_bits_equal(got, want):
    assert got.column_names == want.column_names
    assert got.column("symbol").to_pylist() == want.column("symbol").to_pylist()
    assert got.column("ts").equals(want.column("ts"))
    for name in want.column_names[2:]:
        g, w = got.column(name), want.column(name)
        assert g.null_count == w.null_count and g.is_null().equals(w.is_null()), name
        bits = [c.to_numpy(zero_copy_only=False).view(np.uint64) for c in (g.fill_null(0.0),
                                                                          w.fill_null(0.0))]
        assert np.array_equal(*bits), name


def read_with_pyarrow(path):
    """The dataset as pyarrow's dataset reader gives it, in the store's column order."""
    t = pads.dataset(path, format="parquet", partitioning=HIVE).to_table()
    names = t.column_names
    return t.select(["symbol"] + names[: names.index("symbol")])


def tree(folder):
    """Every name under the dataset's parent with its bytes or link target."""
    out = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            full = os.path.join(root, name)
            if os.path.islink(full):
                out[full] = "-> " + os.readlink(full)
            elif os.path.isfile(full):
                with open(full, "rb") as f:
                    out[full] = f.read()
            else:
                out[full] = "dir"
    return out


# --------------------------------------------------------------------------------------------
# Appends give the rows of one build over everything


@pytest.mark.parametrize(
    "spec,symbols,cuts",
    [
        pytest.param(EVERY_NAME, {"A": 70, "B": 55, "C": 40}, [20, 21, 45, 60],
                     id="every registered name, labels"),
        pytest.param({**SMALL, "warmup": "skip"}, {"A": 60, "B": 30, "C": 50}, [3, 4, 40],
                     id="warm-up skip, pieces shorter than the horizon"),
    ],
)
def test_appending_in_pieces_equals_one_build_over_all_bars(tmp_path, spec, symbols, cuts):
    # C starts in a later piece: a symbol new in an append simply starts.
    rows = series(symbols, start={"C": cuts[1]})
    path = tmp_path / "features"
    first, *rest = pieces(rows, cuts)
    dataset = ofs.materialize(spec, as_arrow(first), path)
    for i, piece in enumerate(rest):
        if i % 2:
            dataset.append(as_arrow(piece))
        else:
            # Key order and spacing are not part of the spec's fingerprint.
            text = json.dumps(dict(reversed(list(spec.items()))), indent=2)
            ofs.materialize(text, as_arrow(piece), path, append=True)
    want = full_build(spec, rows)
    assert_bits_equal(ofs.FeatureDataset.open(path).read(), want)
    assert_bits_equal(read_with_pyarrow(path), want)
    dataset = ofs.FeatureDataset.open(path)
    assert dataset.rows == want.num_rows and dataset.symbols == ["A", "B", "C"]
    assert dataset.last_ts == {s: 1_700_000_000 + 60 * (n - 1) for s, n in symbols.items()}
    # One version on disk: each append removed the one before it.
    versions = os.listdir(tmp_path / ".features.versions")
    assert sorted(versions) == [".lock", dataset.manifest["version"]]


def test_an_append_rewrites_no_final_row(tmp_path):
    rows = series({"A": 40, "B": 40})
    path = tmp_path / "d"
    first, second, third = pieces(rows, [20, 30])
    ofs.materialize(SMALL, as_arrow(first), path)
    before = {p: os.stat(p).st_ino for p in path.glob("*/part-*")}
    dataset = ofs.materialize(SMALL, as_arrow(second), path, append=True)
    # The same names in the new version are the same files (hard links); the tail is replaced.
    assert {p: os.stat(p).st_ino for p in before} == before
    assert sorted(f["file"] for f in dataset.manifest["symbols"]["A"]["files"]) == [
        "part-000001.parquet", "part-000002.parquet", "tail-000002.parquet"
    ]
    assert dataset.manifest["symbols"]["A"]["files"][-1]["rows"] == 2  # the label horizon
    said = []
    dataset.append(as_arrow(third), progress=lambda done, total: said.append((done, total)))
    assert said and said[-1][0] == said[-1][1] > 0
    assert_bits_equal(dataset.read(), full_build(SMALL, rows))


def test_a_refused_first_call_leaves_no_trace(tmp_path):
    with pytest.raises(ValueError, match="strictly increasing ts"), warnings.catch_warnings():
        warnings.simplefilter("ignore", ofs.DataWarning)
        ofs.materialize(SMALL, as_arrow(ROWS[::-1]), tmp_path / "d")
    assert os.listdir(tmp_path) == []


def test_a_dataset_object_reads_what_is_published_now(tmp_path):
    reader = ofs.materialize(SMALL, as_arrow(FIRST), tmp_path / "d")
    ofs.materialize(SMALL, as_arrow(LATER), tmp_path / "d", append=True)  # another writer
    assert_bits_equal(reader.read(), full_build(SMALL, ROWS))
    assert reader.rows == len(ROWS)


# --------------------------------------------------------------------------------------------
# Refusals change nothing


def datetime_bars(rows):
    t = as_arrow(rows)
    return t.set_column(1, "ts", t.column("ts").cast(pa.timestamp("s", tz="UTC")))


def while_another_writes(path, call):
    import fcntl

    with open(path.parent / f".{path.name}.versions" / ".lock", "rb") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        call()


ROWS = series({"A": 30, "B": 30})
FIRST, LATER = pieces(ROWS, [20])
LAST_A = 1_700_000_000 + 60 * 19


@pytest.mark.parametrize(
    "call,message",
    [
        pytest.param(lambda p: ofs.materialize({**SMALL, "universe": ["B"]}, as_arrow(LATER), p,
                                               append=True),
                     "was materialized with another feature spec", id="another spec"),
        pytest.param(lambda p: ofs.materialize(SMALL, as_arrow(ROWS[30:]), p, append=True),
                     f"data: A: the bar at ts {1_700_000_000 + 60 * 15} is at or before the last "
                     f"stored bar of A (ts {LAST_A})", id="older bars"),
        pytest.param(lambda p: ofs.materialize(SMALL, as_arrow(FIRST[-2:] + LATER), p,
                                               append=True),
                     f"data: A: the bar at ts {LAST_A} is at or before", id="the same ts again"),
        pytest.param(lambda p: ofs.materialize(SMALL, as_arrow(LATER[::-1]), p, append=True),
                     "a dataset takes each symbol's bars in strictly increasing ts",
                     id="bars going back within the new data"),
        pytest.param(lambda p: ofs.materialize({**SMALL, "scaling": "z_score"}, as_arrow(LATER),
                                               p, append=True),
                     "bad spec: whole-table scaling", id="scaling"),
        pytest.param(lambda p: ofs.materialize({**SMALL, "window": 5}, as_arrow(LATER), p,
                                               append=True),
                     'bad spec: a window ("window": 5)', id="window"),
        pytest.param(lambda p: ofs.materialize(SMALL, datetime_bars(LATER), p, append=True),
                     "the new bars' ts are date-times in s (UTC) where the dataset holds integers",
                     id="ts of another type"),
        pytest.param(lambda p: ofs.materialize(SMALL, as_arrow(LATER), p),
                     "already holds a feature dataset; pass append=True", id="no append"),
        pytest.param(lambda p: ofs.materialize({**SMALL, "features": [{"kind": "indicator",
                                                                        "name": "Smaa"}]},
                                               as_arrow(LATER), p, append=True),
                     "unknown indicator: Smaa", id="a spec the store refuses"),
        pytest.param(lambda p: ofs.materialize(SMALL, as_arrow(LATER), p.parent / "other",
                                               append=True),
                     "no feature dataset to append to", id="append to nothing"),
        pytest.param(lambda p: while_another_writes(p, lambda: ofs.materialize(
                         SMALL, as_arrow(LATER), p, append=True)),
                     "another process is writing this dataset", id="another writer"),
    ],
)
def test_a_refused_call_changes_nothing(tmp_path, call, message):
    path = tmp_path / "d"
    ofs.materialize(SMALL, as_arrow(FIRST), path)
    before = tree(tmp_path)
    with pytest.raises(ValueError) as info, warnings.catch_warnings():
        warnings.simplefilter("ignore", ofs.DataWarning)  # the door's word on bars going back
        call(path)
    assert message in str(info.value)
    assert tree(tmp_path) == before
    ofs.materialize(SMALL, as_arrow(LATER), path, append=True)  # and the dataset still works
    assert_bits_equal(ofs.FeatureDataset.open(path).read(), full_build(SMALL, ROWS))


@pytest.mark.parametrize("make", [
    pytest.param(lambda p: p.write_bytes(b"precious"), id="a file"),
    pytest.param(lambda p: (p.mkdir(), (p / "x.parquet").write_bytes(b"x")), id="a folder"),
    pytest.param(lambda p: os.symlink(p.parent, p), id="a foreign link"),
    pytest.param(lambda p: (os.mkdir(p.parent / ".d.versions"),
                            os.mkdir(p.parent / ".d.versions" / "v000001"),
                            os.symlink(".d.versions/v000001", p)), id="our layout, no manifest"),
])
@pytest.mark.parametrize("flags", [{}, {"overwrite": True}, {"append": True}],
                         ids=["plain", "overwrite", "append"])
def test_a_path_that_is_not_a_dataset_is_never_replaced(tmp_path, make, flags):
    path = tmp_path / "d"
    make(path)
    before = tree(tmp_path)
    with pytest.raises(ValueError, match="exists and is not a feature dataset"):
        ofs.materialize(SMALL, as_arrow(FIRST), path, **flags)
    assert tree(tmp_path) == before


def test_overwrite_replaces_the_dataset_whole(tmp_path):
    path = tmp_path / "d"
    ofs.materialize(SMALL, as_arrow(ROWS), path)
    other = {**SMALL, "labels": []}
    dataset = ofs.materialize(other, as_arrow(FIRST), path, overwrite=True)
    assert_bits_equal(dataset.read(), full_build(other, FIRST))
    assert sorted(os.listdir(tmp_path / ".d.versions")) == [".lock", "v000002"]


# --------------------------------------------------------------------------------------------
# A killed append


APPEND = """
import sys
import pyarrow.feather as feather
import ostrel_feature_store as ofs
ofs.materialize(open(sys.argv[1]).read(), feather.read_table(sys.argv[2]), sys.argv[3],
                append=True)
"""


def test_an_append_killed_at_any_moment_leaves_the_dataset_whole(tmp_path):
    import pyarrow.feather as feather

    spec = {**SMALL, "features": [{"kind": "indicator", "name": n, "params": [p]}
                                  for n in ("Ema", "Rsi", "Sma", "Wma") for p in (3, 7, 11)]}
    (tmp_path / "spec.json").write_text(json.dumps(spec))
    rows = series({f"S{i:02d}": 400 for i in range(12)}, feeds=False)
    cuts = list(range(100, 400, 25))
    chunks = pieces(rows, cuts)
    path = tmp_path / "d"
    ofs.materialize(spec, as_arrow(chunks[0]), path)
    files = []
    for i, chunk in enumerate(chunks[1:]):
        files.append(tmp_path / f"piece{i}.arrow")
        feather.write_feather(as_arrow(chunk), files[-1])

    def run(piece, stderr=subprocess.DEVNULL):
        args = [sys.executable, "-c", APPEND, tmp_path / "spec.json", piece, path]
        return subprocess.Popen(list(map(str, args)), stderr=stderr)

    started = time.monotonic()
    first = run(files[0], subprocess.PIPE)
    assert first.communicate()[1] == b"" and first.returncode == 0
    duration = time.monotonic() - started
    done, rng = 2, random.Random(3)
    for _ in range(10):
        proc = run(files[done - 1])
        # From the end of start-up to past the end: the kill lands while it reads, builds,
        # writes the version, publishes it or clears the old one (or after it finished).
        time.sleep(rng.uniform(0.3, 1.2) * duration)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        got = read_with_pyarrow(path)
        before = full_build(spec, [r for c in chunks[:done] for r in c])
        if got.num_rows == before.num_rows:
            assert_bits_equal(got, before)
        else:
            assert_bits_equal(got, full_build(spec, [r for c in chunks[:done + 1] for r in c]))
            done += 1
    # The next append goes through and clears what the killed ones left.
    dataset = ofs.materialize(spec, as_arrow(chunks[done]), path, append=True)
    assert sorted(os.listdir(tmp_path / ".d.versions")) == [".lock", dataset.manifest["version"]]
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".d.tmp-")]
    assert_bits_equal(read_with_pyarrow(path),
                      full_build(spec, [r for c in chunks[:done + 1] for r in c]))


# --------------------------------------------------------------------------------------------
# Readers


READER_ROWS = [
    dict(r, symbol={"A": "000001", "B": "BTC/USD", "C": "a b"}[r["symbol"]])
    for r in series({"A": 30, "B": 25, "C": 20}, feeds=False)
]


def read_pandas(path, symbol=None):
    import pandas as pd

    filters = [("symbol", "==", symbol)] if symbol else None
    frame = pd.read_parquet(path, partitioning=HIVE, filters=filters)
    return pa.Table.from_pandas(frame, preserve_index=False)


def read_polars(path, symbol=None):
    import polars as pl

    lazy = pl.scan_parquet(f"{path}/**/*.parquet", hive_partitioning=True,
                           hive_schema={"symbol": pl.String})
    if symbol:
        lazy = lazy.filter(pl.col("symbol") == symbol)
    return lazy.collect().to_arrow()


def read_duckdb(path, symbol=None):
    duckdb = pytest.importorskip("duckdb")
    where = f"WHERE symbol = '{symbol}'" if symbol else ""
    query = (f"SELECT * FROM read_parquet('{path}/*/*.parquet', hive_partitioning = true, "
             f"hive_types = {{'symbol': VARCHAR}}) {where}")
    relation = duckdb.sql(query)
    # `arrow()` answered a table before DuckDB 2, which names that call `to_arrow_table()`.
    return relation.to_arrow_table() if hasattr(relation, "to_arrow_table") else relation.arrow()


def read_pyarrow(path, symbol=None):
    dataset = pads.dataset(path, format="parquet", partitioning=HIVE)
    return dataset.to_table(filter=pads.field("symbol") == symbol if symbol else None)


READERS = [read_pyarrow, read_pandas, read_polars, read_duckdb]


def same_rows(got, want):
    """The reader's table as the store's: symbol first, rows by symbol then ts."""
    got = got.select(want.column_names)
    got = got.set_column(0, "symbol", got.column("symbol").cast(pa.string()))
    keys = [("symbol", "ascending"), ("ts", "ascending")]
    assert_bits_equal(got.sort_by(keys), want.sort_by(keys))


@pytest.mark.parametrize("read", READERS, ids=lambda r: r.__name__[5:])
def test_readers_read_the_dataset_and_a_filter_reads_one_symbol(tmp_path, read):
    path = tmp_path / "d"
    first, second = pieces(READER_ROWS, [12])
    ofs.materialize(SMALL, as_arrow(first), path).append(as_arrow(second))
    want = full_build(SMALL, READER_ROWS)
    same_rows(read(path), want)
    # Spoil the files of a symbol after the one read (the readers take the schema from the
    # first file): a filtered read must not open them.
    for folder in ("symbol=a%20b",):
        for f in (path / folder).iterdir():
            f.unlink()  # a hard link: the next version would still hold the bytes
            f.write_bytes(b"not parquet")
    one = want.filter(pa.compute.equal(want.column("symbol"), "BTC/USD"))
    same_rows(read(path, "BTC/USD"), one)
    with pytest.raises(Exception):
        read(path)


# --------------------------------------------------------------------------------------------
# The command line


def test_command_line_materializes_appends_and_refuses(tmp_path):
    import pyarrow.feather as feather

    (tmp_path / "spec.json").write_text(json.dumps(SMALL))
    pq.write_table(as_arrow(FIRST), tmp_path / "first.parquet")
    feather.write_feather(as_arrow(LATER), tmp_path / "later.arrow")

    def cli(*args):
        return subprocess.run([sys.executable, "-m", "ostrel_feature_store", "materialize",
                               *map(str, args)], capture_output=True, text=True, cwd=tmp_path)

    made = cli("spec.json", "first.parquet", "d")
    assert made.returncode == 0, made.stderr
    assert made.stderr == "wrote d: 2 symbols, 40 rows (v000001)\n"
    again = cli("spec.json", "later.arrow", "d", "--append")
    assert again.returncode == 0 and again.stderr.startswith("appended to d: 2 symbols, 60 rows")
    refused = cli("spec.json", "later.arrow", "d", "--append")
    assert refused.returncode == 1
    assert refused.stderr.startswith("data: A: the bar at ts 1700001200 is at or before")
    assert_bits_equal(ofs.FeatureDataset.open(tmp_path / "d").read(), full_build(SMALL, ROWS))


def test_dask_joins_events_against_the_dataset(tmp_path):
    dd = pytest.importorskip("dask.dataframe")
    import pandas as pd

    from ostrel_feature_store import dask as ofs_dask

    first, second = pieces(READER_ROWS, [12])
    dataset = ofs.materialize(SMALL, as_arrow(first), tmp_path / "d")
    dataset.append(as_arrow(second))
    t0 = 1_700_000_000
    events = pd.DataFrame({"symbol": ["BTC/USD", "000001", "a b", "BTC/USD"],
                           "ts": [t0 + 60 * 20, t0 + 90, t0, t0 + 60 * 5 + 1]})
    got = ofs_dask.as_of(dd.from_pandas(events, npartitions=2), str(tmp_path / "d"))
    got = got.compute(scheduler="sync").sort_values(["symbol", "ts"]).reset_index(drop=True)
    want = ofs.as_of(events, dataset.read().to_pandas())
    want = want.sort_values(["symbol", "ts"]).reset_index(drop=True)
    pd.testing.assert_frame_equal(got, want, check_dtype=False)
