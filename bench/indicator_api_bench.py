"""Per-call cost of the function namespace and the streaming object, side by side with peers.

    python bench/indicator_api_bench.py [--steps N]

Figures, best of five:
- `Indicator.update` on one close (Sma 20), the Python call included, in ns per update; beside
  it the peer streaming library's update when it is installed (talipp), and a do-nothing
  builtin called the same way, the floor any Python-level call pays.
- `ta.sma(close, 20)` on N closes against the member's block loop on the same columns (the
  native run the function ends in, called with ready arrays), and the ratio; then the same
  from a pandas Series and a Polars Series (the conversion included).
"""

from __future__ import annotations

import argparse
import importlib.util
import time

import numpy as np

import ostrel_feature_store as ofs
from ostrel_feature_store import _ostrel_feature_store as native
from ostrel_feature_store import ta


def best(f, repeat=5) -> float:
    out = float("inf")
    for _ in range(repeat):
        t = time.perf_counter_ns()
        f()
        out = min(out, time.perf_counter_ns() - t)
    return out


def per_update(n: int) -> None:
    closes = (100 + np.cumsum(np.random.default_rng(1).normal(0, 1, n))).tolist()

    def ours():
        update = ofs.Indicator("Sma", 20).update
        for x in closes:
            update(x)

    def floor():
        f = abs
        for x in closes:
            f(x)

    def peeks():
        peek = warm.peek
        for x in closes:
            peek(x)

    warm = ofs.Indicator("Sma", 20)
    warm.update_many(np.array(closes[:100]))
    print(f"Indicator('Sma', 20).update: {best(ours) / n:8.1f} ns per update")
    print(f"Indicator('Sma', 20).peek:   {best(peeks) / n:8.1f} ns per peek")
    print(f"  a builtin call (abs) in the same loop: {best(floor) / n:8.1f} ns")
    if importlib.util.find_spec("talipp") is not None:
        from talipp.indicators import SMA

        def peer():
            s = SMA(20)
            for x in closes:
                s.add(x)

        print(f"  talipp SMA(20).add: {best(peer, 3) / n:8.1f} ns per update")
    else:
        print("  talipp not installed: no peer figure")


def per_call(n: int) -> None:
    close = 100 + np.cumsum(np.random.default_rng(2).normal(0, 1, n))
    out = np.empty(n)

    def loop():
        native._ta_run("Sma", (20,), out, None, close, None, None, None, None, None, None)

    # Alternated, so that a busy spell of the machine weighs on both sides alike.
    loop_ns = fn_ns = float("inf")
    for _ in range(7):
        loop_ns = min(loop_ns, best(loop, 1))
        fn_ns = min(fn_ns, best(lambda: ta.sma(close, 20), 1))
    print(f"ta.sma on {n} closes: {fn_ns / n:6.2f} ns per step; block loop {loop_ns / n:6.2f}; "
          f"ratio {fn_ns / loop_ns:5.2f}")
    if importlib.util.find_spec("pandas") is not None:
        import pandas as pd

        s = pd.Series(close)
        ns = best(lambda: ta.sma(s, 20))
        print(f"  from a pandas Series: {ns / n:6.2f} ns per step; ratio {ns / loop_ns:5.2f}")
    if importlib.util.find_spec("polars") is not None:
        import polars as pl

        s = pl.Series(close)
        ns = best(lambda: ta.sma(s, 20))
        print(f"  from a Polars Series: {ns / n:6.2f} ns per step; ratio {ns / loop_ns:5.2f}")
    if importlib.util.find_spec("talib") is not None:
        import talib

        ns = best(lambda: talib.SMA(close, 20))
        print(f"  peer batch library SMA: {ns / n:6.2f} ns per step")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=1_000_000)
    args = ap.parse_args()
    per_update(args.steps)
    per_call(args.steps)


if __name__ == "__main__":
    main()
