"""The columnar interface: tables in (pandas, Polars, Arrow, numpy), tables out, no JSON text.

The optional libraries (numpy, pandas, polars, pyarrow) are imported only inside the functions
that need them, so importing the package never requires them.
"""

from __future__ import annotations

import json
from typing import Any, Mapping, Optional

from . import _conventions
from . import _ostrel_feature_store as _native

# Columns of the long form the store reads; any other column is ignored.
PRICE_COLUMNS = ("open", "high", "low", "close", "volume")
DERIV_COLUMNS = (
    "funding_rate",
    "mark_price",
    "index_price",
    "futures_price",
    "open_interest",
    "long_size",
    "short_size",
    "taker_buy_volume",
    "taker_sell_volume",
    "long_liquidation",
    "short_liquidation",
)
LIST_COLUMNS = ("bids", "asks", "trades", "sections")
FEED_NUMBER_COLUMNS = ("reference",) + DERIV_COLUMNS
NUMBER_COLUMNS = PRICE_COLUMNS + FEED_NUMBER_COLUMNS
INTEGER_COLUMNS = ("ts", "deriv_timestamp", "section_timestamp")
KNOWN = ("symbol",) + INTEGER_COLUMNS + NUMBER_COLUMNS + LIST_COLUMNS


class _Meta:
    """What the caller gave, so the result comes back in the same kind and `ts` dtype."""

    def __init__(self, kind: str, ts_dtype: Any = None):
        self.kind = kind
        self.ts_dtype = ts_dtype


def _module_name(obj: Any) -> str:
    return type(obj).__module__.split(".", 1)[0]


def _is_pandas_frame(obj: Any) -> bool:
    return _module_name(obj) == "pandas" and type(obj).__name__ == "DataFrame"


def _is_polars_frame(obj: Any) -> bool:
    return _module_name(obj) == "polars" and type(obj).__name__ in ("DataFrame", "LazyFrame")


def _is_pyarrow(obj: Any) -> bool:
    return _module_name(obj) == "pyarrow"


def _data_error(text: str) -> ValueError:
    return ValueError("data: " + text)


# --------------------------------------------------------------------------------------------
# numpy and pandas columns


def _symbol_chunk(values: Any) -> tuple:
    """A symbol column as dictionary codes into its distinct strings."""
    import numpy as np

    arr = np.asarray(values)
    if arr.dtype.kind == "U":
        uniques, codes = np.unique(arr, return_inverse=True)
        return ("dict", np.ascontiguousarray(codes, dtype=np.int64), [str(u) for u in uniques])
    if arr.dtype.kind != "O":
        raise _data_error(f"column `symbol` must hold strings, found {arr.dtype}")
    try:
        import pandas as pd  # factorizes object arrays by hashing, without sorting
    except ImportError:
        pd = None
    if pd is None:
        bad = next((x for x in arr.tolist() if not isinstance(x, str)), None)
        if bad is not None or any(not isinstance(x, str) for x in arr.tolist()):
            raise _data_error(f"column `symbol` must hold strings, found {type(bad).__name__}")
        uniques, codes = np.unique(arr.astype(str), return_inverse=True)
        return ("dict", np.ascontiguousarray(codes, dtype=np.int64), [str(u) for u in uniques])
    codes, uniques = pd.factorize(arr, use_na_sentinel=True)
    if (codes < 0).any():
        raise _data_error(f"column `symbol` has a null at row {int((codes < 0).argmax())}")
    names = list(uniques)
    bad = [u for u in names if not isinstance(u, str)]
    if bad:
        raise _data_error(
            f"column `symbol` must hold strings, found {type(bad[0]).__name__} {bad[0]!r}"
        )
    return ("dict", np.ascontiguousarray(codes, dtype=np.int64), names)


# numpy's date-time units as Arrow timestamp formats; others are converted to milliseconds.
_ARROW_UNITS = {"s": "s", "ms": "m", "us": "u", "ns": "n"}


def _time_chunk(arr: Any, tz: str = "") -> tuple:
    """datetime64 values as Arrow timestamps; NaT is a null, as an Arrow null is."""
    import numpy as np

    unit = np.datetime_data(arr.dtype)[0]
    if unit not in _ARROW_UNITS:
        arr = arr.astype("datetime64[ms]")
        unit = "ms"
    arr = np.ascontiguousarray(arr)
    nat = np.isnat(arr)
    bits = np.packbits(~nat, bitorder="little") if nat.any() else None
    return ("time", arr.view(np.int64), bits, f"ts{_ARROW_UNITS[unit]}:{tz}")


def _ts_chunk(values: Any, meta: _Meta, name: str = "ts") -> Any:
    import numpy as np

    arr = np.asarray(values)
    if arr.dtype.kind == "M":
        meta.ts_dtype = arr.dtype
        return _time_chunk(arr)
    if arr.dtype.kind not in "iu":
        raise _data_error(f"column `{name}` must hold integers or timestamps, found {arr.dtype}")
    meta.ts_dtype = arr.dtype
    return np.ascontiguousarray(arr)


def _number_chunk(name: str, values: Any) -> Any:
    import numpy as np

    arr = np.asarray(values)
    if arr.dtype.kind not in "iuf" or arr.dtype.itemsize > 8 or arr.dtype == np.float16:
        raise _data_error(f"column `{name}` must hold numbers, found {arr.dtype}")
    return np.ascontiguousarray(arr)


def _list_type(name: str) -> Any:
    """The Arrow type a list column is read as when its values say nothing (all lists empty)."""
    import pyarrow as pa

    fields = {
        "bids": [("price", pa.float64()), ("size", pa.float64())],
        "asks": [("price", pa.float64()), ("size", pa.float64())],
        "trades": [("price", pa.float64()), ("size", pa.float64()), ("side", pa.string()),
                   ("timestamp", pa.int64())],
        "sections": [("change", pa.float64()), ("volume", pa.float64()),
                     ("new_high", pa.bool_()), ("new_low", pa.bool_())],
    }[name]
    return pa.list_(pa.struct(fields))


def _list_chunk(name: str, values: Any) -> Any:
    try:
        import pyarrow as pa
    except ImportError as e:  # pragma: no cover - depends on the environment
        raise ImportError(
            f"column `{name}` holds lists; reading it from pandas or numpy needs pyarrow "
            "(pip install 'ostrel_feature_store[arrow]')"
        ) from e
    chunks = _arrow_chunks(values, lambda t, pa: pa.types.is_list(t) or pa.types.is_large_list(t))
    if chunks is not None:
        return chunks
    try:
        arr = pa.array(list(values), from_pandas=True)
        # Lists that are all empty (or missing) carry no item type; they mean the column's own.
        if pa.types.is_null(arr.type) or (
            pa.types.is_list(arr.type) and pa.types.is_null(arr.type.value_type)
        ):
            arr = pa.array(list(values), type=_list_type(name), from_pandas=True)
        return arr
    except (pa.ArrowInvalid, pa.ArrowTypeError) as e:
        raise _data_error(f"column `{name}` cannot be read as a list of records: {e}") from None


def _pandas_series_chunk(name: str, s: Any, meta: _Meta) -> Any:
    """One pandas Series (or index level) as a column chunk."""
    import numpy as np
    import pandas as pd

    dtype = s.dtype
    if name == "symbol":
        if isinstance(dtype, pd.CategoricalDtype):
            cats = list(dtype.categories)
            if any(not isinstance(c, str) for c in cats):
                raise _data_error("column `symbol` must hold strings")
            codes = np.asarray(s.cat.codes if isinstance(s, pd.Series) else s.codes)
            if (codes < 0).any():
                raise _data_error(f"column `symbol` has a null at row {int((codes < 0).argmax())}")
            return ("dict", np.ascontiguousarray(codes), cats)
        chunks = _arrow_string_chunks(s)
        if chunks is not None:
            return chunks
        return _symbol_chunk(np.asarray(s, dtype=object))
    if name in LIST_COLUMNS:
        return _list_chunk(name, s)
    if isinstance(dtype, pd.DatetimeTZDtype):
        meta.ts_dtype = dtype if name == "ts" else meta.ts_dtype
        return _time_chunk(np.asarray(s.array.tz_convert("UTC").tz_localize(None)), str(dtype.tz))
    if name in FEED_NUMBER_COLUMNS and isinstance(dtype, np.dtype) and dtype.kind == "f":
        # pandas writes a missing value as NaN: in a feed column it means the step has no entry,
        # as the same frame read through Arrow (pa.Table.from_pandas) says with a null.
        arr = np.ascontiguousarray(s.to_numpy())
        nan = np.isnan(arr)
        if nan.any():
            return ("masked", arr, np.packbits(~nan, bitorder="little"))
        return arr
    if isinstance(dtype, pd.api.extensions.ExtensionDtype) and not isinstance(dtype, np.dtype):
        # Nullable columns: values plus a validity bitmap, so a missing value is reported as such.
        mask = np.asarray(s.isna())
        kind = getattr(dtype, "kind", "O")
        if kind not in "iuf":
            raise _data_error(f"column `{name}` must hold numbers, found {dtype}")
        target = np.float64 if kind == "f" else np.int64
        values = np.asarray(s.to_numpy(dtype=target, na_value=0))
        bits = np.packbits(~mask, bitorder="little")
        return ("masked", np.ascontiguousarray(values), bits)
    if name in INTEGER_COLUMNS:
        meta_target = meta if name == "ts" else _Meta("ignore")
        return _ts_chunk(s.to_numpy(), meta_target, name)
    return _number_chunk(name, s.to_numpy())


def _arrow_string_chunks(s: Any) -> Optional[list]:
    """The Arrow chunks of a pyarrow-backed string column, read in place; None otherwise."""
    return _arrow_chunks(s, lambda t, pa: pa.types.is_string(t) or pa.types.is_large_string(t))


def _arrow_chunks(s: Any, accept: Any) -> Optional[list]:
    """The Arrow chunks of a pyarrow-backed column whose type `accept`s, read in place (its
    type kept, even when no value shows it); None otherwise."""
    arr = getattr(s, "array", None)
    if arr is None or not hasattr(arr, "__arrow_array__"):
        return None
    try:
        import pyarrow as pa
    except ImportError:  # pragma: no cover - such a column implies pyarrow
        return None
    try:
        chunked = arr.__arrow_array__()
    except (TypeError, ValueError, NotImplementedError):
        return None
    t = chunked.type
    if not accept(t, pa):
        return None
    chunks = list(getattr(chunked, "chunks", [chunked]))
    return chunks or [pa.array([], type=t)]


def _pandas_columns(df: Any, meta: _Meta, symbol: Optional[str] = None) -> dict:
    """The known columns of one frame (columns or index levels) as chunks."""
    import numpy as np

    cols: dict = {}
    names = [n for n in df.index.names if n is not None]
    for n in names:
        if n in KNOWN and n not in df.columns:
            cols[n] = _pandas_series_chunk(n, df.index.get_level_values(n), meta)
    for n in df.columns:
        if isinstance(n, str) and n in KNOWN:
            if n in cols:
                raise _data_error(f"column `{n}` appears more than once")
            col = df[n]
            if not hasattr(col, "dtype"):
                raise _data_error(f"column `{n}` appears more than once")
            cols[n] = _pandas_series_chunk(n, col, meta)
    if symbol is not None:
        if "symbol" in cols:
            raise _data_error(f"{symbol}: a frame of a symbol map has its own `symbol` column")
        cols["symbol"] = ("dict", np.zeros(len(df), dtype=np.int32), [symbol])
    return cols


def _numpy_columns(d: Mapping, meta: _Meta, symbol: Optional[str] = None) -> dict:
    import numpy as np

    cols: dict = {}
    for n, v in d.items():
        if not isinstance(n, str) or n not in KNOWN:
            continue
        if n == "symbol":
            cols[n] = _symbol_chunk(v)
        elif n in LIST_COLUMNS:
            cols[n] = _list_chunk(n, v)
        elif n in INTEGER_COLUMNS:
            cols[n] = _ts_chunk(v, meta if n == "ts" else _Meta("ignore"), n)
        else:
            cols[n] = _number_chunk(n, v)
    if symbol is not None:
        if "symbol" in cols:
            raise _data_error(f"{symbol}: a table of a symbol map has its own `symbol` column")
        n = len(np.asarray(d["ts"])) if "ts" in d else 0
        cols["symbol"] = ("dict", np.zeros(n, dtype=np.int32), [symbol])
    return cols


def _merge_chunks(parts: list) -> list:
    """Per-symbol column dicts as one column list with a chunk per symbol (no copy)."""
    names: list = []
    for p in parts:
        for n in p:
            if n not in names:
                names.append(n)
    out = []
    for n in names:
        chunks = []
        for sym, p in parts_with_symbols(parts):
            if n not in p:
                raise _data_error(f"{sym}: missing column `{n}`")
            chunks.append(p[n])
        out.append((n, _common_dtype(chunks)))
    return out


def _common_dtype(chunks: list) -> list:
    """Numeric chunks of one column in one dtype (the native reader reads a column as one type):
    frames of a symbol map may hold integers in one and floats in another."""
    import numpy as np

    arrays = [c for c in chunks if isinstance(c, np.ndarray)]
    if len(arrays) != len(chunks) or len({a.dtype for a in arrays}) <= 1:
        return chunks
    if any(a.dtype.kind not in "iuf" for a in arrays):
        return chunks
    common = np.result_type(*arrays)
    if common.itemsize > 8 or common.kind not in "iuf":
        common = np.dtype(np.float64)
    return [np.ascontiguousarray(a, dtype=common) for a in arrays]


def parts_with_symbols(parts: list):
    for p in parts:
        yield p["symbol"][2][0], p


def _prepare(data: Any) -> tuple:
    """(source for the native build, meta) for every accepted kind of input."""
    if _is_pandas_frame(data):
        meta = _Meta("pandas")
        return list(_pandas_columns(data, meta).items()), meta
    if _is_polars_frame(data):
        if type(data).__name__ == "LazyFrame":
            data = data.collect()
        return data, _Meta("polars")
    if isinstance(data, Mapping):
        if not data:
            raise _data_error("missing column `symbol`")
        if "ts" in data or "symbol" in data:
            meta = _Meta("numpy")
            return list(_numpy_columns(data, meta).items()), meta
        parts = []
        meta = None
        for sym, frame in data.items():
            if not isinstance(sym, str):
                raise _data_error(f"symbol {sym!r} is not a string")
            if _is_pandas_frame(frame):
                meta = meta or _Meta("pandas")
                parts.append(_pandas_columns(frame, meta, sym))
            elif isinstance(frame, Mapping):
                meta = meta or _Meta("numpy")
                parts.append(_numpy_columns(frame, meta, sym))
            else:
                raise TypeError(
                    f"data[{sym!r}]: expected a pandas DataFrame or a dict of arrays, "
                    f"got {type(frame).__name__}"
                )
        return _merge_chunks(parts), meta
    if _is_pyarrow(data) and (hasattr(data, "__arrow_c_stream__") or hasattr(data, "to_reader")):
        return _checked_arrow(data), _Meta("arrow")
    if hasattr(data, "__arrow_c_stream__"):
        return data, _Meta("native")
    raise TypeError(
        "data must be a pandas or Polars DataFrame, a pyarrow Table or RecordBatchReader, an "
        "object with __arrow_c_stream__, a dict of numpy arrays, or a dict mapping each symbol "
        f"to a DataFrame; got {type(data).__name__}"
    )


def _checked_arrow(data: Any) -> Any:
    """A pyarrow table, batch or stream as a table whose every record batch has the stream's
    schema and passes pyarrow's own checks. A stream is read here, in Python, so an interrupt
    raised while it produces batches arrives as itself."""
    import pyarrow as pa

    if isinstance(data, pa.RecordBatchReader):
        schema = data.schema
        batches = []
        for batch in data:
            if not batch.schema.equals(schema):
                raise _data_error(_schema_difference(batch.schema, schema))
            batches.append(batch)
        data = pa.Table.from_batches(batches, schema=schema)
    elif isinstance(data, pa.RecordBatch):
        data = pa.Table.from_batches([data])
    elif not isinstance(data, pa.Table):
        return data
    try:
        data.validate()
    except pa.ArrowInvalid as e:
        raise _data_error(f"the Arrow table is not valid: {e}") from None
    return data


def _schema_difference(got: Any, want: Any) -> str:
    for field in want:
        i = got.get_field_index(field.name)
        if i < 0:
            return f"column `{field.name}` is missing from a record batch of the stream"
        if not got.field(i).type.equals(field.type):
            return (
                f"column `{field.name}` has type {got.field(i).type} in a record batch where the "
                f"stream's schema says {field.type}"
            )
    return "a record batch of the stream has other columns than its schema"


def source_of(data: Any) -> Any:
    """The native build's view of `data` (used by FeatureStore.push_table)."""
    return _prepare(_conventions.read(data)[0])[0]


def spec_text(spec: Any) -> str:
    if isinstance(spec, str):
        return spec
    if isinstance(spec, (bytes, bytearray)):
        return bytes(spec).decode("utf-8")
    if isinstance(spec, (Mapping, list)):
        return json.dumps(spec, allow_nan=True)
    raise TypeError(f"spec must be a dict or a JSON text, got {type(spec).__name__}")


def build(
    spec: Any, data: Any, *, threads: Optional[int] = None, symbol: Optional[str] = None,
    align: Optional[bool] = None, strict: bool = False,
) -> Any:
    """Build the feature table of a whole long-form table in one call.

    `spec` is a feature specification (a dict, or its JSON text). `data` is a pandas DataFrame
    in long form (a `symbol` column or index level, `ts`, `open`, `high`, `low`, `close`,
    `volume`, and optional feed columns), a dict mapping each symbol to such a frame (without
    `symbol`), a Polars DataFrame, a pyarrow Table or RecordBatchReader, any object with
    `__arrow_c_stream__`, or a dict of numpy arrays. Feeds ride along as columns: `reference`;
    the derivatives tick members (`funding_rate` ... `short_liquidation`, optional
    `deriv_timestamp`); `bids` and `asks` as list<struct<price, size>>; `trades` as
    list<struct<price, size, side, timestamp>>; `sections` as
    list<struct<change, volume, new_high, new_low>> with an optional `section_timestamp`.

    A date-time `ts` of any unit (with or without a time zone) reaches the members in
    milliseconds since the epoch, floored toward minus infinity; the result gives back the
    caller's own `ts` (type and values, sub-millisecond parts included). An integer `ts` is taken
    as given. In a pandas feed column (`reference`, the derivatives tick members) NaN means a
    missing entry, as a null does in Arrow.

    The result has the columns `symbol`, `ts`, then the feature and label columns, in the rows
    and with the numbers of the JSON `build_batch`; missing values are NaN (nulls in Arrow). It
    comes back in the caller's kind: pandas in, pandas out; Polars in, Polars out; Arrow in,
    pyarrow Table out; numpy in, a dict of numpy arrays out; any other Arrow stream gives the
    native `Table`, which every Arrow consumer takes without a copy.

    The interpreter lock is released while symbols are built on `threads` worker threads
    (default: the usable cores); the table is identical for any thread count. Errors raise
    `ValueError` with the store's messages.

    Conventions of the door (docs/conventions.md): column names match without regard to case
    where that is unambiguous; `ts` may come from a DatetimeIndex or a date/datetime/timestamp/
    time column; a frame without `symbol` holds one symbol's bars, named by `symbol` (default:
    the spec's universe when it lists one symbol). With `align=True` a pandas result holds only
    the feature and label columns, on the caller's index and rows (NaN for rows the build
    dropped); that is the default for a pandas frame in the caller's layout rather than the
    store's (no `symbol` column, `ts` from the index or a date column, names matched by case),
    so `df["sma"] = build(spec, df)["Sma(3)"]` lands on the right rows. What the store would pass
    over silently (a spec slip that `check_spec` finds, a non-finite price, `ts` going back or
    repeating within a symbol) is a `SpecWarning` or `DataWarning`; `strict=True` raises
    `ValueError` instead. The numbers are never changed.
    """
    text = spec_text(spec)
    data, layout = _conventions.read(data, text, symbol, strict=strict)
    return _conventions.place(build_long(text, data, threads), layout, align)


def build_long(text: str, data: Any, threads: Optional[int] = None) -> Any:
    """The build of a table already in the store's long form, without the door's conventions
    and warnings: for callers that make the table themselves (the indicator functions)."""
    source, meta = _prepare(data)
    return convert(_native._build_columns(text, source, threads), meta)


def convert(table: Any, meta: Optional[_Meta]) -> Any:
    kind = meta.kind if meta else "native"
    if kind == "pandas":
        return to_pandas(table, meta)
    if kind == "polars":
        return to_polars(table)
    if kind == "arrow":
        return to_arrow(table)
    if kind == "numpy":
        return to_numpy(table, meta)
    return table


# --------------------------------------------------------------------------------------------
# Results


def ts_unit(fmt: str) -> Optional[str]:
    """numpy's unit of a table's date-time ts (Arrow format `tsn:UTC` ...); None for integers."""
    if fmt.startswith("ts") and len(fmt) >= 4 and fmt[3] == ":":
        return {"s": "s", "m": "ms", "u": "us", "n": "ns"}[fmt[2]]
    return None


def _ts_array(table: Any, meta: Optional[_Meta]) -> Any:
    import numpy as np

    ts = np.asarray(table.ts())
    dtype = meta.ts_dtype if meta else None
    fmt = table.ts_format
    unit = ts_unit(fmt)
    if unit is not None:
        # Date-times come back in the unit the table holds them in, then in the caller's dtype.
        times = ts.view(f"datetime64[{unit}]")
        if dtype is None and fmt[4:]:
            import pandas as pd

            return pd.to_datetime(times).tz_localize("UTC").tz_convert(fmt[4:])
        if dtype is None or (isinstance(dtype, np.dtype) and dtype == times.dtype):
            return times
        if isinstance(dtype, np.dtype):
            return times.astype(dtype)
        import pandas as pd  # a timezone-aware pandas dtype

        index = pd.DatetimeIndex(times).tz_localize("UTC").tz_convert(dtype.tz)
        return index.as_unit(dtype.unit)
    if dtype is None:
        return ts
    if isinstance(dtype, np.dtype):
        # datetime64 shares int64's storage; other integer types are converted back.
        return ts.view(dtype) if dtype.kind == "M" else ts.astype(dtype, copy=False)
    import pandas as pd  # a timezone-aware pandas dtype

    return pd.DatetimeIndex(ts.view(f"datetime64[{dtype.unit}]")).tz_localize("UTC").tz_convert(
        dtype.tz
    )


def to_pandas(table: Any, meta: Optional[_Meta] = None) -> Any:
    """The table as a pandas DataFrame: `symbol` (categorical), `ts`, then the columns, whose
    cells are the table's own (no copy)."""
    import numpy as np
    import pandas as pd

    values = np.asarray(table.values())
    columns = table.columns
    codes = np.asarray(table.symbol_codes())
    symbols = table.symbols
    # A categorical symbol column: one small code per row instead of one string per row.
    sym = pd.Categorical.from_codes(codes.astype(np.int32), categories=pd.Index(symbols, dtype=object))
    frame = pd.DataFrame(values.T, columns=pd.Index(columns, dtype=object), copy=False)
    frame.insert(0, "ts", _ts_array(table, meta), allow_duplicates=True)
    frame.insert(0, "symbol", sym, allow_duplicates=True)
    return frame


def to_arrow(table: Any) -> Any:
    """The table as a pyarrow Table (the feature columns are shared, not copied)."""
    import pyarrow as pa

    return pa.RecordBatchReader.from_stream(table).read_all()


def to_polars(table: Any) -> Any:
    """The table as a Polars DataFrame."""
    import polars as pl

    return pl.DataFrame(table)


def to_numpy(table: Any, meta: Optional[_Meta] = None) -> dict:
    """A dict of numpy arrays: `symbol` (object), `ts`, then one float64 array per column."""
    import numpy as np

    values = np.asarray(table.values())
    codes = np.asarray(table.symbol_codes())
    symbols = table.symbols
    out = {
        "symbol": np.array(symbols, dtype=object)[codes] if symbols else np.array([], dtype=object),
        "ts": _ts_array(table, meta),
    }
    for i, name in enumerate(table.columns):
        out.setdefault(name, values[i])
    return out
