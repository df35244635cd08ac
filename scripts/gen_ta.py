"""Generates python/ostrel_feature_store/ta.py and ta.pyi from the installed package's registry
and catalogue: one function per accepted name, with the catalogue's parameter names (snake case),
its example as defaults and its description as the docstring.

A candle member takes, positionally, the candle columns it reads: which ones is found here by
running the member on random candles with each column changed in turn (a column that changes no
output is not read). The other columns are optional keywords; the test suite checks the
function against the build on whole candles, so a column missed here shows up there.

    .venv-dev/bin/python scripts/gen_ta.py          # rewrite both files
    .venv-dev/bin/python scripts/gen_ta.py --check  # exit 1 when they are out of date
"""

from __future__ import annotations

import keyword
import os
import re
import sys

import numpy as np

from ostrel_feature_store import _catalogue
from ostrel_feature_store import _ostrel_feature_store as native
from ostrel_feature_store._indicator import snake

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PKG = os.path.join(ROOT, "python", "ostrel_feature_store")
INPUTS = ("close", "open", "high", "low", "volume", "reference", "ts")
CANDLE = ("open", "high", "low", "close", "volume", "ts")


def candles(rng: np.random.Generator, n: int) -> dict:
    """A random walk with gaps, dojis and bars without volume."""
    close = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    open_ = np.concatenate([[close[0]], close[:-1]]) * np.exp(rng.normal(0, 0.002, n))
    gaps = rng.random(n) < 0.1
    open_[gaps] *= np.exp(rng.normal(0, 0.03, gaps.sum()))
    doji = rng.random(n) < 0.1
    close[doji] = open_[doji]
    high = np.maximum(open_, close) * np.exp(np.abs(rng.normal(0, 0.004, n)))
    low = np.minimum(open_, close) * np.exp(-np.abs(rng.normal(0, 0.004, n)))
    volume = rng.uniform(10, 1000, n).round(0)
    volume[rng.random(n) < 0.05] = 0.0
    ts = 1_700_000_000_000 + np.cumsum(rng.integers(60_000, 7_200_000, n)).astype(np.int64)
    return dict(open=open_, high=high, low=low, close=close, volume=volume, ts=ts)


def changed(rng: np.random.Generator, c: dict, field: str) -> dict:
    d = dict(c)
    n = len(c["close"])
    if field in ("open", "close"):
        d[field] = c["low"] + (c["high"] - c["low"]) * rng.random(n)
    elif field == "high":
        d["high"] = c["high"] * np.exp(np.abs(rng.normal(0, 0.01, n)))
    elif field == "low":
        d["low"] = c["low"] * np.exp(-np.abs(rng.normal(0, 0.01, n)))
    elif field == "volume":
        d["volume"] = c["volume"] * rng.uniform(0.1, 10, n)
    else:
        d["ts"] = c["ts"] + rng.integers(-30_000_000, 30_000_000, n).astype(np.int64) * 2
    return d


def outputs(name: str, params: list, c: dict, n_extras: int) -> np.ndarray:
    n = len(c["close"])
    values = np.empty(n)
    ex = np.empty((n, n_extras)) if n_extras else None
    native._ta_run(name, params, values, ex, c["close"], c["open"], c["high"], c["low"],
                   c["volume"], None, c["ts"])
    out = values.reshape(n, 1) if ex is None else np.column_stack([values, ex])
    return out.view(np.int64)  # compare bit patterns: NaN equals NaN


# Families whose members answer a rare signal: too few of their steps change with a column to
# tell which columns they read, so they take all four prices.
SIGNALS = ("candlestick", "chart_patterns", "sequential")


def candle_fields(name: str, family: str, params: list, n_extras: int) -> list:
    rng = np.random.default_rng(7)
    used = set(("open", "high", "low", "close") if family in SIGNALS else ())
    varied = False
    for n in (400, 1500):
        for _ in range(3):
            c = candles(rng, n)
            base = outputs(name, params, c, n_extras)
            varied |= len(np.unique(base)) > 8
            for f in CANDLE:
                if f not in used and not np.array_equal(
                        base, outputs(name, params, changed(rng, c, f), n_extras)):
                    used.add(f)
    if not varied:
        used |= {"open", "high", "low", "close"}
    return [f for f in CANDLE if f in used]


def param_names(meanings: list) -> list:
    names = []
    for m in meanings:
        s = re.sub(r"[^0-9a-zA-Z]+", "_", m).strip("_").lower() or "param"
        if s[0].isdigit():
            s = "p_" + s
        if keyword.iskeyword(s) or s in INPUTS or s in ("data",):
            s += "_"
        base, k = s, 2
        while s in names:
            s, k = f"{base}_{k}", k + 1
        names.append(s)
    return names


def default(kind: str, v: float, typed: bool = False) -> str:
    """A parameter's default as written in the signature. The functions wrap it in a marker
    type, an int or float that shows as the number, so that a call can tell a default from a
    number passed positionally after a frame."""
    text = str(int(v)) if kind in "NIU" else repr(float(v))
    if typed:
        return text
    return f"_I({text})" if kind in "NIU" else f"_F({text})"


def wrap(text: str, indent: str, width: int = 96) -> list:
    import textwrap

    return textwrap.wrap(text, width=width, initial_indent=indent, subsequent_indent=indent) or [
        indent]


def member(r: dict) -> dict:
    canonical = r["alias_of"] or r["name"]
    params = [(p["kind"], p["meaning"]) for p in r["params"]]
    names = param_names([m for _, m in params])
    example = list(r["example"])
    kind = r["input"]
    if kind == "close":
        inputs, optional = ["close"], []
    elif kind == "pair":
        inputs, optional = ["close"], ["reference"]
    elif kind == "candle":
        used = candle_fields(canonical, r["family"], [float(x) for x in example],
                             len(r["extras"]))
        inputs = [f for f in CANDLE if f in used] or ["close"]
        optional = [f for f in ("open", "high", "low", "close", "volume", "ts")
                    if f not in inputs]
    else:
        inputs, optional = ["data"], []
    return dict(r=r, names=names, params=params, example=example, inputs=inputs,
                optional=optional, fname=snake(r["name"]))


def docstring(m: dict) -> list:
    r = m["r"]
    lines = wrap(r["description"], "    ")
    lines.append("")
    head = f"Registry name `{r['name']}`"
    if r["alias_of"]:
        head += f" (alias of `{r['alias_of']}`)"
    head += f"; {r['family'].replace('_', ' ')}; {r['input'].replace('_', ' ')} input"
    if r["warmup"] is not None:
        head += f"; first value on step {r['warmup']} with the defaults"
    lines += wrap(head + ".", "    ")
    if r["input"] == "candle":
        lines += wrap("Inputs: " + ", ".join(m["inputs"]) + " (or a DataFrame with open, high, "
                      "low, close, volume columns as the first argument).", "    ")
    elif r["input"] == "pair":
        lines += wrap("Inputs: close, and reference: the paired instrument's price (or a "
                      "DataFrame with close and reference columns).", "    ")
    elif r["input"] == "close":
        lines += wrap("Input: close (array, Series, or a DataFrame with a close column).", "    ")
    else:
        lines += wrap(f"Input: data, a DataFrame or mapping of columns with the {r['feed']} feed "
                      "as the build reads it.", "    ")
    if m["names"]:
        lines.append("")
        lines.append("    Parameters:")
        for (k, meaning), n in zip(m["params"], m["names"]):
            lines += wrap(f"{n}: {meaning} ({k}: {_catalogue.KINDS[k]})", "        ")
    if r["extras"]:
        lines.append("")
        lines += wrap(f"Returns the value `{m['fname']}` and the extras "
                      + ", ".join(r["extras"]) + ": a DataFrame (pandas, Polars) or a named tuple "
                      "of arrays (numpy).", "    ")
    return lines


def signature(m: dict, typed: bool) -> str:
    arr = ": ArrayLike" if typed else ""
    opt = ": ArrayLike | None = None" if typed else "=None"
    parts = []
    for i, x in enumerate(m["inputs"]):
        parts.append(f"{x}{arr}" if i == 0 else f"{x}{opt}")
    for (k, _), n, v in zip(m["params"], m["names"], m["example"]):
        t = (": int" if k in "NIU" else ": float") if typed else ""
        parts.append(f"{n}{t} = {default(k, v, True)}" if typed else f"{n}={default(k, v)}")
    if m["optional"]:
        parts.append("*")
        parts += [f"{x}{opt}" for x in m["optional"]]
    return ", ".join(parts)


def define(fname: str, params: str) -> list:
    """The def line, its parameters wrapped to 100 columns when they do not fit on it."""
    import textwrap

    line = f"def {fname}({params}) -> Any:"
    if len(line) <= 100:
        return [line]
    body = textwrap.wrap(params + ",", width=95, initial_indent="    ",
                         subsequent_indent="    ", break_long_words=False,
                         break_on_hyphens=False)
    return [f"def {fname}("] + body + [") -> Any:"]


def generate() -> tuple:
    records = _catalogue.indicators()
    members = [member(r) for r in records]
    seen = {}
    for m in members:
        assert m["fname"] not in seen, (m["fname"], seen.get(m["fname"]))
        assert m["fname"].isidentifier() and not keyword.iskeyword(m["fname"]), m["fname"]
        seen[m["fname"]] = m["r"]["name"]
    names = sorted(seen)
    py = [
        '"""One function per registered indicator name, over whole columns.',
        "",
        "`ta.rsi(close, period=14)`, `ta.bollinger_bands(close, period=20, multiplier=2)`,",
        "`ta.atr(high, low, close, period=14)`: parameters by position or by name, defaults from",
        "the catalogue's example. Inputs are numpy arrays, pandas Series, Polars Series, or a pandas",
        "or Polars DataFrame with open/high/low/close/volume columns as the first argument. The",
        "result comes back in the caller's kind with the same length, NaN (null in Polars) where",
        "a step yields no value; a member with extras returns a DataFrame, or a named tuple of",
        "arrays for numpy. The values are those of the same feature in a build, bit for bit.",
        "",
        "Generated by scripts/gen_ta.py from the registry and the catalogue; do not edit.",
        '"""',
        "",
        "# fmt: off",
        "from __future__ import annotations",
        "",
        "from typing import Any",
        "",
        "from ._indicator import Default as _F",
        "from ._indicator import DefaultInt as _I",
        "from ._indicator import call as _call",
        "from ._indicator import missing_function as _missing",
        "",
        f"__all__ = {names!r}",
        "",
    ]
    pyi = [
        '"""Types of `ostrel_feature_store.ta` (generated by scripts/gen_ta.py; do not edit)."""',
        "",
        "from typing import Any, Union",
        "",
        "ArrayLike = Any",
        "",
    ]
    for m in sorted(members, key=lambda m: m["fname"]):
        r = m["r"]
        doc = docstring(m)
        py.append("")
        py += define(m["fname"], signature(m, False))
        py.append('    """' + doc[0].strip())
        py += [line.rstrip() for line in doc[1:]]
        py.append('    """')
        inputs = ", ".join(f"{x}={x}" for x in m["inputs"] + m["optional"])
        params = "".join(f"{n}, " for n in m["names"])
        py.append(f"    return _call({r['name']!r}, {m['fname']!r}, ({params}), "
                  f"{tuple(m['inputs'])!r}, dict({inputs}))")
        py.append("")
        pyi += define(m["fname"], signature(m, True))
        pyi.append('    """' + r["description"].replace('"""', "'''") + '"""')
        pyi.append("")
    py += ["", "def __getattr__(name: str) -> Any:",
           '    """A name that is not a function: the closest functions in the error."""',
           "    raise AttributeError(_missing(name, __all__))", ""]
    return "\n".join(py).rstrip() + "\n", "\n".join(pyi).rstrip() + "\n"


def main() -> int:
    py, pyi = generate()
    targets = {os.path.join(PKG, "ta.py"): py, os.path.join(PKG, "ta.pyi"): pyi}
    if "--check" in sys.argv:
        stale = [p for p, text in targets.items()
                 if not os.path.exists(p) or open(p, encoding="utf-8").read() != text]
        for p in stale:
            print(f"out of date: {os.path.relpath(p, ROOT)}", file=sys.stderr)
        return 1 if stale else 0
    for p, text in targets.items():
        with open(p, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
