"""Headline benchmark: a pandas DataFrame of several symbols in, a DataFrame of twenty features out.

    python bench/columnar_bench.py [--sizes 10x50000,100x100000] [--methods ...] [--repeat N]

Methods, each run in a fresh process so that its peak memory is its own:
  ours        ostrel_feature_store.build(spec, frame) (threads: the usable cores)
  ours-1      the same on one thread
  talib       a per-symbol loop over the ta-lib wheel's batch functions, assembling one frame
  pta         the same with pandas-ta-classic
  json        our JSON door as a user would drive it: frame -> JSON text -> build_batch ->
              JSON text -> frame

Figures: wall time (best of --repeat runs), and the peak resident memory of the process above
what it held before the input frame was made, in units of (input frame + output frame). Needs
numpy and pandas, plus ta-lib and pandas-ta-classic for those peers (the `bench` extra).
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
import time

SPEC = {
    "universe": ["S000"],
    "features": [
        {"kind": "price", "field": "close"},
        {"kind": "price", "field": "volume"},
        {"kind": "indicator", "name": "Sma", "params": [20]},
        {"kind": "indicator", "name": "Ema", "params": [20]},
        {"kind": "indicator", "name": "Wma", "params": [20]},
        {"kind": "indicator", "name": "Dema", "params": [20]},
        {"kind": "indicator", "name": "Tema", "params": [20]},
        {"kind": "indicator", "name": "Kama", "params": [10, 2, 30]},
        {"kind": "indicator", "name": "Rsi", "params": [14]},
        {"kind": "indicator", "name": "Roc", "params": [10]},
        {"kind": "indicator", "name": "Cmo", "params": [14]},
        {"kind": "indicator", "name": "MacdIndicator", "params": [12, 26, 9]},
        {"kind": "indicator", "name": "MacdIndicator", "params": [12, 26, 9], "field": "signal"},
        {"kind": "indicator", "name": "BollingerBands", "params": [20, 2], "field": "upper"},
        {"kind": "indicator", "name": "BollingerBands", "params": [20, 2], "field": "lower"},
        {"kind": "indicator", "name": "Atr", "params": [14]},
        {"kind": "indicator", "name": "Natr", "params": [14]},
        {"kind": "indicator", "name": "StdDev", "params": [20]},
        {"kind": "indicator", "name": "ZScore", "params": [20]},
        {"kind": "indicator", "name": "LinearRegression", "params": [14]},
    ],
}
NAMES = [
    "price.close", "price.volume", "Sma(20)", "Ema(20)", "Wma(20)", "Dema(20)", "Tema(20)",
    "Kama(10,2,30)", "Rsi(14)", "Roc(10)", "Cmo(14)", "MacdIndicator(12,26,9)",
    "MacdIndicator(12,26,9).signal", "BollingerBands(20,2).upper", "BollingerBands(20,2).lower",
    "Atr(14)", "Natr(14)", "StdDev(20)", "ZScore(20)", "LinearRegression(14)",
]


def make_frame(symbols: int, bars: int, seed: int = 42):
    """Random-walk OHLCV bars in long form: symbol, ts, open, high, low, close, volume."""
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    n = symbols * bars
    steps = rng.normal(0.0, 0.01, size=(symbols, bars))
    close = 100.0 * np.exp(np.cumsum(steps, axis=1))
    open_ = np.concatenate([close[:, :1], close[:, :-1]], axis=1)
    spread = np.abs(rng.normal(0.0, 0.004, size=(symbols, bars)))
    high = np.maximum(open_, close) * (1 + spread)
    low = np.minimum(open_, close) * (1 - spread)
    volume = rng.integers(100, 10_000, size=(symbols, bars)).astype(np.float64)
    names = np.array([f"S{i:03d}" for i in range(symbols)], dtype=object)
    frame = pd.DataFrame(
        {
            "symbol": np.repeat(names, bars),
            "ts": np.tile(1_700_000_000 + 60 * np.arange(bars, dtype=np.int64), symbols),
            "open": open_.reshape(n),
            "high": high.reshape(n),
            "low": low.reshape(n),
            "close": close.reshape(n),
            "volume": volume.reshape(n),
        }
    )
    return frame


def run_ours(frame, threads=None):
    import ostrel_feature_store as ofs

    return ofs.build(SPEC, frame, threads=threads)


def run_talib(frame):
    import numpy as np
    import pandas as pd
    import talib

    parts = []
    for symbol, g in frame.groupby("symbol", sort=True):
        o, h, lo, c, v = (g[k].to_numpy() for k in ("open", "high", "low", "close", "volume"))
        macd, signal, _ = talib.MACD(c, 12, 26, 9)
        upper, _, lower = talib.BBANDS(c, 20, 2, 2)
        sd = talib.STDDEV(c, 20)
        cols = [c, v, talib.SMA(c, 20), talib.EMA(c, 20), talib.WMA(c, 20), talib.DEMA(c, 20),
                talib.TEMA(c, 20), talib.KAMA(c, 10), talib.RSI(c, 14), talib.ROC(c, 10),
                talib.CMO(c, 14), macd, signal, upper, lower, talib.ATR(h, lo, c, 14),
                talib.NATR(h, lo, c, 14), sd, (c - talib.SMA(c, 20)) / sd,
                talib.LINEARREG(c, 14)]
        part = pd.DataFrame(dict(zip(NAMES, cols)))
        part.insert(0, "ts", g["ts"].to_numpy())
        part.insert(0, "symbol", np.full(len(g), symbol, dtype=object))
        parts.append(part)
    return pd.concat(parts, ignore_index=True)


def run_pta(frame):
    import numpy as np
    import pandas as pd
    import pandas_ta_classic as ta

    parts = []
    for symbol, g in frame.groupby("symbol", sort=True):
        g = g.reset_index(drop=True)
        c, h, lo = g["close"], g["high"], g["low"]
        macd = ta.macd(c, 12, 26, 9)
        bb = ta.bbands(c, 20, 2)
        cols = [c, g["volume"], ta.sma(c, 20), ta.ema(c, 20), ta.wma(c, 20), ta.dema(c, 20),
                ta.tema(c, 20), ta.kama(c, 10, 2, 30), ta.rsi(c, 14), ta.roc(c, 10),
                ta.cmo(c, 14), macd.iloc[:, 0], macd.iloc[:, 2], bb.iloc[:, 2], bb.iloc[:, 0],
                ta.atr(h, lo, c, 14), ta.natr(h, lo, c, 14), ta.stdev(c, 20), ta.zscore(c, 20),
                ta.linreg(c, 14)]
        part = pd.DataFrame({n: np.asarray(x, dtype=np.float64) for n, x in zip(NAMES, cols)})
        part.insert(0, "ts", g["ts"].to_numpy())
        part.insert(0, "symbol", np.full(len(g), symbol, dtype=object))
        parts.append(part)
    return pd.concat(parts, ignore_index=True)


def run_json(frame):
    import pandas as pd
    from ostrel_feature_store import FeatureStore

    store = FeatureStore(json.dumps(SPEC))
    data = {
        str(symbol): [
            [int(t), o, h, lo, c, v]
            for t, o, h, lo, c, v in zip(*(g[k].tolist() for k in
                                           ("ts", "open", "high", "low", "close", "volume")))
        ]
        for symbol, g in frame.groupby("symbol", sort=True)
    }
    text = store.command(json.dumps({"cmd": "build_batch", "data": data}))
    del data
    table = json.loads(text)
    del text
    out = pd.DataFrame(table["data"], columns=table["columns"], dtype="float64")
    out.insert(0, "ts", [i["ts"] for i in table["index"]])
    out.insert(0, "symbol", [i["symbol"] for i in table["index"]])
    return out


METHODS = {
    "ours": lambda f: run_ours(f),
    "ours-1": lambda f: run_ours(f, threads=1),
    "talib": run_talib,
    "pta": run_pta,
    "json": run_json,
}


def _status(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def one(size: str, method: str, repeat: int) -> dict:
    """Runs one method on one size in this process; returns its figures."""
    import numpy as np  # noqa: F401  (every library loaded before the baseline)
    import pandas as pd  # noqa: F401

    if method.startswith("ours") or method == "json":
        import ostrel_feature_store  # noqa: F401
    elif method == "talib":
        import talib  # noqa: F401
    else:
        import pandas_ta_classic  # noqa: F401
    symbols, bars = (int(x) for x in size.split("x"))
    gc.collect()
    base = _status("VmRSS")
    frame = make_frame(symbols, bars)
    gc.collect()
    input_bytes = int(frame.memory_usage(deep=True).sum())
    best = float("inf")
    best_cpu = float("inf")
    output_bytes = 0
    shape = None
    peak = 0
    for _ in range(repeat):
        # Peak resident memory from here on (writing 5 to clear_refs resets the high-water mark).
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        t0, c0 = time.perf_counter(), time.process_time()
        out = METHODS[method](frame)
        t1, c1 = time.perf_counter(), time.process_time()
        peak = max(peak, _status("VmHWM"))
        best = min(best, t1 - t0)
        best_cpu = min(best_cpu, c1 - c0)
        output_bytes = int(out.memory_usage(deep=True).sum())
        shape = out.shape
        del out
        gc.collect()
    return {
        "size": size,
        "method": method,
        "seconds": best,
        "cpu_seconds": best_cpu,
        "input_mb": input_bytes / 2**20,
        "output_mb": output_bytes / 2**20,
        "peak_mb": (peak - base) / 2**20,
        "peak_ratio": (peak - base) / (input_bytes + output_bytes),
        "shape": list(shape),
    }


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sizes", default="10x50000,100x100000")
    ap.add_argument("--methods", default="ours,ours-1,talib,pta,json")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--one", nargs=2, metavar=("SIZE", "METHOD"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        print(json.dumps(one(args.one[0], args.one[1], args.repeat)))
        return 0
    rows = []
    for size in args.sizes.split(","):
        for method in args.methods.split(","):
            r = subprocess.run(
                [sys.executable, __file__, "--one", size, method, "--repeat", str(args.repeat)],
                capture_output=True, text=True, env=os.environ,
            )
            if r.returncode != 0:
                print(f"{size} {method}: failed\n{r.stderr[-2000:]}", file=sys.stderr)
                continue
            rows.append(json.loads(r.stdout.strip().splitlines()[-1]))
            x = rows[-1]
            print(f"{size:>12} {method:>7} {x['seconds']:8.3f} s  cpu {x['cpu_seconds']:8.3f} s  peak {x['peak_mb']:8.1f} MiB "
                  f"({x['peak_ratio']:.2f} x (in {x['input_mb']:.0f} + out {x['output_mb']:.0f}))",
                  file=sys.stderr, flush=True)
    print("| symbols x bars | method | wall s | CPU s | wall vs ours | peak MiB above start | "
          "peak / (input + output) |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for x in rows:
        ours = next((y for y in rows if y["size"] == x["size"] and y["method"] == "ours"), None)
        rel = f"{x['seconds'] / ours['seconds']:.1f}x" if ours else ""
        print(f"| {x['size']} | {x['method']} | {x['seconds']:.2f} | {x['cpu_seconds']:.2f} | "
              f"{rel} | {x['peak_mb']:.0f} | {x['peak_ratio']:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
