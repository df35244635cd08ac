"""A feature table on disk that grows with the market.

`materialize(spec, data, path)` writes the feature table of `data` as a Parquet dataset
partitioned by symbol, and `materialize(spec, new_data, path, append=True)` adds bars to it:
the store is restored from the state saved beside the files, only the new bars are pushed, and
only the files that change are written. The rows on disk are always those of one full build
over all the bars appended so far.

Layout of one published version (`path` is a symbolic link to it):

    <parent>/.<name>.versions/v000003/
        _manifest.json              format, spec and its fingerprint, columns, per symbol:
                                    files, rows, last ts and what the next append needs
        _state.bin                  the store's saved state
        symbol=<quoted>/part-000001.parquet   rows whose labels are final, never rewritten
        symbol=<quoted>/part-000003.parquet
        symbol=<quoted>/tail-000003.parquet   the last rows, whose labels the next bars complete

Readers skip the `_` names; the symbol lives in the folder name only (percent-encoded as
pyarrow, Polars, DuckDB and Dask decode it). An append builds the next version beside the
current one (unchanged files hard-linked, new ones written and flushed to disk), then swaps
the link in one rename: a reader, ours or another, sees the old version or the new one whole.
"""

from __future__ import annotations

import contextlib
import errno
import hashlib
import json
import os
import re
import secrets
import shutil
import threading
import warnings
from typing import Any, Callable, Iterator, Optional
from urllib.parse import quote

from . import _columnar, _conventions
from . import _ostrel_feature_store as _native

FORMAT = "ostrel-feature-dataset"
FORMAT_VERSION = 1
MANIFEST = "_manifest.json"
STATE = "_state.bin"
_VERSION_NAME = re.compile(r"v(\d{6,})\Z")


# --------------------------------------------------------------------------------------------
# The spec


def fingerprint(spec_text: str) -> str:
    """sha256 of the spec's canonical JSON form: key order and spacing do not count."""
    canonical = json.dumps(json.loads(spec_text), sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(canonical.encode("utf-8")).hexdigest()


def _member(doc: Any, name: str, position: int) -> Any:
    """A spec member, from the object form or the array form (members in declaration order)."""
    if isinstance(doc, dict):
        return doc.get(name)
    return doc[position] if isinstance(doc, list) and len(doc) > position else None


def _check_spec(text: str) -> tuple[Any, int]:
    """(the spec as JSON, the largest label horizon), once the store has accepted the spec and
    it has nothing that would rewrite stored rows on an append."""
    columns = _native.FeatureStore(text).columns  # the store's own message for a refused spec
    twice = sorted({c for c in columns if columns.count(c) > 1})
    if twice:
        raise ValueError(
            f"bad spec: the column `{twice[0]}` would appear more than once, and Parquet "
            "readers refuse a dataset with repeated column names; list each feature and label "
            "once"
        )
    doc = json.loads(text)
    scaling = _member(doc, "scaling", 6)
    if scaling is not None:
        raise ValueError(
            f'bad spec: whole-table scaling ("scaling": "{scaling}") computes every row from '
            "statistics over the whole table, so each append would rewrite the rows already "
            "stored; a dataset that grows cannot hold it. Materialize without `scaling` and "
            "scale the rows you read"
        )
    window = _member(doc, "window", 4)
    if window is not None:
        raise ValueError(
            f'bad spec: a window ("window": {window}) keeps only each symbol\'s last rows, so '
            "each append would delete rows already stored; a dataset that grows cannot hold it. "
            "Materialize without `window` and read the rows you need"
        )
    labels = _member(doc, "labels", 3) or []
    return doc, max((int(label["horizon"]) for label in labels), default=0)


# --------------------------------------------------------------------------------------------
# The state that lets an append go on where the previous call stopped


def _state_bytes(store: Any, horizon: int) -> bytes:
    """What `_restore_store` needs to continue the store: the evaluators' state, so an append
    feeds only its new steps, and each symbol's last `horizon + 1` steps, which the labels of the
    rows not yet final read ahead into. It stays small however long the history grows."""
    store.command(json.dumps({"cmd": "set_retention", "steps": horizon + 1}))
    return store.snapshot(evaluators=True)


def _restore_store(data: bytes) -> Any:
    """The store saved by `_state_bytes`, ready to take the next bars."""
    store = _native.FeatureStore.restore(data)
    # No retention while bars arrive: the evaluators must see every step before any is dropped.
    store.command('{"cmd":"set_retention","steps":0}')
    return store


# --------------------------------------------------------------------------------------------
# Paths: the link, its versions, the lock


class _Place:
    """Where a dataset lives: `path` (a symbolic link), its versions folder, the current one."""

    def __init__(self, path: Any):
        text = os.fsdecode(os.fspath(path))
        self.given = text
        self.path = os.path.abspath(text)
        self.parent, self.name = os.path.split(self.path)
        if not self.name:
            raise ValueError(f"{text}: a dataset path must name a file, not a root folder")
        self.versions = os.path.join(self.parent, f".{self.name}.versions")
        self.link_prefix = f".{self.name}.versions{os.sep}"

    def current(self) -> Optional[str]:
        """The current version's folder name; None when nothing is at `path`. Anything at
        `path` that is not our link is refused, never replaced."""
        if not os.path.lexists(self.path):
            return None
        target = os.readlink(self.path) if os.path.islink(self.path) else ""
        version = target[len(self.link_prefix):] if target.startswith(self.link_prefix) else ""
        if not _VERSION_NAME.match(version) or not os.path.isfile(
            os.path.join(self.versions, version, MANIFEST)
        ):
            raise ValueError(
                f"{self.given} exists and is not a feature dataset (a link into "
                f".{self.name}.versions); it is left as it is"
            )
        return version

    @contextlib.contextmanager
    def locked(self) -> Iterator[None]:
        """Holds the dataset's lock: one writer at a time (readers need none)."""
        import fcntl

        os.makedirs(self.versions, exist_ok=True)
        fd = os.open(os.path.join(self.versions, ".lock"), os.O_RDWR | os.O_CREAT, 0o644)
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as e:
                if e.errno not in (errno.EAGAIN, errno.EACCES):
                    raise
                raise ValueError(
                    f"{self.given}: another process is writing this dataset; try again once "
                    "it has finished"
                ) from None
            yield
        finally:
            os.close(fd)

    def clean(self, keep: Optional[str]) -> None:
        """Removes what a killed run left: unpublished versions and temporary links."""
        for entry in os.listdir(self.versions):
            if entry != keep and _VERSION_NAME.match(entry):
                shutil.rmtree(os.path.join(self.versions, entry), ignore_errors=True)
        prefix = f".{self.name}.tmp-"
        for entry in os.listdir(self.parent):
            full = os.path.join(self.parent, entry)
            if entry.startswith(prefix) and os.path.islink(full):
                os.unlink(full)

    def publish(self, version: str, replace: bool) -> None:
        """Points `path` at the version in one step and makes that last on disk."""
        target = self.link_prefix + version
        if replace:
            tmp = os.path.join(self.parent, f".{self.name}.tmp-{secrets.token_hex(6)}")
            os.symlink(target, tmp)
            os.replace(tmp, self.path)
        else:
            os.symlink(target, self.path)  # fails, rather than replaces, if something came
        _fsync(self.parent)


def _fsync(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _syncfs(path: str) -> bool:
    """Flushes the whole file system holding `path` in one call (Linux); False where that call
    is missing or fails. One flush costs what one fsync does, and a version has hundreds of
    files and folders."""
    import ctypes

    try:
        syncfs = ctypes.CDLL(None, use_errno=True).syncfs
    except (AttributeError, OSError):
        return False
    fd = os.open(path, os.O_RDONLY)
    try:
        return bool(syncfs(fd) == 0)
    finally:
        os.close(fd)


def _durable(paths: list[str]) -> None:
    """Makes the files and folders written (their bytes and their names) last on disk."""
    if paths and not _syncfs(paths[-1]):
        for p in paths:
            _fsync(p)


# Parquet files without dictionary pages: feature values are almost all distinct, so a dictionary
# only costs (writing one is ten times slower and the file larger).
def _write_file(path: str, write: Callable[[Any], None]) -> None:
    with open(path, "xb") as f:
        write(f)


def _folder(symbol: str) -> str:
    # Every byte but letters, digits and "_.-~" percent-encoded: "/" stays inside one folder
    # name, "=" and "%" cannot be misread, and the readers decode it back.
    return "symbol=" + quote(symbol, safe="")


# --------------------------------------------------------------------------------------------
# Timestamps


def _ts_text(value: int, ts_format: str) -> str:
    unit = _columnar.ts_unit(ts_format)
    if unit is None:
        return str(value)
    import numpy as np

    zone = ts_format[4:]
    return str(np.datetime64(int(value), unit)) + (f" {zone}" if zone else "")


def _ts_value(value: int, ts_format: str) -> Any:
    unit = _columnar.ts_unit(ts_format)
    if unit is None:
        return value
    import numpy as np

    return np.datetime64(int(value), unit)


# --------------------------------------------------------------------------------------------
# Building


def _runs(table: Any) -> Iterator[tuple[str, int, int]]:
    """(symbol, first row, end row) of every symbol of a built table, in its order."""
    import numpy as np

    codes = np.asarray(table.symbol_codes())
    symbols = table.symbols
    if not len(codes):
        return
    cuts = np.flatnonzero(codes[1:] != codes[:-1]) + 1
    for lo, hi in zip(np.r_[0, cuts].tolist(), np.r_[cuts, len(codes)].tolist()):
        yield symbols[int(codes[lo])], lo, hi


def _steps(source: Any) -> tuple[dict, str]:
    """({symbol: ts of every bar, in arrival order}, ts format) of the new data."""
    import numpy as np

    store = _native.FeatureStore(
        '{"universe":["_"],"features":[{"kind":"price","field":"close"}]}'
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", _conventions.FeatureStoreWarning)
        store.push_table(source)
    table = store.build_table(threads=1)
    ts = np.asarray(table.ts())
    return {s: ts[lo:hi] for s, lo, hi in _runs(table)}, table.ts_format


def _check_steps(steps: dict, ts_format: str, old: dict) -> None:
    """Every symbol's new bars in strictly increasing ts, after its stored ones."""
    import numpy as np

    for symbol, ts in steps.items():
        back = np.flatnonzero(ts[1:] <= ts[:-1])
        if len(back):
            i = int(back[0])
            raise ValueError(
                f"data: {symbol}: ts {_ts_text(ts[i + 1], ts_format)} follows "
                f"{_ts_text(ts[i], ts_format)}; a dataset takes each symbol's bars in strictly "
                "increasing ts"
            )
        entry = old.get(symbol)
        if entry is not None and len(ts) and int(ts[0]) <= entry["last_ts"]:
            raise ValueError(
                f"data: {symbol}: the bar at ts {_ts_text(ts[0], ts_format)} is at or before "
                f"the last stored bar of {symbol} (ts {_ts_text(entry['last_ts'], ts_format)}); "
                "an append takes only bars after it"
            )


def _built(
    store: Any, source: Any, threads: Optional[int], progress: Optional[Callable]
) -> Any:
    """The store's table after pushing `source`, as a native Table."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", _conventions.FeatureStoreWarning)
        store.push_table(source)
    if progress is None:
        return store.build_table(threads=threads)
    # The build runs on this thread (the store is bound to it); another one reports.
    counter = _native._progress_new()
    done = threading.Event()

    def report() -> None:
        while not done.wait(0.2):
            progress(*_native._progress_read(counter))

    reporter = threading.Thread(target=report, daemon=True)
    reporter.start()
    try:
        table = store.build_table(threads=threads, progress=counter)
    finally:
        done.set()
        reporter.join()
    progress(*_native._progress_read(counter))
    return table


# --------------------------------------------------------------------------------------------
# Writing a version


def _write_version(
    place: _Place,
    previous: Optional[dict],
    number: int,
    doc: Any,
    spec_print: str,
    horizon: int,
    store: Any,
    table: Any,
    steps: dict,
) -> dict:
    """Writes version `number` (not yet published) and returns its manifest."""
    import numpy as np
    import pyarrow.parquet as pq

    version = f"v{number:06d}"
    root = os.path.join(place.versions, version)
    os.mkdir(root)
    written_paths: list[str] = []  # made durable together before the version is published
    arrow = _columnar.to_arrow(table).drop_columns(["symbol"])
    ts_all = np.asarray(table.ts())
    old_symbols = previous["symbols"] if previous else {}
    old_root = os.path.join(place.versions, previous["version"]) if previous else ""
    rows_of = {s: (lo, hi) for s, lo, hi in _runs(table)}
    symbols: dict = {}
    for symbol in sorted(set(old_symbols) | set(steps), key=lambda s: s.encode("utf-8")):
        entry = dict(old_symbols.get(symbol) or {
            "folder": _folder(symbol), "files": [], "rows": 0, "steps": 0,
            "last_ts": None, "final_ts": None, "pending_ts": [],
        })
        folder = os.path.join(root, entry["folder"])
        os.mkdir(folder)
        new_ts = steps.get(symbol)
        written: set = set()
        if new_ts is None or not len(new_ts):
            files = entry["files"]
        else:
            # Rows up to `cut` have every label's look-ahead within the bars: final.
            recent = np.concatenate([np.asarray(entry["pending_ts"], np.int64), new_ts])
            cut = int(recent[-horizon - 1]) if len(recent) > horizon else entry["final_ts"]
            lo, hi = rows_of.get(symbol, (0, 0))
            ts = ts_all[lo:hi]
            start = lo if entry["final_ts"] is None else lo + int(
                np.searchsorted(ts, entry["final_ts"], side="right"))
            split = start if cut is None else lo + int(np.searchsorted(ts, cut, side="right"))
            files = [f for f in entry["files"] if f["file"].startswith("part-")]
            for kind, a, b in (("part", start, split), ("tail", split, hi)):
                if b > a:
                    name = f"{kind}-{number:06d}.parquet"
                    _write_file(os.path.join(folder, name), lambda f, a=a, b=b: pq.write_table(
                        arrow.slice(a, b - a), f, use_dictionary=False))
                    written_paths.append(os.path.join(folder, name))
                    written.add(name)
                    files.append({"file": name, "rows": b - a})
            entry.update(
                steps=entry["steps"] + len(new_ts), last_ts=int(new_ts[-1]), final_ts=cut,
                pending_ts=[int(x) for x in recent[-horizon:]] if horizon else [],
            )
        for f in files:
            if f["file"] not in written:  # unchanged: the same file, one more name
                os.link(os.path.join(old_root, entry["folder"], f["file"]),
                        os.path.join(folder, f["file"]))
        entry["files"] = files
        entry["rows"] = sum(f["rows"] for f in files)
        symbols[symbol] = entry
        written_paths.append(folder)

    manifest = {
        "format": FORMAT,
        "format_version": FORMAT_VERSION,
        "package_version": _native.__version__,
        "version": version,
        "fingerprint": spec_print,
        "spec": doc,
        "columns": [{"name": f.name, "type": str(f.type)} for f in arrow.schema],
        "ts_format": table.ts_format,
        "horizon": horizon,
        "rows": sum(e["rows"] for e in symbols.values()),
        "symbols": symbols,
    }
    state = _state_bytes(store, horizon)
    _write_file(os.path.join(root, STATE), lambda f: f.write(state))
    text = json.dumps(manifest, indent=1, ensure_ascii=False, allow_nan=False) + "\n"
    _write_file(os.path.join(root, MANIFEST), lambda f: f.write(text.encode("utf-8")))
    written_paths += [os.path.join(root, STATE), os.path.join(root, MANIFEST), root,
                      place.versions]
    _durable(written_paths)
    return manifest


def _read_manifest(folder: str, given: str) -> dict:
    try:
        with open(os.path.join(folder, MANIFEST), encoding="utf-8") as f:
            manifest = json.load(f)
    except (OSError, ValueError) as e:
        raise ValueError(f"{given}: the dataset's manifest cannot be read: {e}") from None
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise ValueError(f"{given}: the manifest is not that of a feature dataset")
    if manifest.get("format_version") != FORMAT_VERSION:
        raise ValueError(
            f"{given}: dataset format version {manifest.get('format_version')} is not supported "
            f"(this build reads {FORMAT_VERSION})"
        )
    return manifest


# --------------------------------------------------------------------------------------------
# The public surface


class FeatureDataset:
    """A feature table on disk written by `materialize`: Parquet files partitioned by symbol
    (`symbol=<name>/`, percent-encoded) under `path`, which grows by `append`.

    The attributes describe the published version read by `open` (or written by the latest
    `append` through this object): `symbols`, `rows`, `last_ts` (per symbol, as the table holds
    ts: an int, or a `numpy.datetime64`), `fingerprint` (of the feature spec), and the whole
    `manifest`.
    """

    def __init__(self, path: Any, manifest: dict):
        self.path = os.fsdecode(os.fspath(path))
        self.manifest = manifest

    @classmethod
    def open(cls, path: Any) -> "FeatureDataset":
        """The dataset at `path`; `ValueError` if there is none."""
        place = _Place(path)
        version = place.current()
        if version is None:
            raise ValueError(f"{place.given}: no feature dataset there")
        return cls(path, _read_manifest(os.path.join(place.versions, version), place.given))

    @property
    def fingerprint(self) -> str:
        """sha256 of the canonical JSON form of the spec the dataset was built with."""
        return str(self.manifest["fingerprint"])

    @property
    def spec(self) -> Any:
        """The feature spec the dataset was built with, as JSON."""
        return self.manifest["spec"]

    @property
    def symbols(self) -> list[str]:
        return list(self.manifest["symbols"])

    @property
    def rows(self) -> int:
        return int(self.manifest["rows"])

    @property
    def last_ts(self) -> dict[str, Any]:
        fmt = self.manifest["ts_format"]
        return {s: _ts_value(e["last_ts"], fmt) for s, e in self.manifest["symbols"].items()}

    def append(
        self, data: Any, *, threads: Optional[int] = None,
        progress: Optional[Callable[[int, int], None]] = None,
    ) -> "FeatureDataset":
        """Adds bars after each symbol's last stored one (see `materialize(..., append=True)`);
        returns this dataset, now describing the new version."""
        new = materialize(
            self.manifest["spec"], data, self.path, append=True, threads=threads,
            progress=progress,
        )
        self.manifest = new.manifest
        return self

    def read(self, symbols: Optional[list[str]] = None, columns: Optional[list[str]] = None) -> Any:
        """The rows as a pyarrow Table (`symbol`, `ts`, then `columns` or every feature and
        label column), each symbol's rows in ts order: the table a build over every bar
        gives. It reads the version published now, which this object then describes."""
        for attempt in range(3):
            self.manifest = FeatureDataset.open(self.path).manifest
            try:
                return self._read(symbols, columns)
            except FileNotFoundError:
                if attempt == 2:  # an append published and removed it while we read
                    raise
        raise AssertionError("unreachable")

    def _read(self, symbols: Optional[list[str]], columns: Optional[list[str]]) -> Any:
        import numpy as np
        import pyarrow as pa
        import pyarrow.parquet as pq

        root = os.path.join(_Place(self.path).versions, self.manifest["version"])
        types = {c["name"]: c["type"] for c in self.manifest["columns"]}
        wanted = list(types) if columns is None else ["ts"] + [c for c in columns if c != "ts"]
        missing = [c for c in wanted if c not in types]
        if missing:
            raise ValueError(f"{self.path}: no column `{missing[0]}` in the dataset")
        parts = [pa.table({"symbol": pa.array([], pa.string()),
                           **{c: pa.array([], _arrow_type(types[c])) for c in wanted}})]
        for symbol in self.symbols if symbols is None else list(symbols):
            entry = self.manifest["symbols"].get(symbol)
            if entry is None:
                raise ValueError(f"{self.path}: no symbol {symbol!r} in the dataset")
            for f in entry["files"]:
                t = pq.read_table(os.path.join(root, entry["folder"], f["file"]), columns=wanted)
                sym = pa.array([symbol], pa.string()).take(np.zeros(t.num_rows, dtype=np.int64))
                parts.append(t.add_column(0, "symbol", sym))
        return pa.concat_tables(parts[1:] or parts)

    def __repr__(self) -> str:
        return (
            f"FeatureDataset({self.path!r}, {len(self.manifest['symbols'])} symbols, "
            f"{self.rows} rows, {self.manifest['version']})"
        )


def _arrow_type(text: str) -> Any:
    import pyarrow as pa

    if text.startswith("timestamp["):
        inner = text[len("timestamp["):-1].split(", tz=")
        return pa.timestamp(inner[0], tz=inner[1] if len(inner) > 1 else None)
    return pa.type_for_alias(text)


def materialize(
    spec: Any,
    data: Any,
    path: Any,
    *,
    append: bool = False,
    overwrite: bool = False,
    threads: Optional[int] = None,
    progress: Optional[Callable[[int, int], None]] = None,
) -> FeatureDataset:
    """Writes the feature table of `data` to `path` as a Parquet dataset partitioned by symbol,
    or with `append=True` adds the bars of `data` to the dataset already there.

    `spec` and `data` are those of `build` (pandas, Polars, pyarrow, dicts of numpy arrays;
    the same conventions and warnings). Each symbol's bars must come in strictly increasing
    `ts`. An append takes, per symbol, only bars after its last stored one (a new symbol simply
    starts); it continues the saved store with them, so the files hold exactly the rows of one
    build over all the bars appended so far, labels included: the last rows of each symbol,
    whose labels look past the data, sit in a tail file that the next append replaces once the
    new bars complete them. Nothing else already written is rewritten.

    Refused with a `ValueError` that leaves the dataset as it was: another spec than the
    dataset's (its `fingerprint` differs), bars at or before a symbol's last stored one, ts of
    another type, whole-table `scaling` or a `window` in the spec (each append would rewrite
    stored rows), a `path` that exists and is not a dataset (never replaced), an existing
    dataset without `append` or `overwrite` (`overwrite=True` replaces it whole).

    `path` becomes a symbolic link to the current version folder in `.<name>.versions` beside
    it; a writer publishes a complete new version by replacing the link in one rename, so a
    killed call leaves the previous version for every reader (the next call clears what it
    left). Delete a dataset with both: `rm -r path .path.versions`.

    `threads` is as for `build`; `progress(done, total)` is called with the steps built so far
    while the build runs. Returns the dataset's `FeatureDataset`.
    """
    if append and overwrite:
        raise ValueError("append and overwrite exclude each other")
    text = _columnar.spec_text(spec)
    doc, horizon = _check_spec(text)
    place = _Place(path)
    current = place.current()
    if current is None and append:
        raise ValueError(f"{place.given}: no feature dataset to append to")
    if current is not None and not (append or overwrite):
        raise ValueError(
            f"{place.given} already holds a feature dataset; pass append=True to add bars to "
            "it or overwrite=True to replace it"
        )
    prepared = _conventions.read(data, text)[0]
    source = _columnar._prepare(prepared)[0]
    fresh = not os.path.isdir(place.versions)
    published = False
    try:
        with place.locked():
            dataset = _locked_write(place, text, doc, horizon, source, append, threads, progress)
            published = True
    finally:
        if fresh and not published:  # a refused first call leaves no trace
            shutil.rmtree(place.versions, ignore_errors=True)
    return FeatureDataset(path, dataset)


def _locked_write(
    place: _Place, text: str, doc: Any, horizon: int, source: Any, append: bool,
    threads: Optional[int], progress: Optional[Callable[[int, int], None]],
) -> dict:
    """The call's work once it holds the lock: the manifest of the published version."""
    current = place.current()  # as it is now that no other writer runs
    place.clean(keep=current)
    base = None
    if append:
        if current is None:
            raise ValueError(f"{place.given}: no feature dataset to append to")
        base = _read_manifest(os.path.join(place.versions, current), place.given)
        new_print = fingerprint(text)
        if base["fingerprint"] != new_print:
            raise ValueError(
                f"{place.given} was materialized with another feature spec (fingerprint "
                f"{base['fingerprint'][:12]}, this spec's {new_print[:12]}); appending "
                "would mix two specs in one table. Materialize it anew with overwrite=True"
            )
    steps, ts_format = _steps(source)
    if base is not None and not steps:
        return base  # no bars: nothing to write
    if base is not None and base["symbols"] and ts_format != base["ts_format"]:
        raise ValueError(
            f"data: the new bars' ts are {_ts_kind(ts_format)} where the dataset holds "
            f"{_ts_kind(base['ts_format'])}; give them as the dataset holds them"
        )
    _check_steps(steps, ts_format, base["symbols"] if base else {})
    if base is not None:
        with open(os.path.join(place.versions, str(current), STATE), "rb") as f:
            store = _restore_store(f.read())
    else:
        store = _native.FeatureStore(text)
    table = _built(store, source, threads, progress)
    number = int(current[1:]) + 1 if current is not None else 1
    try:
        manifest = _write_version(
            place, base, number, doc, fingerprint(text), horizon, store, table, steps
        )
    except BaseException:
        shutil.rmtree(os.path.join(place.versions, f"v{number:06d}"), ignore_errors=True)
        raise
    # A failure from here on leaves at most a link or a version that the next call removes.
    place.publish(manifest["version"], replace=current is not None)
    if current is not None:
        shutil.rmtree(os.path.join(place.versions, current), ignore_errors=True)
    return manifest


def _ts_kind(ts_format: str) -> str:
    unit = _columnar.ts_unit(ts_format)
    if unit is None:
        return "integers"
    zone = ts_format[4:]
    return f"date-times in {unit}" + (f" ({zone})" if zone else " without a time zone")
