"""A live tick end to end from Python: one new bar for every symbol pushed, the newest feature row
of every symbol read back as numpy.

    python bench/tick_bench.py [--symbols 100,1000] [--history 300] [--ticks 200]
                               [--methods tick,table,json] [--window W] [--interleave]

Three ways to run the same tick, side by side in one process over the same bars (each on its
own store, so the three do the same engine work):
  tick        push_steps(symbols, ts, open, high, low, close, volume) + latest_values()
  table       push_table({...numpy arrays...}) + latest().to_numpy()
  json        one `push` command text per symbol + latest().to_numpy()

Every store first receives `--history` bars per symbol (the evaluators are warm), then each
method runs `--ticks` ticks in a row; the figure is the median tick, in milliseconds and in
microseconds per symbol, with the ratio to `tick`. With --interleave the methods take turns
tick by tick instead, so each tick finds its store's state pushed out of the caches by the
others' (as a process that does other work between ticks would). The feature list is the twenty
features of bench/columnar_bench.py, with `window` W when given (a live store then keeps at most
2 x W rows per symbol instead of every row). The last rows of the stores are checked to be
equal. Times are the thread's CPU time, which other processes on the machine disturb less than
wall time.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from columnar_bench import SPEC  # noqa: E402  (the twenty features)

from ostrel_feature_store import FeatureStore  # noqa: E402


def bars(symbols: int, steps: int) -> dict:
    rng = np.random.default_rng(7)
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, (steps, symbols)), axis=0))
    spread = np.abs(rng.normal(0, 0.003, (steps, symbols))) * close
    return {
        "open": np.roll(close, 1, axis=0),
        "high": close + spread,
        "low": close - spread,
        "close": close,
        "volume": rng.uniform(100, 1000, (steps, symbols)),
    }


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--symbols", default="100,1000")
    ap.add_argument("--history", type=int, default=300)
    ap.add_argument("--ticks", type=int, default=200)
    ap.add_argument("--methods", default="tick,table,json")
    ap.add_argument("--window", type=int, default=0)
    ap.add_argument("--interleave", action="store_true")
    args = ap.parse_args()
    for n in (int(x) for x in args.symbols.split(",")):
        run(n, args)


def run(n: int, args: argparse.Namespace) -> None:
    data = bars(n, args.history + args.ticks)
    names = [f"S{i:05d}" for i in range(n)]
    symbol_column = np.array(names, dtype=object)
    spec = json.dumps({**SPEC, "window": args.window} if args.window else SPEC)

    def columns(t: int) -> list:
        return [data[k][t] for k in ("open", "high", "low", "close", "volume")]

    def tick_push(store: FeatureStore, t: int) -> object:
        store.push_steps(names, t, *columns(t))
        return store.latest_values()

    def table_push(store: FeatureStore, t: int) -> object:
        o, h, l, c, v = columns(t)
        store.push_table({"symbol": symbol_column, "ts": np.full(n, t, dtype=np.int64),
                          "open": o, "high": h, "low": l, "close": c, "volume": v})
        return store.latest().to_numpy()

    def json_push(store: FeatureStore, t: int) -> object:
        o, h, l, c, v = (x.tolist() for x in columns(t))
        for i, s in enumerate(names):
            store.command(json.dumps({"cmd": "push", "symbol": s,
                                      "candle": [t, o[i], h[i], l[i], c[i], v[i]]}))
        return store.latest().to_numpy()

    every = {"tick": tick_push, "table": table_push, "json": json_push}
    methods = {k: every[k] for k in args.methods.split(",")}
    stores = {}
    for name in methods:
        store = FeatureStore(spec)
        for t in range(args.history):  # the history, the same way for every method
            store.push_steps(names, t, *columns(t))
        store.latest_values()
        stores[name] = store
    times: dict[str, list[float]] = {name: [] for name in methods}
    ticks = range(args.history, args.history + args.ticks)
    order = ([(t, name) for t in ticks for name in methods] if args.interleave
             else [(t, name) for name in methods for t in ticks])
    for t, name in order:
        start = time.thread_time()
        methods[name](stores[name], t)
        times[name].append(time.thread_time() - start)

    first = next(iter(methods))
    _, _, values = stores[first].latest_values()
    for name in set(methods) - {first}:
        frame = stores[name].latest().to_numpy()
        other = np.column_stack([frame[c] for c in stores[first].columns])
        assert np.array_equal(values, other, equal_nan=True), f"{name} disagrees"

    print(f"{n} symbols x {len(SPEC['features'])} features, {args.history} bars of history, "
          f"median of {args.ticks} ticks" + (f", window {args.window}" if args.window else "")
          + (", interleaved" if args.interleave else ""))
    base = statistics.median(times[first])
    print(f"{'method':<8}{'ms/tick':>10}{'us/symbol':>12}{'x ' + first:>9}")
    for name in methods:
        med = statistics.median(times[name])
        print(f"{name:<8}{med * 1e3:>10.3f}{med * 1e6 / n:>12.2f}{med / base:>9.1f}")
    print()


if __name__ == "__main__":
    main()
