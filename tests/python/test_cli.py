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
    ("iso timestamp", "A,2024-01-01T00:00:00,1,1,1,1,1",
     "{p}:2:2: column `ts`: expected an integer, found '2024-01-01T00:00:00'"),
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
