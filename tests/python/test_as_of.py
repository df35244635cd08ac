"""Point-in-time joins: every event gets its symbol's latest step at or before it, as pandas'
merge_asof would give it, in every table kind, and never a step from its future."""

from datetime import timedelta

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.csv  # noqa: F401  (pa.csv, pa.parquet, pa.feather)
import pyarrow.feather  # noqa: F401
import pyarrow.parquet  # noqa: F401
import pytest

import ostrel_feature_store as ofs
from conftest import error_of

SPEC = {
    "universe": ["S0"],
    "features": [
        {"kind": "indicator", "name": "Sma", "params": [3]},
        {"kind": "price", "field": "close"},
    ],
    "labels": [{"kind": "forward_return", "horizon": 2}],
}


def bars(seed, symbols=("S0", "S1", "S2", "S3"), steps=60):
    """Bars whose times jump, with the symbols' rows interleaved by time."""
    rng = np.random.default_rng(seed)
    parts = []
    for s in symbols:
        ts = np.cumsum(rng.integers(1, 5, steps)) + rng.integers(0, 20)
        close = 100 + np.cumsum(rng.normal(0, 1, steps))
        parts.append(pd.DataFrame({
            "symbol": s, "ts": ts, "open": close, "high": close + 1, "low": close - 1,
            "close": close, "volume": 1.0,
        }))
    return pd.concat(parts, ignore_index=True)


def events_of(seed, n=400):
    """Unsorted events, many per step, some before any step and some of symbols without steps."""
    rng = np.random.default_rng(seed + 1000)
    return pd.DataFrame({
        "symbol": rng.choice(["S0", "S1", "S2", "S3", "X"], n),
        "ts": rng.integers(-5, 250, n),
        "order": np.arange(n),
    })


def reference(events, features, by="symbol", on="ts", **options):
    """pandas' merge_asof (which needs both sides sorted by time) back in the events' order."""
    left = events.assign(_i=np.arange(len(events))).sort_values(on, kind="stable")
    right = features.sort_values(on, kind="stable")
    if by is not None:
        left[by] = left[by].astype(str)
        right = right.assign(**{by: right[by].astype(str)})
    out = pd.merge_asof(left, right, on=on, by=by, **options)
    return out.sort_values("_i").drop(columns="_i").reset_index(drop=True)


def as_pandas(x):
    if isinstance(x, pd.DataFrame):
        return x
    return x.to_pandas()


KINDS = {
    "pandas": lambda df: df,
    "polars": pl.from_pandas,
    "arrow": lambda df: pa.Table.from_pandas(df, preserve_index=False),
}
OPTIONS = [
    pytest.param({}, {}, id="at-or-before"),
    pytest.param({"strict": True}, {"allow_exact_matches": False}, id="strict"),
    pytest.param({"tolerance": 3}, {"tolerance": 3}, id="tolerance"),
    pytest.param({"strict": True, "tolerance": 1}, {"allow_exact_matches": False, "tolerance": 1},
                 id="strict-tolerance"),
]


@pytest.mark.parametrize("options,pandas_options", OPTIONS)
@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("seed", [0, 1])
def test_equals_merge_asof(kind, options, pandas_options, seed):
    """A built feature table (labels included) joined to unsorted events in each table kind."""
    data = bars(seed)
    features = ofs.build(SPEC, KINDS[kind](data))
    events = events_of(seed)
    got = as_pandas(ofs.as_of(KINDS[kind](events), features, **options))
    want = reference(events, as_pandas(features), **pandas_options)
    assert list(got.columns) == list(want.columns)
    assert got["order"].tolist() == list(range(len(events)))
    for c in want.columns[3:]:
        np.testing.assert_array_equal(got[c].to_numpy(float), want[c].to_numpy(float), err_msg=c)
    assert got[want.columns[3]].notna().any() and got[want.columns[3]].isna().any()


def test_by_none_joins_on_time_alone():
    features = bars(2, symbols=("S0",)).drop(columns=["symbol", "open", "high", "low", "volume"])
    events = events_of(2).drop(columns="symbol")
    got = ofs.as_of(events, features, by=None)
    want = reference(events, features, by=None)
    pd.testing.assert_frame_equal(got, want)


def test_event_kind_decides_result_kind_and_keeps_index():
    features = ofs.build(SPEC, bars(3))
    events = events_of(3).set_index("order")
    got = ofs.as_of(events, pl.from_pandas(as_pandas(features)))
    assert isinstance(got, pd.DataFrame) and got.index.equals(events.index)
    dicts = ofs.as_of({c: events[c].to_numpy() for c in events}, features)
    np.testing.assert_array_equal(dicts["Sma(3)"], got["Sma(3)"].to_numpy())
    # Any other Arrow stream (here a store's native Table) is read as pyarrow.
    import json

    store = ofs.FeatureStore(json.dumps(SPEC))
    store.push_table(bars(3))
    table = store.build_table()
    assert isinstance(table, ofs.Table)
    np.testing.assert_array_equal(ofs.as_of(events, table)["Sma(3)"], got["Sma(3)"])


TIMES = [
    pytest.param("ns", "UTC", "ms", "UTC", id="ns-events-ms-features"),
    pytest.param("s", "Europe/Paris", "us", "UTC", id="seconds-events-other-zone"),
    pytest.param("ms", None, "ns", None, id="naive"),
]


@pytest.mark.parametrize("ev_unit,ev_tz,ft_unit,ft_tz", TIMES)
@pytest.mark.parametrize("strict", [False, True])
def test_no_event_reads_a_step_from_its_future(ev_unit, ev_tz, ft_unit, ft_tz, strict):
    """Date-times of different units and zones: the matched step is the latest one not after
    (strict: before) the event, to the nanosecond."""
    rng = np.random.default_rng(7)
    symbols = np.repeat(["A", "B", "C"], 50)
    steps = (rng.integers(1, 3, (3, 50)).cumsum(axis=1) * 10**9).ravel()
    times = rng.integers(-10**9, 160 * 10**9, 500) // 10**9 * 10**9 + rng.integers(0, 2, 500) * 7
    per = {"s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1}[ev_unit]
    times = times // per * per  # as the events' unit holds them
    event_symbols = rng.choice(["A", "B", "C"], 500)

    def dates(ns, unit, tz):
        t = pd.to_datetime(ns + pd.Timestamp("2024-03-01").value).as_unit(unit)
        return t.tz_localize("UTC").tz_convert(tz) if tz else t

    features = pd.DataFrame({"symbol": symbols, "ts": dates(steps, ft_unit, ft_tz),
                             "step": steps})
    events = pd.DataFrame({"symbol": event_symbols, "ts": dates(times, ev_unit, ev_tz)})
    got = ofs.as_of(events, features, strict=strict)["step"].to_numpy()
    for i in range(len(events)):
        mine = steps[symbols == event_symbols[i]]
        allowed = mine[(mine < times[i]) if strict else (mine <= times[i])]
        if len(allowed):
            assert got[i] == allowed.max()
        else:
            assert np.isnan(got[i])


def test_timedelta_tolerance_and_suffix():
    t = pd.to_datetime([0, 10, 20], unit="s")
    features = pd.DataFrame({"symbol": "A", "ts": t, "x": [1.0, 2.0, 3.0]})
    events = pd.DataFrame({"symbol": "A", "ts": pd.to_datetime([5, 14, 29], unit="s"),
                           "x": [7, 8, 9]})
    got = ofs.as_of(events, features, tolerance=timedelta(seconds=4), suffix="_f")
    assert got["x"].tolist() == [7, 8, 9]
    np.testing.assert_array_equal(got["x_f"], [np.nan, 2.0, np.nan])
    got = ofs.as_of(events, features, tolerance=np.timedelta64(9_000, "ms"), suffix="_f")
    np.testing.assert_array_equal(got["x_f"], [1.0, 2.0, 3.0])


def _frame(**cols):
    return pd.DataFrame(cols)


GOOD_EVENTS = _frame(symbol=["A"], ts=[5])
GOOD_FEATURES = _frame(symbol=["A", "A"], ts=[1, 2], f=[1.0, 2.0])
DATES = pd.to_datetime([1, 2], unit="s")
ERRORS = [
    pytest.param(_frame(sym=["A"], ts=[5]), GOOD_FEATURES, {},
                 "data: events: missing column `symbol`", id="missing-symbol"),
    pytest.param(GOOD_EVENTS, _frame(symbol=["A"], time=[1]), {},
                 "data: features: missing column `ts`", id="missing-ts"),
    pytest.param(_frame(symbol=["A"], ts=pd.to_datetime([5], unit="s")), GOOD_FEATURES, {},
                 "data: ts of the events holds date-times and ts of the features integers; "
                 "convert one side so that both hold the same kind", id="int-vs-datetime"),
    pytest.param(_frame(symbol=["A"], ts=pd.to_datetime([5], unit="s", utc=True)),
                 _frame(symbol=["A", "A"], ts=DATES, f=[1.0, 2.0]), {},
                 "data: ts of the features has no time zone and ts of the events has one; give "
                 "both a time zone (or neither)", id="zone-vs-naive"),
    pytest.param(_frame(symbol=["A", None], ts=[5, 6]), GOOD_FEATURES, {},
                 "data: events: column `symbol` has a null at row 1", id="null-symbol"),
    pytest.param(GOOD_EVENTS, _frame(symbol=["A", "A"], ts=pd.array([1, None], "Int64"), f=[1.0, 2.0]),
                 {}, "data: features: column `ts` has a null at row 1", id="null-ts"),
    pytest.param(_frame(ticker=["A"], t=[5]), _frame(ticker=[None], t=[1]),
                 {"by": "ticker", "on": "t"},
                 "data: features: column `ticker` has a null at row 0", id="null-in-own-names"),
    pytest.param(GOOD_EVENTS, _frame(symbol=["B", "A", "B", "A"], ts=[1, 3, 2, 2], f=[0.0] * 4), {},
                 "data: features: the rows of symbol A are not in time order (ts goes back at row "
                 "3); a feature row is computed from the rows before it, so rows out of time order "
                 "cannot be joined by time without reading the future", id="features-unsorted"),
    pytest.param(_frame(symbol=["A"], ts=[5], f=[0]), GOOD_FEATURES, {},
                 "data: columns `f` are in both the events and the features, or pass suffix= "
                 "(e.g. '_feature')", id="name-clash"),
    pytest.param(GOOD_EVENTS, GOOD_FEATURES, {"tolerance": -1},
                 "data: tolerance must not be negative", id="negative-tolerance"),
    pytest.param(GOOD_EVENTS, GOOD_FEATURES, {"tolerance": timedelta(seconds=1)},
                 "data: the ts are integers: give the tolerance as an integer in their unit",
                 id="timedelta-for-integers"),
    pytest.param(_frame(symbol=["A"], ts=[5.5]), GOOD_FEATURES, {},
                 "data: events: column `ts` must hold integers or timestamps, found float64",
                 id="float-ts"),
]


@pytest.mark.parametrize("events,features,options,message", ERRORS)
def test_errors(events, features, options, message):
    assert error_of(ofs.as_of, events, features, **options) == message


@pytest.mark.parametrize("kind", ["polars", "arrow"])
def test_errors_read_natively_name_the_side(kind):
    """Keys read from Arrow streams (strings, nulls) meet the same rules as pandas columns."""
    features = KINDS[kind](_frame(symbol=["A", None], ts=[1, 2], f=[1.0, 2.0]))
    assert error_of(ofs.as_of, KINDS[kind](GOOD_EVENTS), features) == (
        "data: features: column `symbol` has a null at row 1"
    )


def test_repeated_step_gives_its_last_row():
    """Two rows at one time: the later row was computed with both bars seen, and merge_asof
    takes it too."""
    features = _frame(symbol=["A", "A", "A"], ts=[1, 2, 2], f=[1.0, 2.0, 3.0])
    got = ofs.as_of(_frame(symbol=["A", "A"], ts=[2, 3]), features)
    assert got["f"].tolist() == [3.0, 3.0]


@pytest.fixture(scope="module")
def dask_client():
    import gc

    import distributed

    gc.collect()  # as in test_dask: no store is collected on a worker thread
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=False, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.mark.parametrize("layout", ["built", "spread", "parquet"])
def test_dask_equals_in_memory(dask_client, layout, tmp_path):
    """Features in partitions of whole symbols (a Dask build), spread over partitions (shuffled
    first), or a Parquet dataset partitioned by symbol: the rows of the in-memory join."""
    import dask.dataframe as dd

    from ostrel_feature_store import dask as odask

    data = bars(5, symbols=("S0", "S1", "S2", "S3", "S4"))
    events = events_of(5, n=600)
    want = ofs.as_of(events, ofs.build(SPEC, data), tolerance=6)
    want = want.assign(symbol=want["symbol"].astype(str))
    features = odask.build(SPEC, dd.from_pandas(data, npartitions=3))
    if layout == "spread":
        flat = features.compute().sort_values("ts", kind="stable")
        features = dd.from_pandas(flat, npartitions=4, sort=False)
    elif layout == "parquet":
        odask.to_parquet(SPEC, dd.from_pandas(data, npartitions=3), str(tmp_path / "f"))
        features = str(tmp_path / "f")
    got = odask.as_of(dd.from_pandas(events, npartitions=4), features, tolerance=6).compute()
    got = got.sort_values("order").reset_index(drop=True)
    got["symbol"] = got["symbol"].astype(str)
    pd.testing.assert_frame_equal(got, want, check_dtype=False)


def cli(*args):
    import subprocess
    import sys

    return subprocess.run([sys.executable, "-m", "ostrel_feature_store", *map(str, args)],
                          capture_output=True, text=True)


@pytest.mark.parametrize("suffix", [".csv", ".parquet", ".arrow"])
def test_cli_round_trip(tmp_path, suffix):
    """Events and a feature table built by the command line, both CSV with ISO date-times;
    the output equals the in-memory join."""
    import json

    data = bars(9)
    data["ts"] = pd.to_datetime(data["ts"] * 60, unit="s", utc=True)
    (tmp_path / "spec.json").write_text(json.dumps(SPEC))
    data.to_csv(tmp_path / "bars.csv", index=False, date_format="%Y-%m-%dT%H:%M:%SZ")
    assert cli(tmp_path / "spec.json", tmp_path / "bars.csv", "-o", tmp_path / "f.csv").returncode == 0
    events = events_of(9)
    events["ts"] = pd.to_datetime(events["ts"] * 60, unit="s")  # no offset: UTC, as builds read it
    events.to_csv(tmp_path / "events.csv", index=False)
    out = tmp_path / f"out{suffix}"
    done = cli("as-of", tmp_path / "events.csv", tmp_path / "f.csv", "-o", out, "--tolerance", "5min")
    assert done.returncode == 0, done.stderr
    got = {".csv": pa.csv.read_csv, ".parquet": pa.parquet.read_table,
           ".arrow": pa.feather.read_table}[suffix](out).to_pandas()
    want = ofs.as_of(events.assign(ts=events["ts"].dt.tz_localize("UTC")),
                     ofs.build(SPEC, data), tolerance=timedelta(minutes=5))
    assert got["order"].tolist() == want["order"].tolist()
    for c in want.columns[3:]:
        # The build's CSV text writes labels to 8 decimals.
        np.testing.assert_allclose(got[c].to_numpy(float), want[c].to_numpy(float), rtol=0,
                                   atol=1e-8, err_msg=c)


def test_cli_refusals_leave_outputs_alone(tmp_path):
    (tmp_path / "e.csv").write_text("symbol,ts\nA,5\n")
    (tmp_path / "f.csv").write_text("symbol,ts,f\nA,3,1.5\nA,1,2.5\n")
    out = tmp_path / "out.csv"
    out.write_text("before")
    done = cli("as-of", tmp_path / "e.csv", tmp_path / "f.csv", "-o", out)
    assert done.returncode == 1 and "not in time order" in done.stderr
    assert out.read_text() == "before"
    (tmp_path / "f.csv").write_text("symbol,ts,f\nA,1,2.5\nA,3,1.5\n")
    done = cli("as-of", tmp_path / "e.csv", tmp_path / "f.csv", "-o", tmp_path)
    assert done.returncode == 2 and "must end in .csv" in done.stderr
    (tmp_path / "dir.csv").mkdir()
    done = cli("as-of", tmp_path / "e.csv", tmp_path / "f.csv", "-o", tmp_path / "dir.csv")
    assert done.returncode == 1 and "cannot write" in done.stderr
    assert cli("as-of", tmp_path / "e.csv", tmp_path / "f.csv", "-o", out).returncode == 0
    assert out.read_text().splitlines() == ['"symbol","ts","f"', '"A",5,1.5']


@pytest.mark.parametrize("kind", ["pandas", "arrow"])
def test_feature_listed_twice(kind):
    """A spec may list a feature twice, so a feature table may repeat a column name."""
    spec = dict(SPEC, features=SPEC["features"] + [SPEC["features"][0]])
    features = ofs.build(spec, KINDS[kind](bars(4)))
    got = as_pandas(ofs.as_of(KINDS[kind](events_of(4)), features))
    assert list(got.columns) == ["symbol", "ts", "order", "Sma(3)", "price.close", "Sma(3)",
                                 "fwd_return(2)"]
    np.testing.assert_array_equal(got.iloc[:, 3].to_numpy(), got.iloc[:, 5].to_numpy())
    assert got.iloc[:, 3].notna().any()


@pytest.mark.parametrize("kind", list(KINDS))
def test_no_feature_rows(kind):
    """An empty feature table leaves every event unmatched, whatever its column types."""
    features = _frame(symbol=["A"], ts=[1], f=[1.5], n=pd.array([1], "Int64"), s=["x"]).iloc[:0]
    got = as_pandas(ofs.as_of(KINDS[kind](GOOD_EVENTS), KINDS[kind](features)))
    assert list(got.columns) == ["symbol", "ts", "f", "n", "s"]
    assert got[["f", "n", "s"]].isna().all(axis=None)
