"""The native module (`ostrel_feature_store._ostrel_feature_store`)."""

import os
from typing import Any, Self, Sequence, final

__version__: str

@final
class FeatureStore:
    """A feature store driven by JSON commands.

    `unsendable`: the store holds a streaming universe of stateful indicator
    evaluators, so a handle is bound to the thread that created it.
    """

    def __new__(cls, spec_json: str) -> FeatureStore: ...
    def command(self, cmd_json: str) -> str:
        """Apply a command JSON and return the resulting response JSON."""
    @staticmethod
    def version() -> str:
        """The library version."""
    def build_table(self, *, threads: int | None = None, progress: object = None) -> Table:
        """Build the streaming universe as a columnar table (Arrow, pandas, Polars, numpy)."""
    def latest(self) -> Table:
        """The newest row of every symbol of build_table(), for a live loop: each build feeds only
        the steps pushed since the previous one."""
    def push_table(self, data: Any, forming: bool = False) -> None:
        """Append the rows of a long-form table (pandas, Polars, Arrow, dict of numpy arrays) to
        the streaming universe. With `forming`, the last row of each symbol in the table is its
        forming (not yet closed) bar: the symbol's next push replaces it when it has the same ts
        and commits it otherwise."""
    def snapshot(self, *, evaluators: bool = False) -> bytes:
        """The store (feature spec, settings, every pushed step) as bytes that
        FeatureStore.restore turns back into an equal store. With evaluators=True (a build runs
        first) they also carry the evaluators' state, so the restored store continues without
        replaying its history, even where the retention dropped steps."""
    @classmethod
    def restore(cls, data: bytes | bytearray | memoryview) -> Self:
        """A store rebuilt from the bytes of snapshot(); a damaged or foreign snapshot raises
        ValueError saying what is wrong."""
    def save(
        self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], *, evaluators: bool = False
    ) -> None:
        """Write snapshot(evaluators=evaluators) to a file, atomically: path holds either its
        previous content or the whole new snapshot."""
    @classmethod
    def load(cls, path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> Self:
        """A store rebuilt from a file written by save()."""
    def push_step(
        self, symbol: str, ts: Any, open: float, high: float, low: float, close: float,
        volume: float, *, reference: float | None = None, forming: bool = False,
    ) -> None:
        """Append one step of one symbol from Python numbers; `ts` an int (milliseconds), a
        datetime or a numpy.datetime64. A bad value is refused with the JSON door's message."""
    def push_steps(
        self, symbols: str | Sequence[str], ts: Any, open: Any, high: Any, low: Any, close: Any,
        volume: Any, *, reference: Any = None, forming: bool = False,
    ) -> None:
        """Append one step per row from sequences or numpy arrays of equal length (a scalar is
        repeated on every row); all rows or none."""
    def latest_values(self) -> tuple[tuple[str, ...], Any, Any]:
        """The newest row of every symbol as (symbols, ts, values): numpy arrays, `values` of
        shape (symbols, columns)."""
    def latest_dict(self) -> dict[str, dict[str, float]]:
        """The newest row of every symbol as {symbol: {column: value}}; needs no numpy."""
    @property
    def columns(self) -> list[str]:
        """The feature and label column names of the current specification."""

@final
class Table:
    """A feature table built through the columnar interface: `symbol`, `ts`, then the feature
    and label columns. Any Arrow consumer takes it through `__arrow_c_stream__` without a copy
    of the feature columns."""

    @property
    def columns(self) -> list[str]: ...
    @property
    def symbols(self) -> list[str]: ...
    @property
    def rows(self) -> int: ...
    @property
    def ts_format(self) -> str: ...
    def __arrow_c_stream__(self, requested_schema: object = None) -> object: ...
    def values(self) -> Any:
        """The cells as a (columns, rows) float64 buffer, NaN for missing; shared, not copied."""
    def ts(self) -> Any: ...
    def symbol_codes(self) -> Any: ...
    def to_pandas(self) -> Any: ...
    def to_polars(self) -> Any: ...
    def to_arrow(self) -> Any: ...
    def to_numpy(self) -> dict[str, Any]: ...

def _build_columns(
    spec_json: str, source: Any, threads: int | None = None, progress: object = None
) -> Table: ...
def _build_json(
    spec_json: str, data_json: str, threads: int | None = None, progress: object = None
) -> Table: ...
def _as_of_rows(
    events: Any, features: Any, has_symbol: bool, strict: bool, tolerance: int | None,
    tolerance_is_duration: bool, /,
) -> bytearray: ...
def _resample(
    source: Any, timeframe: str, offset: str | None, unit: str, trades: bool
) -> tuple[Table, bytes]: ...
def _progress_new() -> object: ...
def _progress_read(progress: object) -> tuple[int, int]: ...
def _catalogue() -> list[tuple[str, list[float], list[str]]]: ...
def _indicators() -> list[
    tuple[str, str, str, str, str, list[str], list[float], int | None, str, str, str]
]: ...
def _catalogue_markdown() -> str: ...

class _Indicator:
    """One registered member fed one step at a time (see `ostrel_feature_store.Indicator`)."""

    def __new__(cls, name: str, *params: float) -> Self: ...
    def update(self, *step: float) -> float | None:
        """Feed one step (a close; open, high, low, close, volume[, ts]; or close, reference)
        and return its value, or None while warming up or when the step yields none."""
    def peek(self, *step: float) -> float | None:
        """The value update() would return for this step, without committing it."""
    def extra_values(self) -> tuple[float, ...]:
        """The extras of the latest step that returned a value, in the order of `extras`."""
    def copy(self) -> Self:
        """An independent Indicator with this one's state."""
    def reset(self) -> None:
        """Start over, as a freshly built Indicator."""
    @property
    def name(self) -> str: ...
    @property
    def params(self) -> tuple[float, ...]: ...
    @property
    def warmup_period(self) -> int: ...
    @property
    def input(self) -> str: ...
    @property
    def steps(self) -> int: ...
    def _update_block(
        self, out: Any, extras: Any, close: Any, open: Any, high: Any, low: Any, volume: Any,
        reference: Any, ts: Any,
    ) -> None: ...
    def _feed_step(self, text: str, commit: bool) -> float | None: ...
    def _state(self) -> bytes: ...
    @classmethod
    def _restore(cls, state: bytes) -> Self: ...

def _ta_run(
    name: str, params: Sequence[float], out: Any, extras: Any, close: Any, open: Any, high: Any,
    low: Any, volume: Any, reference: Any, ts: Any,
) -> None: ...
