"""Feature tables of Dask DataFrames and Parquet datasets, built one partition at a time.

Symbols are independent until the whole-table scaling, so the work partitions by symbol: every
partition holds whole symbols, is built with the columnar build, and the partitions follow each
other in symbol order, so the rows come out as one machine would give them. Scaling runs as two
passes over the cluster: statistics per partition, combined in partition order, then a map that
rescales.

Dask is imported only by the functions of this module, never by `import ostrel_feature_store`.
"""

from __future__ import annotations

import json
import os
import re
import uuid
from typing import Any, Optional

from . import _columnar

__all__ = ["as_of", "build", "to_parquet"]

# The folder name under which a hive-partitioned dataset keeps rows whose key is null.
_NULL_FOLDER = "__HIVE_DEFAULT_PARTITION__"

# A column whose sum or squared spread overflows is scaled in a domain shrunk by this exact power
# of two, as the single-machine scaling does.
_SHRINK = 540


class _Failed:
    """A partition whose build was refused, with the store's message."""

    def __init__(self, message: str):
        self.message = message


# --------------------------------------------------------------------------------------------
# The spec


class _Plan:
    """The spec as each partition builds it (without scaling) and the scaling to apply."""

    def __init__(self, spec: Any):
        text = _columnar.spec_text(spec)
        # Refused specs fail here, before any task runs, with the store's message.
        _columnar.build(text, _empty_frame())
        doc = json.loads(text)
        if isinstance(doc, dict):
            self.scaling = doc.pop("scaling", None)
            self.features = len(doc["features"])
        else:  # a spec written as the array of its members, in declaration order
            self.scaling = doc[6] if len(doc) > 6 else None
            if len(doc) > 6:
                doc[6] = None
            self.features = len(doc[2])
        self.text = json.dumps(doc, allow_nan=True) if self.scaling else text


def _empty_frame() -> Any:
    import pandas as pd

    cols = {"symbol": pd.Series([], dtype=object), "ts": pd.Series([], dtype="int64")}
    for c in _columnar.PRICE_COLUMNS:
        cols[c] = pd.Series([], dtype="float64")
    return pd.DataFrame(cols)


# --------------------------------------------------------------------------------------------
# Partitions holding whole symbols, in symbol order


def _natural_key(name: str) -> list:
    """Orders part.2 before part.10, as the files of one symbol were written."""
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", name)]


def _symbol_files(fs: Any, root: str) -> Optional[dict]:
    """{symbol: [files]} when every data file of the dataset sits below a `symbol=` directory."""
    from urllib.parse import unquote

    root = root.rstrip("/")
    out: dict = {}
    folder_of: dict = {}
    for entry in sorted(fs.ls(root, detail=True), key=lambda e: e["name"]):
        name = entry["name"].rstrip("/").rsplit("/", 1)[-1]
        if name.startswith(("_", ".")):
            continue  # metadata and hidden files
        if entry["type"] != "directory" or not name.startswith("symbol="):
            return None
        symbol = unquote(name[len("symbol=") :])
        if symbol == _NULL_FOLDER:
            # How a hive dataset stores rows without a symbol; a reader sees nulls there.
            raise ValueError(f"data: the folder {name} of the dataset holds rows without a symbol")
        if symbol in folder_of:
            # Two spellings of one name (`symbol=S0`, `symbol=%53%30`): a reader sees both, and
            # no order of their rows is given, so neither may silently win.
            first, second = sorted((folder_of[symbol], name))
            raise ValueError(
                f"data: the folders {first} and {second} of the dataset both hold symbol "
                f"{symbol!r}; merge them into one"
            )
        folder_of[symbol] = name
        files = [
            f
            for f in fs.find(entry["name"])
            if not f.rsplit("/", 1)[-1].startswith(("_", "."))
        ]
        files.sort(key=lambda f: _natural_key(f[len(entry["name"]) :]))
        if files:
            out[symbol] = files
    return out or None


def _read_symbol(fs: Any, files: list, symbol: str) -> Any:
    """One symbol's rows of a dataset partitioned by symbol, as an Arrow table."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    tables = [pq.read_table(f, filesystem=fs) for f in files]
    table = pa.concat_tables(tables, promote_options="default")
    if "symbol" in table.column_names:
        table = table.drop_columns(["symbol"])
    sym = pa.array([symbol], pa.string()).take(np.zeros(table.num_rows, dtype=np.int64))
    return table.add_column(0, "symbol", sym)


def _symbol_counts(part: Any) -> tuple:
    """(rows per symbol, the partition's row count, the position of its first null symbol or
    None)."""
    symbols = part["symbol"]
    counts = symbols.value_counts(sort=False, dropna=True)
    nulls = symbols.isna().to_numpy()
    first_null = int(nulls.argmax()) if nulls.any() else None
    return {str(k): int(v) for k, v in counts.items() if v}, len(part), first_null


def _groups(totals: dict, count: int) -> list:
    """Sorted symbols cut into at most `count` contiguous groups of similar row counts."""
    symbols = sorted(totals)
    count = max(1, min(count, len(symbols)))
    rows = sum(totals.values())
    groups: list = [[]]
    done = 0
    for s in symbols:
        if groups[-1] and len(groups) < count and done >= rows * len(groups) / count:
            groups.append([])
        groups[-1].append(s)
        done += totals[s]
    return groups


def _tag(part: Any, number: int, group_of: dict) -> Any:
    """Adds the target group and the global arrival order (input partition, then row)."""
    import numpy as np

    part = part.copy(deep=False)
    # A null or non-text symbol gets any group; its partition's build then refuses it.
    part["_grp"] = part["symbol"].astype(object).map(group_of).fillna(0).astype("int64")
    part["_ord"] = (np.int64(number) << np.int64(40)) + np.arange(len(part), dtype=np.int64)
    return part


def _untag(part: Any) -> Any:
    part = part.sort_values("_ord", kind="stable").reset_index(drop=True)
    return part.drop(columns=["_ord"])


def _from_frame(ddf: Any, npartitions: Optional[int]) -> tuple:
    """(delayed partitions of whole symbols in symbol order, empty input frame, the position of
    each symbol's partition)."""
    import dask
    import dask.dataframe as dd

    if "symbol" not in ddf.columns:
        if ddf.index.name != "symbol":
            raise ValueError("data: missing column `symbol`")
        # Known divisions do not make a symbol whole: divisions read from file statistics may
        # share a bound (S0..S1, S1..S2) with the symbol in both partitions. The counts below
        # show where every symbol lies.
        ddf = ddf.reset_index()
    parts = ddf.to_delayed()
    # Counted on the very partitions that are built: the symbol column read alone may come in
    # fewer, larger chunks (a reader merges small projected reads), which would not say which
    # partition holds which symbol.
    planned = dask.compute(*[dask.delayed(_symbol_counts)(p) for p in parts])
    # A partition of null symbols alone would hold no symbol and so be left out of the plan:
    # refused as the single-machine build refuses it, at its row of the whole frame.
    offset = 0
    for _, rows, first_null in planned:
        if first_null is not None:
            raise ValueError(f"data: column `symbol` has a null at row {offset + first_null}")
        offset += rows
    counts = [c for c, _, _ in planned]
    owner: dict = {}
    spread = False
    for i, c in enumerate(counts):
        for s in c:
            spread = spread or s in owner
            owner[s] = i
    if not spread:
        # Every symbol in one partition: order the partitions by symbol, no data moves.
        used = sorted((min(c), max(c), i) for i, c in enumerate(counts) if c)
        if all(a[1] < b[0] for a, b in zip(used, used[1:])):
            where = {s: k for k, (_, _, i) in enumerate(used) for s in counts[i]}
            return [parts[i] for _, _, i in used], ddf._meta, where
    totals: dict = {}
    for c in counts:
        for s, n in c.items():
            totals[s] = totals.get(s, 0) + n
    if not totals:
        return [], ddf._meta, {}
    groups = _groups(totals, npartitions or ddf.npartitions)
    group_of = dask.delayed({s: g for g, ss in enumerate(groups) for s in ss}, traverse=False)
    meta = _tag(ddf._meta, 0, {})
    tagged = dd.from_delayed(
        [dask.delayed(_tag)(p, i, group_of) for i, p in enumerate(parts)],
        meta=meta,
        verify_meta=False,
    )
    n = len(groups)
    # The peer-to-peer shuffle cannot carry nested Arrow columns (the feed lists); the task-based
    # one can.
    nested = any(_is_nested(t) for t in ddf._meta.dtypes)
    moved = tagged.set_index(
        "_grp", divisions=list(range(n)) + [n - 1], shuffle_method="tasks" if nested else None
    )
    where = {s: g for g, ss in enumerate(groups) for s in ss}
    return [dask.delayed(_untag)(p) for p in moved.to_delayed()], ddf._meta, where


def _is_nested(dtype: Any) -> bool:
    t = getattr(dtype, "pyarrow_dtype", None)
    if t is None:
        return False
    import pyarrow as pa

    return pa.types.is_nested(t)


def _symbol_partitions(data: Any, npartitions: Optional[int], storage_options: Optional[dict]):
    """(delayed partitions of whole symbols in symbol order, empty input, the position of each
    symbol's partition)."""
    import dask
    import dask.dataframe as dd

    if isinstance(data, (str, bytes)) or hasattr(data, "__fspath__"):
        import fsspec
        import pyarrow.parquet as pq

        path = os.fsdecode(os.fspath(data))
        fs, root = fsspec.core.url_to_fs(path, **(storage_options or {}))
        by_symbol = _symbol_files(fs, root)
        if by_symbol:
            first = next(iter(by_symbol.values()))[0]
            empty = _read_symbol_schema(pq.read_schema(first, filesystem=fs))
            parts = [
                dask.delayed(_read_symbol)(fs, by_symbol[s], s) for s in sorted(by_symbol)
            ]
            return parts, empty, {s: k for k, s in enumerate(sorted(by_symbol))}
        # Feed lists stay Arrow lists (plain object columns would be turned into strings).
        data = dd.read_parquet(
            path,
            storage_options=storage_options,
            arrow_to_pandas={"types_mapper": _arrow_lists},
        )
    if not isinstance(data, dd.DataFrame):
        raise TypeError(
            "data must be a Dask DataFrame or the path of a Parquet dataset; "
            f"got {type(data).__name__}"
        )
    return _from_frame(data, npartitions)


def _arrow_lists(t: Any) -> Any:
    import pandas as pd
    import pyarrow as pa

    return pd.ArrowDtype(t) if pa.types.is_list(t) or pa.types.is_large_list(t) else None


def _read_symbol_schema(schema: Any) -> Any:
    import pyarrow as pa

    table = schema.empty_table()
    if "symbol" in table.column_names:
        table = table.drop_columns(["symbol"])
    return table.add_column(0, "symbol", pa.array([], pa.string()))


def _meta_input(empty: Any) -> Any:
    """An empty input with the caller's `symbol` and `ts` types: the output's types follow them,
    while empty feed columns would carry no list type to check."""
    import pyarrow as pa

    if isinstance(empty, pa.Table):
        keep = [c for c in ("symbol", "ts") if c in empty.column_names]
        table = empty.select(keep)
        for c in _columnar.PRICE_COLUMNS:
            table = table.append_column(c, pa.array([], pa.float64()))
        return table
    frame = _empty_frame()
    for c in ("symbol", "ts"):
        if c in empty.columns:
            frame[c] = empty[c]
    if "symbol" not in empty.columns and empty.index.name == "symbol":
        frame["symbol"] = empty.index.to_series().reset_index(drop=True)
    return frame


# --------------------------------------------------------------------------------------------
# Building, and the first error in symbol order


def _build_part(text: str, part: Any, threads: Optional[int]) -> Any:
    try:
        source, meta = _columnar._prepare(part)
        table = _columnar._native._build_columns(text, source, threads)
    except ValueError as e:
        return _Failed(str(e))
    # Straight to pandas, whatever came in: the feature columns are handed over without a copy.
    out = _columnar.to_pandas(table, meta if meta.kind == "pandas" else None)
    # One string dtype in every partition (a categorical's categories differ between them).
    out["symbol"] = _symbol_strings(table)
    return out


def _symbol_strings(table: Any) -> Any:
    """The symbol of every row as pandas' string dtype, made in Arrow, not one object a row."""
    import numpy as np
    import pandas as pd
    import pyarrow as pa

    codes = pa.array(np.asarray(table.symbol_codes()))
    rows = pa.array(list(table.symbols), pa.string()).take(codes)
    try:
        dtype = pd.StringDtype("pyarrow", na_value=np.nan)
    except TypeError:  # pandas before 2.3: the plain object column is its string column
        return rows.to_pandas()
    return rows.to_pandas(types_mapper={pa.string(): dtype}.get)


def _first(earlier: Optional[str], built: Any) -> Optional[str]:
    """The first error among the partitions up to this one (runs beside the partition's data;
    only the text travels along the chain)."""
    if earlier is not None:
        return earlier
    return built.message if isinstance(built, _Failed) else None


def _finish(built: Any, earlier: Optional[str]) -> Any:
    """The partition's table, unless it or an earlier partition failed: then the earliest error,
    which belongs to the first failing symbol in symbol order."""
    if earlier is not None:
        raise ValueError(earlier)
    if isinstance(built, _Failed):
        raise ValueError(built.message)
    return built


# --------------------------------------------------------------------------------------------
# Whole-table scaling: statistics per partition, combined in partition order, then a map


def _column(frame: Any, c: int) -> Any:
    """Feature column c by position (two features may share a name), without a copy."""
    import numpy as np

    return frame.iloc[:, 2 + c].to_numpy(dtype=np.float64)


def _stats(frame: Any, features: int, scaling: str) -> dict:
    """Per column: count, extremes (the first of equal values, as a row-order scan keeps) and,
    for z_score, the sum and the squared spread about the partition's own mean, plain and in
    the shrunk domain. One column at a time, so the temporaries stay the size of one column.
    A failed partition has none (its error is raised at the end)."""
    import numpy as np

    if isinstance(frame, _Failed):
        return None
    keys = ["n", "min", "max"]
    if scaling == "z_score":
        keys += ["sum", "m2", "sum_shrunk", "m2_shrunk"]
    out = {k: np.zeros(features) for k in keys}
    for c in range(features):
        x = _column(frame, c)
        fin = x[np.isfinite(x)]
        out["n"][c] = len(fin)
        if not len(fin):
            out["min"][c], out["max"][c] = np.inf, -np.inf
            continue
        out["min"][c], out["max"][c] = fin[fin.argmin()], fin[fin.argmax()]
        if scaling == "z_score":
            with np.errstate(all="ignore"):
                for key, y in (("", fin), ("_shrunk", np.ldexp(fin, -_SHRINK))):
                    total = y.sum()
                    d = y - total / len(y)
                    out["sum" + key][c], out["m2" + key][c] = total, (d * d).sum()
    return out


def _combine(stats: list, scaling: str) -> list:
    """One (action, a, b, domain) per column: "skip", "zero", or "scale": x -> (x' - a) / b with
    x' the cell as it is, halved, or shrunk by 2^-540 (`domain` "", "halved", "shrunk")."""
    import math

    stats = [s for s in stats if s is not None]
    columns = len(stats[0]["n"]) if stats else 0
    plan = []
    for c in range(columns):
        parts = [s for s in stats if s["n"][c] > 0]
        if not parts:
            plan.append(("skip", 0.0, 1.0, ""))
            continue
        lo, hi = parts[0]["min"][c], parts[0]["max"][c]
        for s in parts[1:]:
            if s["min"][c] < lo:
                lo = s["min"][c]
            if s["max"][c] > hi:
                hi = s["max"][c]
        lo, hi = float(lo), float(hi)
        if scaling == "min_max":
            span = hi - lo
            if math.isinf(span):  # extremes of opposite sign near the top of the range
                plan.append(("scale", lo * 0.5, hi * 0.5 - lo * 0.5, "halved"))
            else:
                plan.append(("zero", 0.0, 1.0, "") if span == 0.0 else ("scale", lo, span, ""))
            continue
        if lo == hi:
            # All finite cells equal: no spread, whatever rounding the sums picked up.
            plan.append(("zero", 0.0, 1.0, ""))
            continue
        mean, m2 = _pooled(parts, c, "sum", "m2")
        shrunk = not (math.isfinite(mean) and math.isfinite(m2))
        if shrunk:
            mean, m2 = _pooled(parts, c, "sum_shrunk", "m2_shrunk")
        count = sum(float(s["n"][c]) for s in parts)
        variance = m2 / count
        if variance == 0.0:
            plan.append(("zero", 0.0, 1.0, ""))
        else:
            plan.append(("scale", mean, math.sqrt(variance), "shrunk" if shrunk else ""))
    return plan


def _pooled(parts: list, c: int, sum_key: str, m2_key: str) -> tuple:
    """Mean and squared spread of the whole column from the partitions' sums and spreads."""
    count = 0.0
    total = 0.0
    for s in parts:
        count += float(s["n"][c])
        total += float(s[sum_key][c])
    mean = total / count
    m2 = 0.0
    for s in parts:
        n = float(s["n"][c])
        d = float(s[sum_key][c]) / n - mean
        m2 += float(s[m2_key][c]) + n * (d * d)
    return mean, m2


def _rescale(frame: Any, features: int, plan: list) -> Any:
    import numpy as np

    if isinstance(frame, _Failed):
        return frame
    frame = frame.copy(deep=False)
    for c, (action, a, b, domain) in enumerate(plan):
        if action == "skip":
            continue
        x = _column(frame, c)
        ok = np.isfinite(x)
        if action == "zero":
            y = np.where(ok, 0.0, x)
        else:
            base = {"": x, "halved": x * 0.5, "shrunk": np.ldexp(x, -_SHRINK)}[domain]
            y = np.where(ok, (base - a) / b, x)
        frame.isetitem(2 + c, y)
    return frame


def _write_part(frame: Any, fs: Any, root: str, number: int) -> Any:
    """Writes each symbol of a built partition to `symbol=<name>/part.<number>.parquet`; the
    name is percent-encoded, so a symbol such as "BTC/USD" stays one directory. Returns None,
    the partition's `_Failed`, or the exception a write raised (never raises itself)."""
    if isinstance(frame, _Failed):
        return frame
    try:
        _write_symbols(frame, fs, root, number)
    except Exception as error:
        return error
    return None


def _write_symbols(frame: Any, fs: Any, root: str, number: int) -> None:
    from urllib.parse import quote

    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    if not len(frame):
        return
    symbols = frame["symbol"].to_numpy(dtype=object)
    values = frame.drop(columns=["symbol"])
    cuts = np.flatnonzero(symbols[1:] != symbols[:-1]) + 1
    for lo, hi in zip(np.r_[0, cuts], np.r_[cuts, len(frame)]):
        folder = f"{root}/symbol={quote(str(symbols[lo]), safe='')}"
        fs.makedirs(folder, exist_ok=True)
        table = pa.Table.from_pandas(values.iloc[lo:hi], preserve_index=False)
        pq.write_table(table, f"{folder}/part.{number}.parquet", filesystem=fs)


# --------------------------------------------------------------------------------------------
# The public calls


def build(
    spec: Any,
    data: Any,
    *,
    threads: Optional[int] = 1,
    npartitions: Optional[int] = None,
    storage_options: Optional[dict] = None,
) -> Any:
    """The feature table of `data` as a lazy Dask DataFrame.

    `spec` is a feature spec (a dict or its JSON text); a refused one raises its
    `ValueError` here. `data` is a Dask DataFrame in the long form of `ostrel_feature_store.build`
    (a `symbol` column, `ts`, the price columns and any feed columns), or the path or URL of a
    Parquet dataset (`storage_options` go to fsspec).

    Every partition holds whole symbols. A Parquet dataset partitioned by symbol (`symbol=...`
    directories; one partition per symbol, the files of a symbol read in natural name order) is
    used as it is; two directories whose names decode to one symbol are refused. Any other input,
    a frame indexed by `symbol` included, has its partitions read once to plan: when every
    symbol already lies in one partition and the partitions do not interleave, they are only
    reordered; otherwise the rows are shuffled by symbol into `npartitions` groups (default: as
    many as the input has) of similar row counts, keeping each symbol's arrival order.

    The result has the rows of the single-machine build, in its order (symbol, then arrival),
    with `symbol` as strings. Each partition is built with `threads` threads of the worker.
    `min_max` scaling equals the single-machine result exactly; `z_score` combines the
    partitions' sums and spreads, so its values may differ from one machine's by rounding
    (see the README). A failing build raises, when computed, the `ValueError` of the first
    failing symbol in symbol order.
    """
    import dask
    import dask.dataframe as dd

    meta, built = _graph(spec, data, threads, npartitions, storage_options)
    outs = []
    earlier = None
    for b in built:
        outs.append(dask.delayed(_finish, pure=True)(b, earlier))
        earlier = dask.delayed(_first, pure=True)(earlier, b)
    if not outs:
        return dd.from_pandas(meta, npartitions=1)
    return dd.from_delayed(outs, meta=meta, verify_meta=False)


def _graph(
    spec: Any,
    data: Any,
    threads: Optional[int],
    npartitions: Optional[int],
    storage_options: Optional[dict],
) -> tuple:
    """The empty result frame and one lazy partition per symbol group, each a built (and, with
    scaling, rescaled) table or the `_Failed` of its build: failures travel as values, so every
    task completes and the caller decides what to raise."""
    import dask

    plan = _Plan(spec)
    parts, empty, _ = _symbol_partitions(data, npartitions, storage_options)
    meta = _build_part(plan.text, _meta_input(empty), 1)
    if isinstance(meta, _Failed):
        raise ValueError(meta.message)
    meta = meta.iloc[:0]
    built = [dask.delayed(_build_part, pure=True)(plan.text, p, threads) for p in parts]
    if plan.scaling and built:
        stats = [dask.delayed(_stats, pure=True)(b, plan.features, plan.scaling) for b in built]
        combined = dask.delayed(_combine, pure=True)(stats, plan.scaling)
        built = [dask.delayed(_rescale, pure=True)(b, plan.features, combined) for b in built]
    return meta, built


def to_parquet(
    spec: Any,
    data: Any,
    path: str,
    *,
    threads: Optional[int] = 1,
    npartitions: Optional[int] = None,
    overwrite: bool = False,
    storage_options: Optional[dict] = None,
) -> None:
    """Builds the feature table and writes it as a Parquet dataset partitioned by symbol.

    The workers write their partitions directly (nothing is gathered to one process) into a
    temporary directory beside `path`, which is moved into place only when every partition has
    been written; a failed build leaves `path` as it was. An existing `path` is replaced only
    with `overwrite=True`. Reading the result back with `build` or `dask.dataframe.read_parquet`
    needs no shuffle.
    """
    import dask
    import fsspec

    _, built = _graph(spec, data, threads, npartitions, storage_options)
    fs, root = fsspec.core.url_to_fs(os.fsdecode(os.fspath(path)), **(storage_options or {}))
    root = root.rstrip("/")
    if fs.exists(root) and not overwrite:
        raise FileExistsError(f"{path} exists; pass overwrite=True to replace it")
    tag = uuid.uuid4().hex[:12]
    tmp = f"{root}.tmp-{tag}"
    try:
        fs.makedirs(tmp, exist_ok=True)
        # No write task raises: were one to, the scheduler would report it while the others
        # still write, and the temporary directory could not be removed cleanly.
        outcomes = dask.compute(
            *[dask.delayed(_write_part)(b, fs, tmp, i) for i, b in enumerate(built)]
        )
        failure = next((o for o in outcomes if o is not None), None)
        if isinstance(failure, _Failed):
            raise ValueError(failure.message)  # the first failing symbol in symbol order
        if failure is not None:
            raise failure
    except BaseException:
        if fs.exists(tmp):
            fs.rm(tmp, recursive=True)
        raise
    if fs.exists(root):
        old = f"{root}.old-{tag}"
        fs.mv(root, old, recursive=True)
        try:
            fs.mv(tmp, root, recursive=True)
        except BaseException:
            fs.mv(old, root, recursive=True)  # the earlier output goes back in place
            raise
        fs.rm(old, recursive=True)
    else:
        fs.mv(tmp, root, recursive=True)


# --------------------------------------------------------------------------------------------
# Point-in-time joins


def _join_part(events: Any, features: Any, options: dict) -> Any:
    from ._as_of import as_of as join

    return join(events, features, **options)


def as_of(
    events: Any,
    features: Any,
    *,
    by: str = "symbol",
    on: str = "ts",
    strict: bool = False,
    tolerance: Any = None,
    suffix: Optional[str] = None,
    npartitions: Optional[int] = None,
    storage_options: Optional[dict] = None,
) -> Any:
    """`ostrel_feature_store.as_of` for data larger than memory, as a lazy Dask DataFrame.

    `events` is a Dask DataFrame; `features` a Dask DataFrame (as `build` here gives it) or the
    path or URL of a Parquet dataset (as `to_parquet` writes it). The features are put in
    partitions of whole symbols as `build` puts its input (read as they are when every symbol
    already lies in one partition or one `symbol=` directory, else shuffled into `npartitions`
    groups), and the events are shuffled to the partition that holds their symbol's features;
    each pair is joined in memory. The rows and values are those of the in-memory join; they
    come grouped by partition, in the events' order within each, on a fresh index.
    """
    import dask
    import dask.dataframe as dd

    if not isinstance(events, dd.DataFrame):
        raise TypeError(f"events must be a Dask DataFrame; got {type(events).__name__}")
    if not isinstance(by, str):
        # The partitions are cut by symbol; a join on time alone has nothing to cut by.
        raise TypeError("by must name the symbol column here; join on time alone in memory")
    if by != "symbol":
        # The partitioning reads `symbol`; the caller's name comes back on the result.
        events = events.rename(columns={by: "symbol"})
        if isinstance(features, dd.DataFrame):
            features = features.rename(columns={by: "symbol"})
    options = {"on": on, "strict": strict, "tolerance": tolerance, "suffix": suffix}
    parts, empty, where = _symbol_partitions(features, npartitions, storage_options)
    ev_meta = events._meta
    if "symbol" not in ev_meta.columns:
        raise ValueError(f"data: events: missing column `{by}`")
    # Refused options and clashing names fail here, before any task runs.
    meta = _join_part(ev_meta, empty, options)
    if not parts:
        parts = [dask.delayed(empty)]
    n = len(parts)
    group_of = dask.delayed(where, traverse=False)
    tagged = dd.from_delayed(
        [dask.delayed(_tag)(p, i, group_of) for i, p in enumerate(events.to_delayed())],
        meta=_tag(ev_meta, 0, {}),
        verify_meta=False,
    )
    moved = tagged.set_index("_grp", divisions=list(range(n)) + [n - 1]).to_delayed()
    joined = [
        dask.delayed(_join_part)(dask.delayed(_untag)(e), f, options) for e, f in zip(moved, parts)
    ]
    out = dd.from_delayed(joined, meta=meta, verify_meta=False)
    return out.rename(columns={"symbol": by}) if by != "symbol" else out
