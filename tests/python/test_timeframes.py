"""Timeframes: resampling trades and bars into longer bars, and features of a longer timeframe
than the rows, which read only bars that are complete."""

import json
import math
import warnings

import numpy as np
import pandas as pd
import pytest

import ostrel_feature_store as ofs
from ostrel_feature_store import FeatureStore

MINUTE = 60_000
HOUR = 60 * MINUTE
DAY = 24 * HOUR
AGG = {"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum"}


def random_bars(n=3000, seed=0, step=MINUTE, gaps=True, start=1_700_000_000_000):
    """Two symbols of minute bars, rows interleaved, with holes of up to a few hours."""
    rng = np.random.default_rng(seed)
    frames = []
    for k, sym in enumerate(["ETH", "BTC"]):
        gap = rng.integers(1, 400, n) if gaps else np.ones(n, dtype=np.int64)
        gap[rng.random(n) < 0.97] = 1
        ts = start + np.cumsum(gap) * step
        close = 100 * (k + 1) * np.exp(np.cumsum(rng.normal(0, 1e-3, n)))
        opn = np.r_[close[0], close[:-1]]
        frames.append(pd.DataFrame({
            "symbol": sym, "ts": ts, "open": opn,
            "high": np.maximum(opn, close) * (1 + rng.uniform(0, 1e-3, n)),
            "low": np.minimum(opn, close) * (1 - rng.uniform(0, 1e-3, n)),
            "close": close, "volume": rng.uniform(1, 10, n),
        }))
    return pd.concat(frames).sort_values("ts", kind="stable").reset_index(drop=True)


def pandas_resample(bars, rule, offset=None):
    """The reference: pandas' resample on epoch-aligned buckets, empty buckets dropped."""
    parts = []
    for sym, g in bars.groupby("symbol", sort=True):
        r = (g.set_index(pd.to_datetime(g.ts, unit="ms"))[list(AGG)]
             .resample(rule, origin="epoch", offset=offset).agg(AGG).dropna(subset=["open"]))
        parts.append(pd.DataFrame({"symbol": sym, "ts": r.index.as_unit("ms").asi8, **{
            c: r[c].to_numpy() for c in AGG}}))
    return pd.concat(parts).reset_index(drop=True)


def assert_same_bars(got, want):
    assert got.symbol.astype(str).tolist() == want.symbol.tolist()
    np.testing.assert_array_equal(got.ts.to_numpy(), want.ts.to_numpy())
    for c in ("open", "high", "low", "close"):
        np.testing.assert_array_equal(got[c].to_numpy(), want[c].to_numpy(), err_msg=c)
    # pandas sums with compensation; the store adds in time order
    np.testing.assert_allclose(got.volume.to_numpy(), want.volume.to_numpy(), rtol=1e-12)


@pytest.mark.parametrize(
    "timeframe, offset, rule, pandas_offset",
    [
        pytest.param("5m", None, "5min", None, id="5m"),
        pytest.param("1h", None, "1h", None, id="1h"),
        pytest.param("4h", None, "4h", None, id="4h"),
        pytest.param("1d", "22h", "1D", "22h", id="session-from-22h"),
        pytest.param("1d-2h", None, "1D", "-2h", id="offset-in-the-timeframe"),
        pytest.param("1w", None, "7D", None, id="week-from-thursday"),
        pytest.param("1w", "4d", "7D", "4D", id="week-from-monday"),
    ],
)
def test_resampling_candles_equals_pandas(timeframe, offset, rule, pandas_offset):
    bars = random_bars()
    got = ofs.resample(bars, timeframe, offset=offset)
    assert_same_bars(got, pandas_resample(bars, rule, pandas_offset))


def test_resampling_trades_equals_pandas_and_keeps_each_bars_trades():
    rng = np.random.default_rng(5)
    n = 20_000
    ts = np.sort(rng.integers(0, 2 * DAY, n)) + 1_700_000_000_000
    trades = pd.DataFrame({
        "symbol": np.where(rng.random(n) < 0.5, "B", "A"), "timestamp": ts,
        "price": 100 * np.exp(np.cumsum(rng.normal(0, 1e-4, n))),
        "size": rng.uniform(0.01, 3, n), "side": np.where(rng.random(n) < 0.5, "buy", "sell"),
    })
    got = ofs.resample(trades, "1m")
    as_bars = trades.rename(columns={"timestamp": "ts", "size": "volume"}).assign(
        open=trades.price, high=trades.price, low=trades.price, close=trades.price)
    assert_same_bars(got, pandas_resample(as_bars, "1min"))
    # Each bar's trades, in their order, are the trades of its symbol and minute.
    for sym in ("A", "B"):
        mine = got[got.symbol == sym]
        flat = [t for bar in mine.trades for t in bar]
        src = trades[trades.symbol == sym]
        assert [t["price"] for t in flat] == src.price.tolist()
        assert [t["side"] for t in flat] == src.side.tolist()
        assert [t["timestamp"] for t in flat] == src.timestamp.tolist()
        starts = np.repeat(mine.ts.to_numpy(), [len(b) for b in mine.trades])
        assert ((src.timestamp.to_numpy() - starts) < MINUTE).all()
    # The bars feed a trade-flow indicator like any trades feed.
    flow = ofs.build({"universe": ["A", "B"], "features": [
        {"kind": "indicator", "name": "SignedVolume", "params": []}]}, got)
    last = [bar[-1]["size"] * (1 if bar[-1]["side"] == "buy" else -1) for bar in got.trades]
    np.testing.assert_array_equal(flow["SignedVolume()"].to_numpy(), last)


@pytest.mark.parametrize("kind", ["pandas", "arrow"])
def test_longer_bars_keep_the_trades_of_their_steps(kind):
    rng = np.random.default_rng(4)
    n = 5000
    trades = pd.DataFrame({
        "symbol": np.where(rng.random(n) < 0.5, "B", "A"),
        "ts": np.sort(rng.integers(0, 3 * DAY, n)), "price": rng.uniform(90, 110, n),
        "size": rng.uniform(0.1, 1, n), "side": np.where(rng.random(n) < 0.5, "buy", "sell"),
    })
    minutes = ofs.resample(trades, "1m")
    daily = ofs.resample(as_kind(minutes, kind), "1d")
    direct = ofs.resample(trades, "1d")
    got = daily.column("trades").to_pylist() if kind == "arrow" else daily.trades.tolist()
    assert got == direct.trades.tolist()
    assert sum(len(t) for t in got) == n


def as_kind(frame, kind):
    if kind == "pandas":
        return frame
    if kind == "polars":
        import polars as pl
        return pl.from_pandas(frame)
    if kind == "arrow":
        import pyarrow as pa
        return pa.Table.from_pandas(frame, preserve_index=False)
    return {c: frame[c].to_numpy() for c in frame.columns}


@pytest.mark.parametrize("kind", ["pandas", "polars", "arrow", "numpy"])
def test_every_table_kind_comes_back_in_its_kind_with_the_same_bars(kind):
    bars = random_bars(500, seed=2)
    got = ofs.resample(as_kind(bars, kind), "1h")
    frame = {
        "pandas": lambda t: t, "polars": lambda t: t.to_pandas(),
        "arrow": lambda t: t.to_pandas(), "numpy": pd.DataFrame,
    }[kind](got)
    assert type(got).__module__.split(".")[0] == {"numpy": "builtins", "arrow": "pyarrow"}.get(
        kind, kind)
    assert_same_bars(frame, pandas_resample(bars, "1h"))


@pytest.mark.parametrize(
    "ts, unit, timeframe, expected",
    [
        pytest.param([0, 59, 60, 3599, 3600], "s", "1m", [0, 60, 3540, 3600], id="seconds"),
        pytest.param([0, 59_999_999, 60_000_000], "us", "1m", [0, 60_000_000], id="micros"),
        pytest.param([-1, 0], "ms", "1h", [-HOUR, 0], id="before-the-epoch-floors"),
    ],
)
def test_integer_ts_stays_in_the_callers_unit(ts, unit, timeframe, expected):
    c = np.arange(len(ts), dtype=float) + 1
    got = ofs.resample({"ts": np.array(ts), "open": c, "high": c, "low": c, "close": c,
                        "volume": c}, timeframe, unit=unit)
    assert got["ts"].tolist() == expected
    assert "symbol" not in got  # a table without symbols comes back without them


def test_datetime_ts_comes_back_as_datetimes():
    bars = random_bars(300, seed=3, gaps=False)
    frame = bars[bars.symbol == "BTC"].drop(columns="symbol").assign(
        ts=lambda d: pd.to_datetime(d.ts, unit="ms").dt.tz_localize("UTC").dt.tz_convert("Asia/Tokyo"))
    got = ofs.resample(frame.set_index("ts"), "1h")
    assert got.ts.dtype == frame.ts.dtype
    want = pandas_resample(bars[bars.symbol == "BTC"], "1h")
    utc = got.ts.dt.tz_convert("UTC").dt.tz_localize(None).to_numpy()
    assert utc.astype("datetime64[ms]").astype(np.int64).tolist() == want.ts.tolist()


@pytest.mark.parametrize(
    "ts, timeframe, unit, message",
    [
        pytest.param([2, 1], "1m", "ms", "ts goes back at step 1 (1 after 2)", id="unsorted"),
        pytest.param([1, 1], "1m", "ms", "ts 1 repeats at step 1", id="repeated-bar"),
        pytest.param([1, 2], "1x", "ms", "timeframe `1x` has no unit", id="unknown-unit"),
        pytest.param([1, 2], "0m", "ms", "must be longer than zero", id="zero"),
        pytest.param([1, 2], "1h", "h", "unit `h` must be one of", id="bad-ts-unit"),
        pytest.param([1, 2], "1500ms", "s", "whole seconds", id="not-whole-seconds"),
    ],
)
def test_refusals(ts, timeframe, unit, message):
    c = np.ones(len(ts))
    data = {"ts": np.array(ts), "open": c, "high": c, "low": c, "close": c, "volume": c}
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        ofs.resample(data, timeframe, unit=unit)


def test_trades_may_share_a_ts_but_a_bad_print_is_refused():
    t = {"ts": np.array([5, 5, 6]), "price": np.array([1.0, 2.0, 3.0]),
         "size": np.array([1.0, 1.0, 1.0]), "side": np.array(["buy", "sell", "buy"])}
    got = ofs.resample(t, "1m")
    assert got["open"].tolist() == [1.0] and got["close"].tolist() == [3.0]
    t["price"] = np.array([1.0, 0.0, 3.0])
    with pytest.raises(ValueError, match="malformed trade at step 1: invalid trade: trade price"):
        ofs.resample(t, "1m")


def test_a_missing_value_makes_the_bars_field_missing():
    c = np.array([1.0, np.nan, 3.0])
    got = ofs.resample({"ts": np.array([0, 1, 2]), "open": c, "high": c, "low": c, "close": c,
                        "volume": np.ones(3)}, "1m")
    assert math.isnan(got["high"][0]) and math.isnan(got["low"][0])
    assert got["open"][0] == 1.0 and got["close"][0] == 3.0


# --------------------------------------------------------------------------------------------
# Features of a longer timeframe

DAILY = [
    {"kind": "indicator", "name": "Rsi", "params": [5]},
    {"kind": "indicator", "name": "BollingerBands", "params": [5, 2], "field": "upper"},
    {"kind": "indicator", "name": "Atr", "params": [3]},
    {"kind": "indicator", "name": "Natr", "params": [3]},
]


def with_timeframe(features, timeframe):
    return [{**f, "timeframe": timeframe} for f in features]


def test_a_day_of_trades_into_hourly_and_daily_features_side_by_side():
    rng = np.random.default_rng(11)
    n = 200_000
    ts = 1_700_006_400_000 + np.sort(rng.integers(0, 12 * DAY, n))  # from midnight UTC
    trades = pd.DataFrame({
        "symbol": "BTC", "ts": ts, "price": 100 * np.exp(np.cumsum(rng.normal(0, 3e-4, n))),
        "size": rng.uniform(0.01, 2, n), "side": np.where(rng.random(n) < 0.5, "buy", "sell"),
    })
    hourly = ofs.resample(trades, "1h")
    spec = {"universe": ["BTC"], "timeframe": "1h",
            "features": DAILY + with_timeframe(DAILY, "1d")}
    both = ofs.build(spec, hourly)
    assert both.columns.tolist()[-4:] == [
        "Rsi(5)@1d", "BollingerBands(5,2)@1d.upper", "Atr(3)@1d", "Natr(3)@1d"]
    # By hand: daily bars, built on their own, then each hour takes the day complete at its end.
    daily = ofs.build({"universe": ["BTC"], "features": DAILY}, ofs.resample(hourly, "1d"))
    hourly_alone = ofs.build({"universe": ["BTC"], "features": DAILY}, hourly)
    day_of = np.searchsorted(daily.ts.to_numpy(), both.ts.to_numpy(), "right") - 1
    complete = both.ts.to_numpy() + HOUR >= daily.ts.to_numpy()[day_of] + DAY
    seen = np.where(complete, day_of, day_of - 1)  # the latest day complete at the hour's end
    for col, coarse in zip(hourly_alone.columns[2:], both.columns[-4:]):
        np.testing.assert_array_equal(both[col].to_numpy(), hourly_alone[col].to_numpy())
        want = np.where(seen >= 0, daily[col].to_numpy()[np.maximum(seen, 0)], np.nan)
        np.testing.assert_array_equal(both[coarse].to_numpy(), want, err_msg=coarse)
    assert np.isfinite(both["Rsi(5)@1d"].to_numpy()).sum() > 100


@pytest.mark.parametrize("rows_timeframe", ["1h", None], ids=["rows-1h", "rows-unknown"])
def test_truncating_the_data_never_changes_an_earlier_row(rows_timeframe):
    hourly = ofs.resample(random_bars(4000, seed=7, gaps=False), "1h")
    spec = {"universe": ["BTC", "ETH"], "features": with_timeframe(DAILY, "1d") + [
        {"kind": "indicator", "name": "Sma", "params": [3], "timeframe": "4h"}]}
    if rows_timeframe:
        spec["timeframe"] = rows_timeframe
    with warnings.catch_warnings():  # check_spec asks for the rows' timeframe when it is absent
        warnings.simplefilter("ignore", ofs.SpecWarning)
        full = ofs.build(spec, hourly)
        parts = {cut: ofs.build(spec, hourly.groupby("symbol").head(cut))
                 for cut in (5, 23, 24, 25, 47, 48, 61)}
    for cut, part in parts.items():
        mine = full.groupby("symbol", observed=True).head(cut).reset_index(drop=True)
        pd.testing.assert_frame_equal(part.reset_index(drop=True), mine)


def test_the_rows_bar_length_decides_which_row_first_reads_a_bar():
    ts = np.arange(48, dtype=np.int64) * HOUR
    c = np.arange(48, dtype=float) + 1
    bars = {"symbol": np.array(["X"] * 48, dtype=object), "ts": ts, "open": c, "high": c,
            "low": c, "close": c, "volume": c}
    feature = [{"kind": "indicator", "name": "Sma", "params": [1], "timeframe": "1d"}]
    known = ofs.build({"universe": ["X"], "timeframe": "1h", "features": feature}, bars)
    with pytest.warns(ofs.SpecWarning, match="without the spec's `timeframe`"):
        unknown = ofs.build({"universe": ["X"], "features": feature}, bars)
    col = "Sma(1)@1d"
    # The first day closes at 24: its last row (hour 23) reads it when the rows are known to be
    # an hour long; otherwise the first row of the next day does.
    assert math.isnan(known[col][22]) and known[col][23] == 24 and known[col][24] == 24
    assert math.isnan(unknown[col][23]) and unknown[col][24] == 24 and unknown[col][47] == 24


def test_live_pushes_one_step_at_a_time_equal_the_batch_build():
    hourly = ofs.resample(random_bars(1500, seed=9, gaps=True), "1h")
    btc = hourly[hourly.symbol == "BTC"].reset_index(drop=True)
    spec = {"universe": ["BTC"], "timeframe": "1h",
            "features": with_timeframe(DAILY, "1d") + [{"kind": "price", "field": "close"}]}
    batch = ofs.build(spec, btc)
    store = FeatureStore(json.dumps(spec))
    rows = []
    for i in range(len(btc)):
        store.push_table(btc.iloc[i:i + 1])
        latest = store.latest().to_pandas()
        rows.append(latest.iloc[0])
        if i in (30, len(btc) - 1):  # a whole build between pushes, too
            np.testing.assert_array_equal(
                store.build_table().to_pandas().iloc[:, 2:].to_numpy(),
                batch.iloc[: i + 1, 2:].to_numpy())
    live = pd.DataFrame(rows).reset_index(drop=True)
    np.testing.assert_array_equal(live.iloc[:, 2:].to_numpy(dtype=float),
                                  batch.iloc[:, 2:].to_numpy())


@pytest.mark.parametrize(
    "feature, rows, message",
    [
        pytest.param({"name": "Rsi", "params": [5], "timeframe": "1day"}, None,
                     "bad spec: feature Rsi: timeframe `1day`", id="unknown-timeframe"),
        pytest.param({"name": "Rsi", "params": [5], "timeframe": "30m"}, "1h",
                     "timeframe `30m` is shorter than the rows' timeframe `1h`", id="finer"),
        pytest.param({"name": "Rsi", "params": [5], "timeframe": "90m"}, "1h",
                     "timeframe `90m` is not a whole number of the rows' bars", id="not-multiple"),
        pytest.param({"name": "Rsi", "params": [5], "timeframe": "1d+30m"}, "1h",
                     "is not a whole number of the rows' bars", id="off-the-rows-boundary"),
        pytest.param({"name": "Rsi", "params": [5], "timeframe": "1d"}, "hourly",
                     "timeframe `hourly`", id="rows-timeframe-unreadable"),
        pytest.param({"name": "Vpin", "params": [5, 10], "timeframe": "1d"}, None,
                     "Vpin reads the trades feed", id="trades-feed"),
    ],
)
def test_timeframe_refusals(feature, rows, message):
    spec = {"universe": ["A"], "features": [{"kind": "indicator", **feature}]}
    if rows:
        spec["timeframe"] = rows
    with pytest.raises(ValueError, match="bad spec: .*" + message.replace("bad spec: ", "")):
        FeatureStore(json.dumps(spec))


def test_a_spec_timeframe_stays_a_label_without_timeframe_features():
    FeatureStore(json.dumps({"universe": ["A"], "timeframe": "hourly",
                             "features": [{"kind": "price", "field": "close"}]}))


def test_check_spec_knows_the_member_and_asks_for_the_rows_timeframe():
    feature = {"kind": "indicator", "name": "Rsi", "params": [14], "timeframe": "1d"}
    assert ofs.check_spec({"universe": ["A"], "timeframe": "1h", "features": [feature]}) == []
    (finding,) = ofs.check_spec({"universe": ["A"], "features": [feature]})
    assert "without the spec's `timeframe`" in finding
