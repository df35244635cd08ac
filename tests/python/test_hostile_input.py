"""Hostile input costs no more than it should: names echoed in error texts are cut short, and a
refused command with a huge name does not multiply its memory."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import ostrel_feature_store

from conftest import CANDLES, error_of, make_store, spec_text

LIMIT = 256  # bytes of an echoed name that an error text keeps


def cut(name):
    """The name as an error text shows it."""
    raw = name.encode()
    if len(raw) <= LIMIT:
        return name
    return raw[:LIMIT].decode(errors="ignore") + "..."


LONG = "n" * 5000
# Byte 256 falls inside a two-byte character: the cut steps back to the character's start.
SPLIT_TWO = "a" * 255 + "é" + "b" * 10
# A four-byte character over the limit.
SPLIT_FOUR = "a" * 253 + "\U0001d11e" + "b"


def indicator_spec(name):
    return {"universe": ["A"], "features": [{"kind": "indicator", "name": name}]}


@pytest.mark.parametrize("name", [LONG, SPLIT_TWO, SPLIT_FOUR, "m" * LIMIT, "m" * (LIMIT + 1)],
                         ids=["long", "split-two-byte", "split-four-byte", "exactly-limit", "one-over"])
@pytest.mark.parametrize(
    "command, message",
    [
        pytest.param(lambda n: {"cmd": n}, lambda n: f"bad spec: unknown cmd: {cut(n)}", id="unknown-cmd"),
        pytest.param(
            lambda n: {"cmd": "set_spec", "spec": indicator_spec(n)},
            lambda n: f"unknown indicator: {cut(n)}: unknown indicator type: {cut(n)}",
            id="unknown-indicator",
        ),
        pytest.param(
            lambda n: {"cmd": "set_spec", "spec": {"universe": ["A"], "features": [{"kind": "microstructure", "metric": n}]}},
            lambda n: f"unknown indicator: {cut(n)}: unknown indicator type: {cut(n)}",
            id="unknown-metric",
        ),
        pytest.param(
            lambda n: {"cmd": "build", "format": n},
            lambda n: f"output: unsupported format over FFI: {cut(n)}",
            id="unsupported-format",
        ),
        pytest.param(
            lambda n: {"cmd": "set_spec", "spec": {"universe": ["A"], "features": [{"kind": n}]}},
            lambda n: f"parse: unknown variant `{cut(n)}`, expected one of `indicator`, `price`, `microstructure`",
            id="unknown-variant",
        ),
        pytest.param(
            lambda n: {"cmd": "push", "symbol": "A", "candle": n},
            lambda n: f'parse: invalid type: string "{cut(n)}", expected struct CandleInput',
            id="string-of-wrong-type",
        ),
        pytest.param(
            lambda n: {"cmd": "build_batch", "data": {n: {"candles": CANDLES, "reference": CANDLES[:1]}}},
            lambda n: f"data: {cut(n)}: reference feed length 1 does not match 3 candles",
            id="symbol-in-data-error",
        ),
    ],
)
def test_echoed_names_are_cut(command, message, name):
    store = make_store()
    before = store.command('{"cmd":"build"}')
    assert error_of(store.command, json.dumps(command(name), ensure_ascii=False)) == message(name)
    assert store.command('{"cmd":"build"}') == before


def test_constructor_cuts_an_unknown_name():
    from ostrel_feature_store import FeatureStore

    assert error_of(FeatureStore, json.dumps(indicator_spec(LONG))) == (
        f"unknown indicator: {cut(LONG)}: unknown indicator type: {cut(LONG)}"
    )


# Runs in a fresh interpreter: one refused command with a name of N bytes, reporting the peak
# memory it added over what the process held just before. The kernel's high-water mark of this
# process (VmHWM) is reset first, so building the input does not count. (The rusage maximum would
# not do: after a fork it starts from the parent's size.)
PEAK_PROBE = r"""
import json, os, sys
from ostrel_feature_store import FeatureStore

kind, size = sys.argv[1], int(sys.argv[2])
spec = {"universe": ["A"], "features": [{"kind": "price", "field": "close"}]}
templates = {
    "unknown-cmd": '{"cmd":"%s"}',
    "unknown-indicator": '{"cmd":"set_spec","spec":{"universe":["A"],"features":[{"kind":"indicator","name":"%s"}]}}',
    "unknown-variant": '{"cmd":"set_spec","spec":{"universe":["A"],"features":[{"kind":"%s"}]}}',
    "refused-push": '{"cmd":"push","symbol":"%s","candle":{"ts":1}}',
    "constructor": '{"universe":["A"],"features":[{"kind":"indicator","name":"%s"}]}',
}
name = "x" * size
text = templates[kind] % name
del name
store = FeatureStore(json.dumps(spec))

def rss_kib():
    return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = rss_kib()
try:
    if kind == "constructor":
        FeatureStore(text)
    else:
        store.command(text)
    message = None
except ValueError as e:
    message = str(e)
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
print(json.dumps({"extra_kib": peak - before, "input_kib": len(text) // 1024, "message": message}))
"""


def clear_refs_works():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


# What a refused command may hold at its peak, in copies of its input: the JSON reader keeps the
# text and its decoded strings, and its string buffer may briefly hold the long string twice
# while it grows (a string read after it); a feature's name is copied once when the spec
# is decoded. Error texts, evaluator keys and column names add nothing that grows with the input
# (before they were bounded, these cases took 5 to 10 copies).
@pytest.mark.parametrize("kind", ["unknown-cmd", "unknown-variant", "refused-push", "unknown-indicator", "constructor"])
def test_refused_huge_name_costs_a_bounded_multiple_of_its_input(kind):
    # A platform without the counter fails here rather than skipping: the suite runs on Linux.
    assert clear_refs_works(), "needs a resettable peak-memory counter (/proc/self/clear_refs)"
    copies = 3
    size = 20 << 20
    # The probe imports the package these tests import, wherever the working directory is.
    package_root = str(pathlib.Path(ostrel_feature_store.__file__).resolve().parent.parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run(
        [sys.executable, "-c", PEAK_PROBE, kind, str(size)], capture_output=True, text=True, env=env, check=True
    )
    report = json.loads(out.stdout)
    assert report["message"] is not None and len(report["message"]) < 1024
    slack_kib = 4 << 10  # the interpreter's own noise
    assert report["extra_kib"] <= copies * report["input_kib"] + slack_kib, report
