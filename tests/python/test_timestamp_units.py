"""Date-time `ts` columns of any unit reach the calendar members in milliseconds and come back in
the caller's own type and values; integer `ts` is passed through as given."""

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import ostrel_feature_store as ofs

# Session VWAP restarts at each UTC day: it reads the calendar from `ts`.
SPEC = {"universe": ["A"], "warmup": "nan",
        "features": [{"kind": "indicator", "name": "SessionVwap", "params": [0]},
                     {"kind": "indicator", "name": "TurnOfMonth", "params": [3, 3, 0]}]}

HOUR_MS = 3_600_000
# Hourly bars across two month ends, with sub-millisecond parts, some before the epoch.
MS = np.concatenate([np.arange(-30, 30) * HOUR_MS, 1_706_659_200_000 + np.arange(60) * HOUR_MS])
SUB_NS = np.resize(np.array([0, 1, 999_999, 500_000], dtype=np.int64), MS.size)
NS = MS * 1_000_000 + SUB_NS


def bars(ts):
    n = len(ts)
    close = 100 + np.sin(np.arange(n)) * 3
    return pd.DataFrame({"symbol": ["A"] * n, "ts": ts, "open": close, "high": close + 1,
                         "low": close - 1, "close": close, "volume": 1.0 + np.arange(n) % 5})


def features(out):
    cols = [c for c in out.columns if c not in ("symbol", "ts")]
    return out[cols].to_numpy() if hasattr(out, "to_numpy") else out.select(cols).to_numpy()


WANT = features(ofs.build(SPEC, bars(MS)))  # integer milliseconds, as documented


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_pandas_datetimes_of_any_unit_read_as_milliseconds(unit):
    per_ms = {"s": None, "ms": 1, "us": 1_000, "ns": 1_000_000}[unit]
    if per_ms is None:
        ts = (MS // 1000).astype("datetime64[s]")
        want = features(ofs.build(SPEC, bars(ts.astype(np.int64) * 1000)))
    else:
        ts = (MS * per_ms + (SUB_NS // (1_000_000 // per_ms) if per_ms > 1 else 0)).astype(
            f"datetime64[{unit}]")
        want = WANT
    out = ofs.build(SPEC, bars(ts))
    np.testing.assert_array_equal(features(out), want)
    # Back in the caller's dtype, with the caller's exact values (sub-millisecond parts kept).
    assert out["ts"].dtype == ts.dtype
    np.testing.assert_array_equal(out["ts"].to_numpy(), ts)


def test_timezone_aware_pandas_keeps_its_zone_and_values():
    ts = pd.DatetimeIndex(NS.astype("datetime64[ns]")).tz_localize("UTC").tz_convert("Asia/Tokyo")
    out = ofs.build(SPEC, bars(ts))
    np.testing.assert_array_equal(features(out), WANT)
    assert str(out["ts"].dtype) == str(ts.dtype)
    assert (out["ts"].array == ts.array).all()


@pytest.mark.parametrize("kind", ["polars", "arrow"])
def test_polars_and_arrow_microseconds_read_as_milliseconds(kind):
    us = MS * 1000 + SUB_NS // 1000
    frame = bars(us.astype("datetime64[us]"))
    data = pl.from_pandas(frame) if kind == "polars" else pa.Table.from_pandas(frame)
    out = ofs.build(SPEC, data)
    got = out.drop(["symbol", "ts"]).to_numpy() if kind == "polars" else np.column_stack(
        [out[c].to_numpy(zero_copy_only=False) for c in out.column_names[2:]])
    np.testing.assert_array_equal(np.nan_to_num(got, nan=-1), np.nan_to_num(WANT, nan=-1))
    ts = out["ts"].to_numpy() if kind == "polars" else out["ts"].to_numpy()
    np.testing.assert_array_equal(ts.astype(np.int64), us)


def test_integer_ts_is_passed_through():
    out = ofs.build(SPEC, bars(MS * 7))
    np.testing.assert_array_equal(out["ts"].to_numpy(), MS * 7)
    assert out["ts"].dtype == np.int64


def test_nat_and_an_arrow_null_are_refused_alike():
    ts = NS[:4].astype("datetime64[ns]")
    ts[2] = np.datetime64("NaT")
    frame = bars(ts)
    want = "data: A: column `ts` has a null at row 2"
    for data in (frame, pa.Table.from_pandas(frame), pl.from_pandas(frame)):
        with pytest.raises(ValueError) as e:
            ofs.build(SPEC, data)
        assert str(e.value) == want


def test_the_store_keeps_milliseconds_and_answers_in_the_pushed_unit():
    store = ofs.FeatureStore(ofs._columnar.spec_text(SPEC))
    ts = NS.astype("datetime64[ns]")
    store.push_table(bars(ts))
    table = store.build_table().to_pandas()
    np.testing.assert_array_equal(features(table), WANT)
    # The stored steps are in milliseconds: the sub-millisecond part is floored away.
    assert table["ts"].dtype == np.dtype("datetime64[ns]")
    np.testing.assert_array_equal(table["ts"].to_numpy().astype(np.int64), MS * 1_000_000)
    latest = store.latest().to_pandas()
    assert latest["ts"].iloc[0] == pd.Timestamp(MS[-1] * 1_000_000, unit="ns")
