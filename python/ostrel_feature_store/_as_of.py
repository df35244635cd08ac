"""Point-in-time joins: each event gets the feature row of the latest step at or before it.

The keys (symbol and time) of both sides go through the columnar door's readers to the native
join, which answers one feature row number per event; the feature columns are then taken by
those numbers with the table library's own `take`, so every column type comes through as it is.
"""

from __future__ import annotations

import numbers
from datetime import timedelta
from typing import Any, Mapping, Optional

from . import _columnar
from . import _ostrel_feature_store as _native

_INT64_MAX = 2**63 - 1


def _kind(obj: Any) -> str:
    if _columnar._is_pandas_frame(obj):
        return "pandas"
    if _columnar._is_polars_frame(obj):
        return "polars"
    if _columnar._is_pyarrow(obj) and type(obj).__name__ in (
        "Table", "RecordBatch", "RecordBatchReader"
    ):
        return "arrow"
    if isinstance(obj, Mapping):
        return "numpy"
    if hasattr(obj, "__arrow_c_stream__"):  # the native Table among others: read as pyarrow
        return "arrow"
    raise TypeError(
        "as_of takes pandas or Polars DataFrames, pyarrow Tables, Arrow streams or dicts of "
        "numpy arrays; "
        f"got {type(obj).__module__}.{type(obj).__name__}"
    )


def _table(obj: Any, kind: str) -> Any:
    """The object as a table its kind's calls take (a LazyFrame collected, a stream read)."""
    if kind == "polars" and type(obj).__name__ == "LazyFrame":
        return obj.collect()
    if kind == "arrow":
        if not _columnar._is_pyarrow(obj):
            import pyarrow as pa

            obj = pa.table(obj)
        return _columnar._checked_arrow(obj)
    return obj


def _names(table: Any, kind: str) -> list[Any]:
    if kind == "pandas":
        return list(table.columns)
    if kind == "polars":
        return list(table.columns)
    if kind == "arrow":
        return list(table.column_names)
    return list(table)


def _side_error(error: ValueError, side: str, renames: dict[str, str]) -> ValueError:
    """A message of the door's readers, which speak of `symbol` and `ts`, for one side and the
    caller's names."""
    text = str(error)
    text = text[len("data: "):] if text.startswith("data: ") else text
    for store_name, name in renames.items():
        text = text.replace(f"`{store_name}`", f"`{name}`")
    return ValueError(f"data: {side}: {text}")


def _key_source(table: Any, kind: str, keys: list[str], side: str) -> Any:
    """The key columns ([by,] on) of one side as the columnar door's input."""
    present = _names(table, kind)
    levels = list(table.index.names) if kind == "pandas" else []
    for name in keys:
        count = present.count(name)
        if count > 1:
            raise ValueError(f"data: {side}: column `{name}` appears more than once")
        if count == 0 and name not in levels:
            raise ValueError(f"data: {side}: missing column `{name}`")
    if kind == "polars":
        return table.select(keys)
    if kind == "arrow":
        return table.select(keys)
    roles = ["symbol", "ts"][-len(keys):]
    renames = dict(zip(roles, keys))
    meta = _columnar._Meta(kind)
    source = []
    try:
        for role, name in zip(roles, keys):
            if kind == "pandas":
                values = table[name] if name in present else table.index.get_level_values(name)
                chunk = _columnar._pandas_series_chunk(role, values, meta)
            elif role == "symbol":
                chunk = _columnar._symbol_chunk(table[name])
            else:
                chunk = _columnar._ts_chunk(table[name], meta)
            source.append((name, chunk))
    except ValueError as e:
        raise _side_error(e, side, renames) from None
    return source


def _tolerance(tolerance: Any) -> tuple[Optional[int], bool]:
    """(count, is_duration): an integer in the ts unit, or a duration in nanoseconds."""
    if tolerance is None:
        return None, False
    if isinstance(tolerance, bool):
        raise TypeError("tolerance must be an integer or a timedelta, not bool")
    nanos = None
    if type(tolerance).__name__ == "timedelta64":  # before integers: numpy counts it as one
        import numpy as np

        if np.isnat(tolerance):
            raise ValueError("tolerance must not be NaT")
        unit = np.datetime_data(tolerance.dtype)[0]
        if unit in ("Y", "M", "generic"):
            raise ValueError(f"tolerance in {unit} units has no fixed length; give a timedelta")
        # Exact in Python integers, whatever the unit.
        per = {"W": 604800 * 10**9, "D": 86400 * 10**9, "h": 3600 * 10**9, "m": 60 * 10**9,
               "s": 10**9, "ms": 10**6, "us": 10**3, "ns": 1, "ps": 0, "fs": 0, "as": 0}[unit]
        count = int(tolerance.astype("int64"))
        nanos = count * per if per else count // {"ps": 10**3, "fs": 10**6, "as": 10**9}[unit]
    elif isinstance(tolerance, numbers.Integral):
        return max(min(int(tolerance), _INT64_MAX), -_INT64_MAX), False
    elif isinstance(tolerance, timedelta):
        value = getattr(tolerance, "value", None)  # a pandas Timedelta counts nanoseconds
        if isinstance(value, int):
            nanos = value
        else:
            nanos = (
                (tolerance.days * 86400 + tolerance.seconds) * 10**9 + tolerance.microseconds * 1000
            )
    if nanos is None:
        raise TypeError(
            "tolerance must be an integer (for integer ts) or a timedelta (for date-time ts), "
            f"got {type(tolerance).__name__}"
        )
    return max(min(nanos, _INT64_MAX), -_INT64_MAX), True


# --------------------------------------------------------------------------------------------
# Taking the feature rows


def _take_numpy(values: Any, rows: Any, missing: Any) -> Any:
    """values[rows] with a missing value where rows is -1; integers and booleans become float64
    and object, so a column's type does not depend on whether an event went unmatched."""
    import numpy as np

    values = np.asarray(values)
    if values.dtype.kind in "iu":
        values = values.astype(np.float64)
    elif values.dtype.kind == "b":
        values = values.astype(object)
    # Without feature rows every event is unmatched; one placeholder keeps `take` in range.
    source = values if len(values) else np.zeros(1, values.dtype)
    out = source.take(np.maximum(rows, 0))
    if missing.any():
        fill = {"f": np.nan, "c": np.nan, "M": np.datetime64("NaT"), "m": np.timedelta64("NaT")}
        out[missing] = fill.get(out.dtype.kind, None)
    return out


def _take(table: Any, kind: str, columns: list[str], rows: Any) -> Any:
    """The feature columns at the matched rows, in the features' own kind."""
    import numpy as np

    missing = rows < 0
    if kind == "pandas":
        import pandas as pd

        # By position: a feature table may repeat a column name (a feature listed twice).
        at = [i for i, n in enumerate(table.columns) if n in columns]
        out = {}
        for i, position in enumerate(at):
            col = table.iloc[:, position]
            if isinstance(col.dtype, np.dtype):
                out[i] = _take_numpy(col.to_numpy(), rows, missing)
            else:
                out[i] = col.array.take(rows, allow_fill=True)
        frame = pd.DataFrame(out, copy=False)
        frame.columns = pd.Index(columns, dtype=object)
        return frame
    if kind == "polars":
        import polars as pl

        index = pl.Series("", rows, dtype=pl.Int64)
        index = pl.select(pl.when(index >= 0).then(index)).to_series()
        return table.select([pl.col(c).gather(index) for c in columns])
    if kind == "arrow":
        import pyarrow as pa

        at = [i for i, n in enumerate(table.column_names) if n in columns]
        return table.select(at).take(pa.array(rows, mask=missing))
    return {c: _take_numpy(table[c], rows, missing) for c in columns}


def _attach(events: Any, kind: str, taken: Any, taken_kind: str, names: list[str]) -> Any:
    """The events with the taken columns after their own, in the events' kind."""
    if kind == "pandas":
        import pandas as pd

        if taken_kind == "numpy":
            taken = pd.DataFrame(taken, copy=False)
        elif taken_kind != "pandas":
            taken = taken.to_pandas()
        taken.columns = pd.Index(names, dtype=object)
        taken.index = events.index
        return pd.concat([events, taken], axis=1)
    if kind == "polars":
        import polars as pl

        if taken_kind == "pandas":
            taken = pl.from_pandas(taken)
        elif taken_kind == "arrow":
            taken = pl.from_arrow(taken)
        elif taken_kind == "numpy":
            taken = pl.DataFrame(taken)
        return events.hstack([s.alias(n) for s, n in zip(taken.get_columns(), names)])
    if kind == "arrow":
        import pyarrow as pa

        if taken_kind == "pandas":
            taken = pa.Table.from_pandas(taken, preserve_index=False)
        elif taken_kind == "polars":
            taken = taken.to_arrow()
        elif taken_kind == "numpy":
            taken = pa.table({c: taken[c] for c in taken})
        for column, name in zip(taken.columns, names):
            events = events.append_column(name, column)
        return events
    out = dict(events)
    if taken_kind == "numpy":
        columns = list(taken.values())
    elif taken_kind == "pandas":
        columns = [taken.iloc[:, i].to_numpy() for i in range(taken.shape[1])]
    else:
        columns = [c.to_numpy() for c in (taken.get_columns() if taken_kind == "polars"
                                          else taken.columns)]
    out.update(zip(names, columns))
    return out


def as_of(
    events: Any,
    features: Any,
    *,
    by: Optional[str] = "symbol",
    on: str = "ts",
    strict: bool = False,
    tolerance: Any = None,
    suffix: Optional[str] = None,
) -> Any:
    """Joins to every event the feature row of its symbol as it was known at the event's time.

    For each row of `events` (a symbol in column `by`, a time in column `on`) this takes the row
    of `features` with the same symbol and the latest `on` at or before the event's (strictly
    before with `strict=True`); with `tolerance`, a step older than that is not taken. An event
    without such a step gets missing values (NaN, null). Labels are columns of the feature table
    and are joined by the same rule.

    `events` may come in any order and hold any columns; the result has the events' rows in
    their order (a pandas result keeps their index), their columns, then every column of
    `features` but `by` and `on`. Each symbol's feature rows must be in time order (as `build`
    gives them): a row out of order was computed after a later step and would hand the event
    data from its future, so it is refused. `by=None` joins on time alone.

    `on` holds integers on both sides (`tolerance` an integer in their unit) or date-times on
    both (`tolerance` a timedelta); date-times of different units are compared exactly, and
    both must have a time zone or neither. Nulls in the keys are refused. A column name on both
    sides is refused unless `suffix` is given, which is appended to the feature column's name.

    pandas, Polars, pyarrow and dicts of numpy arrays are taken on either side; the result is
    of the events' kind. Errors raise `ValueError`.
    """
    if by is not None and not isinstance(by, str):
        raise TypeError(f"by must be a column name or None, got {type(by).__name__}")
    if not isinstance(on, str):
        raise TypeError(f"on must be a column name, got {type(on).__name__}")
    if by == on:
        raise ValueError(f"by and on name the same column `{on}`")
    ev_kind, ft_kind = _kind(events), _kind(features)
    events, features = _table(events, ev_kind), _table(features, ft_kind)
    keys = [on] if by is None else [by, on]
    count, is_duration = _tolerance(tolerance)

    columns = [c for c in _names(features, ft_kind) if c not in keys]
    own = set(_names(events, ev_kind))
    if ev_kind == "pandas":
        own.update(n for n in events.index.names if n is not None)
    names = [c if c not in own or suffix is None else f"{c}{suffix}" for c in columns]
    clashes = [n for n in names if n in own]
    if clashes:
        listed = ", ".join(f"`{c}`" for c in clashes[:5])
        hint = "; rename them on one side" if suffix else ", or pass suffix= (e.g. '_feature')"
        raise ValueError(f"data: columns {listed} are in both the events and the features{hint}")

    import numpy as np

    rows = np.frombuffer(
        _native._as_of_rows(
            _key_source(events, ev_kind, keys, "events"),
            _key_source(features, ft_kind, keys, "features"),
            by is not None, bool(strict), count, is_duration,
        ),
        dtype=np.int64,
    )
    return _attach(events, ev_kind, _take(features, ft_kind, columns, rows), ft_kind, names)
