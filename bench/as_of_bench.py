"""Point-in-time join: events against a feature table, side by side with the peers, in one run.

    python bench/as_of_bench.py [--events 1000000] [--rows 10000000] [--symbols 100]
                                [--columns 4] [--repeat 3]

The feature table has the layout a build gives (grouped by symbol, time order within each);
pandas `merge_asof` and Polars `join_asof` need both sides sorted by time, so they get them so
sorted, outside the timing. Ours is timed on the build layout with events in random order and
with events sorted by time, in pandas and in Polars. Every method is checked to give the same
values as pandas. Figures: best wall time of --repeat runs, and the ratio to Polars.
"""

from __future__ import annotations

import argparse
import gc
import time


def make(events: int, rows: int, symbols: int, columns: int, seed: int = 0):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    per = rows // symbols
    names = np.array([f"S{i:03d}" for i in range(symbols)])
    # Steps a minute apart on average, jittered; every symbol over the same span.
    ts = np.cumsum(rng.integers(1, 120, (symbols, per)), axis=1).ravel()
    features = pd.DataFrame({
        "symbol": pd.Categorical.from_codes(np.repeat(np.arange(symbols), per), names),
        "ts": ts.astype(np.int64),
    })
    for c in range(columns):
        features[f"f{c}"] = rng.normal(size=len(ts))
    span = int(ts.max())
    ev = pd.DataFrame({
        "symbol": pd.Categorical.from_codes(rng.integers(0, symbols, events), names),
        "ts": rng.integers(-100, span + 100, events).astype(np.int64),
        "id": np.arange(events),
    })
    return ev, features


def best(fn, repeat: int) -> tuple:
    times = []
    out = None
    for _ in range(repeat):
        out = None
        gc.collect()
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def main() -> None:
    import numpy as np
    import pandas as pd
    import polars as pl

    import ostrel_feature_store as ofs

    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--symbols", type=int, default=100)
    ap.add_argument("--columns", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    events, features = make(args.events, args.rows, args.symbols, args.columns)
    value_cols = [c for c in features.columns if c.startswith("f")]
    # The peers' layout: both sides sorted by time (string symbols for Polars' `by`).
    ev_sorted = events.sort_values("ts", kind="stable").reset_index(drop=True)
    ft_sorted = features.sort_values("ts", kind="stable").reset_index(drop=True)
    pl_ev = pl.from_pandas(ev_sorted).with_columns(pl.col("symbol").cast(pl.String))
    pl_ft = pl.from_pandas(ft_sorted).with_columns(pl.col("symbol").cast(pl.String))
    pl_ev_raw = pl.from_pandas(events).with_columns(pl.col("symbol").cast(pl.String))
    pl_ft_built = pl.from_pandas(features).with_columns(pl.col("symbol").cast(pl.String))

    methods = {
        "pandas merge_asof (sorted)": lambda: pd.merge_asof(ev_sorted, ft_sorted, on="ts",
                                                            by="symbol"),
        "polars join_asof (sorted)": lambda: pl_ev.join_asof(pl_ft, on="ts", by="symbol"),
        "ours, pandas, events unsorted": lambda: ofs.as_of(events, features),
        "ours, pandas, events sorted": lambda: ofs.as_of(ev_sorted, features),
        "ours, polars, events unsorted": lambda: ofs.as_of(pl_ev_raw, pl_ft_built),
    }
    results = {}
    print(f"{args.events:,} events, {len(features):,} feature rows, {args.symbols} symbols, "
          f"{len(value_cols)} feature columns; best of {args.repeat}")
    for name, fn in methods.items():
        seconds, out = best(fn, args.repeat)
        results[name] = seconds
        # Values per event id, for the check against pandas.
        frame = out if isinstance(out, pd.DataFrame) else out.to_pandas()
        frame = frame.sort_values("id")
        if name.startswith("pandas"):
            want = frame[value_cols].to_numpy()
        else:
            np.testing.assert_array_equal(frame[value_cols].to_numpy(), want, err_msg=name)
        del out, frame
    base = results["polars join_asof (sorted)"]
    print(f"{'method':34} {'seconds':>9} {'vs polars':>10}")
    for name, seconds in results.items():
        print(f"{name:34} {seconds:9.3f} {seconds / base:9.2f}x")


if __name__ == "__main__":
    main()
