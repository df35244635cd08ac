"""Command-line feature builds: a specification file and a data file in, a feature table out.

    python -m ostrel_feature_store SPEC DATA [-o OUT] [--format json|csv|parquet|arrow]
                                   [--threads N] [--version]
    python -m ostrel_feature_store list [--family F] [--input K]
    python -m ostrel_feature_store describe NAME
    python -m ostrel_feature_store plot SPEC DATA --symbol S [-o chart.png|.svg|.html]

SPEC is a feature specification (JSON). DATA is read by its suffix: `.parquet`, `.arrow` /
`.feather` / `.ipc` (Arrow IPC) and `.csv` are long-form tables (one row per step: `symbol`,
`ts`, `open`, `high`, `low`, `close`, `volume`, optional feed columns); anything else is a JSON
document mapping each symbol to its series (a bare candle array or an object with "candles" and
optional "reference", "derivs", "books", "trades", "sections" lists). The table is written to OUT
or to standard output in the given format (by default the spec file's "output"). Parquet and
Arrow files need pyarrow. A failed build leaves an existing OUT untouched.
"""

from __future__ import annotations

import argparse
import array
import csv
import json
import os
import sys
import tempfile
import threading
import time
from typing import Any, Optional, Sequence

CSV_COLUMNS = ("symbol", "ts", "open", "high", "low", "close", "volume")
FORMATS = ("json", "csv", "parquet", "arrow")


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


def read_csv(path: str, report: Any = None) -> list:
    """A CSV file of candles as columns for the columnar build, checked cell by cell.

    The header names the columns (case and surrounding spaces ignored; a leading byte-order mark
    is skipped); `symbol`, `ts`, `open`, `high`, `low`, `close` and `volume` are needed,
    `reference` and the derivatives tick members are read when present, other columns are
    ignored. Every error names the file, the line and the column.
    """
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
                        if n in integers:
                            cols[n].append(int(text))
                        elif text == "" and n == "reference":
                            # A step without a reference value: the feed is absent there.
                            cols[n].append(0.0)
                            masks.setdefault(n, {})[len(cols[n]) - 1] = True
                        else:
                            cols[n].append(float(text))
                    except (ValueError, OverflowError):
                        what = "an integer" if n in integers else "a number"
                        raise InputError(
                            f"{path}:{line}:{i + 1}: column `{n}`: expected {what}, "
                            f"found {cell!r}"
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
    return out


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
    lower = path.lower()
    if lower.endswith(".csv"):
        return "columns", read_csv(path, report)
    if lower.endswith(".parquet"):
        _arrow_needed("reading .parquet files")
        import pyarrow.parquet as pq

        try:
            return "columns", pq.read_table(path)
        except (OSError, ValueError) as e:
            raise InputError(f"cannot read {path}: {e}") from None
    if lower.endswith((".arrow", ".feather", ".ipc")):
        pa = _arrow_needed("reading Arrow files")
        import pyarrow.feather as feather

        try:
            return "columns", feather.read_table(path)
        except (OSError, ValueError, pa.ArrowInvalid):
            try:
                with pa.OSFile(path) as f:
                    return "columns", pa.ipc.open_stream(f).read_all()
            except (OSError, ValueError, pa.ArrowInvalid) as e:
                raise InputError(f"cannot read {path}: {e}") from None
    return "json", _read_text(path)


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


def write_table(table: Any, fmt: str, out: Optional[str]) -> None:
    """Writes the table; with OUT, through a temporary file renamed over it at the end."""
    if fmt in ("parquet", "arrow"):
        _arrow_needed(f"writing {fmt}")
    if out is None:
        if fmt in ("json", "csv"):
            text = table.render(fmt)
            sys.stdout.write(text if text.endswith("\n") else text + "\n")
        else:
            _write_binary(table, fmt, sys.stdout.buffer)
        return
    directory = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(directory):
        raise InputError(f"cannot write {out}: the directory {directory} does not exist")
    try:
        fd, tmp = tempfile.mkstemp(prefix=".ostrel-", suffix=".part", dir=directory)
    except OSError as e:
        raise InputError(f"cannot write {out}: {e}") from None
    try:
        with os.fdopen(fd, "wb") as f:
            if fmt in ("json", "csv"):
                f.write(table.render(fmt).encode("utf-8"))
            else:
                _write_binary(table, fmt, f)
        os.replace(tmp, out)
    except BaseException as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise InputError(f"cannot write {out}: {e}") from None
        raise


def _write_binary(table: Any, fmt: str, stream: Any) -> None:
    import pyarrow as pa

    arrow = pa.RecordBatchReader.from_stream(table).read_all()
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


def main(argv: Optional[Sequence[str]] = None) -> int:
    from . import __version__
    from ._catalogue import add_hint

    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] in ("list", "describe"):
        return catalogue_main(argv)
    if argv and argv[0] == "plot":
        return plot_main(argv[1:])

    parser = argparse.ArgumentParser(
        prog="ostrel-feature-store",
        description="Build a feature table from a specification and a market data file. "
        "Also: `list [--family F] [--input K]` and `describe NAME` (the indicator catalogue), "
        "`plot SPEC DATA --symbol S [-o chart.png]`.",
    )
    parser.add_argument("spec", help="feature specification (JSON file)")
    parser.add_argument(
        "data",
        help="market data: .parquet, .arrow/.feather, .csv (long form, a symbol column), "
        "or a JSON symbol map",
    )
    parser.add_argument("-o", "--output", help="write the table here instead of standard output")
    parser.add_argument("--format", choices=FORMATS, help="table format (default: the spec's)")
    parser.add_argument(
        "--threads", type=int, help="worker threads for the build (default: the usable cores)"
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    args = parser.parse_args(argv)
    if args.threads is not None and args.threads < 1:
        parser.error("--threads must be at least 1")

    try:
        spec_text = _read_text(args.spec)
        _warn_spec(spec_text)
        fmt = args.format or _spec_format(spec_text)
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
            kind, data = read_data(args.data, report)
        finally:
            if show:
                sys.stderr.write("\r\x1b[K")
                sys.stderr.flush()
        try:
            table = run_build(spec_text, kind, data, args.threads, show)
        except ValueError as e:
            raise add_hint(e)
        write_table(table, fmt, args.output)
    except (ValueError, InputError) as e:
        _print_error(e)
        return 1
    except BrokenPipeError:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
