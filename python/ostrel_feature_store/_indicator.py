"""One indicator over whole columns (the `ta` functions) or one step at a time (`Indicator`).

Both run the member through the evaluator the registry builds and the build's own block loop, so
a function's column equals the same feature's column in a build, bit for bit. Members that read
feeds (order books, trades, derivatives ticks, cross-sections) run through a one-feature build of
the caller's columns. numpy, pandas and Polars are imported only when a call needs them.
"""

from __future__ import annotations

import collections
import json
import numbers
from typing import Any, Mapping, Sequence

from . import _ostrel_feature_store as _native
from ._catalogue import _by_name, add_hint

#: Input columns of the numeric kinds, in the order the native run takes them.
_COLUMNS = ("close", "open", "high", "low", "volume", "reference", "ts")
_PRICES = ("open", "high", "low", "close", "volume")
_STEPPED = ("close", "candle", "pair")  # kinds Indicator.update takes as numbers


def _kind_of(obj: Any) -> str:
    """numpy, pandas, polars, pandas-frame, polars-frame or mapping."""
    mod = type(obj).__module__.split(".")[0]
    name = type(obj).__name__
    if mod == "pandas":
        return "pandas-frame" if name == "DataFrame" else "pandas"
    if mod == "polars":
        if name == "LazyFrame":
            return "polars-lazy"
        return "polars-frame" if name == "DataFrame" else "polars"
    if isinstance(obj, Mapping):
        return "mapping"
    return "numpy"


def _float_column(name: str, obj: Any) -> Any:
    """`obj` as a C-contiguous float64 numpy array; missing values become NaN."""
    import numpy as np

    kind = _kind_of(obj)
    if kind == "pandas":
        dtype = obj.dtype
        if not (getattr(dtype, "kind", "O") in "fiu" or str(dtype) in _NULLABLE):
            raise TypeError(f"{name}: expected numbers, got dtype {dtype}")
        if dtype == np.float64:  # NaN already marks a missing value: no copy
            return np.ascontiguousarray(obj.to_numpy())
        return np.ascontiguousarray(obj.to_numpy(dtype="float64", na_value=np.nan))
    if kind == "polars":
        if not obj.dtype.is_numeric():
            raise TypeError(f"{name}: expected numbers, got dtype {obj.dtype}")
        import polars as pl

        if obj.dtype != pl.Float64:
            obj = obj.cast(pl.Float64)
        if obj.null_count():
            obj = obj.fill_null(float("nan"))
        return np.ascontiguousarray(obj.to_numpy())
    a = np.asarray(obj)
    if a.ndim != 1:
        raise ValueError(f"{name}: expected one dimension, got {a.ndim}")
    if a.dtype.kind not in "fiu":
        raise TypeError(f"{name}: expected numbers, got dtype {a.dtype}")
    return np.ascontiguousarray(a, dtype=np.float64)


_NULLABLE = {"Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64", "Float32",
             "Float64", "float64[pyarrow]", "double[pyarrow]", "int64[pyarrow]"}


def _ts_column(obj: Any) -> Any:
    """Millisecond timestamps as int64: integers as they are, datetimes converted."""
    import numpy as np

    kind = _kind_of(obj)
    if kind == "polars":
        obj = obj.to_numpy()
    elif kind == "pandas":
        obj = obj.to_numpy()
    a = np.asarray(obj)
    if a.dtype.kind == "M":
        return np.ascontiguousarray(a.astype("datetime64[ms]").astype(np.int64))
    if a.dtype.kind not in "iu":
        raise TypeError(f"ts: expected integers (milliseconds) or datetimes, got dtype {a.dtype}")
    return np.ascontiguousarray(a, dtype=np.int64)


class _Caller:
    """What the caller passed: its kind (for the result) and the pandas index to keep."""

    def __init__(self, kind: str, index: Any = None):
        self.kind = kind
        self.index = index


def _frame_columns(frame: Any, kind: str) -> dict:
    names = list(frame.columns)
    cols = {str(c).lower(): frame[c] for c in names}
    if kind == "pandas-frame" and "ts" not in cols:
        idx = frame.index
        if getattr(idx, "dtype", None) is not None and idx.dtype.kind == "M":
            cols["ts"] = idx
    return cols


def _gather(name: str, given: dict, needed: Sequence[str]) -> tuple:
    """(caller, columns): every input as numpy, checked for kind and length."""
    frame = given.pop("_frame", None)
    caller = None
    if frame is not None:
        kind = _kind_of(frame)
        if kind == "polars-lazy":
            frame = frame.collect()
            kind = "polars-frame"
        if kind not in ("pandas-frame", "polars-frame", "mapping"):
            raise TypeError(f"{name}: expected a DataFrame or a mapping of columns")
        for col, values in _frame_columns(frame, kind).items() if kind != "mapping" \
                else frame.items():
            if col in _COLUMNS and given.get(col) is None:
                given[col] = values
        caller = _Caller(
            {"pandas-frame": "pandas", "polars-frame": "polars"}.get(kind, "numpy"),
            frame.index if kind == "pandas-frame" else None,
        )
    out: dict = {}
    length = None
    first = None
    for col in _COLUMNS:
        obj = given.get(col)
        if obj is None:
            continue
        if caller is None:
            kind = _kind_of(obj)
            if kind in ("pandas-frame", "polars-frame", "polars-lazy", "mapping"):
                return _gather(name, {**given, col: None, "_frame": obj}, needed)
            caller = _Caller(kind, obj.index if kind == "pandas" else None)
        if col == "ts":
            arr = _ts_column(obj)
        else:
            arr = _float_column(col, obj)
        if length is None:
            length, first = len(arr), col
        elif len(arr) != length:
            raise ValueError(
                f"{name}: input `{col}` has {len(arr)} values, `{first}` has {length}"
            )
        out[col] = arr
        if col != "ts" and caller.kind == "pandas" and caller.index is None:
            caller.index = getattr(obj, "index", None)
    if "ts" not in out and caller is not None and caller.index is not None and \
            getattr(caller.index, "dtype", None) is not None and caller.index.dtype.kind == "M":
        out["ts"] = _ts_column(caller.index)
    for col in needed:
        if col not in out:
            raise TypeError(f"{name}: missing input `{col}`")
    return caller or _Caller("numpy"), out


def _complete_candles(cols: dict) -> None:
    """Fills the price columns a candle member does not read, so that each candle is valid
    exactly when the columns it does read are consistent."""
    import numpy as np

    given = [c for c in ("close", "open", "low", "high") if c in cols]
    if not cols:
        return
    # A member reading no price (volume only) gets constant prices.
    base = cols[given[0]] if given else np.ones(len(next(iter(cols.values()))))
    for c in ("open", "close"):
        if c not in cols:
            cols[c] = base
    if "high" not in cols:
        cols["high"] = np.maximum(np.maximum(cols["open"], cols["close"]), cols.get("low", base))
    if "low" not in cols:
        cols["low"] = np.minimum(np.minimum(cols["open"], cols["close"]), cols["high"])
    if "volume" not in cols:
        cols["volume"] = np.zeros(len(base))


def value_name(fname: str, extras: Sequence[str]) -> str:
    """The main value's column beside the extras: the function's name, unless an extra has it
    (`adx` of Adx), then `value`."""
    for n in (fname, "value", f"{fname}_value"):
        if n not in extras:
            return n
    return f"{fname}_main"


def _result(fname: str, extras: Sequence[str], caller: _Caller, values: Any, ex: Any) -> Any:
    column = value_name(fname, extras)
    if caller.kind == "pandas":
        import pandas as pd

        if not extras:
            return pd.Series(values, index=caller.index, name=column, copy=False)
        data = {column: values}
        data.update({e: ex[:, k] for k, e in enumerate(extras)})
        return pd.DataFrame(data, index=caller.index)
    if caller.kind == "polars":
        import polars as pl

        if not extras:
            return pl.Series(column, values, nan_to_null=True)
        cols = [pl.Series(column, values, nan_to_null=True)]
        cols += [pl.Series(e, ex[:, k].copy(), nan_to_null=True) for k, e in enumerate(extras)]
        return pl.DataFrame(cols)
    if not extras:
        return values
    return _outputs_type(fname, column, tuple(extras))(
        values, *(ex[:, k] for k in range(len(extras))))


_TYPES: dict = {}


def _outputs_type(fname: str, column: str, extras: tuple) -> Any:
    """The named tuple of a member's outputs: MacdOutputs(value, macd, signal, histogram)."""
    key = (fname, extras)
    t = _TYPES.get(key)
    if t is None:
        t = collections.namedtuple(  # type: ignore[misc]
            "".join(p.capitalize() for p in fname.split("_")) + "Outputs",
            (column,) + extras, rename=True)
        _TYPES[key] = t
    return t


def _canonical(name: str) -> dict:
    rec = _by_name().get(name)
    if rec is None:
        # The registry's own text, with the closest names as a note.
        raise add_hint(ValueError(f"unknown indicator type: {name}"))
    return rec


def _is_frame(obj: Any) -> bool:
    return _kind_of(obj) in ("pandas-frame", "polars-frame", "polars-lazy", "mapping")


def _is_number(obj: Any) -> bool:
    return isinstance(obj, numbers.Real) and not isinstance(obj, bool)


class DefaultInt(int):
    """A parameter's default in a `ta` signature: shows and computes as the number, and tells a
    call that the caller did not pass it."""

    __slots__ = ()


class Default(float):
    """The same for a finite-number parameter."""

    __slots__ = ()


def _is_default(v: Any) -> bool:
    return type(v) in (Default, DefaultInt)


def call(name: str, fname: str, params: tuple, inputs: tuple, given: dict) -> Any:
    """The body of every generated `ta` function: `inputs` are the names of its positional
    inputs, `given` every input argument by name.

    A DataFrame in the first input's place supplies the columns; then numbers passed
    positionally in the other inputs' places are the first parameters, as in
    `ta.atr(df, 14)`, and those after them (which Python bound to the first parameters) follow."""
    first = given.get(inputs[0])
    if first is not None and _is_frame(first):
        given = dict(given)
        given[inputs[0]] = None
        shifted = []
        for x in inputs[1:]:
            v = given.get(x)
            if v is not None and _is_number(v):
                shifted.append(v)
                given[x] = None
        if shifted and len(shifted) == len(inputs) - 1:
            for p in params:
                if _is_default(p):
                    break
                shifted.append(p)
        params = (tuple(shifted) + tuple(params[len(shifted):]))[:len(params)]
        given["_frame"] = first
    return run(name, fname, params, given, inputs)


def _columns(fname: str, kind: str, extras: Sequence[str], given: dict,
             needed: Sequence[str]) -> tuple:
    """(caller, input columns, value buffer, extras buffer) of a close, candle or pair member."""
    import numpy as np

    needed = {"close": ("close",), "pair": ("close", "reference")}.get(kind, tuple(needed))
    caller, cols = _gather(fname, given, needed)
    if kind == "candle":
        _complete_candles(cols)
    n = len(next(iter(cols.values()))) if cols else 0
    values = np.empty(n)
    ex = np.empty((n, len(extras))) if extras else None
    return caller, cols, values, ex


def run(name: str, fname: str, params: Sequence[float], given: dict,
        needed: Sequence[str] = ()) -> Any:
    """Runs one registered member over whole columns; the engine of every `ta` function."""
    rec = _canonical(name)
    kind = rec["input"]
    extras = rec["extras"]
    if kind not in ("close", "candle", "pair"):
        return _run_feeds(name, fname, rec, params, given)
    caller, cols, values, ex = _columns(fname, kind, extras, given, needed)
    args = [cols.get(c) for c in _COLUMNS]
    try:
        _native._ta_run(name, params, values, ex, *args)
    except ValueError as e:
        raise add_hint(e)
    return _result(fname, extras, caller, values, ex)


def _run_feeds(name: str, fname: str, rec: dict, params: Sequence[float], given: dict) -> Any:
    """A feed-reading member through a one-feature build of the caller's columns."""
    import numpy as np

    from . import _columnar

    frame = given.pop("_frame", None)
    if frame is None:
        raise TypeError(
            f"{fname}: pass the feed columns as a DataFrame or a mapping of columns "
            f"({rec['feed']} feed)"
        )
    kind = _kind_of(frame)
    if kind == "polars-lazy":
        frame = frame.collect()
        kind = "polars-frame"
    if kind == "pandas-frame":
        cols = {str(c): frame[c].to_numpy() if str(c) not in _columnar.LIST_COLUMNS
                else list(frame[c]) for c in frame.columns}
        caller = _Caller("pandas", frame.index)
    elif kind == "polars-frame":
        cols = {c: frame[c].to_numpy() if c not in _columnar.LIST_COLUMNS
                else frame[c].to_list() for c in frame.columns}
        caller = _Caller("polars")
    elif kind == "mapping":
        cols = {str(k): v for k, v in frame.items()}
        caller = _Caller("numpy")
    else:
        raise TypeError(f"{fname}: expected a DataFrame or a mapping of columns")
    lengths = {k: len(v) for k, v in cols.items()}
    n = max(lengths.values()) if lengths else 0
    for k, m in lengths.items():
        if m != n:
            raise ValueError(f"{fname}: input `{k}` has {m} values, others have {n}")
    data: dict = {k: v for k, v in cols.items() if k in _columnar.KNOWN and k != "symbol"}
    data["symbol"] = np.array(["_"] * n, dtype=object)
    data["ts"] = _ts_column(cols["ts"]) if "ts" in cols else np.arange(n, dtype=np.int64)
    close = np.asarray(cols["close"], dtype=np.float64) if "close" in cols else np.ones(n)
    for c in _PRICES:
        data[c] = np.asarray(cols[c], dtype=np.float64) if c in cols else (
            np.zeros(n) if c == "volume" else close)
    feature = {"kind": "indicator", "name": name, "params": [_param(p) for p in params]}
    features = [feature] + [dict(feature, field=e) for e in rec["extras"]]
    spec = {"universe": ["_"], "features": features}
    try:
        table = _columnar.build_long(json.dumps(spec), data)
    except ValueError as e:
        raise add_hint(e)
    columns = [c for c in table if c not in ("symbol", "ts")]
    values = np.ascontiguousarray(table[columns[0]], dtype=np.float64)
    ex = (np.column_stack([np.asarray(table[c], dtype=np.float64) for c in columns[1:]])
          if rec["extras"] else None)
    return _result(fname, rec["extras"], caller, values, ex)


class Indicator(_native._Indicator):
    """A streaming indicator: any registered name, fed one step at a time.

    `Indicator("Rsi", 14)` builds the member with its positional parameters (the registry's
    messages for a wrong name or parameter). `update(close)` (a candle member:
    `update(open, high, low, close, volume[, ts])`; a pair member: `update(close, reference)`;
    a feed member: its feeds by name, see FeedIndicator) commits one step and returns its value, or None while warming up or when the step yields
    none. `peek(...)` returns what `update` would, leaving the state as it was; `update_many`
    runs whole columns and returns what the `ta` function returns for them. `copy()` forks the
    state and `reset()` starts over. A pickled Indicator carries the steps it was fed and replays
    them when it is restored, so it continues exactly where it stopped.
    """

    __slots__ = ()

    def __new__(cls, name: str, *params: float) -> "Indicator":
        rec = _by_name().get(name) if isinstance(name, str) else None
        if cls is Indicator and rec is not None and rec["input"] not in _STEPPED:
            cls = FeedIndicator
        try:
            return super().__new__(cls, name, *params)
        except ValueError as e:
            raise add_hint(e)

    @property
    def extras(self) -> tuple:
        """The names of the member's extra outputs (empty for a member without extras)."""
        return tuple(_canonical(self.name)["extras"])

    def update_many(self, close: Any = None, *, open: Any = None, high: Any = None,
                    low: Any = None, volume: Any = None, reference: Any = None,
                    ts: Any = None) -> Any:
        """Commit every step of whole columns (or a frame as the first argument) and return the
        values as the `ta` function does: the caller's kind, NaN where a step yields none."""
        rec = _canonical(self.name)
        extras = rec["extras"]
        given = dict(close=close, open=open, high=high, low=low, volume=volume,
                     reference=reference, ts=ts)
        if close is not None and _is_frame(close):
            given["close"], given["_frame"] = None, close
        fname = snake(self.name)
        caller, cols, values, ex = _columns(fname, rec["input"], extras, given, ())
        self._update_block(values, ex, *(cols.get(c) for c in _COLUMNS))
        return _result(fname, extras, caller, values, ex)

    def __copy__(self) -> "Indicator":
        return self.copy()

    def __deepcopy__(self, memo: Any) -> "Indicator":
        return self.copy()

    def __reduce__(self) -> tuple:
        return (_restore, (self._state(),))

    def __repr__(self) -> str:
        params = ", ".join(_number(p) for p in self.params)
        return f"Indicator({self.name!r}{', ' if params else ''}{params})"


class FeedIndicator(Indicator):
    """An Indicator of a member that reads feeds (order books, trades, derivatives ticks,
    cross-sections): a step is given by name, in the shapes the push command reads, e.g.
    `update(book={"bids": [[99.5, 2.0]], "asks": [[100.5, 1.0]]})`,
    `update(close, book=..., trades=[{"price": 100.0, "size": 1.0, "side": "buy",
    "timestamp": 0}])`, `update(deriv={"funding_rate": 0.0001, ...})`,
    `update(section={"members": [...], "timestamp": 0})`. A step's feeds are checked as a build
    checks them; a refused step raises ValueError and commits nothing."""

    __slots__ = ()

    def update(self, close: Any = None, *, candle: Any = None, reference: Any = None,
               deriv: Any = None, book: Any = None, trades: Any = None,
               section: Any = None) -> Any:
        return self._feed_step(_feed_text(close, candle, reference, deriv, book, trades,
                                          section), True)

    def peek(self, close: Any = None, *, candle: Any = None, reference: Any = None,
             deriv: Any = None, book: Any = None, trades: Any = None,
             section: Any = None) -> Any:
        return self._feed_step(_feed_text(close, candle, reference, deriv, book, trades,
                                          section), False)

    def update_many(self, steps: Any = None, **_: Any) -> Any:  # type: ignore[override]
        """Commits every step of an iterable of mappings (each one update()'s keywords) and
        returns the values as a float64 array, NaN where a step yields none."""
        import numpy as np

        values = [self.update(**step) for step in steps]
        return np.array([np.nan if v is None else v for v in values], dtype=np.float64)


def _feed_text(close: Any, candle: Any, reference: Any, deriv: Any, book: Any, trades: Any,
               section: Any) -> str:
    feeds: dict = {}
    if reference is not None:
        feeds["reference"] = reference
    if deriv is not None:
        feeds["deriv"] = deriv
    if book is not None:
        feeds["orderbook"] = book
    if trades is not None:
        feeds["trades"] = trades
    if section is not None:
        feeds["cross_section"] = section
    if candle is None and close is not None:
        c = float(close)
        candle = [0, c, c, c, c, 0.0]
    return json.dumps({"candle": candle, "feeds": feeds}, default=_json_default)


def _json_default(x: Any) -> Any:
    if hasattr(x, "tolist"):  # numpy scalars and arrays
        return x.tolist()
    raise TypeError(f"a feed step cannot hold {type(x).__name__}")


def _param(p: Any) -> float:
    if not _is_number(p):
        raise TypeError(f"expected a number as a parameter, got {type(p).__name__}")
    return float(p)


def _number(p: float) -> str:
    return str(int(p)) if float(p).is_integer() else repr(p)


def _restore(state: bytes) -> Indicator:
    # The class follows the member's input kind, read from the name in the state; the native
    # restore checks everything else.
    cls = Indicator
    if isinstance(state, bytes) and len(state) >= 12:
        n = int.from_bytes(state[8:12], "little")
        rec = _by_name().get(state[12:12 + n].decode("utf-8", "replace"))
        if rec is not None and rec["input"] not in _STEPPED:
            cls = FeedIndicator
    return cls._restore(state)


def missing_function(name: str, functions: Sequence[str]) -> str:
    """The error text for `ta.<name>` that is no function, with the closest ones: a registry
    name (`ta.BollingerBands`) or a peer's upper-case name (`ta.RSI`) finds its function."""
    import difflib

    if name.startswith("__"):
        return f"module 'ostrel_feature_store.ta' has no attribute {name!r}"
    want = snake(name) if not name.isupper() else name.lower()
    hits = [want] if want in functions else difflib.get_close_matches(want, functions, n=3)
    text = f"ostrel_feature_store.ta has no function {name!r}"
    return text + (f"; did you mean {', '.join(hits)}?" if hits else "")


def snake(name: str) -> str:
    """The function name of a registry name: BollingerBands -> bollinger_bands."""
    import re

    s = re.sub(r"([A-Z]+)([A-Z][a-z])", r"\1_\2", name)
    s = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", s)
    return s.lower()


