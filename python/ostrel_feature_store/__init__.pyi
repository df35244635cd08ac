"""Types of the public interface of `ostrel_feature_store`."""

import datetime
import os
from typing import Any, Callable, Mapping, Optional, Sequence, Union

from . import ta as ta
from ._catalogue import Indicator as IndicatorInfo
from ._indicator import Indicator as Indicator
from ._catalogue import Parameter as Parameter
from ._conventions import DataWarning as DataWarning
from ._conventions import FeatureStoreWarning as FeatureStoreWarning
from ._conventions import SpecWarning as SpecWarning
from ._ostrel_feature_store import FeatureStore as FeatureStore
from ._ostrel_feature_store import Table as Table

__version__: str

__all__ = [
    "DataWarning", "FeatureDataset", "FeatureStore", "FeatureStoreWarning", "Indicator", "IndicatorInfo",
    "Parameter", "SpecWarning", "Table", "as_of", "build", "check_spec", "describe", "indicators",
    "materialize", "plot", "resample", "ta", "__version__",
]

Spec = Union[str, bytes, Mapping[str, Any]]
Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

class FeatureDataset:
    """A feature table on disk written by `materialize`: Parquet files partitioned by symbol
    under `path`, which grows by `append`."""

    path: str
    manifest: dict[str, Any]
    @classmethod
    def open(cls, path: Path) -> FeatureDataset:
        """The dataset at `path`; `ValueError` if there is none."""
    @property
    def fingerprint(self) -> str:
        """sha256 of the canonical JSON form of the dataset's feature spec."""
    @property
    def spec(self) -> Any: ...
    @property
    def symbols(self) -> list[str]: ...
    @property
    def rows(self) -> int: ...
    @property
    def last_ts(self) -> dict[str, Any]:
        """Per symbol, its last stored ts: an int, or a `numpy.datetime64`."""
    def append(
        self, data: Any, *, threads: Optional[int] = None,
        progress: Optional[Callable[[int, int], None]] = None,
    ) -> FeatureDataset:
        """Adds bars after each symbol's last stored one; returns this dataset."""
    def read(
        self, symbols: Optional[Sequence[str]] = None, columns: Optional[Sequence[str]] = None
    ) -> Any:
        """The rows as a pyarrow Table (`symbol`, `ts`, then the columns), as a build gives."""

def materialize(
    spec: Spec, data: Any, path: Path, *, append: bool = False, overwrite: bool = False,
    threads: Optional[int] = None, progress: Optional[Callable[[int, int], None]] = None,
) -> FeatureDataset:
    """Writes the feature table of `data` to `path` as a Parquet dataset partitioned by symbol,
    or with `append=True` adds the bars of `data` to the dataset there (only bars after each
    symbol's last stored one, with the same spec); refusals leave the dataset as it was."""

def resample(
    data: Any, timeframe: str, *, offset: Union[str, datetime.timedelta, None] = None,
    unit: str = "ms", symbol: Optional[str] = None, keep_trades: bool = True,
) -> Any: ...
def build(
    spec: Spec, data: Any, *, threads: Optional[int] = None, symbol: Optional[str] = None,
    align: Optional[bool] = None, strict: bool = False,
) -> Any:
    """The feature table of a whole long-form table, in the caller's kind (pandas, Polars,
    pyarrow, dict of numpy arrays; any other Arrow stream gives a `Table`). `symbol` names a
    one-symbol frame's symbol; `align` puts a pandas result on the caller's rows; `strict`
    raises `ValueError` where the door would warn (`SpecWarning`, `DataWarning`)."""

def as_of(
    events: Any, features: Any, *, by: Optional[str] = "symbol", on: str = "ts",
    strict: bool = False, tolerance: Any = None, suffix: Optional[str] = None,
) -> Any:
    """Per event, the feature row of its symbol's latest step at or before (`strict`: before)
    the event's time, no older than `tolerance`; missing values where none. The result is the
    events (their order, index and columns) followed by the feature columns, in the events'
    kind (pandas, Polars, pyarrow, dict of numpy arrays)."""

def indicators(
    family: Optional[str] = None, input: Optional[str] = None
) -> list[IndicatorInfo]:
    """One record per accepted indicator name, sorted by name; `ValueError` naming the known
    families (input kinds) for one that no name has."""

def describe(name: str) -> str:
    """A few lines on one indicator; `ValueError` naming the closest names for an unknown one."""

def check_spec(spec: Spec) -> list[str]:
    """Warnings for what the store accepts silently but is almost always a slip."""

def plot(
    spec: Spec, data: Any, symbol: str, output: Optional[str] = None, *,
    threads: Optional[int] = None,
) -> Any:
    """One symbol's candles with the spec's features; returns the matplotlib Figure."""
