"""Builds on a Dask cluster: the single-machine table, partition by partition."""

import gc
import os
import subprocess
import sys

import pytest

import dask
import dask.dataframe as dd
import distributed
import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.dataset as pads

import ostrel_feature_store as ofs
from ostrel_feature_store import dask as odask
from test_columnar import FEED_SPEC, as_arrow, make_rows, render


@pytest.fixture(scope="module")
def client():
    # Earlier tests leave stores in reference cycles; collected later by the cyclic collector on
    # a worker thread, each would report being dropped on a thread other than its owner's. They
    # are collected here, on their own thread, before any worker thread runs Python.
    gc.collect()
    # Thread workers start in well under a second; one test below uses worker processes.
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=False, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as c:
        yield c


ROWS = make_rows({"B": 90, "A": 70, "D": 40, "C": 1, "E": 55})
TABLE = as_arrow(ROWS)


def arrow_frame(table):
    """A pandas frame whose feed lists are Arrow lists, as a Dask frame must carry them."""
    return table.to_pandas(types_mapper=lambda t: pd.ArrowDtype(t) if pa.types.is_list(t) else None)


FRAME = arrow_frame(TABLE)
# Every feed kind, labels of both kinds.
SPEC = dict(
    FEED_SPEC,
    features=FEED_SPEC["features"] + [{"kind": "indicator", "name": "Rsi", "params": [6]},
                                      {"kind": "price", "field": "volume"}],
    labels=[{"kind": "forward_return", "horizon": 3},
            {"kind": "triple_barrier", "horizon": 4, "up": 0.01, "down": 0.01}],
)


def single(spec, data=TABLE):
    out = ofs.build(spec, data)
    out = out if isinstance(out, pd.DataFrame) else out.to_pandas()
    return out.assign(symbol=out["symbol"].astype(str))


def compare(spec, got, data=TABLE):
    """Same rows, same order; cells bit for bit, except z-scores, which stay within their bound."""
    want = single(spec, data)
    got = got.reset_index(drop=True)
    assert list(got.columns) == list(want.columns)
    assert got["symbol"].tolist() == want["symbol"].tolist()
    assert got["ts"].tolist() == want["ts"].tolist()
    zs = spec["features"] if spec.get("scaling") == "z_score" else []
    raw = single({k: v for k, v in spec.items() if k != "scaling"}, data) if zs else None
    for i, c in enumerate(want.columns[2:]):
        a, b = got.iloc[:, 2 + i].to_numpy(), want.iloc[:, 2 + i].to_numpy()
        if i >= len(zs):
            assert a.tobytes() == b.tobytes(), c
            continue
        assert np.array_equal(np.isfinite(a), np.isfinite(b)), c
        ok = np.isfinite(b)
        x = raw.iloc[:, 2 + i].to_numpy()[ok]
        x = x / np.max(np.abs(x))  # the bound is scale-free; this keeps its terms finite
        if not ok.any() or x.min() == x.max():
            continue
        # Sums in another order: |dz| <= 2 n u (mean|x| / sd + |z|), to first order.
        n, cond = len(x), np.mean(np.abs(x)) / np.std(x)
        err, z = np.abs(a[ok] - b[ok]), np.abs(b[ok])
        assert np.all(err <= 2 * n * 2.0**-53 * (cond + z)), c
        if cond <= 100:  # every column of the test data whose spread is above rounding noise
            assert np.all(err <= 1e-12 * np.maximum(z, 1.0)), c
            assert [render(v) for v in a] == [render(v) for v in b], c


def partitions_by_symbol(frame, order):
    """A Dask frame with one partition per group of symbols, in the given order."""
    parts = [frame[frame["symbol"].isin(g)].reset_index(drop=True) for g in order]
    return dd.from_delayed([dask.delayed(p) for p in parts], meta=frame.iloc[:0],
                           verify_meta=False)


def shuffled(result):
    return any("_untag" in str(k) for k in dict(result.dask))


SHAPES = [
    pytest.param({}, id="plain"),
    pytest.param({"warmup": "skip", "window": 25}, id="skip then window"),
    pytest.param({"scaling": "min_max", "window": 30}, id="min-max after the window"),
    pytest.param({"scaling": "z_score"}, id="z-score"),
]


@pytest.mark.parametrize("changes", SHAPES)
def test_symbols_spread_over_partitions_build_the_single_machine_table(client, changes):
    spec = dict(SPEC, **changes)
    data = dd.from_pandas(FRAME, npartitions=3, sort=False)  # every symbol in every partition
    result = odask.build(spec, data, npartitions=2)
    assert shuffled(result)
    compare(spec, result.compute())


def test_plain_bars_spread_over_partitions_take_the_default_shuffle(client):
    # Without nested feed columns the shuffle is Dask's default one.
    bars = FRAME[["symbol", "ts", "open", "high", "low", "close", "volume"]]
    spec = {"universe": ["A"], "scaling": "z_score", "window": 40,
            "features": [{"kind": "indicator", "name": "Sma", "params": [4]},
                         {"kind": "indicator", "name": "Sma", "params": [4]},
                         {"kind": "price", "field": "close"}],
            "labels": [{"kind": "forward_return", "horizon": 1}]}
    result = odask.build(spec, dd.from_pandas(bars, npartitions=4, sort=False), npartitions=3)
    assert shuffled(result) and result.npartitions == 3
    compare(spec, result.compute(), pa.Table.from_pandas(bars, preserve_index=False))


@pytest.mark.parametrize(
    "order,moves",
    [
        pytest.param([["D", "E"], ["A"], ["B", "C"]], False, id="whole symbols reordered"),
        pytest.param([["A", "D"], ["B", "E"], ["C"]], True, id="interleaved ranges shuffled"),
    ],
)
def test_partitions_of_whole_symbols_move_no_data_unless_their_ranges_interleave(
    client, order, moves
):
    spec = dict(SPEC, scaling="z_score")
    result = odask.build(spec, partitions_by_symbol(FRAME, order))
    assert shuffled(result) == moves
    compare(spec, result.compute())


def test_frame_indexed_by_symbol_with_divisions_is_used_as_it_is(client):
    spec = dict(SPEC, scaling="min_max")
    data = dd.from_pandas(FRAME.set_index("symbol").sort_index(kind="stable"), npartitions=3)
    assert data.known_divisions
    result = odask.build(spec, data)
    assert not shuffled(result)
    compare(spec, result.compute())


def write_dataset(table, path, rows_per_file):
    pads.write_dataset(table, path, format="parquet", partitioning=["symbol"],
                       partitioning_flavor="hive", max_rows_per_file=rows_per_file,
                       max_rows_per_group=rows_per_file, basename_template="part.{i}.parquet",
                       use_threads=False, preserve_order=True)


def test_parquet_dataset_by_symbol_round_trips_through_the_workers(client, tmp_path):
    # A symbol of 90 rows in files of 8 rows: part.10 must follow part.9, not part.1. A symbol
    # with a slash is one percent-encoded directory.
    table = TABLE.set_column(0, "symbol", pa.array(
        [s if s != "E" else "E/USD" for s in TABLE.column("symbol").to_pylist()]))
    write_dataset(table, tmp_path / "bars", rows_per_file=8)
    assert len(os.listdir(tmp_path / "bars" / "symbol=B")) == 12
    assert "symbol=E%2FUSD" in os.listdir(tmp_path / "bars")
    spec = dict(SPEC, scaling="z_score", window=50)
    result = odask.build(spec, str(tmp_path / "bars"))
    assert not shuffled(result)
    compare(spec, result.compute(), table)

    odask.to_parquet(spec, tmp_path / "bars", tmp_path / "features")
    assert sorted(os.listdir(tmp_path)) == ["bars", "features"]
    assert "symbol=E%2FUSD" in os.listdir(tmp_path / "features")
    back = pd.read_parquet(tmp_path / "features")
    compare(spec, back[["symbol"] + [c for c in back.columns if c != "symbol"]]
            .assign(symbol=lambda f: f["symbol"].astype(str)), table)
    # Its output is itself a dataset by symbol; existing output is only replaced on request.
    with pytest.raises(FileExistsError):
        odask.to_parquet(spec, tmp_path / "bars", tmp_path / "features")
    odask.to_parquet({"universe": ["A"], "features": [{"kind": "price", "field": "close"}]},
                     tmp_path / "bars", tmp_path / "features", overwrite=True)
    replaced = pd.read_parquet(tmp_path / "features")
    assert replaced.columns.tolist() == ["ts", "price.close", "symbol"]
    assert sorted(os.listdir(tmp_path)) == ["bars", "features"]


def crossed(symbols):
    """The rows with one crossed order book in each of the given symbols."""
    rows = [dict(r) for r in ROWS]
    for s in symbols:
        r = [r for r in rows if r["symbol"] == s][5]
        r["bids"] = [{"price": 1e9, "size": 1.0}]
    return arrow_frame(as_arrow(rows))


@pytest.mark.parametrize(
    "order",
    [
        pytest.param([["D", "E"], ["B", "C"], ["A"]], id="later symbol in an earlier partition"),
        pytest.param(None, id="spread over partitions"),
    ],
)
def test_a_failing_symbol_raises_the_single_machine_message_and_writes_nothing(
    client, tmp_path, order
):
    bad = crossed(["E", "B"])
    with pytest.raises(ValueError) as want:
        ofs.build(SPEC, bad)
    assert str(want.value).startswith("data: B: malformed feed entry")
    data = (partitions_by_symbol(bad, order) if order
            else dd.from_pandas(bad, npartitions=3, sort=False))
    with pytest.raises(ValueError) as got:
        odask.build(dict(SPEC, scaling="z_score"), data).compute()
    assert str(got.value) == str(want.value)
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "kept").write_text("earlier output")
    with pytest.raises(ValueError) as got:
        odask.to_parquet(SPEC, data, tmp_path / "out", overwrite=True)
    assert str(got.value) == str(want.value)
    assert os.listdir(tmp_path) == ["out"] and os.listdir(tmp_path / "out") == ["kept"]


def test_spec_and_input_errors_are_raised_at_once():
    data = dd.from_pandas(FRAME[["ts", "close"]], npartitions=2)
    cases = [
        ({"universe": ["A"], "features": []}, dd.from_pandas(FRAME, npartitions=1),
         "bad spec: features is empty"),
        (SPEC, data, "data: missing column `symbol`"),
    ]
    for spec, frame, message in cases:
        with pytest.raises(ValueError) as info:
            odask.build(spec, frame)
        assert str(info.value) == message
    with pytest.raises(TypeError):
        odask.build(SPEC, FRAME)


def hand_frame(closes):
    n = len(closes)
    return pd.DataFrame({"symbol": ["A"] * (n // 2) + ["B"] * (n - n // 2),
                         "ts": np.arange(n, dtype=np.int64), "open": 1.0, "high": 1.0,
                         "low": 1.0, "close": closes, "volume": 1.0})


CLOSE = {"universe": ["A"], "features": [{"kind": "price", "field": "close"}]}
INF, NAN = float("inf"), float("nan")


@pytest.mark.parametrize(
    "scaling,closes,want",
    [
        pytest.param("min_max", [2.0, 4.0, INF, 6.0], [0.0, 0.5, INF, 1.0], id="infinity kept"),
        pytest.param("min_max", [1.7e308, -1.7e308, 0.0, 1.0], [1.0, 0.0, 0.5, 0.5],
                     id="range beyond the largest double"),
        pytest.param("min_max", [NAN, -INF, NAN, INF], [NAN, -INF, NAN, INF], id="nothing finite"),
        pytest.param("z_score", [1e300, -1e300, 5e299, 3.0], None, id="spread beyond the largest"),
        pytest.param("z_score", [5.0, NAN, 5.0, 5.0], [0.0, NAN, 0.0, 0.0], id="constant"),
        # One machine's row-order sum of ten 0.1 is not ten times 0.1, which leaves a spread of
        # 1e-34 and turns every cell into 1; a column without spread scales to 0.
        pytest.param("z_score", [0.1] * 10, [0.0] * 10, id="constant, inexact mean"),
    ],
)
def test_scaling_edges_across_partitions(client, scaling, closes, want):
    spec = dict(CLOSE, scaling=scaling)
    frame = hand_frame(closes)
    got = odask.build(spec, partitions_by_symbol(frame, [["A"], ["B"]])).compute()
    if want is None:
        compare(spec, got, frame)
    else:
        assert got["price.close"].to_numpy().tobytes() == np.array(want).tobytes()


def test_a_specification_written_as_an_array_scales_the_same(client):
    # Members in declaration order: universe, timeframe, features, labels, window, output,
    # scaling, warmup.
    frame = hand_frame([3.0, 1.0, 4.0, 1.0, 5.0, 9.0])
    spec = [["A"], None, CLOSE["features"], [], None, "json", "min_max", "nan"]
    got = odask.build(spec, partitions_by_symbol(frame, [["B"], ["A"]])).compute()
    assert got["price.close"].tolist() == [0.25, 0.0, 0.375, 0.0, 0.5, 1.0]


def test_worker_processes_build_and_write_the_same_table(tmp_path):
    write_dataset(TABLE, tmp_path / "bars", rows_per_file=50)
    spec = dict(SPEC, scaling="min_max")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster):
        odask.to_parquet(spec, str(tmp_path / "bars"), str(tmp_path / "out"))
        got = odask.build(spec, dd.from_pandas(FRAME, npartitions=2, sort=False)).compute()
    compare(spec, got)
    back = pd.read_parquet(tmp_path / "out")
    compare(spec, back[list(got.columns)].assign(symbol=lambda f: f["symbol"].astype(str)))


def test_importing_the_package_does_not_import_dask():
    code = "import sys, ostrel_feature_store\nprint('dask' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


SMA_SPEC = {"universe": ["S0"], "warmup": "nan",
            "features": [{"kind": "indicator", "name": "Sma", "params": [3]},
                         {"kind": "price", "field": "close"}],
            "labels": [{"kind": "forward_return", "horizon": 2}]}


def bars(symbols, n, seed=3):
    rng = np.random.default_rng(seed)
    frames = []
    for s in symbols:
        close = 100 + rng.standard_normal(n).cumsum()
        frames.append(pd.DataFrame({"symbol": s, "ts": np.arange(n, dtype=np.int64),
                                    "open": close, "high": close + 1, "low": close - 1,
                                    "close": close, "volume": 1.0}))
    return pd.concat(frames, ignore_index=True)


def test_plain_parquet_files_of_one_symbol_each_build_every_row(client, tmp_path):
    # The symbol column alone is read in fewer, larger chunks than the whole table: the plan
    # must count the symbols of the very partitions it then builds.
    frame = bars([f"S{i}" for i in range(6)], 300)
    (tmp_path / "bars").mkdir()
    for i in range(6):
        frame[frame["symbol"] == f"S{i}"].to_parquet(tmp_path / "bars" / f"part.{i}.parquet",
                                                      index=False)
    table = pa.Table.from_pandas(frame, preserve_index=False)
    for data in (str(tmp_path / "bars"), dd.read_parquet(tmp_path / "bars")):
        got = odask.build(SMA_SPEC, data).compute()
        assert len(got) == 1800
        compare(SMA_SPEC, got, table)
    odask.to_parquet(SMA_SPEC, tmp_path / "bars", tmp_path / "out")
    assert len(pd.read_parquet(tmp_path / "out")) == 1800


def test_a_symbol_cut_between_partitions_of_known_divisions_is_built_whole(client, tmp_path):
    frame = bars(["S0", "S1", "S2"], 100)
    (tmp_path / "bars").mkdir()
    cut = 150  # inside S1
    frame.iloc[:cut].to_parquet(tmp_path / "bars" / "part.0.parquet", index=False)
    frame.iloc[cut:].to_parquet(tmp_path / "bars" / "part.1.parquet", index=False)
    data = dd.read_parquet(tmp_path / "bars", index="symbol", calculate_divisions=True)
    assert data.known_divisions and data.divisions == ("S0", "S1", "S2")
    got = odask.build(SMA_SPEC, data).compute()
    compare(SMA_SPEC, got, pa.Table.from_pandas(frame, preserve_index=False))


@pytest.mark.parametrize(
    "second,message",
    [
        pytest.param("symbol=%53%30", "data: the folders symbol=%53%30 and symbol=S0 of the "
                     "dataset both hold symbol 'S0'; merge them into one", id="two spellings"),
        pytest.param("symbol=__HIVE_DEFAULT_PARTITION__", "data: the folder "
                     "symbol=__HIVE_DEFAULT_PARTITION__ of the dataset holds rows without a "
                     "symbol", id="null symbols"),
    ],
)
def test_symbol_folders_a_reader_would_not_see_as_one_symbol_each_are_refused(
    client, tmp_path, second, message
):
    frame = bars(["S0"], 350)
    for folder, rows in (("symbol=S0", frame.iloc[:300]), (second, frame.iloc[300:])):
        (tmp_path / "bars" / folder).mkdir(parents=True)
        rows.drop(columns=["symbol"]).to_parquet(tmp_path / "bars" / folder / "part.0.parquet",
                                                 index=False)
    assert len(dd.read_parquet(tmp_path / "bars")) == 350
    with pytest.raises(ValueError) as info:
        odask.build(SMA_SPEC, str(tmp_path / "bars"))
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        odask.to_parquet(SMA_SPEC, tmp_path / "bars", tmp_path / "out")
    assert str(info.value) == message and not (tmp_path / "out").exists()


def test_a_partition_of_null_symbols_is_refused_not_dropped(client):
    frame = bars(["S0", "S1"], 10)
    frame.loc[frame["symbol"] == "S1", "symbol"] = None
    with pytest.raises(ValueError) as want:
        ofs.build(SMA_SPEC, frame)
    parts = [frame[frame["symbol"] == "S0"], frame[frame["symbol"].isna()]]
    assert [len(p) for p in parts] == [10, 10]
    data = dd.from_delayed([dask.delayed(p) for p in parts], meta=frame.iloc[:0],
                           verify_meta=False)
    with pytest.raises(ValueError) as got:
        odask.build(SMA_SPEC, data)
    assert str(got.value) == str(want.value) == "data: column `symbol` has a null at row 10"
