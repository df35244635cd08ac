"""A tick without JSON: push_step / push_steps append exactly what the JSON door's push appends,
refuse what it refuses with its message (and append nothing), and latest_values / latest_dict
read the newest rows that latest() gives."""

import datetime as dt
import json
import math
import subprocess
import sys

import numpy as np
import pytest

from ostrel_feature_store import FeatureStore

from conftest import error_of

FEATURES = [
    {"kind": "price", "field": "close"},
    {"kind": "indicator", "name": "Sma", "params": [3]},
    {"kind": "indicator", "name": "BollingerBands", "params": [3, 2], "field": "lower"},
    {"kind": "indicator", "name": "Atr", "params": [2]},
]
PAIR = [{"kind": "indicator", "name": "RollingCorrelation", "params": [3]}]
LABELS = [{"kind": "forward_return", "horizon": 2}]


def spec(features=FEATURES, **extra):
    return json.dumps({"universe": ["A"], "features": features, "labels": LABELS, **extra})


def json_push(store, symbol, candle, reference=None):
    cmd = {"cmd": "push", "symbol": symbol, "candle": candle}
    if reference is not None:
        cmd["feeds"] = {"reference": reference}
    store.command(json.dumps(cmd))


def build_text(store):
    return store.command('{"cmd":"build","format":"csv"}')


@pytest.mark.parametrize(
    "features, extra",
    [
        pytest.param(FEATURES, {}, id="candles"),
        pytest.param(FEATURES + PAIR, {}, id="with-reference"),
        pytest.param(FEATURES, {"warmup": "skip", "window": 3}, id="skip-window"),
    ],
)
def test_ticks_build_the_bytes_the_json_door_builds(features, extra):
    rng = np.random.default_rng(3)
    ticked, fed = FeatureStore(spec(features, **extra)), FeatureStore(spec(features, **extra))
    pair = features is not FEATURES
    universe = ["BTC", "ETH", "A", "b"]
    for t in range(1, 40):
        # Mixed symbol sets: a symbol appears only from some tick on and skips some ticks.
        symbols = [s for k, s in enumerate(universe) if t > 5 * k and (t + k) % 4 != 0]
        n = len(symbols)
        close = np.round(100 + rng.normal(0, 2, n), 3)
        high, low = close + rng.uniform(0, 1, n), close - rng.uniform(0, 1, n)
        volume = rng.uniform(1, 9, n)
        reference = np.round(50 + rng.normal(0, 1, n), 3) if pair else None
        if n == 1 and t % 2:
            ticked.push_step(symbols[0], t, close[0] + 0.5, high[0], low[0], close[0], volume[0],
                             reference=None if reference is None else reference[0])
            opens = [close[0] + 0.5]
        else:
            # Lists and arrays alike; the open is a list, ts one scalar for the whole tick.
            opens = (close + 0.5).tolist()
            ticked.push_steps(symbols, t, opens, high, low, close, volume, reference=reference)
        for i, s in enumerate(symbols):
            json_push(fed, s, [t, opens[i], high[i], low[i], close[i], volume[i]],
                      None if reference is None else reference[i])
        if t % 3 == 0:
            ticked.latest_values()  # the live cache advances between the builds compared
        if t % 7 == 0:
            assert build_text(ticked) == build_text(fed)
    assert build_text(ticked) == build_text(fed)

    symbols, ts, values = ticked.latest_values()
    frame = fed.latest().to_numpy()
    assert list(symbols) == frame["symbol"].tolist() == sorted(universe)
    assert ts.tolist() == frame["ts"].tolist()
    assert values.shape == (len(universe), len(ticked.columns))
    want = np.column_stack([frame[c] for c in ticked.columns])
    assert np.array_equal(values, want, equal_nan=True)
    as_dict = ticked.latest_dict()
    assert list(as_dict) == list(symbols)
    for i, s in enumerate(symbols):
        assert list(as_dict[s]) == ticked.columns
        assert np.array_equal(list(as_dict[s].values()), values[i], equal_nan=True)


# A bad row as push_step arguments, and the candle the JSON door is given for it.
BAD_ROWS = [
    pytest.param(("A", 1.5, 1, 2, 0.5, 1.5, 10), '"A"', "[1.5,1,2,0.5,1.5,10]", id="float-ts"),
    pytest.param(("A", 5.0, 1, 2, 0.5, 1.5, 10), '"A"', "[5.0,1,2,0.5,1.5,10]", id="whole-float-ts"),
    pytest.param(("A", None, 1, 2, 0.5, 1.5, 10), '"A"', "[null,1,2,0.5,1.5,10]", id="null-ts"),
    pytest.param(("A", True, 1, 2, 0.5, 1.5, 10), '"A"', "[true,1,2,0.5,1.5,10]", id="bool-ts"),
    pytest.param(("A", "x", 1, 2, 0.5, 1.5, 10), '"A"', '["x",1,2,0.5,1.5,10]', id="text-ts"),
    pytest.param(("A", 2**63, 1, 2, 0.5, 1.5, 10), '"A"', f"[{2**63},1,2,0.5,1.5,10]",
                 id="ts-beyond-i64"),
    pytest.param(("A", 1, None, 2, 0.5, 1.5, 10), '"A"', "[1,null,2,0.5,1.5,10]", id="null-open"),
    pytest.param(("A", 1, 1, np.True_, 0.5, 1.5, 10), '"A"', "[1,1,true,0.5,1.5,10]",
                 id="numpy-bool-high"),
    pytest.param(("A", 1, 1, 2, 0.5, "c", 10), '"A"', '[1,1,2,0.5,"c",10]', id="text-close"),
    pytest.param(("A", 1, 1, 2, 0.5, [1], 10), '"A"', "[1,1,2,0.5,[1],10]", id="list-close"),
    pytest.param(("A", 1, 1, 2, 0.5, [np.float32(1)], 10), '"A"', "[1,1,2,0.5,[1],10]",
                 id="list-of-numpy-close"),
    pytest.param(("A", 1, 1, 2, 0.5, {"a": object()}, 10), '"A"', "[1,1,2,0.5,{},10]",
                 id="dict-close"),
    pytest.param(("A", 1.5, 1, 2, 0.5, "c", 10), '"A"', '[1.5,1,2,0.5,"c",10]',
                 id="first-bad-field-wins"),
    pytest.param((5, 1, 1, 2, 0.5, 1.5, 10), "5", "[1,1,2,0.5,1.5,10]", id="int-symbol"),
    pytest.param((None, 1.5, 1, 2, 0.5, 1.5, 10), "null", "[1.5,1,2,0.5,1.5,10]",
                 id="symbol-before-candle"),
]


@pytest.mark.parametrize("row, symbol, candle", BAD_ROWS)
def test_bad_rows_are_refused_with_the_json_doors_message(row, symbol, candle):
    store = FeatureStore(spec())
    store.push_step("A", 0, 1, 2, 0.5, 1.5, 10)
    before = build_text(store)
    want = error_of(store.command, f'{{"cmd":"push","symbol":{symbol},"candle":{candle}}}')
    assert error_of(store.push_step, *row) == want
    # The same row last in a tick of three refuses the whole tick.
    many = [[good, good, bad] for good, bad in zip(("B", 0, 1, 2, 0.5, 1.5, 10), row)]
    assert error_of(store.push_steps, *many) == want
    assert build_text(store) == before


@pytest.mark.parametrize(
    "reference, message",
    [
        pytest.param("x", 'parse: invalid type: string "x", expected f64', id="text"),
        pytest.param(False, "parse: invalid type: boolean `false`, expected f64", id="bool"),
    ],
)
def test_bad_reference_is_refused_like_the_json_feed(reference, message):
    store = FeatureStore(spec(FEATURES + PAIR))
    assert error_of(store.push_steps, ["A", "B"], 1, 1, 2, 0.5, 1.5, 10,
                    reference=[1.0, reference]) == message
    assert build_text(store).count("\n") == 1  # the header only


@pytest.mark.parametrize(
    "row, error, message",
    [
        pytest.param(("A", dt.date(2024, 1, 1), 1, 1, 1, 1, 1), TypeError,
                     "argument 'ts': expected a timestamp, got date", id="date-ts"),
        pytest.param(("A", 1, 1, 1, 1, object(), 1), TypeError,
                     "argument 'close': expected a number, got object", id="object-close"),
        pytest.param(("A", 1, 1, 1, 1, 10**400, 1), ValueError, "parse: number out of range",
                     id="int-beyond-double"),
    ],
)
def test_values_json_cannot_carry_are_refused(row, error, message):
    store = FeatureStore(spec())
    with pytest.raises(error) as info:
        store.push_step(*row)
    assert str(info.value) == message
    assert build_text(store).count("\n") == 1


def test_the_refused_row_is_named_in_a_note():
    store = FeatureStore(spec())
    with pytest.raises(ValueError) as info:
        store.push_steps(["A", "B", "C"], [1, 2, 3.5], 1, 2, 0.5, 1.5, 10)
    assert str(info.value) == "parse: invalid type: floating point `3.5`, expected i64"
    assert info.value.__notes__ == ["in row 2 of push_steps"]


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda s: s.push_steps(["A", "B"], [1, 2, 3], 1, 1, 1, 1, 1), id="ts-length"),
        pytest.param(lambda s: s.push_steps(["A", "B"], 1, 1, 1, 1, np.ones(3), 1),
                     id="close-length"),
    ],
)
def test_columns_of_different_lengths_are_refused(call):
    store = FeatureStore(spec())
    with pytest.raises(ValueError, match="push_steps: `.*` has 3 values, `symbols` has 2"):
        call(store)
    assert build_text(store).count("\n") == 1


@pytest.mark.filterwarnings("ignore::ostrel_feature_store.DataWarning")
def test_nan_prices_are_stored_as_the_columnar_door_stores_them():
    ticked, tabled = FeatureStore(spec()), FeatureStore(spec())
    close = np.array([1.0, np.nan, 3.0, np.inf, 5.0])
    ticked.push_steps("A", np.arange(5), close, close, close, close, 1.0)
    tabled.push_table({"symbol": ["A"] * 5, "ts": np.arange(5), "open": close, "high": close,
                       "low": close, "close": close, "volume": np.ones(5)})
    assert build_text(ticked) == build_text(tabled)


UTC = dt.timezone.utc
MS_2024 = 1_704_067_200_000  # 2024-01-01T00:00:00Z


@pytest.mark.parametrize(
    "ts, millis, unit",
    [
        pytest.param(dt.datetime(2024, 1, 1, 0, 0, 0, 1999), MS_2024 + 1, "us", id="naive-is-utc"),
        pytest.param(dt.datetime(2024, 1, 1, 2, tzinfo=dt.timezone(dt.timedelta(hours=2))),
                     MS_2024, "us", id="aware"),
        pytest.param(dt.datetime(1969, 12, 31, 23, 59, 59, 999500), -1, "us",
                     id="before-epoch-floored"),
        pytest.param(np.datetime64("2024-01-01T00:00:00.0015", "ns"), MS_2024 + 1, "ns",
                     id="datetime64-ns"),
        pytest.param(np.datetime64("2024-01-01", "D"), MS_2024, "ms", id="datetime64-days"),
        pytest.param(np.array(["2024-01-01T00:00:00.0015"], dtype="datetime64[us]"),
                     MS_2024 + 1, "us", id="datetime64-array"),
    ],
)
def test_datetimes_are_milliseconds_floored(ts, millis, unit):
    store, fed = FeatureStore(spec()), FeatureStore(spec())
    if isinstance(ts, np.ndarray):
        store.push_steps(["A"], ts, 1, 2, 0.5, 1.5, 10)
    else:
        store.push_step("A", ts, 1, 2, 0.5, 1.5, 10)
    json_push(fed, "A", [millis, 1, 2, 0.5, 1.5, 10])
    # The evaluators see milliseconds; rows give ts back as date-times of numpy's unit for them.
    assert np.array_equal(np.asarray(store.build_table().values()),
                          np.asarray(fed.build_table().values()), equal_nan=True)
    _, got, _ = store.latest_values()
    assert got.dtype == np.dtype(f"datetime64[{unit}]")
    assert got.astype("datetime64[ms]").astype(np.int64).tolist() == [millis]
    assert store.latest().to_numpy()["ts"].tolist() == got.tolist()


def test_nat_is_refused_as_a_null_ts():
    store = FeatureStore(spec())
    times = np.array(["2024-01-01", "NaT"], dtype="datetime64[ns]")
    assert error_of(store.push_steps, ["A", "B"], times, 1, 1, 1, 1, 1) == (
        "parse: invalid type: null, expected i64"
    )
    assert store.latest_values()[0] == ()


def test_latest_values_of_an_empty_store():
    store = FeatureStore(spec())
    symbols, ts, values = store.latest_values()
    assert symbols == () and ts.shape == (0,) and values.shape == (0, len(store.columns))
    assert store.latest_dict() == {}
    assert store.columns == ["price.close", "Sma(3)", "BollingerBands(3,2).lower", "Atr(2)",
                             "fwd_return(2)"]


def test_store_errors_of_the_build_come_through():
    store = FeatureStore(spec(FEATURES + PAIR))
    store.push_step("A", 1, 1, 2, 0.5, 1.5, 10)
    want = "RollingCorrelation needs the reference feed, which this build does not supply"
    assert error_of(store.latest_values) == want
    assert error_of(store.latest_dict) == want


def test_latest_dict_needs_no_numpy():
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "import json, math\n"
        "from ostrel_feature_store import FeatureStore\n"
        f"store = FeatureStore({spec()!r})\n"
        "for t in range(4): store.push_steps(['A', 'B'], t, 1, 2, 0.5, [1.5, 2.5 + t], 10)\n"
        "d = store.latest_dict()\n"
        "assert d['B']['Sma(3)'] == 4.5 and math.isnan(d['A']['fwd_return(2)']), d\n"
        "try:\n"
        "    store.latest_values()\n"
        "except ImportError:\n"
        "    print('ok')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "ok\n"


def _series(kind, values):
    return pytest.importorskip(kind).Series(values)


@pytest.mark.parametrize(
    "ts, close",
    [
        pytest.param(np.array([1, 2, 3], dtype=np.int32), [1.0, 2.0, 3.0], id="int32-ts"),
        pytest.param((1, 2, 3), np.array([1, 2, 3], dtype=np.float32), id="float32-close"),
        pytest.param([1, 2, 3], np.array([1, 2, 3]), id="int-close"),
        pytest.param(np.arange(1, 6)[::2] // 2 + 1, np.arange(1.0, 6.0)[::2] / 2 + 0.5,
                     id="strided"),
        pytest.param([np.int64(1), np.uint8(2), 3], [np.float32(1), 2, np.float64(3)],
                     id="numpy-scalars"),
        pytest.param("pandas", "pandas", id="pandas-series"),
        pytest.param("polars", "polars", id="polars-series"),
    ],
)
def test_columns_of_any_numeric_kind_push_the_same_steps(ts, close):
    if isinstance(ts, str):
        ts, close = _series(ts, [1, 2, 3]), _series(close, [1.0, 2.0, 3.0])
    want, got = FeatureStore(spec()), FeatureStore(spec())
    want.push_steps(["A", "B", "C"], [1, 2, 3], [1.0, 2.0, 3.0], 4.0, 0.5, [1.0, 2.0, 3.0], 1.0)
    got.push_steps(["A", "B", "C"], ts, close, 4.0, 0.5, close, 1.0)
    assert build_text(got) == build_text(want)


def test_a_column_changed_while_it_is_read_cannot_crash_the_store():
    closes = [1.0, 2.0, 3.0]

    class Shrinking:
        def __float__(self):
            closes.clear()  # the caller's list empties under the read
            return 1.0

    closes[0] = Shrinking()
    store = FeatureStore(spec())
    store.push_steps(["A", "B", "C"], 1, 1.0, 4.0, 0.5, closes, 1.0)
    assert store.latest_dict()["C"]["price.close"] == 3.0


def test_a_scalar_is_read_once_for_every_row():
    reads = []

    class Volume:
        def __float__(self):
            reads.append(1)
            return 7.0

    store = FeatureStore(spec())
    store.push_steps([f"S{i}" for i in range(50)], 1, 1.0, 2.0, 0.5, 1.5, Volume())
    assert len(reads) == 1
    assert len(store.latest_dict()) == 50
