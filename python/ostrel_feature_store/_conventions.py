"""What the Python door does with the tables callers usually have, and what it says about them.

The store reads a long-form table with lower-case columns `symbol`, `ts`, `open` ... `volume`
and computes exactly what it is given. Callers more often hold one symbol's bars with a
DatetimeIndex and capitalised columns, and the store's silent rules (a misspelt extra gives an
all-missing column, a non-finite price skips the bar) leave them with a wrong table and no word.
This module bridges the two without changing a number: it renames what is unambiguous, supplies
the symbol of a one-symbol frame, puts the result back on the caller's rows when asked, and
warns (or, strictly, refuses) where the store would stay silent.

Every check is vectorised over whole columns; the only per-row Python work is in the rare
fallbacks named below.
"""

from __future__ import annotations

import difflib
import json
import sys
import warnings
from typing import Any, Callable, Mapping, Optional

from ._check import Refused, findings


class FeatureStoreWarning(UserWarning):
    """Base of the warnings of `ostrel_feature_store`: the input is accepted, but the table it
    gives is probably not the one meant. `strict=True` turns them into `ValueError`."""


class SpecWarning(FeatureStoreWarning):
    """The feature spec names something the store ignores or answers with missing values."""


class DataWarning(FeatureStoreWarning):
    """The data has rows the indicators skip or read in an order that is probably not meant."""


# Names data vendors and charting packages give the bar time; read as `ts` when no `ts` exists.
TS_ALIASES = ("date", "datetime", "timestamp", "time")


def _store_columns() -> tuple[tuple[str, ...], tuple[str, ...]]:
    """(every column the store reads, the candle's price columns), from the columnar door."""
    from ._columnar import KNOWN, PRICE_COLUMNS  # imported late: the door imports this module

    return KNOWN, PRICE_COLUMNS


def _data_error(text: str) -> ValueError:
    return ValueError("data: " + text)


def _kind(obj: Any) -> str:
    """`pandas.DataFrame`, `polars.Series`, `numpy.ndarray`, ... for messages and dispatch."""
    return f"{type(obj).__module__.split('.', 1)[0]}.{type(obj).__name__}"


# --------------------------------------------------------------------------------------------
# Speaking


def _caller_level() -> int:
    """The stack level of the first frame outside this package, so a warning names the line of
    the caller's script rather than a line of the package."""
    level, frame = 1, sys._getframe(1)
    while frame is not None and frame.f_globals.get("__name__", "").startswith(
        "ostrel_feature_store"
    ):
        level += 1
        frame = frame.f_back  # type: ignore[assignment]
    return level


def speak(findings: list[tuple[type[FeatureStoreWarning], str]], strict: bool) -> None:
    """Warns once per finding, or with `strict` raises one `ValueError` holding them all."""
    if not findings:
        return
    if strict:
        raise ValueError("strict: " + "\n".join(text for _, text in findings))
    level = _caller_level()
    for category, text in findings:
        warnings.warn(text, category, stacklevel=level)


def spec_findings(spec_text: str) -> list[tuple[type[FeatureStoreWarning], str]]:
    """What the store would accept without a word; what it refuses, its own error reports (with
    the close names added as a note by `add_hint`)."""
    try:
        found = findings(spec_text)
    except ValueError:  # not JSON at all: the store's own parse error says where
        return []
    return [(SpecWarning, str(text)) for text in found if not isinstance(text, Refused)]


def single_universe_symbol(spec_text: Optional[str]) -> Optional[str]:
    """The one symbol of a specification whose universe lists exactly one."""
    if spec_text is None:
        return None
    try:
        spec = json.loads(spec_text)
    except ValueError:
        return None
    universe = spec.get("universe") if isinstance(spec, dict) else None
    if isinstance(universe, list) and len(universe) == 1 and isinstance(universe[0], str):
        return universe[0]
    return None


# --------------------------------------------------------------------------------------------
# Types the door does not take


def refuse_type(data: Any) -> None:
    """A `TypeError` naming what arrived and what to pass instead, for inputs that would
    otherwise reach the Arrow import with a message about streams."""
    kind = _kind(data)
    name = type(data).__name__
    if name == "Series" and kind.split(".")[0] in ("pandas", "polars"):
        raise TypeError(
            f"data is a {kind}; pass a DataFrame with the columns ts (or a DatetimeIndex), "
            "open, high, low, close, volume, for example "
            "series.to_frame('close').assign(open=..., high=..., low=..., volume=...)"
        )
    if kind == "numpy.ndarray":
        raise TypeError(
            "data is a numpy.ndarray; pass a dict of named columns, for example "
            "{'ts': ts, 'open': o, 'high': h, 'low': l, 'close': c, 'volume': v}"
        )
    if isinstance(data, (str, bytes, list, tuple)):
        raise TypeError(
            f"data is a {name}; pass a pandas or Polars DataFrame, a pyarrow Table, or a dict "
            "of numpy arrays (for a JSON document, use FeatureStore.command with build_batch)"
        )


# --------------------------------------------------------------------------------------------
# Names


def _store_names(names: list[Any], dtype_of: Callable[[Any], Any]) -> dict[Any, str]:
    """Caller's name -> store name: names equal to a known one but for case, and a usual name of
    the bar time (`Date`, ...) when there is no `ts`. An ambiguous match is an error."""
    known = _store_columns()[0]
    present = {n for n in names if n in known}
    by_lower: dict[str, list[Any]] = {}
    for n in names:
        if isinstance(n, str) and n not in known:
            by_lower.setdefault(n.lower(), []).append(n)
    out: dict[Any, str] = {}
    for k in known:
        hits = [] if k in present else by_lower.get(k, [])
        if len(hits) > 1:
            listed = " and ".join(f"`{h}`" for h in hits)
            raise _data_error(f"columns {listed} all match `{k}`; rename or drop all but one")
        if hits:
            out[hits[0]] = k
    if "ts" in present or "ts" in out.values():
        return out
    times = [n for n in names if isinstance(n, str) and n.lower() in TS_ALIASES and n not in out]
    if len(times) == 1:
        dtype = dtype_of(times[0])
        if not _time_like(dtype):
            raise _data_error(
                f"column `{times[0]}` would be read as `ts` but holds {dtype}; convert it "
                f"first, for example df['{times[0]}'] = pandas.to_datetime(df['{times[0]}'])"
            )
        out[times[0]] = "ts"
    return out


def _time_like(dtype: Any) -> bool:
    """Date-times or integers, in any of the table libraries' spellings."""
    text = str(dtype).lower()
    return (
        getattr(dtype, "kind", "O") in "iuM" or "datetime" in text or text.startswith("timestamp")
        or text.startswith(("int", "uint"))
    )


def _missing_symbol(kind: Optional[str]) -> ValueError:
    as_dict = f" or a dict {{'BTC': {kind}}} (push_table too)" if kind else ""
    return _data_error(
        f"missing column `symbol`; for one symbol's bars pass symbol='BTC' (build, plot){as_dict},"
        " or add a `symbol` column"
    )


# --------------------------------------------------------------------------------------------
# Input


class Layout:
    """What the door did to the caller's input, so the result can be put back on its rows."""

    def __init__(self) -> None:
        self.frame: Any = None  # the caller's pandas frame, for its index and row order
        self.symbol: Optional[str] = None  # set when a one-symbol frame was given its symbol
        self.adapted = False  # names matched by case, or `ts` read from the index or a date column
        # (library, table in the store's names, its one symbol or None), one per table read
        self.segments: list[tuple[str, Any, Optional[str]]] = []

    @property
    def align_default(self) -> bool:
        # A frame in the caller's layout rather than the store's (one symbol without `symbol`,
        # `ts` in the index or a date column, capitalised names) was refused before these
        # conventions, so its result can follow the caller's rows by default: then
        # `df["sma"] = ofs.build(spec, df)["Sma(3)"]` lands on the right rows.
        return self.frame is not None and (self.symbol is not None or self.adapted)


def read(
    data: Any, spec_text: Optional[str] = None, symbol: Optional[str] = None,
    default: Optional[str] = None, strict: bool = False,
) -> tuple[Any, Layout]:
    """`prepare`, then say what the store would pass over in the spec (when given) and data."""
    data, layout = prepare(data, spec_text, symbol, default)
    spec = spec_findings(spec_text) if spec_text is not None else []
    speak(spec + data_findings(layout), strict)
    return data, layout


def prepare(
    data: Any, spec_text: Optional[str] = None, symbol: Optional[str] = None,
    default: Optional[str] = None,
) -> tuple[Any, Layout]:
    """The input in the store's names, and its layout. `symbol` names the symbol of a frame
    without a `symbol` column (and is refused for one with it); without it, `default` or a
    specification whose universe lists one symbol supplies it."""
    refuse_type(data)
    layout = Layout()
    if symbol is not None:
        default = symbol
    elif default is None:
        default = single_universe_symbol(spec_text)
    kind = _kind(data)
    if kind == "pandas.DataFrame":
        return _pandas(data, layout, symbol, default), layout
    if kind in ("polars.DataFrame", "polars.LazyFrame"):
        return _polars(data, layout, symbol, default), layout
    if kind in ("pyarrow.Table", "pyarrow.RecordBatch", "pyarrow.RecordBatchReader"):
        return _arrow(data, layout, symbol, default), layout
    if isinstance(data, Mapping):
        return _mapping(data, layout, symbol, default), layout
    if symbol is not None:
        raise TypeError(f"symbol= needs a DataFrame, a pyarrow Table or a dict; got {kind}")
    return data, layout


def _symbol_to_add(
    names: list[Any], layout: Layout, symbol: Optional[str], default: Optional[str],
    example: Optional[str],
) -> Optional[str]:
    """The symbol a table without a `symbol` column holds (None when it has one, or when it has
    no price column either and the store's own message says what is missing)."""
    if "symbol" in names:
        if symbol is not None:
            raise _data_error(
                "the data has its own `symbol` column; pass symbol= only for one without it"
            )
        return None
    if not _looks_like_bars(names):
        return None
    if default is None:
        raise _missing_symbol(example)
    layout.symbol = default
    return default


def _pandas_frame(df: Any, layout: Layout, own_symbol: Optional[str]) -> Any:
    """One pandas frame in the store's names: case, `ts` from a date column or the index."""
    columns = list(df.columns)
    levels = list(df.index.names)

    def dtype_of(n: Any) -> Any:
        return getattr(df[n], "dtype", None) if n in columns else df.index.get_level_values(n).dtype

    renames = _store_names(columns + levels, dtype_of)
    index_renames = {n: renames.pop(n) for n in list(renames) if n in levels and n not in columns}
    if "ts" not in columns + levels + list(renames.values()) + list(index_renames.values()):
        times = [
            i for i, n in enumerate(levels)
            if n not in index_renames and _time_like(df.index.get_level_values(i).dtype)
            and getattr(df.index.get_level_values(i).dtype, "kind", "M") not in "iu"
        ]
        if len(times) == 1:
            index_renames[levels[times[0]]] = "ts"
    if renames:
        df = df.rename(columns=renames)
    if index_renames:
        df = df.rename_axis(index=[index_renames.get(n, n) for n in levels])
    layout.adapted |= bool(renames or index_renames)
    if own_symbol is not None and ("symbol" in df.columns or "symbol" in df.index.names):
        raise _data_error(
            f"{own_symbol}: the frame has its own `symbol` column; pass symbol= only for a "
            "frame without one"
        )
    layout.segments.append(("pandas", df, own_symbol))
    return df


def _looks_like_bars(names: list[Any]) -> bool:
    return any(isinstance(n, str) and n.lower() in _store_columns()[1] for n in names)


def _pandas(df: Any, layout: Layout, symbol: Optional[str], default: Optional[str]) -> Any:
    layout.frame = df
    names = [
        n.lower() if isinstance(n, str) else n for n in list(df.columns) + list(df.index.names)
    ]
    own = _symbol_to_add(names, layout, symbol, default, "df")
    return _pandas_frame(df, layout, None) if own is None else {own: _pandas_frame(df, layout, own)}


def _mapping(d: Mapping[Any, Any], layout: Layout, symbol: Optional[str],
             default: Optional[str]) -> Any:
    if not d:
        return d
    values = list(d.values())
    other = sorted({
        _kind(v) for v in values
        if _kind(v).endswith(("DataFrame", "Table")) and not _kind(v).startswith("pandas.")
    })
    if other:
        raise TypeError(
            f"a dict of symbols takes pandas DataFrames or dicts of arrays, got {', '.join(other)};"
            " pass one table with a `symbol` column instead"
        )
    frames = [v for v in values if _kind(v) == "pandas.DataFrame" or isinstance(v, Mapping)]
    if len(frames) == len(values):  # symbol -> frame
        if symbol is not None:
            raise _data_error("symbol= names the symbol of one frame; a dict of frames has its own")
        out = {}
        for sym, frame in d.items():
            own = sym if isinstance(sym, str) else None
            if _kind(frame) == "pandas.DataFrame":
                out[sym] = _pandas_frame(frame, layout, own)
            else:
                out[sym] = _columns_dict(frame, layout, own)
        return out
    if frames:
        kinds = sorted({_kind(v) for v in values})
        raise TypeError(
            f"data mixes frames with other values ({', '.join(kinds)}); pass either a dict of "
            "columns {'ts': ..., 'close': ...} or a dict of frames {'BTC': df, ...}"
        )
    d = _columns_dict(d, layout, None)
    if "symbol" not in d and not any(k in _store_columns()[0] for k in d):
        names = ", ".join(repr(k) for k in list(d)[:5])
        raise _data_error(
            f"the dict's keys ({names}) are neither columns (ts, open, high, low, close, volume) "
            "nor symbols mapped to frames"
        )
    own = _symbol_to_add(list(d), layout, symbol, default, "{'ts': ..., 'close': ...}")
    if own is None:
        return d
    layout.segments[-1] = ("numpy", d, own)
    return {own: d}


def _columns_dict(
    d: Mapping[Any, Any], layout: Layout, own_symbol: Optional[str]
) -> dict[Any, Any]:
    renames = _store_names(list(d), lambda n: getattr(d[n], "dtype", None))
    out = {renames.get(n, n): v for n, v in d.items()}
    layout.segments.append(("numpy", out, own_symbol))
    return out


def _polars(df: Any, layout: Layout, symbol: Optional[str], default: Optional[str]) -> Any:
    import polars as pl

    if type(df).__name__ == "LazyFrame":
        df = df.collect()
    renames = _store_names(list(df.columns), lambda n: df.schema[n])
    if renames:
        df = df.rename(renames)
    own = _symbol_to_add(list(df.columns), layout, symbol, default, None)
    if own is not None:
        df = df.with_columns(pl.lit(own, dtype=pl.String).alias("symbol"))
    layout.segments.append(("polars", df, own))
    return df


def _arrow(t: Any, layout: Layout, symbol: Optional[str], default: Optional[str]) -> Any:
    import numpy as np
    import pyarrow as pa

    if type(t).__name__ in ("RecordBatchReader", "RecordBatch"):
        from . import _columnar  # late: _columnar imports this module

        t = _columnar._checked_arrow(t)  # each batch held to the stream's schema
    renames = _store_names(list(t.column_names), lambda n: t.schema.field(n).type)
    if renames:
        t = t.rename_columns([renames.get(n, n) for n in t.column_names])
    own = _symbol_to_add(list(t.column_names), layout, symbol, default, None)
    if own is not None:
        codes = pa.array(np.zeros(t.num_rows, dtype=np.int32))
        t = t.append_column("symbol", pa.DictionaryArray.from_arrays(codes, pa.array([own])))
    layout.segments.append(("arrow", t, own))
    return t


# --------------------------------------------------------------------------------------------
# Data findings


def _arrow_of(values: Any) -> Any:
    """The Arrow array (or chunked array) behind a symbol column, or None."""
    if _kind(values).startswith("pyarrow."):
        return values
    to_arrow = getattr(getattr(values, "array", None), "__arrow_array__", None)
    if to_arrow is None:
        return None
    try:  # a pyarrow-backed pandas column: read in Arrow, without Python strings
        return to_arrow()
    except (TypeError, ValueError, NotImplementedError):
        return None


def _take(values: Any, rows: Any) -> list[Any]:
    """The symbols at some rows, as Python values."""
    import numpy as np

    arrow = _arrow_of(values)
    if arrow is not None:
        return list(arrow.take(np.asarray(rows, dtype=np.int64)).to_pylist())
    if _kind(values).startswith("polars."):
        return list(values.gather(rows).to_list())
    if not hasattr(values, "take"):  # a list in a dict of columns
        values = np.asarray(values, dtype=object)
    return list(values.take(np.asarray(rows, dtype=np.int64)))  # Series, Index or ndarray


def _has_null(values: Any) -> bool:
    """Whether a symbol column holds a null (None, NaN or an Arrow null)."""
    arrow = _arrow_of(values)
    if arrow is not None:
        return bool(arrow.null_count)
    if _kind(values).startswith("polars."):
        return bool(values.null_count())
    if hasattr(values, "isna"):  # pandas Series or Index
        return bool(values.isna().any())
    return any(v is None for v in values)


def _grouped_changes(values: Any) -> Any:
    """Per pair of adjacent rows, whether the symbol changes; None unless every symbol's rows
    are one run (then each symbol's rows are exactly the adjacent pairs without a change)."""
    import numpy as np

    arrow = _arrow_of(values)
    if arrow is not None and not _is_dictionary(arrow):
        import pyarrow as pa
        import pyarrow.compute as pc

        if isinstance(arrow, pa.ChunkedArray):
            arrow = arrow.combine_chunks()
        n = len(arrow)
        change = np.asarray(
            pc.not_equal(arrow.slice(1), arrow.slice(0, max(n - 1, 0))).to_numpy(
                zero_copy_only=False
            ),
            dtype=bool,
        )
    elif _kind(values).startswith("polars."):
        n = len(values)
        change = (values.slice(1) != values.slice(0, max(n - 1, 0))).to_numpy()
    else:
        change = np.diff(_codes(values)[0]) != 0
    starts = np.concatenate([[0], np.flatnonzero(change) + 1])
    # Many runs mean rows interleaved by symbol: grouping them is the caller's sort's job.
    if len(starts) > 100_000 or len(set(_take(values, starts))) != len(starts):
        return None
    return change


def _is_dictionary(arrow: Any) -> bool:
    import pyarrow as pa

    return bool(pa.types.is_dictionary(arrow.type))


def _codes(values: Any) -> tuple[Any, list[Any]]:
    """Per row, a small integer naming its symbol, and the symbol of each integer."""
    import numpy as np

    kind = _kind(values)
    arrow = _arrow_of(values)
    if arrow is not None:
        import pyarrow as pa

        chunked = arrow if isinstance(arrow, pa.ChunkedArray) else pa.chunked_array([arrow])
        if pa.types.is_dictionary(chunked.type):
            chunked = chunked.unify_dictionaries()
        else:
            chunked = chunked.dictionary_encode()
        if chunked.num_chunks == 0:
            return np.zeros(0, dtype=np.int64), []
        whole = chunked.combine_chunks()
        codes = np.asarray(whole.indices.to_numpy(zero_copy_only=False))
        return codes, whole.dictionary.to_pylist()
    if kind.startswith("polars."):
        values = values.to_numpy()
    try:
        import pandas as pd

        cat = values.cat if hasattr(values, "cat") else None
        if cat is not None:
            return np.asarray(cat.codes), list(cat.categories)
        codes, uniques = pd.factorize(np.asarray(values, dtype=object))
        return np.asarray(codes), list(uniques)
    except ImportError:
        uniques, codes = np.unique(np.asarray(values).astype(str), return_inverse=True)
        return codes, [str(u) for u in uniques]


def _ts_ints(values: Any) -> Any:
    import numpy as np

    if _kind(values).startswith("pyarrow."):
        import pyarrow as pa

        if pa.types.is_timestamp(values.type):
            values = values.cast(pa.int64())
        values = values.to_numpy()
    elif _kind(values).startswith("polars."):
        values = values.to_physical().to_numpy()
    elif hasattr(values, "array") and hasattr(values.array, "asi8"):
        if values.isna().any():
            return None  # NaT: the store refuses it, naming the row
        return np.asarray(values.array.asi8)
    arr = np.asarray(values)
    if arr.dtype.kind == "M":
        if np.isnat(arr).any():
            return None
        return arr.view(np.int64)
    if arr.dtype.kind not in "iu":
        return None  # the store refuses it with its own message
    return arr


def _floats(values: Any) -> Any:
    """A float column as numpy; None for other types and for columns with nulls (the store
    refuses those itself, naming the row)."""
    import numpy as np

    kind = _kind(values)
    if kind.startswith("pyarrow."):
        if values.null_count:
            return None
        values = values.to_numpy()
    elif kind.startswith("polars."):
        if values.null_count():
            return None
        values = values.to_numpy()
    elif hasattr(values, "to_numpy"):
        if not isinstance(values.dtype, np.dtype):  # nullable pandas column
            if values.isna().any():
                return None
            values = values.to_numpy(dtype=np.float64) if values.dtype.kind == "f" else None
        else:
            values = values.to_numpy()
    arr = np.asarray(values)
    return arr if arr.dtype.kind == "f" else None


def _columns_of(segment: tuple[str, Any, Optional[str]]) -> tuple[Any, Any, Optional[str]]:
    """(column getter, symbol column or None, fixed symbol) of a normalised input."""
    kind, obj, own = segment
    if kind == "pandas":
        def get(n: str) -> Any:
            if n in obj.columns:
                col = obj[n]
                return col if hasattr(col, "dtype") else None
            if n in obj.index.names:
                return obj.index.get_level_values(n)
            return None
    elif kind == "numpy":
        def get(n: str) -> Any:
            return obj.get(n)
    elif kind == "polars":
        def get(n: str) -> Any:
            return obj.get_column(n) if n in obj.columns else None
    else:
        def get(n: str) -> Any:
            return obj.column(n) if n in obj.column_names else None
    return get, (None if own is not None else get("symbol")), own


def data_findings(layout: Layout) -> list[tuple[type[FeatureStoreWarning], str]]:
    """Non-finite prices, and timestamps that go backwards or repeat within a symbol."""
    import numpy as np

    out: list[tuple[type[FeatureStoreWarning], str]] = []
    for segment in layout.segments:
        get, sym_col, own = _columns_of(segment)

        def where(row: int) -> str:
            return f"symbol {own if own is not None else _take(sym_col, [row])[0]}"

        for name in _store_columns()[1]:
            col = get(name)
            arr = _floats(col) if col is not None else None
            if arr is None or arr.size == 0:
                continue
            if np.isfinite(np.add.reduce(arr)):  # NaN and infinities survive a sum
                continue
            bad = ~np.isfinite(arr)
            if not bad.any():  # the sum overflowed, the values are fine
                continue
            first = int(bad.argmax())
            out.append((DataWarning, (
                f"data: {int(bad.sum())} row(s) with a non-finite {name} (first: {where(first)}, "
                f"row {first}); indicators skip such bars without a value"
            )))
        ts_col = get("ts")
        ts = _ts_ints(ts_col) if ts_col is not None else None
        if ts is None or len(ts) < 2 or (sym_col is not None and _has_null(sym_col)):
            continue  # a null symbol is the store's error to report, not a time order
        step = np.diff(ts)
        if (step > 0).all():  # strictly increasing overall: so is every symbol's subsequence
            continue
        order = None
        pairs = np.flatnonzero(step <= 0)  # adjacent rows whose time does not rise
        if own is not None or sym_col is None:
            same = np.ones(len(pairs), dtype=bool)
        elif len(pairs) <= 100_000 and (change := _grouped_changes(sym_col)) is not None:
            same = ~change[pairs]  # rows grouped by symbol: few pairs, at the boundaries
        else:  # interleaved symbols: gather each symbol's rows, keeping their order
            codes = _codes(sym_col)[0]
            # Few symbols: 16-bit keys make numpy's stable sort a radix sort.
            keys = codes.astype(np.uint16) if codes.max(initial=0) < 65536 else codes
            order = np.argsort(keys, kind="stable")
            ts, codes = ts[order], codes[order]
            step = np.diff(ts)
            pairs = np.flatnonzero((step <= 0) & (codes[1:] == codes[:-1]))
            same = np.ones(len(pairs), dtype=bool)
        for test, what, effect in (
            (step[pairs] < 0, "goes back in time", "the store computes in row order"),
            (step[pairs] == 0, "repeats a timestamp", "each row is a separate bar"),
        ):
            hits = pairs[same & test]
            if len(hits):
                row = int(hits[0]) + 1
                if order is not None:
                    row = int(order[row])
                out.append((DataWarning, (
                    f"data: {len(hits)} row(s) where `ts` {what} within a symbol (first: "
                    f"{where(row)}, row {row}); {effect}, so sort the rows by time and drop "
                    "duplicates first"
                )))
    return out


# --------------------------------------------------------------------------------------------
# Output on the caller's rows


def place(result: Any, layout: Layout, align: Optional[bool]) -> Any:
    """The result as built, or on the caller's rows (`align`; by default for a pandas frame that
    came in the caller's layout rather than the store's)."""
    if layout.align_default if align is None else align:
        return _aligned(result, layout)
    return result


def _aligned(result: Any, layout: Layout) -> Any:
    """The feature and label columns of a pandas result on the caller's index and rows; rows
    the build dropped (warm-up "skip", `window`) hold NaN."""
    import numpy as np
    import pandas as pd

    frame = layout.frame
    if frame is None or _kind(result) != "pandas.DataFrame":
        raise TypeError("align=True needs a pandas DataFrame as data")
    n = len(frame)
    features = result.iloc[:, 2:]
    pos = _positions(result, layout)
    values = np.full((n, features.shape[1]), np.nan)
    values[pos] = features.to_numpy(dtype=np.float64)
    return pd.DataFrame(values, index=frame.index, columns=features.columns)


def _positions(result: Any, layout: Layout) -> Any:
    """For every result row, the position of its row in the caller's frame."""
    import numpy as np

    _, sym_col, own = _columns_of(layout.segments[0])
    n = len(layout.frame)
    if own is not None:
        codes, names = np.zeros(n, dtype=np.int64), [own]
    else:
        codes, names = _codes(sym_col)
        codes = np.asarray(codes, dtype=np.int64)
    # The result lists symbols in byte order, each symbol's rows in arrival order.
    rank = np.empty(len(names), dtype=np.int64)
    rank[np.argsort(np.array([s.encode() for s in names], dtype=object), kind="stable")] = (
        np.arange(len(names))
    )
    order = np.argsort(rank[codes], kind="stable") if len(names) > 1 else np.arange(n)
    if len(result) == n:
        return order
    # Rows were dropped: match each symbol's result rows to its input rows by `ts`, in order.
    get, _, _ = _columns_of(layout.segments[0])
    in_ts = _ts_ints(get("ts"))[order]
    out_ts = _ts_ints(result["ts"])
    in_sym = np.asarray(names, dtype=object)[codes[order]]
    out_sym = np.asarray(result["symbol"], dtype=object)
    pos = np.empty(len(result), dtype=np.int64)
    start_in = start_out = 0
    for name in sorted(names, key=lambda s: s.encode()):
        m_in = int((in_sym == name).sum())
        m_out = int((out_sym == name).sum())
        a = in_ts[start_in:start_in + m_in]
        b = out_ts[start_out:start_out + m_out]
        local = _match(a, b)
        pos[start_out:start_out + m_out] = order[start_in + local]
        start_in += m_in
        start_out += m_out
    return pos


def _match(a: Any, b: Any) -> Any:
    """Positions in `a` of the subsequence `b` (both per-symbol `ts`)."""
    import numpy as np

    if len(b) and len(a) >= len(b) and (a[len(a) - len(b):] == b).all():
        return np.arange(len(a) - len(b), len(a))  # a window keeps each symbol's last rows
    if (np.diff(a) > 0).all():
        idx = np.searchsorted(a, b)
        if (idx < len(a)).all() and (a[np.minimum(idx, len(a) - 1)] == b).all():
            return idx
    # Unsorted or repeated times (already warned about): walk both in order.
    out, j = [], 0
    for i, x in enumerate(a.tolist()):
        if j < len(b) and x == b[j]:
            out.append(i)
            j += 1
    if j < len(b):
        raise ValueError(
            "align: the result's `ts` cannot be placed on the input rows; build with align=False"
        )
    return np.asarray(out, dtype=np.int64)


# --------------------------------------------------------------------------------------------
# Hints on the store's errors


def missing_column_note(error: BaseException, data: Any) -> None:
    """A note on "missing column" errors listing the caller's columns and the conventions."""
    text = str(error.args[0]) if error.args else ""
    if "missing column `" not in text:
        return
    names: list = []
    kind = _kind(data)
    if kind == "pandas.DataFrame":
        names = list(data.columns) + [n for n in data.index.names if n is not None]
    elif hasattr(data, "column_names"):
        names = list(data.column_names)
    elif hasattr(data, "columns"):
        names = list(data.columns)
    elif isinstance(data, Mapping):
        names = list(data)
    wanted = text.split("missing column `", 1)[1].split("`", 1)[0]
    near = difflib.get_close_matches(wanted, [str(n).lower() for n in names], n=1)
    hint = f" (`{near[0]}` is close)" if near else ""
    shown = ", ".join(str(n) for n in names[:12]) or "none"
    error.add_note(
        f"the data's columns: {shown}{hint}. Names match without regard to case; `ts` may also "
        "come from a DatetimeIndex or a date/datetime/timestamp/time column"
    )
