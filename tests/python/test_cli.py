"""The command line over the columnar door: file formats in and out, errors, safe writing."""

import json
import subprocess
import sys

import pytest

import pyarrow as pa
import pyarrow.feather as feather
import pyarrow.parquet as pq

from ostrel_feature_store import FeatureStore, __version__

SPEC = {
    "universe": ["A"],
    "features": [{"kind": "price", "field": "close"}, {"kind": "price", "field": "volume"}],
    "labels": [{"kind": "forward_return", "horizon": 1}],
}
CANDLES = {
    "B": [[1, 10, 11, 9, 10.5, 100], [2, 10.5, 12, 10, 11, 120], [3, 11, 11.5, 10.5, 11.25, 90]],
    "A": [[1, 5, 6, 4, 5.5, 7], [2, 5.5, 6, 5, 5.75, 8]],
}
COLUMNS = ("ts", "open", "high", "low", "close", "volume")


def rows():
    return [(s, *c) for s in ("B", "A") for c in CANDLES[s]]


def long_table():
    r = rows()
    cols = {"symbol": [x[0] for x in r]}
    for i, n in enumerate(COLUMNS):
        cols[n] = [x[i + 1] for x in r]
    return pa.table(cols)


def expected(fmt="json"):
    store = FeatureStore(json.dumps(SPEC))
    return store.command(json.dumps({"cmd": "build_batch", "data": CANDLES, "format": fmt}))


def cli(*args):
    return subprocess.run(
        [sys.executable, "-m", "ostrel_feature_store", *map(str, args)],
        capture_output=True,
        text=True,
    )


@pytest.fixture
def spec(tmp_path):
    p = tmp_path / "spec.json"
    p.write_text(json.dumps(SPEC))
    return p


def write_input(tmp_path, kind):
    if kind == "parquet":
        p = tmp_path / "data.parquet"
        pq.write_table(long_table(), p)
    elif kind == "arrow":
        p = tmp_path / "data.arrow"
        feather.write_feather(long_table(), p)
    elif kind == "feather":
        p = tmp_path / "data.feather"
        feather.write_feather(long_table(), p)
    elif kind == "csv":
        p = tmp_path / "data.csv"
        lines = ["\ufeffSymbol, ts,open,high,low,close,volume,note"]
        lines += [",".join(map(str, r)) + ",x" for r in rows()]
        p.write_text("\n".join(lines) + "\n", encoding="utf-8")
    else:
        p = tmp_path / "data.json"
        p.write_text(json.dumps(CANDLES))
    return p


@pytest.mark.parametrize("kind", ["parquet", "arrow", "feather", "csv", "json"])
def test_every_input_format_gives_the_json_doors_table(tmp_path, spec, kind):
    data = write_input(tmp_path, kind)
    r = cli(spec, data)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == expected() + "\n"
    r = cli(spec, data, "--format", "csv", "--threads", "2")
    assert r.stdout == expected("csv")


@pytest.mark.parametrize("fmt", ["parquet", "arrow"])
def test_binary_outputs_and_a_spec_that_asks_for_them(tmp_path, fmt):
    spec = tmp_path / "spec.json"
    spec.write_text(json.dumps(dict(SPEC, output=fmt)))
    out = tmp_path / f"out.{fmt}"
    r = cli(spec, write_input(tmp_path, "json"), "-o", out)
    assert (r.returncode, r.stderr) == (0, "")
    table = pq.read_table(out) if fmt == "parquet" else feather.read_table(out)
    assert table.column_names == ["symbol", "ts", "price.close", "price.volume", "fwd_return(1)"]
    assert table.column("symbol").to_pylist() == ["A", "A", "B", "B", "B"]
    assert table.column("fwd_return(1)").null_count == 2
    assert table.column("price.close").to_pylist() == [5.5, 5.75, 10.5, 11, 11.25]


def test_a_failed_build_leaves_an_existing_output_untouched(tmp_path, spec):
    out = tmp_path / "out.json"
    out.write_text("previous table")
    bad = tmp_path / "bad.json"
    bad.write_text(json.dumps({"X": {"candles": CANDLES["A"], "books": []}}))
    r = cli(spec, bad, "-o", out)
    assert (r.returncode, r.stderr) == (1, "data: X: books feed length 0 does not match 2 candles\n")
    assert out.read_text() == "previous table"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.json", "out.json", "spec.json"]
    r = cli(spec, write_input(tmp_path, "json"), "-o", out)
    assert r.returncode == 0 and out.read_text() == expected()


def test_a_missing_output_directory_is_a_clear_error(tmp_path, spec):
    out = tmp_path / "nowhere" / "out.csv"
    r = cli(spec, write_input(tmp_path, "json"), "-o", out)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == f"cannot write {out}: the directory {out.parent} does not exist\n"


CSV_ERRORS = [
    ("neither integer nor date-time", "A,yesterday,1,1,1,1,1",
     "{p}:2:2: column `ts`: expected an integer or an ISO 8601 date-time, found 'yesterday'"),
    ("empty cell", "A,1,1,1,,1,1", "{p}:2:5: column `low`: expected a number, found ''"),
    ("extra field", "A,1,1,1,1,1,1,9", "{p}:2: 8 fields where the header has 7"),
    ("missing field", "A,1,1,1,1,1", "{p}:2: 6 fields where the header has 7"),
]


@pytest.mark.parametrize("line,message", [(l, m) for _, l, m in CSV_ERRORS],
                         ids=[i for i, _, _ in CSV_ERRORS])
def test_csv_errors_name_file_line_and_column(tmp_path, spec, line, message):
    p = tmp_path / "bad.csv"
    p.write_text("symbol,ts,open,high,low,close,volume\n" + line + "\n")
    r = cli(spec, p)
    assert (r.returncode, r.stderr) == (1, message.format(p=p) + "\n")


def test_csv_missing_column_and_version(tmp_path, spec):
    p = tmp_path / "bad.csv"
    p.write_text("symbol,ts,open,high,low,volume\nA,1,1,1,1,1\n")
    r = cli(spec, p)
    assert (r.returncode, r.stderr) == (1, f"{p}:1: missing column `close`\n")
    r = cli("--version")
    assert (r.returncode, r.stdout) == (0, f"ostrel-feature-store {__version__}\n")


def test_progress_counts_steps_on_a_terminal(tmp_path, spec):
    import os
    import pty

    data = tmp_path / "big.json"
    data.write_text(json.dumps({"A": [[i, 1, 1, 1, 1, 1] for i in range(20000)]}))
    out = tmp_path / "out.csv"
    pid, fd = pty.fork()
    if pid == 0:  # the child's stderr is the terminal
        os.execv(sys.executable, [sys.executable, "-m", "ostrel_feature_store", str(spec),
                                  str(data), "-o", str(out)])
    seen = b""
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert b"reading " in seen
    assert out.exists()


def test_json_data_errors_point_into_the_file_itself(tmp_path, spec):
    data = tmp_path / "data.json"
    data.write_text('{\n  "A": [[1,2,3,4,5,6]],\n  "B": [[1, 2, "x", 4, 5, 6]]\n}\n')
    r = cli(spec, data)
    assert r.returncode == 1
    assert r.stderr == (
        "parse: data did not match any variant of untagged enum SymbolInputDoc at line 3 column 29\n"
    )


def run_with(args, **kw):
    return subprocess.run([sys.executable, "-m", "ostrel_feature_store", *map(str, args)],
                          capture_output=True, text=True, **kw)


@pytest.mark.parametrize(
    "name,fmt_flag,want",
    [
        pytest.param("out.parquet", None, "parquet", id="parquet suffix"),
        pytest.param("out.feather", None, "arrow", id="feather suffix"),
        pytest.param("OUT.CSV", None, "csv", id="csv suffix, any case"),
        pytest.param("out.json", None, "json", id="json suffix over the spec's csv"),
        pytest.param("out.txt", None, "csv", id="other suffix: the spec's format"),
        pytest.param("out.arrow", "arrow", "arrow", id="flag agreeing with the suffix"),
    ],
)
def test_the_output_format_follows_the_suffix(tmp_path, name, fmt_flag, want):
    spec = tmp_path / "spec.json"
    spec.write_text(json.dumps(dict(SPEC, output="csv")))
    out = tmp_path / name
    args = [spec, write_input(tmp_path, "json"), "-o", out]
    r = cli(*args, *(["--format", fmt_flag] if fmt_flag else []))
    assert (r.returncode, r.stderr) == (0, "")
    if want == "parquet":
        assert pq.read_table(out).num_rows == 5
    elif want == "arrow":
        assert feather.read_table(out).num_rows == 5
    else:
        assert out.read_text() == expected(want)


def test_a_format_that_contradicts_the_suffix_is_refused(tmp_path, spec):
    out = tmp_path / "x.csv"
    r = cli(spec, write_input(tmp_path, "json"), "-o", out, "--format", "json")
    assert r.returncode == 2 and not out.exists()
    assert r.stderr.endswith(
        f"error: --format json contradicts the output file {out}, whose suffix says csv\n")


def test_outputs_that_are_not_regular_files_are_written_through(tmp_path, spec):
    import os
    import stat
    import threading

    data = write_input(tmp_path, "json")
    # Standard output by name.
    r = cli(spec, data, "-o", "-", "--format", "csv")
    assert (r.returncode, r.stdout) == (0, expected("csv"))
    # A pipe stays a pipe; its reader gets the table.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_text()))
    reader.start()
    r = cli(spec, data, "-o", fifo, "--format", "csv")
    reader.join(10)
    assert r.returncode == 0 and got == [expected("csv")]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    # A device stays a device (as root a rename would replace it): a private copy of the null
    # device where one may be made, so that a regression cannot replace the system's.
    device = tmp_path / "null"
    try:
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except OSError:
        device = None if os.geteuid() == 0 else os.devnull
    if device is not None:
        r = cli(spec, data, "-o", device)
        assert r.returncode == 0 and stat.S_ISCHR(os.stat(device).st_mode)
    # A symlink is written through, a hard link keeps its partner.
    target = tmp_path / "real.csv"
    target.write_text("old")
    (tmp_path / "link.csv").symlink_to(target)
    os.link(target, tmp_path / "hard.json")
    r = cli(spec, data, "-o", tmp_path / "link.csv")
    assert r.returncode == 0 and (tmp_path / "link.csv").is_symlink()
    assert target.read_text() == (tmp_path / "hard.json").read_text() == expected("csv")
    r = cli(spec, data, "-o", tmp_path / "hard.json")
    assert r.returncode == 0 and target.read_text() == expected()
    assert os.stat(target).st_ino == os.stat(tmp_path / "hard.json").st_ino
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".part")]


@pytest.mark.parametrize(
    "umask,existing,want",
    [
        pytest.param(0o022, None, 0o644, id="new file, umask 022"),
        pytest.param(0o077, None, 0o600, id="new file, umask 077"),
        pytest.param(0o022, 0o640, 0o640, id="existing file keeps its mode"),
    ],
)
def test_output_mode_honours_the_umask_or_the_existing_file(tmp_path, spec, umask, existing, want):
    import os
    import stat

    out = tmp_path / "out.json"
    if existing is not None:
        out.write_text("old")
        out.chmod(existing)
    r = run_with([spec, write_input(tmp_path, "json"), "-o", out],
                 preexec_fn=lambda: os.umask(umask))
    assert r.returncode == 0 and out.read_text() == expected()
    assert stat.S_IMODE(os.stat(out).st_mode) == want


SLOW_WRITE = """
import os, signal, sys, time
import ostrel_feature_store.__main__ as m

def slow(table, fmt, stream, *args):
    stream.write(b"x" * 100000)
    stream.flush()
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(30)

m._write_binary = slow
sys.exit(m.main(sys.argv[1:]))
"""


def test_sigterm_during_the_write_leaves_no_partial_file(tmp_path, spec):
    out = tmp_path / "out.parquet"
    out.write_bytes(b"previous")
    r = subprocess.run([sys.executable, "-c", SLOW_WRITE, str(spec),
                        str(write_input(tmp_path, "json")), "-o", str(out)],
                       capture_output=True, text=True, timeout=20)
    assert r.returncode == -15
    assert sorted(p.name for p in tmp_path.iterdir()) == ["data.json", "out.parquet", "spec.json"]
    assert out.read_bytes() == b"previous"


def dated_csv(tmp_path, stamps):
    p = tmp_path / "dated.csv"
    lines = ["symbol,ts,open,high,low,close,volume"]
    lines += [f"{s},{stamps[i]},{','.join(map(str, c[1:]))}"
              for i, (s, *c) in enumerate(rows())]
    p.write_text("\n".join(lines) + "\n")
    return p


# Rows B1, B2, B3, A1, A2; every form is midnight UTC of 2024-01-01 plus the row's hours.
STAMPS = ["2024-01-01T00:00:00Z", "2024-01-01T02:00:00+01:00", "2024-01-01T02:00:00.250",
          "2024-01-01 00:00:00Z", "2024-01-01T01:00Z"]
MS = [1704067200000, 1704067200000 + 3600000, 1704067200000 + 7200250, 1704067200000,
      1704067200000 + 3600000]
ISO = ["2024-01-01T00:00:00Z", "2024-01-01T01:00:00Z", "2024-01-01T02:00:00.250Z"]


def test_iso_dates_in_csv_are_read_as_utc_milliseconds_and_written_back_as_dates(tmp_path, spec):
    dated = dated_csv(tmp_path, STAMPS)
    plain = tmp_path / "plain.csv"
    plain.write_text("symbol,ts,open,high,low,close,volume\n" + "".join(
        f"{s},{MS[i]},{','.join(map(str, c[1:]))}\n" for i, (s, *c) in enumerate(rows())))
    for fmt in ("csv", "json"):
        want = cli(spec, plain, "--format", fmt).stdout
        for i, ms in enumerate(MS):  # equal stamps are equal texts
            iso = ISO[i % 3]
            want = want.replace(f",{ms}," if fmt == "csv" else f'"ts":{ms}}}',
                                f",{iso}," if fmt == "csv" else f'"ts":"{iso}"}}', 1)
        r = cli(spec, dated, "--format", fmt)
        assert (r.returncode, r.stderr) == (0, "")
        assert r.stdout == want
    out = tmp_path / "out.parquet"
    assert cli(spec, dated, "-o", out).returncode == 0
    ts = pq.read_table(out).column("ts")
    assert ts.type == pa.timestamp("ms", tz="UTC")
    assert ts.cast(pa.int64()).to_pylist() == [MS[3], MS[4], MS[0], MS[1], MS[2]]


@pytest.mark.parametrize(
    "first,second,message",
    [
        pytest.param("2024-01-01T00:00:00Z", "5", "{p}:3:2: column `ts`: expected an ISO 8601 "
                     "date-time as on line 2, found '5'", id="number after dates"),
        pytest.param("5", "2024-01-01T00:00:00Z", "{p}:3:2: column `ts`: expected an integer as "
                     "on line 2, found '2024-01-01T00:00:00Z'", id="date after numbers"),
        pytest.param("2024-01-01T00:00:00.0001Z", "2024-01-01T00:00:01Z", "{p}:2:2: column `ts`: "
                     "'2024-01-01T00:00:00.0001Z' is finer than a millisecond", id="microseconds"),
    ],
)
def test_csv_dates_and_integers_do_not_mix(tmp_path, spec, first, second, message):
    p = tmp_path / "bad.csv"
    p.write_text(f"symbol,ts,open,high,low,close,volume\nA,{first},1,1,1,1,1\n"
                 f"A,{second},1,1,1,1,1\n")
    r = cli(spec, p)
    assert (r.returncode, r.stderr) == (1, message.format(p=p) + "\n")


def test_help_states_the_date_and_format_rules():
    out = cli("--help").stdout
    for words in ("ISO 8601", "UTC", "milliseconds", "suffix", "umask"):
        assert words in " ".join(out.split()), words


def test_dates_are_placed_by_layout_whatever_the_symbols_hold(tmp_path):
    # A symbol with a comma, a line feed and the text of a JSON member, or a column name with a
    # comma, must not move a date.
    spec = tmp_path / "spec.json"
    spec.write_text(json.dumps(dict(SPEC, features=[
        {"kind": "price", "field": "close"},
        {"kind": "indicator", "name": "BollingerBands", "params": [1, 2], "field": "middle"}])))
    sym = 'x,1,"ts":1\nB'
    quoted = '"' + sym.replace('"', '""') + '"'
    p = tmp_path / "odd.csv"
    p.write_text('symbol,ts,open,high,low,close,volume\n'
                 f'{quoted},2024-01-01T00:00:01Z,1,1,1,1,1\n{quoted},1970-01-01,1,1,1,2,1\n')
    csv_out = cli(spec, p, "--format", "csv").stdout
    assert csv_out == (f'symbol,ts,price.close,"BollingerBands(1,2).middle",fwd_return(1)\n'
                       f"{quoted},2024-01-01T00:00:01Z,1,1,1\n{quoted},1970-01-01T00:00:00Z,2,2,\n")
    index = json.loads(cli(spec, p, "--format", "json").stdout)["index"]
    assert index == [{"symbol": sym, "ts": "2024-01-01T00:00:01Z"},
                     {"symbol": sym, "ts": "1970-01-01T00:00:00Z"}]


def test_arrow_timestamps_are_written_as_dates_in_text_outputs(tmp_path, spec):
    table = long_table()
    table = table.set_column(1, "ts", pa.array([t * 1000 for t in table.column("ts").to_pylist()],
                                               pa.timestamp("ms", tz="UTC")))
    p = tmp_path / "stamped.parquet"
    pq.write_table(table, p)
    r = cli(spec, p, "--format", "csv")
    assert r.returncode == 0
    assert r.stdout.splitlines()[1:3] == ["A,1970-01-01T00:00:01Z,5.5,7,0.04545455",
                                         "A,1970-01-01T00:00:02Z,5.75,8,"]
