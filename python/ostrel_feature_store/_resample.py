"""Resampling: trades or candles into bars of a longer timeframe, in the caller's table kind.

The native core cuts the bars; this module only says which columns are prices and puts each
bar's trades back beside it as the `trades` feed. Table libraries are imported inside the
functions that need them.
"""

from __future__ import annotations

import datetime
from typing import Any, Optional, Union

from . import _columnar, _conventions
from . import _ostrel_feature_store as _native

_CANDLE_PRICES = ("open", "high", "low", "close")
_TRADE_FIELDS = ("price", "size", "side")


def _names(data: Any) -> list[Any]:
    """The column names of any accepted input (of its first frame for a dict of frames)."""
    kind = _conventions._kind(data)
    if kind == "pandas.DataFrame":
        return list(data.columns) + [n for n in data.index.names if n is not None]
    if kind in ("polars.DataFrame", "polars.LazyFrame"):
        return list(data.collect_schema().names() if kind.endswith("LazyFrame") else data.columns)
    if kind.startswith("pyarrow."):
        return list(data.schema.names)
    if isinstance(data, dict) and data:
        first = next(iter(data.values()))
        if not hasattr(first, "__len__") or isinstance(first, (dict,)) or _conventions._kind(
            first
        ) == "pandas.DataFrame":
            return _names(first) if not isinstance(first, dict) else list(first)
        return list(data)
    return []


def _lookup(names: list[Any]) -> dict[str, Any]:
    """Lower-case name -> the caller's name, for the trade fields."""
    out: dict[str, Any] = {}
    for n in names:
        if isinstance(n, str) and n.lower() in _TRADE_FIELDS + _CANDLE_PRICES + ("volume",):
            out.setdefault(n.lower(), n)
    return out


def _is_trades(data: Any) -> bool:
    found = _lookup(_names(data))
    return "price" in found and "size" in found and not any(p in found for p in _CANDLE_PRICES)


def _trades_as_candles(data: Any) -> Any:
    """A table of trades with the columns of candles of one price: open, high, low and close the
    trade's price, volume its size (so the core cuts trades and candles alike)."""
    kind = _conventions._kind(data)
    if kind == "pandas.DataFrame":
        found = _lookup(_names(data))
        price = data[found["price"]]
        return data.assign(**{p: price for p in _CANDLE_PRICES}, volume=data[found["size"]])
    if kind in ("polars.DataFrame", "polars.LazyFrame"):
        import polars as pl

        if kind.endswith("LazyFrame"):
            data = data.collect()
        found = _lookup(list(data.columns))
        price = pl.col(found["price"]).cast(pl.Float64)
        return data.with_columns(
            *[price.alias(p) for p in _CANDLE_PRICES],
            pl.col(found["size"]).cast(pl.Float64).alias("volume"),
        )
    if kind.startswith("pyarrow."):
        import pyarrow as pa

        t = _columnar._checked_arrow(data)
        found = _lookup(list(t.schema.names))
        price = t.column(found["price"])
        for p in _CANDLE_PRICES:
            t = t.append_column(p, price)
        return t.append_column("volume", t.column(found["size"]))
    if isinstance(data, dict):
        if data and all(
            isinstance(v, dict) or _conventions._kind(v) == "pandas.DataFrame"
            for v in data.values()
        ):
            return {k: _trades_as_candles(v) for k, v in data.items()}
        found = _lookup(list(data))
        price = data[found["price"]]
        return {**data, **{p: price for p in _CANDLE_PRICES}, "volume": data[found["size"]]}
    return data


def _offset_text(offset: Union[str, datetime.timedelta, None]) -> Optional[str]:
    if offset is None or isinstance(offset, str):
        return offset
    if isinstance(offset, datetime.timedelta):  # pandas.Timedelta is one too
        micros = (offset.days * 86_400 + offset.seconds) * 1_000_000 + offset.microseconds
        if micros % 1000:
            raise ValueError(f"offset {offset} is not a whole number of milliseconds")
        return f"{micros // 1000}ms"
    raise TypeError(f"offset must be a text such as '22h' or a timedelta, got {type(offset).__name__}")


def resample(
    data: Any, timeframe: str, *, offset: Union[str, datetime.timedelta, None] = None,
    unit: str = "ms", symbol: Optional[str] = None, keep_trades: bool = True,
) -> Any:
    """Bars of `timeframe` ("1s", "1m", "5m", "15m", "1h", "4h", "1d", "1w", any whole number
    of ms, s, m, h, d or w) from trades or from shorter bars, in the kind of table given.

    `data` is what `build` takes: pandas, Polars, pyarrow, a dict of numpy arrays or a dict of
    frames per symbol, in long form with `symbol` (a table without it is one symbol, named by
    `symbol`, and comes back without it). Candles have `ts`, `open`, `high`, `low`, `close`,
    `volume`; trades have `ts` (or `timestamp`), `price`, `size` and `side`.

    A bar covers [start, start + timeframe) and its `ts` is its start (its open time): buckets
    are aligned to the Unix epoch in UTC, moved by `offset` ("22h": days from 22:00; "4d": weeks
    from Monday, since the epoch was a Thursday and a plain "1w" starts on Thursday). A bucket
    with no step gives no bar. A bar has the open of its first step, the highest high, the lowest
    low, the close of its last step and the volumes (sizes) summed; a missing value in a step
    makes that field of its bar missing. With trades and `keep_trades`, the bar's trades come
    along as the `trades` column (list<struct<price, size, side, timestamp>>, in their order),
    the feed the trade-flow indicators read (needs pyarrow).

    Integer `ts` counts `unit` ("s", "ms", "us", "ns") since the epoch and stays an integer;
    date-time `ts` comes back as date-times of its own type. Each symbol's steps must be in time
    order, and candles may not repeat a `ts`; both are refused with `ValueError` (trades may
    share one).
    """
    if not isinstance(timeframe, str):
        raise TypeError(f"timeframe must be a text such as '1h', got {type(timeframe).__name__}")
    trades = _is_trades(data)
    if trades:
        data = _trades_as_candles(data)
    had_symbol = "symbol" in [n.lower() if isinstance(n, str) else n for n in _names(data)]
    data, _ = _conventions.prepare(data, None, symbol, default="" if symbol is None else None)
    source, meta = _columnar._prepare(data)
    table, counts = _native._resample(source, timeframe, _offset_text(offset), unit, trades)
    out = _columnar.convert(table, meta)
    if keep_trades and (trades or "trades" in _names(data)):
        out = _with_trades(out, data, meta, counts, trades)
    if not had_symbol and symbol is None:
        out = _drop_symbol(out)
    return out


def _arrow_table(data: Any) -> Any:
    """The columns of the prepared input that a trade keeps, as one pyarrow Table (frames of a
    symbol map one after another)."""
    import pyarrow as pa

    kind = _conventions._kind(data)
    if kind == "pandas.DataFrame":
        levels = [n for n in data.index.names if n is not None and n not in data.columns]
        columns: dict[Any, Any] = {}
        for n in list(data.columns) + levels:
            if n in ("symbol", "ts", "trades") or (
                isinstance(n, str) and n.lower() in _TRADE_FIELDS
            ):
                values = data[n] if n in data.columns else data.index.get_level_values(n)
                columns[n] = _pandas_arrow(values)
        return pa.table(columns)
    if kind == "polars.DataFrame":
        return data.to_arrow()
    if kind.startswith("pyarrow."):
        return _columnar._checked_arrow(data)
    if isinstance(data, dict) and "ts" not in data and "symbol" not in data:
        import numpy as np

        parts = []
        for sym, frame in data.items():
            t = _arrow_table(frame)
            codes = pa.array(np.zeros(t.num_rows, dtype=np.int32))
            parts.append(t.append_column(
                "symbol", pa.DictionaryArray.from_arrays(codes, pa.array([sym], pa.string()))))
        return pa.concat_tables(parts, promote_options="permissive")
    return pa.table({k: pa.array(v) for k, v in data.items()})


def _pandas_arrow(values: Any) -> Any:
    """A pandas column as Arrow: in place when it is Arrow-backed; a column of Python texts
    that are all "buy" or "sell" from two comparisons instead of one conversion per text."""
    import numpy as np
    import pyarrow as pa

    chunks = _columnar._arrow_chunks(values, lambda t, pa: True)
    if chunks is not None:
        return pa.chunked_array(chunks)
    if getattr(values, "dtype", None) == object:
        arr = np.asarray(values)
        sell = arr == "sell"
        if bool((sell | (arr == "buy")).all()):
            codes = pa.array(sell.astype(np.int8))
            return pa.DictionaryArray.from_arrays(codes, pa.array(["buy", "sell"])).cast(
                pa.string())
    return pa.array(values)


def _bar_order(symbols: Any) -> Any:
    """The input rows in the order of the bars' steps: by symbol in byte order (stable), or
    None when they already are."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.compute as pc

    if isinstance(symbols, pa.ChunkedArray):
        # Frames of a symbol map: one symbol per chunk, whose order is that of the chunks' names.
        if symbols.num_chunks and all(
            pa.types.is_dictionary(c.type) and len(c.dictionary) == 1 for c in symbols.chunks
        ):
            names = [c.dictionary[0].as_py().encode() for c in symbols.chunks]
            by_name = sorted(range(len(names)), key=lambda k: names[k])
            if by_name == sorted(by_name):
                return None
            starts = np.cumsum([0] + [len(c) for c in symbols.chunks])
            return np.concatenate([np.arange(starts[k], starts[k + 1]) for k in by_name])
        symbols = symbols.combine_chunks()
    if pa.types.is_dictionary(symbols.type):
        symbols = symbols.dictionary_decode()
    encoded = pc.dictionary_encode(symbols)
    names = encoded.dictionary.to_pylist()
    rank = np.empty(len(names), dtype=np.int64)
    rank[np.argsort(np.array([n.encode() for n in names], dtype=object))] = np.arange(len(names))
    keys = rank[np.asarray(encoded.indices)]
    if len(keys) < 2 or bool(np.all(keys[1:] >= keys[:-1])):
        return None
    return np.argsort(keys, kind="stable")


def _with_trades(out: Any, data: Any, meta: Any, counts: bytes, trades: bool) -> Any:
    """The bars with the `trades` column: each bar's trades (of a table of trades) or the
    trade lists of its steps one after another (of bars that carry a trades feed)."""
    try:
        import numpy as np
        import pyarrow as pa
        import pyarrow.compute as pc
    except ImportError as e:  # pragma: no cover - depends on the environment
        raise ImportError(
            "keeping each bar's trades needs pyarrow (pip install 'ostrel_feature_store[arrow]'); "
            "pass keep_trades=False for the bars alone"
        ) from e
    t = _arrow_table(data)
    n = np.frombuffer(counts, dtype=np.int64)
    order = _bar_order(t.column("symbol"))
    offsets = np.zeros(len(n) + 1, dtype=np.int64)
    np.cumsum(n, out=offsets[1:])  # each bar's first step
    if trades:
        items = _trade_items(t)
        if order is not None:
            items = items.take(pa.array(order))
    else:
        steps = t.column("trades").combine_chunks()
        if order is not None:
            steps = steps.take(pa.array(order))
        items = pc.list_flatten(steps)
        # A bar's trades are those of its steps, which follow one another in step order.
        per_step = np.zeros(len(steps) + 1, dtype=np.int64)
        np.cumsum(np.asarray(pc.fill_null(pc.list_value_length(steps), 0)), out=per_step[1:])
        offsets = per_step[offsets]
    if offsets[-1] < 2**31:
        lists = pa.ListArray.from_arrays(pa.array(offsets.astype(np.int32)), items)
    else:
        lists = pa.LargeListArray.from_arrays(pa.array(offsets), items)
    kind = meta.kind if meta else "native"
    if kind == "pandas":
        import pandas as pd

        out["trades"] = pd.Series(pd.arrays.ArrowExtensionArray(lists), index=out.index)
        return out
    if kind == "polars":
        import polars as pl

        return out.with_columns(pl.Series("trades", lists))
    if kind == "numpy":
        out["trades"] = np.array(lists.to_pylist() + [None], dtype=object)[:-1]
        return out
    if kind == "native":
        out = _columnar.to_arrow(out)
    return out.append_column("trades", lists)


def _trade_items(t: Any) -> Any:
    """One struct<price, size, side, timestamp> per row of a table of trades."""
    import pyarrow as pa

    found = _lookup(list(t.schema.names))
    if "side" not in found:
        raise ValueError(
            'data: missing column `side` ("buy" or "sell"), which the trades feed needs; pass '
            "keep_trades=False for the bars alone"
        )
    ts = t.column("ts")
    if pa.types.is_timestamp(ts.type) and ts.type.tz is not None:
        ts = ts.cast(pa.timestamp(ts.type.unit))
    return pa.StructArray.from_arrays(
        [
            t.column(found["price"]).cast(pa.float64()).combine_chunks(),
            t.column(found["size"]).cast(pa.float64()).combine_chunks(),
            t.column(found["side"]).cast(pa.string()).combine_chunks(),
            ts.combine_chunks(),
        ],
        names=["price", "size", "side", "timestamp"],
    )


def _drop_symbol(out: Any) -> Any:
    kind = _conventions._kind(out)
    if kind == "pandas.DataFrame":
        return out.drop(columns="symbol")
    if kind == "polars.DataFrame":
        return out.drop("symbol")
    if kind == "pyarrow.Table":
        return out.drop_columns(["symbol"])
    if isinstance(out, dict):
        return {k: v for k, v in out.items() if k != "symbol"}
    return out
