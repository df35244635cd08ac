"""A feature store for financial market data, driven by JSON commands or by whole tables.

`FeatureStore` takes JSON command texts; `build(spec, data)` takes a table (pandas, Polars,
Arrow, numpy) and returns the feature table in the same kind, without any JSON text.
`indicators()` lists every indicator with its parameters, extras, warm-up and feed;
`describe(name)` explains one; `check_spec(spec)` warns about likely slips in a specification;
`resample(data, "1h")` turns trades or bars into longer bars;
`materialize(spec, data, path)` writes the feature table as a Parquet dataset that later calls
with `append=True` grow; `plot(spec, data, symbol)` draws a symbol's candles with its features (matplotlib). `build`,
`plot` and `FeatureStore.push_table` read vendor-style frames and warn (`SpecWarning`,
`DataWarning`) where the store would compute on without a word: docs/conventions.md.
`ta` holds one function per indicator over whole columns (`ta.rsi(close, period=14)`);
`Indicator(name, *params)` feeds one indicator a step at a time; `import
ostrel_feature_store.accessor` adds `df.ofs.rsi(14)` to pandas and Polars.
"""

from __future__ import annotations

import functools
import importlib
import sys
import types
from typing import Any, Callable, Optional

from . import _columnar, _conventions, _plot  # _plot imports matplotlib only when it draws
from . import _materialize, _resample
from ._as_of import as_of
from ._catalogue import Indicator as IndicatorInfo
from ._catalogue import Parameter, add_hint, describe, help_text, indicators
from ._check import check_spec
from ._conventions import DataWarning, FeatureStoreWarning, SpecWarning
from ._indicator import Indicator
from ._materialize import FeatureDataset
from ._ostrel_feature_store import FeatureStore, Table, __version__

__all__ = [
    "DataWarning",
    "FeatureDataset",
    "FeatureStore",
    "FeatureStoreWarning",
    "Indicator",
    "IndicatorInfo",
    "Parameter",
    "SpecWarning",
    "Table",
    "as_of",
    "build",
    "check_spec",
    "describe",
    "indicators",
    "materialize",
    "plot",
    "resample",
    "ta",
    "__version__",
]


def __getattr__(name: str) -> Any:
    # `ofs.ta` without importing its 497 functions with the package.
    if name == "ta":
        return importlib.import_module(".ta", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


@functools.wraps(_columnar.build)
def build(
    spec: Any, data: Any, *, threads: Optional[int] = None, symbol: Optional[str] = None,
    align: Optional[bool] = None, strict: bool = False,
) -> Any:
    try:
        return _columnar.build(
            spec, data, threads=threads, symbol=symbol, align=align, strict=strict
        )
    except ValueError as e:
        _conventions.missing_column_note(e, data)
        raise add_hint(e)


@functools.wraps(_materialize.materialize)
def materialize(
    spec: Any, data: Any, path: Any, *, append: bool = False, overwrite: bool = False,
    threads: Optional[int] = None, progress: Optional[Callable[[int, int], None]] = None,
) -> FeatureDataset:
    try:
        return _materialize.materialize(
            spec, data, path, append=append, overwrite=overwrite, threads=threads,
            progress=progress,
        )
    except ValueError as e:
        _conventions.missing_column_note(e, data)
        raise add_hint(e)


@functools.wraps(_resample.resample)
def resample(
    data: Any, timeframe: str, *, offset: Any = None, unit: str = "ms",
    symbol: Optional[str] = None, keep_trades: bool = True,
) -> Any:
    try:
        return _resample.resample(
            data, timeframe, offset=offset, unit=unit, symbol=symbol, keep_trades=keep_trades
        )
    except ValueError as e:
        _conventions.missing_column_note(e, data)
        raise


@functools.wraps(_plot.plot)
def plot(
    spec: Any, data: Any, symbol: str, output: Optional[str] = None, *,
    threads: Optional[int] = None,
) -> Any:
    try:
        # The same conventions as build: a one-symbol frame is the symbol drawn.
        text = _columnar.spec_text(spec)
        data = _conventions.read(data, text, default=symbol)[0]
        return _plot.plot(text, data, symbol, output, threads=threads)
    except ValueError as e:
        _conventions.missing_column_note(e, data)
        raise add_hint(e)


class _Package(types.ModuleType):
    """Adds the indicator catalogue to `help(ostrel_feature_store)`, made when first read."""

    @property
    def __doc__(self) -> str:  # type: ignore[override]
        return _DOC + "\n" + help_text()


_DOC = __doc__ or ""
sys.modules[__name__].__class__ = _Package
