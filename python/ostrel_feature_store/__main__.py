"""Command-line feature builds: a specification file and a data file in, a feature table out.

    python -m ostrel_feature_store SPEC DATA [-o OUT] [--format json|csv|parquet|arrow]
                                   [--threads N] [--version]
    python -m ostrel_feature_store list [--family F] [--input K]
    python -m ostrel_feature_store describe NAME
    python -m ostrel_feature_store plot SPEC DATA --symbol S [-o chart.png|.svg|.html]
    python -m ostrel_feature_store as-of EVENTS FEATURES -o OUT [--strict] [--tolerance T]
    python -m ostrel_feature_store materialize SPEC DATA PATH [--append | --overwrite]

SPEC is a feature specification (JSON). DATA is read by its suffix: `.parquet`, `.arrow` /
`.feather` / `.ipc` (Arrow IPC) and `.csv` are long-form tables (one row per step: `symbol`,
`ts`, `open`, `high`, `low`, `close`, `volume`, optional feed columns); anything else is a JSON
document mapping each symbol to its series (a bare candle array or an object with "candles" and
optional "reference", "derivs", "books", "trades", "sections" lists). A CSV `ts` holds integers
or ISO 8601 date-times (milliseconds since the epoch, UTC); date-times come back as date-times.
The table is written to OUT (`-` or none: standard output) in the given format, by default the
one OUT's suffix names, else the spec file's "output". Parquet and Arrow files need pyarrow. A
failed build or write leaves an existing OUT untouched; devices and pipes are written through.
"""

from __future__ import annotations

import argparse
import array
import csv
import json
import os
import secrets
import signal
import stat
import sys
import threading
import time
from datetime import datetime, timedelta, timezone
from typing import Any, Callable, Optional, Sequence

CSV_COLUMNS = ("symbol", "ts", "open", "high", "low", "close", "volume")
FORMATS = ("json", "csv", "parquet", "arrow")
# The format an output file's suffix implies.
SUFFIX_FORMATS = {".json": "json", ".csv": "csv", ".parquet": "parquet", ".arrow": "arrow",
                  ".feather": "arrow", ".ipc": "arrow"}
_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


class InputError(Exception):
    """Bad input found before the store saw it (unreadable file, CSV cell that is not a number)."""


def _read_text(path: str) -> str:
    try:
        if path == "-":
            return sys.stdin.read()
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise InputError(f"cannot read {path}: {e}") from e


def _counted(lines: Any, total: int, report: Any) -> Any:
    """The lines of a file, reporting the share read so far every 65536 lines."""
    done = 0
    for n, line in enumerate(lines, start=1):
        done += len(line)
        if n % 65536 == 0:
            report(done, total)
        yield line


class _TooFine(ValueError):
    """A date-time with a fraction of a millisecond."""


def iso_ms(text: str) -> int:
    """Milliseconds since the epoch of an ISO 8601 date-time; one without an offset is UTC.
    ValueError when the text is no date-time or is finer than a millisecond."""
    when = datetime.fromisoformat(text)
    if when.tzinfo is None:
        when = when.replace(tzinfo=timezone.utc)
    delta = when - _EPOCH
    if delta.microseconds % 1000:
        # Rounding would move a step in time and could make two steps one.
        raise _TooFine(f"{text!r} is finer than a millisecond")
    return (delta.days * 86400 + delta.seconds) * 1000 + delta.microseconds // 1000


class _TsCells:
    """The `ts` column: integers, or ISO 8601 date-times; the first row decides which."""

    def __init__(self) -> None:
        self.dates: Optional[bool] = None
        self.first_line = 0

    def __call__(self, text: str, line: int) -> int:
        first = self.dates is None
        if first:
            self.first_line = line
            try:
                int(text)
                self.dates = False
            except ValueError:
                self.dates = True
        try:
            return iso_ms(text) if self.dates else int(text)
        except _TooFine:
            raise
        except ValueError:
            if first:
                want = "an integer or an ISO 8601 date-time"
            else:
                kind = "an ISO 8601 date-time" if self.dates else "an integer"
                want = f"{kind} as on line {self.first_line}"
            raise ValueError(f"expected {want}, found {text!r}") from None


def read_csv(path: str, report: Any = None) -> list:
    """A CSV file of candles as columns for the columnar build, checked cell by cell.

    The header names the columns (case and surrounding spaces ignored; a leading byte-order mark
    is skipped); `symbol`, `ts`, `open`, `high`, `low`, `close` and `volume` are needed,
    `reference` and the derivatives tick members are read when present, other columns are
    ignored. `ts` holds integers or ISO 8601 date-times (milliseconds since the epoch, UTC).
    Every error names the file, the line and the column.
    """
    return _read_csv(path, report)[0]


def _read_csv(path: str, report: Any = None) -> tuple[list, bool]:
    """The columns of `read_csv` and whether `ts` held date-times."""
    from ._columnar import DERIV_COLUMNS

    numbers = ("open", "high", "low", "close", "volume", "reference") + DERIV_COLUMNS
    integers = ("ts", "deriv_timestamp")
    try:
        f = open(path, encoding="utf-8-sig", newline="")
    except OSError as e:
        raise InputError(f"cannot read {path}: {e}") from e
    with f:
        lines: Any = f
        if report is not None:
            try:
                lines = _counted(f, max(os.path.getsize(path), 1), report)
            except OSError:
                pass
        reader = csv.reader(lines)
        try:
            header = next(reader, None)
            if header is None:
                raise InputError(f"{path}: the file is empty")
            names = [h.strip().lower() for h in header]
            for c in CSV_COLUMNS:
                if c not in names:
                    raise InputError(f"{path}:1: missing column `{c}`")
            wanted = [(i, n) for i, n in enumerate(names) if n in CSV_COLUMNS + numbers + integers]
            seen = set()
            for _, n in wanted:
                if n in seen:
                    raise InputError(f"{path}:1: column `{n}` appears more than once")
                seen.add(n)
            cols: dict = {n: array.array("q" if n in integers else "d") for _, n in wanted}
            masks: dict = {}
            codes = array.array("q")
            symbols: dict = {}
            width = len(names)
            sym_at = names.index("symbol")
            ts_cell = _TsCells()
            for row in reader:
                line = reader.line_num
                if not row:
                    continue
                if len(row) != width:
                    raise InputError(
                        f"{path}:{line}: {len(row)} fields where the header has {width}"
                    )
                for i, n in wanted:
                    cell = row[i]
                    if i == sym_at:
                        codes.append(symbols.setdefault(cell, len(symbols)))
                        continue
                    text = cell.strip()
                    try:
                        if n == "ts":
                            cols[n].append(ts_cell(text, line))
                        elif n in integers:
                            cols[n].append(int(text))
                        elif text == "" and n == "reference":
                            # A step without a reference value: the feed is absent there.
                            cols[n].append(0.0)
                            masks.setdefault(n, {})[len(cols[n]) - 1] = True
                        else:
                            cols[n].append(float(text))
                    except (ValueError, OverflowError) as e:
                        if n == "ts" and isinstance(e, ValueError):
                            problem = str(e)
                        else:
                            what = "an integer" if n in integers else "a number"
                            problem = f"expected {what}, found {cell!r}"
                        raise InputError(
                            f"{path}:{line}:{i + 1}: column `{n}`: {problem}"
                        ) from None
        except csv.Error as e:
            raise InputError(f"{path}:{reader.line_num}: {e}") from None
        except UnicodeDecodeError as e:
            raise InputError(f"cannot read {path}: {e}") from None
    out: list = [("symbol", ("dict", codes, list(symbols)))]
    for _, n in wanted:
        if n == "symbol":
            continue
        if n in masks:
            bits = bytearray((len(cols[n]) + 7) // 8)
            for r in range(len(cols[n])):
                if r not in masks[n]:
                    bits[r >> 3] |= 1 << (r & 7)
            out.append((n, ("masked", cols[n], bytes(bits))))
        else:
            out.append((n, cols[n]))
    return out, bool(ts_cell.dates)


def _arrow_needed(what: str) -> Any:
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        raise InputError(
            f"{what} needs pyarrow: pip install 'ostrel_feature_store[arrow]'"
        ) from None
    return pyarrow


def read_data(path: str, report: Any = None) -> tuple[str, Any]:
    """("columns", source) for tables, ("json", text) for JSON data documents. `report(done,
    total)` is told how far a CSV file has been read."""
    kind, data, _ = read_input(path, report)
    return kind, data


def read_input(path: str, report: Any = None) -> tuple[str, Any, bool]:
    """`read_data`, and whether the input's `ts` were CSV date-times (milliseconds, UTC)."""
    lower = path.lower()
    if lower.endswith(".csv"):
        columns, dates = _read_csv(path, report)
        return "columns", columns, dates
    if lower.endswith(".parquet"):
        _arrow_needed("reading .parquet files")
        import pyarrow.parquet as pq

        try:
            return "columns", pq.read_table(path), False
        except (OSError, ValueError) as e:
            raise InputError(f"cannot read {path}: {e}") from None
    if lower.endswith((".arrow", ".feather", ".ipc")):
        pa = _arrow_needed("reading Arrow files")
        import pyarrow.feather as feather

        try:
            return "columns", feather.read_table(path), False
        except (OSError, ValueError, pa.ArrowInvalid):
            try:
                with pa.OSFile(path) as f:
                    return "columns", pa.ipc.open_stream(f).read_all(), False
            except (OSError, ValueError, pa.ArrowInvalid) as e:
                raise InputError(f"cannot read {path}: {e}") from None
    return "json", _read_text(path), False


def _spec_format(spec_text: str) -> str:
    """The spec file's `output` (the store validates the rest)."""
    try:
        spec = json.loads(spec_text)
    except ValueError:
        return "json"
    if isinstance(spec, dict):
        out = spec.get("output", "json")
    elif isinstance(spec, list) and len(spec) > 5:
        out = spec[5]
    else:
        out = "json"
    return out if out in FORMATS else "json"


def _progress_line(done: int, total: int, started: float) -> str:
    if total <= 0:
        return "building"
    pct = 100.0 * done / total
    elapsed = time.monotonic() - started
    left = ""
    if done > 0 and elapsed > 0.5:
        rest = elapsed * (total - done) / done
        left = f", about {rest:.0f} s left" if rest >= 1 else ", under a second left"
    return f"building: {pct:5.1f}% ({done:,} of {total:,} steps){left}"


def run_build(spec_text: str, kind: str, data: Any, threads: Optional[int], show: bool) -> Any:
    """Runs the build, showing progress in steps on standard error when asked to."""
    from . import _ostrel_feature_store as native

    progress = native._progress_new() if show else None
    result: dict = {}

    def work() -> None:
        try:
            if kind == "json":
                result["table"] = native._build_json(spec_text, data, threads, progress)
            else:
                result["table"] = native._build_columns(spec_text, data, threads, progress)
        except BaseException as e:  # handed to the main thread
            result["error"] = e

    if not show:
        work()
    else:
        worker = threading.Thread(target=work, daemon=True)
        started = time.monotonic()
        worker.start()
        try:
            while worker.is_alive():
                worker.join(0.2)
                done, total = native._progress_read(progress)
                sys.stderr.write("\r\x1b[K" + _progress_line(done, total, started))
                sys.stderr.flush()
        finally:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
    if "error" in result:
        raise result["error"]
    return result["table"]


def _suffix_format(out: Optional[str]) -> Optional[str]:
    """The format an output path's suffix names, if any."""
    if out is None or out == "-":
        return None
    return SUFFIX_FORMATS.get(os.path.splitext(out)[1].lower())


def _ts_text(table: Any, dates: bool) -> Optional[Callable[[int], str]]:
    """How CSV and JSON outputs write `ts`: None for the integers as they are; for date-time
    inputs (CSV date-times, Arrow timestamps), a function giving ISO 8601 text, in UTC with a
    `Z` unless the timestamps had no time zone."""
    fmt = table.ts_format  # an Arrow timestamp input's type: "tsm:UTC", "tsu:", ...
    if dates:
        unit, zone = "m", "Z"
    elif len(fmt) >= 4 and fmt[:2] == "ts" and fmt[3] == ":" and fmt[2] in "smun":
        unit, zone = fmt[2], ("Z" if fmt[4:] else "")
    else:
        return None
    per, width = {"s": (1, 0), "m": (1000, 3), "u": (10**6, 6), "n": (10**9, 9)}[unit]
    base = datetime(1970, 1, 1)

    def text(value: int) -> str:
        seconds, fraction = divmod(value, per)
        try:
            when = base + timedelta(seconds=seconds)
        except OverflowError:
            raise InputError(
                f"cannot write ts {value} as a date-time: it is out of range"
            ) from None
        out = when.isoformat()
        if fraction:
            out += f".{fraction:0{width}d}"
        return out + zone

    return text


def _csv_field(text: str) -> str:
    """A symbol or column name as the store's CSV writes it: quoted when it holds a comma, a
    double quote, a carriage return or a line feed, with inner quotes doubled."""
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def render_text(table: Any, fmt: str, ts_text: Optional[Callable[[int], str]]) -> str:
    """The store's JSON or CSV text, with `ts` as date-times when `ts_text` is given. Only the
    `ts` fields change: they are found by the layout's known lengths (symbols and column names
    may hold commas, quotes or line feeds), and checked before they are replaced."""
    text = table.render(fmt)
    if ts_text is None or not table.rows:
        return text
    ts = memoryview(table.ts()).tolist()
    parts = []
    if fmt == "csv":
        symbols = [_csv_field(x) for x in table.symbols]
        codes = memoryview(table.symbol_codes()).tolist()
        pos = len("symbol,ts") + sum(1 + len(_csv_field(c)) for c in table.columns) + 1
        parts.append(text[:pos])
        for code, value in zip(codes, ts):
            start = pos + len(symbols[code]) + 1
            raw = str(value)
            end = start + len(raw)
            if text[start - 1] != "," or text[start:end] != raw:
                raise RuntimeError("the CSV rendering does not have the expected layout")
            stop = text.index("\n", end) + 1
            parts += (text[pos:start], ts_text(value), text[end:stop])
            pos = stop
    else:
        # In a JSON string every quote is escaped, so `,"ts":` is only ever an index member.
        key = ',"ts":'
        pos = text.index(',"index":[')
        parts.append(text[:pos])
        for value in ts:
            start = text.index(key, pos) + len(key)
            raw = str(value)
            end = start + len(raw)
            if text[start:end] != raw or text[end] != "}":
                raise RuntimeError("the JSON rendering does not have the expected layout")
            parts += (text[pos:start], '"', ts_text(value), '"')
            pos = end
    parts.append(text[pos:])
    return "".join(parts)


class _Terminated(BaseException):
    """SIGTERM arrived while an output file was being written."""


def _on_sigterm(signum: int, frame: Any) -> None:
    raise _Terminated()


def write_table(table: Any, fmt: str, out: Optional[str], dates: bool = False) -> None:
    """Writes the table to OUT, or to standard output when OUT is None or "-".

    A regular file (or a new one) is written aside and moved into place once complete, so a
    failure, SIGTERM included, leaves it as it was; it keeps an existing file's mode and owner
    (a new file's mode follows the umask), and a file with other hard links is rewritten in
    place so that every name sees the new table. Symlinks are followed. Anything that is not a
    regular file (a device, a pipe) is written through.
    """
    if fmt in ("parquet", "arrow"):
        _arrow_needed(f"writing {fmt}")
    ts_text = _ts_text(table, dates)
    text = render_text(table, fmt, ts_text) if fmt in ("json", "csv") else None

    def emit(stream: Any) -> None:
        if text is not None:
            stream.write(text.encode("utf-8"))
        else:
            _write_binary(table, fmt, stream, dates)

    if out is None or out == "-":
        if text is not None:
            sys.stdout.write(text if text.endswith("\n") else text + "\n")
        else:
            sys.stdout.flush()
            emit(sys.stdout.buffer)
        return
    _write_file(out, emit)


def _write_file(out: str, emit: Callable[[Any], None]) -> None:
    """Writes OUT by `emit(stream)`: a regular file (or a new one) aside and moved into place,
    anything else (a device, a pipe) through."""
    directory = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(directory):
        raise InputError(f"cannot write {out}: the directory {directory} does not exist")
    target = os.path.realpath(out)
    try:
        st: Optional[os.stat_result] = os.stat(target)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise InputError(f"cannot write {out}: {e}") from None
    try:
        if st is not None and not stat.S_ISREG(st.st_mode):
            with open(target, "wb") as f:
                emit(f)
        else:
            _write_aside(target, st, emit)
    except OSError as e:
        raise InputError(f"cannot write {out}: {e}") from None


def _write_aside(target: str, st: Optional[os.stat_result], emit: Any) -> None:
    """Writes a regular file through a hidden file beside it, removed on any failure."""
    on_main = threading.current_thread() is threading.main_thread()
    # Until the hidden file is gone or in place, SIGTERM unwinds like an interrupt, so the file
    # is removed; the caller then ends the process by the signal.
    previous = signal.signal(signal.SIGTERM, _on_sigterm) if on_main else None
    tmp = None
    try:
        directory = os.path.dirname(target)
        mode = stat.S_IMODE(st.st_mode) if st is not None else 0o666
        while tmp is None:
            name = os.path.join(directory, f".ostrel-{secrets.token_hex(6)}.part")
            # Held back between creating the file and noting its name.
            blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
            try:
                # A new file's mode is 0666 less the umask, applied by the system.
                fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
                tmp = name
            except FileExistsError:
                continue
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        with os.fdopen(fd, "wb") as f:
            if st is not None:
                os.fchmod(f.fileno(), mode)
                if (st.st_uid, st.st_gid) != (os.geteuid(), os.getegid()):
                    try:
                        os.fchown(f.fileno(), st.st_uid, st.st_gid)
                    except OSError:
                        pass  # only a privileged user may give a file away
            emit(f)
        if st is not None and st.st_nlink > 1:
            # A rename would leave the other names with the old table. The copy is not held up
            # halfway by SIGTERM, which would leave neither table.
            blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
            try:
                with open(tmp, "rb") as src, open(target, "r+b") as dst:
                    while chunk := src.read(1 << 20):
                        dst.write(chunk)
                    dst.truncate()
                os.unlink(tmp)
                tmp = None
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
        else:
            os.replace(tmp, target)
            tmp = None
    finally:
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass
        if on_main:
            # A handler set outside Python reads back as None; the default stands in for it.
            signal.signal(signal.SIGTERM, signal.SIG_DFL if previous is None else previous)


def _write_binary(table: Any, fmt: str, stream: Any, dates: bool = False) -> None:
    import pyarrow as pa

    arrow = pa.RecordBatchReader.from_stream(table).read_all()
    if dates:
        # CSV date-times were read as milliseconds, UTC: they leave as timestamps again.
        i = arrow.schema.get_field_index("ts")
        arrow = arrow.set_column(i, "ts", arrow.column(i).cast(pa.timestamp("ms", tz="UTC")))
    _write_arrow_table(arrow, fmt, stream)


def _write_arrow_table(arrow: Any, fmt: str, stream: Any) -> None:
    import pyarrow as pa

    if fmt == "parquet":
        import pyarrow.parquet as pq

        pq.write_table(arrow, stream)
    else:
        with pa.ipc.new_file(stream, arrow.schema) as w:
            w.write_table(arrow)


def _print_error(e: BaseException) -> None:
    sys.stderr.write(f"{e}\n")
    for note in getattr(e, "__notes__", ()):
        sys.stderr.write(f"  hint: {note}\n")


def _warn_spec(spec_text: str) -> None:
    """Prints on standard error what the store would accept silently but is likely a slip."""
    from ._check import check_spec

    try:
        warnings = check_spec(spec_text)
    except ValueError:  # not JSON: the store's own message follows
        return
    for w in warnings:
        sys.stderr.write(f"warning: {w}\n")


def catalogue_main(argv: Sequence[str]) -> int:
    """`list [--family F] [--input K]` and `describe NAME`."""
    from . import _catalogue

    parser = argparse.ArgumentParser(prog="ostrel-feature-store")
    sub = parser.add_subparsers(dest="command", required=True)
    lst = sub.add_parser("list", help="one line per indicator name")
    lst.add_argument("--family", choices=_catalogue.families())
    lst.add_argument("--input", choices=sorted({r["input"] for r in _catalogue.indicators()}))
    desc = sub.add_parser("describe", help="what an indicator computes and how to call it")
    desc.add_argument("name")
    args = parser.parse_args(argv)
    try:
        if args.command == "list":
            print(_catalogue.listing(args.family, args.input))
        else:
            print(_catalogue.describe(args.name))
    except ValueError as e:
        _print_error(e)
        return 1
    except BrokenPipeError:
        return 1
    return 0


def plot_main(argv: Sequence[str]) -> int:
    """`plot SPEC DATA --symbol S [-o OUT]`: a chart of one symbol's candles and features."""
    parser = argparse.ArgumentParser(
        prog="ostrel-feature-store plot",
        description="Draw a symbol's candles with the features of a specification "
        "(needs matplotlib: pip install 'ostrel_feature_store[plot]').",
    )
    parser.add_argument("spec", help="feature specification (JSON file)")
    parser.add_argument("data", help="market data, as for a build")
    parser.add_argument("--symbol", required=True, help="the symbol to draw")
    parser.add_argument("-o", "--output", default="chart.png",
                        help="chart file: .png, .svg or .html (default chart.png)")
    parser.add_argument("--threads", type=int, help="worker threads for the build")
    args = parser.parse_args(argv)
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        sys.stderr.write("plot needs matplotlib: pip install 'ostrel_feature_store[plot]'\n")
        return 1
    from . import _plot
    from ._catalogue import add_hint

    try:
        spec_text = _read_text(args.spec)
        _warn_spec(spec_text)
        spec = json.loads(spec_text)
        if not isinstance(spec, dict):
            raise ValueError("plot: the spec must be a JSON object")
        kind, data = read_data(args.data)
        try:
            table = run_build(json.dumps(_plot.with_prices(spec)), kind, data, args.threads, False)
        except ValueError as e:
            raise add_hint(e)
        _plot.save(_plot.chart(spec, table, args.symbol), args.output)
    except (ValueError, InputError) as e:
        _print_error(e)
        return 1
    sys.stderr.write(f"wrote {args.output}\n")
    return 0


_DURATION_UNITS = {"d": 86400 * 10**6, "h": 3600 * 10**6, "min": 60 * 10**6, "s": 10**6,
                   "ms": 10**3, "us": 1}


def _tolerance_arg(text: str) -> Any:
    """An integer (for integer ts), or a duration such as 90s, 5min, 2h, 1d, 250ms."""
    try:
        return int(text)
    except ValueError:
        pass
    for unit in sorted(_DURATION_UNITS, key=len, reverse=True):
        if text.endswith(unit):
            try:
                return timedelta(microseconds=int(text[: -len(unit)]) * _DURATION_UNITS[unit])
            except (ValueError, OverflowError):
                break
    raise argparse.ArgumentTypeError(
        f"expected an integer or a duration such as 90s, 5min, 2h, 1d, 250ms; found {text!r}"
    )


def read_table(path: str, command: str = "as-of") -> Any:
    """Any table file (.csv, .parquet, .arrow/.feather/.ipc) as a pyarrow Table. CSV date-times
    without an offset are UTC, as the builds read them."""
    pa = _arrow_needed(command)
    lower = path.lower()
    if lower.endswith(".csv"):
        import pyarrow.csv as pcsv

        try:
            table = pcsv.read_csv(path)
        except (OSError, pa.ArrowInvalid) as e:
            raise InputError(f"cannot read {path}: {e}") from None
        for i, field in enumerate(table.schema):
            if pa.types.is_timestamp(field.type) and field.type.tz is None:
                utc = table.column(i).cast(pa.timestamp(field.type.unit, tz="UTC"))
                table = table.set_column(i, field.name, utc)
        return table
    kind, data, _ = read_input(path)
    if kind != "columns":
        raise InputError(f"{path}: {command} reads .csv, .parquet and .arrow/.feather/.ipc files")
    return data


def as_of_main(argv: Sequence[str]) -> int:
    """`as-of EVENTS FEATURES -o OUT`: each event with its symbol's features as of its time."""
    parser = argparse.ArgumentParser(
        prog="ostrel-feature-store as-of",
        description="Join to every event (a row with a symbol and a time) the feature row of "
        "its symbol's latest step at or before the event's time (needs pyarrow). The output "
        "has the events' rows in their order, their columns, then the feature columns.",
    )
    parser.add_argument("events", help="events: .csv, .parquet or .arrow/.feather/.ipc")
    parser.add_argument("features", help="a feature table (the output of a build), same formats")
    parser.add_argument(
        "-o", "--output", required=True,
        help="where to write: .csv, .parquet or .arrow/.feather/.ipc (`-`: CSV on standard "
        "output). A regular file is replaced only once the table is complete; devices and "
        "pipes are written through.",
    )
    parser.add_argument("--by", default="symbol", help="the symbol column (default symbol)")
    parser.add_argument("--on", default="ts", help="the time column (default ts)")
    parser.add_argument("--strict", action="store_true",
                        help="take only steps strictly before the event")
    parser.add_argument(
        "--tolerance", type=_tolerance_arg,
        help="the oldest step to take: an integer in the ts unit, or for date-times a duration "
        "(90s, 5min, 2h, 1d, 250ms); older steps give missing values",
    )
    parser.add_argument("--suffix", help="appended to a feature column named as an event column")
    args = parser.parse_args(argv)
    fmt = "csv" if args.output == "-" else _suffix_format(args.output)
    if fmt not in ("csv", "parquet", "arrow"):
        parser.error(f"the output {args.output} must end in .csv, .parquet, .arrow, .feather or .ipc")
    from ._as_of import as_of

    def work() -> None:
        joined = as_of(
            read_table(args.events), read_table(args.features), by=args.by, on=args.on,
            strict=args.strict, tolerance=args.tolerance, suffix=args.suffix,
        )

        def emit(stream: Any) -> None:
            if fmt == "csv":
                import pyarrow.csv as pcsv

                pcsv.write_csv(joined, stream)
            else:
                _write_arrow_table(joined, fmt, stream)

        if args.output == "-":
            sys.stdout.flush()
            emit(sys.stdout.buffer)
        else:
            _write_file(args.output, emit)

    return _exit_status(work)


def materialize_main(argv: Sequence[str]) -> int:
    """`materialize SPEC DATA PATH [--append | --overwrite]`: a feature table on disk."""
    parser = argparse.ArgumentParser(
        prog="ostrel-feature-store materialize",
        description="Write the feature table of DATA to PATH as a Parquet dataset partitioned "
        "by symbol, or with --append add DATA's bars to the dataset there (needs pyarrow). An "
        "append writes only what changed and publishes it in one step: a failed or killed run "
        "leaves the dataset as it was.",
    )
    parser.add_argument("spec", help="feature specification (JSON file)")
    parser.add_argument("data", help="bars: .csv, .parquet or .arrow/.feather/.ipc (long form)")
    parser.add_argument(
        "path", help="the dataset: a link to its current version in .PATH.versions beside it"
    )
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--append", action="store_true",
                      help="add bars after each symbol's last stored one, with the same spec")
    mode.add_argument("--overwrite", action="store_true", help="replace an existing dataset")
    parser.add_argument(
        "--threads", type=int, help="worker threads for the build (default: the usable cores)"
    )
    args = parser.parse_args(argv)
    if args.threads is not None and args.threads < 1:
        parser.error("--threads must be at least 1")
    import warnings

    from ._materialize import materialize

    def work() -> None:
        spec_text = _read_text(args.spec)
        data = read_table(args.data, "materialize")
        show = sys.stderr.isatty()
        started = time.monotonic()

        def progress(done: int, total: int) -> None:
            sys.stderr.write("\r\x1b[K" + _progress_line(done, total, started))
            sys.stderr.flush()

        try:
            with warnings.catch_warnings(record=True) as said:
                warnings.simplefilter("always")
                dataset = materialize(
                    spec_text, data, args.path, append=args.append, overwrite=args.overwrite,
                    threads=args.threads, progress=progress if show else None,
                )
        except OSError as e:
            raise InputError(f"{args.path}: {e.strerror or e}") from None
        finally:
            if show:
                sys.stderr.write("\r\x1b[K")
        for w in said:
            sys.stderr.write(f"warning: {w.message}\n")
        done = "appended to" if args.append else "wrote"
        sys.stderr.write(
            f"{done} {args.path}: {len(dataset.symbols)} symbols, {dataset.rows} rows "
            f"({dataset.manifest['version']})\n"
        )

    return _exit_status(work)


def _exit_status(work: Callable[[], None]) -> int:
    """Runs a command's work: 0, or 1 with its message on standard error; SIGTERM during a
    write ends the process as the signal would, once the partial output is gone."""
    try:
        work()
    except _Terminated:
        # The partial output is gone: end as the signal would have.
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGTERM)
        return 128 + signal.SIGTERM
    except (ValueError, InputError) as e:
        _print_error(e)
        return 1
    except BrokenPipeError:
        return 1
    return 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    from . import __version__
    from ._catalogue import add_hint

    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] in ("list", "describe"):
        return catalogue_main(argv)
    if argv and argv[0] == "plot":
        return plot_main(argv[1:])
    if argv and argv[0] == "as-of":
        return as_of_main(argv[1:])
    if argv and argv[0] == "materialize":
        return materialize_main(argv[1:])

    parser = argparse.ArgumentParser(
        prog="ostrel-feature-store",
        description="Build a feature table from a specification and a market data file. "
        "Also: `list [--family F] [--input K]` and `describe NAME` (the indicator catalogue), "
        "`plot SPEC DATA --symbol S [-o chart.png]`, `as-of EVENTS FEATURES -o OUT` (a point-in-time "
        "join), `materialize SPEC DATA PATH [--append | --overwrite]` (a Parquet dataset that "
        "grows).",
    )
    parser.add_argument("spec", help="feature specification (JSON file)")
    parser.add_argument(
        "data",
        help="market data: .parquet, .arrow/.feather, .csv (long form, a symbol column), "
        "or a JSON symbol map. A CSV `ts` column holds integers or ISO 8601 date-times "
        "(2024-01-02T09:30:00Z, 2024-01-02 09:30:00.250+01:00, 2024-01-02; without an offset "
        "the time is UTC), read as milliseconds since the epoch, UTC.",
    )
    parser.add_argument(
        "-o",
        "--output",
        help="write the table here instead of standard output (also `-`). A regular file is "
        "replaced only once the table is complete and keeps its mode; a new file's mode "
        "follows the umask. Symlinks are followed; devices and pipes are written through.",
    )
    parser.add_argument(
        "--format",
        choices=FORMATS,
        help="table format (default: the output file's suffix: .json, .csv, .parquet, "
        ".arrow/.feather/.ipc; otherwise the spec's output). A format that contradicts the "
        "suffix is an error.",
    )
    parser.add_argument(
        "--threads", type=int, help="worker threads for the build (default: the usable cores)"
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    parser.epilog = (
        "Date-times: when the input's ts are date-times (ISO 8601 text in a CSV file, or "
        "timestamps in a Parquet or Arrow file), the CSV and JSON outputs write ts as ISO 8601 "
        "date-time text in UTC (2024-01-02T09:30:00Z; a fraction of a second when not zero; "
        "timestamps without a time zone are written without the Z), and the Parquet and Arrow "
        "outputs of CSV date-times hold ts as timestamps in milliseconds, UTC. Otherwise ts "
        "is written as the integers it was read as."
    )
    args = parser.parse_args(argv)
    if args.threads is not None and args.threads < 1:
        parser.error("--threads must be at least 1")
    implied = _suffix_format(args.output)
    if args.format and implied and args.format != implied:
        parser.error(
            f"--format {args.format} contradicts the output file {args.output}, "
            f"whose suffix says {implied}"
        )

    def work() -> None:
        spec_text = _read_text(args.spec)
        _warn_spec(spec_text)
        fmt = args.format or implied or _spec_format(spec_text)
        if fmt in ("parquet", "arrow"):
            _arrow_needed(f"writing {fmt}")
        show = sys.stderr.isatty()
        report = None
        if show:
            sys.stderr.write(f"reading {args.data}")
            sys.stderr.flush()

            def report(done: int, total: int) -> None:
                pct = min(100.0, 100.0 * done / total)
                sys.stderr.write(f"\r\x1b[Kreading {args.data}: {pct:5.1f}%")
                sys.stderr.flush()

        try:
            kind, data, dates = read_input(args.data, report)
        finally:
            if show:
                sys.stderr.write("\r\x1b[K")
                sys.stderr.flush()
        try:
            table = run_build(spec_text, kind, data, args.threads, show)
        except ValueError as e:
            raise add_hint(e)
        write_table(table, fmt, args.output, dates)

    return _exit_status(work)


if __name__ == "__main__":
    sys.exit(main())
