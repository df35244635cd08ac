"""`df.ofs.rsi(14)`: the `ta` functions as a pandas accessor and a Polars namespace.

Importing this module registers `ofs` on pandas DataFrame and Series and on Polars DataFrame and
Series, for whichever of the two libraries is installed; importing the package alone registers
nothing and imports neither library. `df.ofs.atr(14)` is `ta.atr(df, 14)`: a frame supplies its
open/high/low/close/volume (and feed) columns, a Series is the close.
"""

from __future__ import annotations

import functools
import importlib.util
from typing import Any, Callable

from . import ta

NAME = "ofs"


class Namespace:
    """Every `ostrel_feature_store.ta` function, bound to the frame or Series it hangs on."""

    def __init__(self, obj: Any):
        self._obj = obj

    def __getattr__(self, name: str) -> Callable[..., Any]:
        if name.startswith("_") or name not in ta.__all__:
            raise AttributeError(
                f"no indicator function {name!r} (see dir(ostrel_feature_store.ta))"
            )
        f = getattr(ta, name)
        return functools.wraps(f)(functools.partial(f, self._obj))

    def __dir__(self) -> list:
        return list(ta.__all__)


def register() -> list:
    """Registers `ofs` with the installed table libraries; returns their names."""
    done = []
    if importlib.util.find_spec("pandas") is not None:
        import pandas as pd

        for reg in (pd.api.extensions.register_dataframe_accessor,
                    pd.api.extensions.register_series_accessor):
            reg(NAME)(Namespace)
        done.append("pandas")
    if importlib.util.find_spec("polars") is not None:
        import polars as pl

        pl.api.register_dataframe_namespace(NAME)(Namespace)
        pl.api.register_series_namespace(NAME)(Namespace)
        done.append("polars")
    return done


registered = register()
