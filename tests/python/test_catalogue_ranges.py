"""The catalogue's stated output ranges ("0 to 100", "−100 to 0") hold on a random walk."""

import re

import numpy as np
import pandas as pd

import ostrel_feature_store as ofs

RANGE = re.compile(r"(?<![\w.])([−-]?\d+) to (\d+)(?!\.?\d)")


def walk(n=400, seed=5):
    rng = np.random.default_rng(seed)
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    open_ = np.r_[close[0], close[:-1]]
    return pd.DataFrame({
        "symbol": ["A"] * n, "ts": np.arange(n), "open": open_,
        "high": np.maximum(open_, close) * (1 + rng.uniform(0, 0.01, n)),
        "low": np.minimum(open_, close) * (1 - rng.uniform(0, 0.01, n)),
        "close": close, "volume": rng.uniform(1, 10, n)})


def test_stated_ranges_bound_the_main_output():
    # A scale stated as 0 to 1 for an output of 0 to 100 (or the reverse) is caught here.
    data = walk()
    checked, wrong = [], []
    for r in ofs.indicators():
        m = RANGE.search(r["description"])
        if r["alias"] or r["input"] not in ("close", "candle") or not m:
            continue
        lo, hi = float(m.group(1).replace("−", "-")), float(m.group(2))
        spec = {"universe": ["A"],
                "features": [{"kind": "indicator", "name": r["name"], "params": r["example"]}]}
        v = ofs.build(spec, data).iloc[:, 2].to_numpy()
        v = v[np.isfinite(v)]
        assert len(v), r["name"]
        checked.append(r["name"])
        # (x - lo) * 100 / (hi - lo) may round a last bit past the bound.
        tol = 1e-12 * (hi - lo)
        if v.min() < lo - tol or v.max() > hi + tol:
            wrong.append(f"{r['name']}: stated {lo:g} to {hi:g}, gives {v.min():g} to {v.max():g}")
    assert wrong == []
    assert {"StochRsi", "LaguerreRsi", "WavePm", "Rsi", "WilliamsR"} <= set(checked)
