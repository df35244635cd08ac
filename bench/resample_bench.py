"""Resampling and features of a longer timeframe, side by side with pandas and Polars in one run.

    python bench/resample_bench.py [--trades 10000000] [--bars 1000000] [--repeat 3]

Cases (one symbol's table without a `symbol` column, integer `ts` in milliseconds, best of --repeat runs, rows in per second):
  trades -> 1m    ours: resample(frame, "1m") with and without each bar's trades kept as the
                  `trades` feed; pandas: frame.resample("1min").agg(first/max/min/last/sum) on a
                  DatetimeIndex, empty minutes dropped; Polars: group_by_dynamic(every="1m").
  1m bars -> 1h   the same for candles (open first, high max, low min, close last, volume sum).
  daily features  five indicators on "1d" bars over hourly rows (build with a feature timeframe)
                  against the same five indicators built on the daily bars alone; the goal is a
                  ratio of at most 1.3.
Needs numpy, pandas and polars (the `bench` extra).
"""

from __future__ import annotations

import argparse
import gc
import time

import numpy as np
import pandas as pd
import polars as pl

import ostrel_feature_store as ofs

MINUTE = 60_000
AGG = {"open": "first", "high": "max", "low": "min", "close": "last", "volume": "sum"}
FIVE = [
    {"kind": "indicator", "name": "Rsi", "params": [14]},
    {"kind": "indicator", "name": "Atr", "params": [14]},
    {"kind": "indicator", "name": "BollingerBands", "params": [20, 2], "field": "upper"},
    {"kind": "indicator", "name": "MacdIndicator", "params": [12, 26, 9]},
    {"kind": "indicator", "name": "Ema", "params": [50]},
]


def best(f, repeat):
    """(wall, CPU) seconds of the fastest run. CPU time counts every thread of the process (Polars
    runs on all cores) and stays meaningful on a machine shared with other work."""
    runs = []
    for _ in range(repeat):
        gc.collect()
        w0, c0 = time.perf_counter(), time.process_time()
        f()
        runs.append((time.perf_counter() - w0, time.process_time() - c0))
    return min(runs)


def trades(n, seed=0):
    rng = np.random.default_rng(seed)
    # About 100 trades a minute, several sharing a millisecond.
    ts = 1_700_000_000_000 + np.sort(rng.integers(0, n * 600, n))
    return pd.DataFrame({
        "ts": ts,
        "price": 100 * np.exp(np.cumsum(rng.normal(0, 1e-5, n))),
        "size": rng.uniform(0.001, 2, n),
        "side": np.where(rng.random(n) < 0.5, "buy", "sell"),
    })


def bars(n, seed=1, step=MINUTE):
    rng = np.random.default_rng(seed)
    close = 100 * np.exp(np.cumsum(rng.normal(0, 1e-3, n)))
    opn = np.r_[close[0], close[:-1]]
    return pd.DataFrame({
        "ts": 1_700_000_040_000 + np.arange(n, dtype=np.int64) * step,
        "open": opn, "high": np.maximum(opn, close) * 1.0005,
        "low": np.minimum(opn, close) * 0.9995, "close": close,
        "volume": rng.uniform(1, 10, n),
    })


def pandas_resample(frame, rule, agg):
    indexed = frame.set_index(pd.to_datetime(frame.ts, unit="ms"))
    return lambda: indexed.resample(rule).agg(agg).dropna()


def polars_resample(frame, every, aggs):
    df = pl.from_pandas(frame).with_columns(
        pl.from_epoch("ts", time_unit="ms").alias("t"))
    return lambda: df.group_by_dynamic("t", every=every).agg(aggs)


def row(name, n, t, ours=None):
    wall, cpu = t
    ratio = f"{wall / ours[0]:6.2f}x {cpu / ours[1]:6.2f}x" if ours else f"{'':>15}"
    print(f"  {name:<36} {wall * 1e3:9.1f} {cpu * 1e3:9.1f} {n / wall / 1e6:8.2f} {n / cpu / 1e6:8.2f}"
          f"  {ratio}")


HEADER = (f"  {'':<36} {'wall ms':>9} {'CPU ms':>9} {'M rows/s':>8} {'(CPU)':>8}"
          "  ratio to the first row (wall, CPU)")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--trades", type=int, default=10_000_000)
    ap.add_argument("--bars", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=3)
    a = ap.parse_args()

    t = trades(a.trades)
    print(HEADER)
    print(f"{a.trades:,} trades -> 1m bars")
    ours = best(lambda: ofs.resample(t, "1m", keep_trades=False), a.repeat)
    row("ours (bars)", a.trades, ours)
    row("ours (bars + trades feed)", a.trades,
        best(lambda: ofs.resample(t, "1m"), a.repeat), ours)
    p = pandas_resample(t, "1min", {"price": ["first", "max", "min", "last"], "size": "sum"})
    row("pandas resample().agg", a.trades, best(p, a.repeat), ours)
    q = polars_resample(t, "1m", [pl.col("price").first(), pl.col("price").max().alias("high"),
                                  pl.col("price").min().alias("low"),
                                  pl.col("price").last().alias("close"), pl.col("size").sum()])
    row("polars group_by_dynamic", a.trades, best(q, a.repeat), ours)
    del t

    b = bars(a.bars)
    print(f"{a.bars:,} one-minute bars -> 1h bars")
    ours = best(lambda: ofs.resample(b, "1h"), a.repeat)
    row("ours", a.bars, ours)
    row("pandas resample().agg", a.bars, best(pandas_resample(b, "1h", AGG), a.repeat), ours)
    q = polars_resample(b, "1h", [pl.col("open").first(), pl.col("high").max(),
                                  pl.col("low").min(), pl.col("close").last(),
                                  pl.col("volume").sum()])
    row("polars group_by_dynamic", a.bars, best(q, a.repeat), ours)

    hourly = ofs.resample(b, "1h")
    daily = ofs.resample(hourly, "1d")
    spec = {"universe": ["BTC"], "timeframe": "1h",
            "features": [{**f, "timeframe": "1d"} for f in FIVE]}
    print(f"five daily features: {len(hourly):,} hourly rows against {len(daily):,} daily bars")
    alone = best(lambda: ofs.build({"universe": ["BTC"], "features": FIVE}, daily), a.repeat)
    on_hours = best(lambda: ofs.build(spec, hourly), a.repeat)
    row("on the daily bars alone", len(daily), alone)
    row("on hourly rows (feature timeframe)", len(hourly), on_hours, alone)
    hourly_plain = best(lambda: ofs.build({"universe": ["BTC"], "features": FIVE}, hourly),
                        a.repeat)
    row("hourly features on hourly rows", len(hourly), hourly_plain, alone)


if __name__ == "__main__":
    main()
