"""Snapshots: a store saved and restored continues exactly as the original; a damaged, foreign or
crafted snapshot is refused before anything is loaded; save never leaves half a file."""

import json
import os
import random
import signal
import struct
import subprocess
import sys
import time
import warnings
import zlib

import pytest

from ostrel_feature_store import DataWarning, FeatureStore

SPEC = {
    "universe": ["A"],
    "features": [
        {"kind": "indicator", "name": "Sma", "params": [3]},
        {"kind": "indicator", "name": "BollingerBands", "params": [3, 2], "field": "upper"},
        {"kind": "indicator", "name": "Beta", "params": [3]},
        {"kind": "indicator", "name": "SignedVolume", "params": [2]},
        {"kind": "price", "field": "close"},
    ],
    "labels": [{"kind": "forward_return", "horizon": 2, "log": False}],
    "warmup": "skip",
}


def push(store, symbol, ts):
    c = 100 + (ts * 7919 % 13) - ts % 5
    feeds = {"reference": 50 + ts % 7, "trades": [[c, 1 + ts % 3, "buy" if ts % 2 else "sell", ts]]}
    store.command(json.dumps({"cmd": "push", "symbol": symbol, "candle": [ts, c, c + 1, c - 1, c, 10],
                              "feeds": feeds}))


def json_store(steps=12):
    store = FeatureStore(json.dumps(SPEC))
    for ts in range(steps):
        for symbol in ("B", "A"):
            push(store, symbol, ts)
    return store


def table_store(steps=12):
    # The table door carries no feeds here: the candle features only.
    spec = dict(SPEC, features=SPEC["features"][:2] + SPEC["features"][4:])
    store = FeatureStore(json.dumps(spec))
    store.push_table(table_steps(0, steps))
    return store


def table_steps(first, count):
    import numpy as np

    ts = np.arange(first, first + count)
    close = 100 + (ts * 7919 % 13) - ts % 5.0
    return {
        "symbol": np.array(["A", "B"] * count),
        "ts": np.repeat(np.datetime64("2024-01-01", "us") + ts * np.timedelta64(1, "h"), 2),
        "open": np.repeat(close, 2), "high": np.repeat(close + 1, 2), "low": np.repeat(close - 1, 2),
        "close": np.repeat(close, 2), "volume": np.full(2 * count, 10.0),
    }


def same_builds(a, b):
    assert a.command('{"cmd":"build","format":"csv"}') == b.command('{"cmd":"build","format":"csv"}')
    assert a.command('{"cmd":"labels"}') == b.command('{"cmd":"labels"}')
    x, y = a.build_table().to_numpy(), b.build_table().to_numpy()
    assert list(x) == list(y)
    for column in x:
        assert x[column].dtype == y[column].dtype, column
        assert x[column].tobytes() == y[column].tobytes(), column


def via_bytes(store, tmp_path):
    return FeatureStore.restore(store.snapshot())


def via_file(store, tmp_path):
    path = tmp_path / "store.snap"
    store.save(path)
    assert os.listdir(tmp_path) == ["store.snap"]  # no temporary file left beside it
    return FeatureStore.load(str(path))


@pytest.mark.parametrize("restore", [via_bytes, via_file], ids=["bytes", "file"])
@pytest.mark.parametrize("door", ["json", "table"])
def test_restored_store_builds_and_continues_like_the_original(door, restore, tmp_path):
    original = json_store() if door == "json" else table_store()
    original.build_table()  # the original's live cache is warm; the copy replays
    copy = restore(original, tmp_path)
    assert copy.snapshot() == original.snapshot()
    same_builds(original, copy)
    for more in range(12, 15):
        for store in (original, copy):
            if door == "json":
                push(store, "A", more)
                push(store, "C", more)
            else:
                store.push_table(table_steps(more, 1))
        same_builds(original, copy)


SPECS = [json.dumps(SPEC), json.dumps(dict(SPEC, warmup="nan", window=2, scaling="z_score")),
         json.dumps({"universe": ["A"], "features": [{"kind": "indicator", "name": "Ema", "params": [2]}],
                     "output": "csv"})]


@pytest.mark.parametrize("seed", range(20))
def test_restarts_anywhere_in_a_command_sequence_change_no_answer(seed):
    """A store restarted from its snapshot at random points answers every command as one that
    never restarted: pushes with and without feeds, batches, spec changes, resets, builds."""
    rng = random.Random(seed)
    steady, restarted = FeatureStore(SPECS[0]), FeatureStore(SPECS[0])
    for k in range(40):
        ts = k + 100 * seed
        c = 100 + rng.randint(-5, 5)
        roll = rng.random()
        if roll < 0.4:
            # Forming bars too, revised at the same ts, so a restart lands between revisions.
            forming = rng.random() < 0.5
            ts -= forming and rng.random() < 0.5
            cmd = {"cmd": "push", "symbol": rng.choice("AB"), "candle": [ts, c, c + 1, c - 1, c, 10],
                   "feeds": {"reference": c / 2, "trades": [[c, 1, rng.choice(["buy", "sell"]), ts]]},
                   "forming": forming}
        elif roll < 0.55:
            cmd = {"cmd": "push_batch", "symbol": rng.choice(["C", ""]),
                   "candles": [[ts, c, c + 1, c - 1, c, 10]] * rng.randint(0, 3)}
        elif roll < 0.65:
            cmd = {"cmd": "set_spec", "spec": json.loads(rng.choice(SPECS))}
        elif roll < 0.7:
            cmd = {"cmd": "reset"}
        else:
            cmd = {"cmd": rng.choice(["build", "labels"])}
        answers = []
        for store in (steady, restarted):
            try:
                answers.append(store.command(json.dumps(cmd)))
            except ValueError as e:
                answers.append(f"error {e}")
        assert answers[0] == answers[1], (k, cmd)
        if rng.random() < 0.3:
            restarted = FeatureStore.restore(restarted.snapshot())


def test_retention_and_its_dropped_steps_survive_a_restart():
    store = FeatureStore(SPECS[2])
    store.command('{"cmd":"set_retention","steps":3}')
    for ts in range(8):
        store.command(json.dumps({"cmd": "push", "symbol": "A", "candle": [ts, 1, 1, 1, 1, 1]}))
    with pytest.warns(DataWarning, match="replays only the retained steps"):
        copy = FeatureStore.restore(store.snapshot())
    assert copy.snapshot() == store.snapshot()
    # The setting holds: the copy drops as the original does, and says so on a new spec.
    for s in (store, copy):
        for ts in range(8, 12):
            s.command(json.dumps({"cmd": "push", "symbol": "A", "candle": [ts, 1, 1, 1, 1, 1]}))
    assert copy.snapshot() == store.snapshot()
    assert "warning" in json.loads(copy.command(json.dumps({"cmd": "set_spec", "spec": json.loads(SPECS[2])})))


def test_evaluator_state_restores_without_a_replay_or_a_warning():
    """With the evaluators' state, a store whose retention dropped most of its history restores
    without the replay warning and continues as the original: Ema and Rsi are recursive, so a
    replay of the retained steps alone would give other values."""
    spec = json.dumps({"universe": ["A"], "features": [
        {"kind": "indicator", "name": "Ema", "params": [5]},
        {"kind": "indicator", "name": "Rsi", "params": [4]}],
        "labels": [{"kind": "forward_return", "horizon": 2, "log": False}]})
    store = FeatureStore(spec)
    for ts in range(40):
        push(store, "A", ts)
    store.command('{"cmd":"set_retention","steps":4}')
    state = store.snapshot(evaluators=True)
    assert state[8:12] == struct.pack("<I", 2) and store.snapshot()[8:12] == struct.pack("<I", 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        copy = FeatureStore.restore(state)
    assert copy.snapshot(evaluators=True) == state
    replayed = pytest.warns(DataWarning, match="replays only the retained steps")
    with replayed:
        stale = FeatureStore.restore(store.snapshot())
    for ts in range(40, 46):
        for s in (store, copy, stale):
            push(s, "A", ts)
    assert copy.command('{"cmd":"build"}') == store.command('{"cmd":"build"}')
    assert stale.command('{"cmd":"build"}') != store.command('{"cmd":"build"}')


def test_damaged_snapshot_is_refused_and_changes_nothing():
    store = json_store(steps=3)
    good = store.snapshot()
    before = store.command('{"cmd":"build"}')
    for length in range(len(good)):
        with pytest.raises(ValueError, match="^snapshot is truncated$"):
            FeatureStore.restore(good[:length])
    # Every flipped bit is refused, with what it hit: the magic, the version, the length or the
    # checksum (which covers the header too).
    known = ("data is not a snapshot", "snapshot format version", "snapshot is truncated",
             "snapshot has", "snapshot checksum does not match")
    for position in range(len(good)):
        for bit in range(8):
            bad = bytearray(good)
            bad[position] ^= 1 << bit
            with pytest.raises(ValueError) as info:
                FeatureStore.restore(bytes(bad))
            assert str(info.value).startswith(known), (position, bit, str(info.value))
    assert store.command('{"cmd":"build"}') == before
    assert store.snapshot() == good


# ---- Crafted content with a valid checksum: the documented layout, written by hand ----

def seal(content, version=1):
    head = b"OFSSNAP\n" + struct.pack("<I", version) + b"0.1.0".ljust(16, b"\0")
    head += struct.pack("<Q", len(content))
    return head + struct.pack("<I", zlib.crc32(head + content)) + content


def text(b):
    return struct.pack("<Q", len(b)) + b


SPEC_BYTES = text(b'{"universe":["A"],"features":[{"kind":"price","field":"close"}]}')
HUGE = 10**18


def step(bits=0, feeds=b""):
    return bytes([bits]) + struct.pack("<q5d", 1, 10, 11, 9, 10.5, 100) + feeds


def symbol(name, present=0, steps=(step(),), count=None, forming=0, dropped=0):
    n = len(steps) if count is None else count
    tail = bytes([forming]) + struct.pack("<Q", dropped)
    return text(name) + bytes([present]) + struct.pack("<Q", n) + b"".join(steps) + tail


def settings(ts_format=b"", retention=0):
    return text(ts_format) + struct.pack("<Q", retention)


def content(*symbols, spec=SPEC_BYTES, settings=settings(), count=None):
    n = len(symbols) if count is None else count
    return spec + settings + struct.pack("<Q", n) + b"".join(symbols)


def test_hand_written_layout_is_what_snapshot_writes():
    store = FeatureStore(SPEC_BYTES[8:].decode())
    store.command('{"cmd":"push","symbol":"A","candle":[1,10,11,9,10.5,100],"feeds":{"trades":[[10,2,"sell",7]]}}')
    trade = struct.pack("<Q", 1) + struct.pack("<dd", 10, 2) + b"\x01" + struct.pack("<q", 7)
    spec = text(json.dumps(json.loads(SPEC_BYTES[8:]) | {"labels": [], "output": "json", "warmup": "nan"},
                           separators=(",", ":")).encode())
    assert store.snapshot() == seal(content(symbol(b"A", 8, [step(8, trade)]), spec=spec))


@pytest.mark.parametrize(
    "data, message",
    [
        pytest.param(seal(content(), version=3),
                     "snapshot format version 3 is not supported (this build reads 1 and 2)", id="format-3"),
        pytest.param(seal(content(), version=0)[:12],
                     "snapshot format version 0 is not supported (this build reads 1 and 2)", id="format-0-cut"),
        pytest.param(seal(content(), version=2), "a field runs past the end of the content",
                     id="format-2-without-state"),
        pytest.param(b"PK\x03\x04" + bytes(60), "data is not a snapshot (its magic header is missing)",
                     id="not-a-snapshot"),
        pytest.param(seal(content(count=HUGE)), "symbol count 1000000000000000000 exceeds", id="symbols"),
        pytest.param(seal(content(symbol(b"A", count=HUGE))), "step count 1000000000000000000 exceeds", id="steps"),
        pytest.param(seal(struct.pack("<Q", HUGE)), "feature spec length 1000000000000000000 exceeds",
                     id="spec-length"),
        pytest.param(seal(content(symbol(b"A", 8, [step(8, struct.pack("<Q", HUGE))]))), "trade count", id="trades"),
        pytest.param(seal(content(symbol(b"A", 4, [step(4, struct.pack("<Q", HUGE))]))), "order book level count",
                     id="levels"),
        pytest.param(seal(content(symbol(b"A", 16, [step(16, struct.pack("<Q", HUGE))]))),
                     "cross-section member count", id="members"),
        pytest.param(seal(content(symbol(b"A", 64))), "a series has unknown feeds", id="feed-bits"),
        pytest.param(seal(content(symbol(b"A", 0, [step(1, struct.pack("<d", 2.0))]))),
                     "a step carries a feed its series lacks", id="undeclared-feed"),
        pytest.param(seal(content(symbol(b"A", 8, [step(8, struct.pack("<Q", 1) + bytes(16) + b"\x02" + bytes(8))]))),
                     "a trade side is neither buy nor sell", id="side"),
        pytest.param(seal(content(symbol(b"B"), symbol(b"A"))), "symbols are not in ascending byte order or repeat",
                     id="order"),
        pytest.param(seal(content(symbol(b"A"), symbol(b"A"))), "symbols are not in ascending byte order or repeat",
                     id="repeat"),
        pytest.param(seal(content(symbol(b"A")) + b"\0"), "bytes are left after the last symbol", id="leftover"),
        pytest.param(seal(content(settings=settings(b"u"))), "the ts format is not a timestamp type", id="ts-format"),
        pytest.param(seal(content(settings=settings(b"tsn:\nUTC"))), "the ts format is not a timestamp type",
                     id="ts-zone"),
        pytest.param(seal(content(settings=settings(retention=HUGE * 10))), "the retention is out of range",
                     id="retention"),
        pytest.param(seal(content(symbol(b"A", forming=2))), "a forming flag is neither 0 nor 1", id="forming-flag"),
        pytest.param(seal(content(symbol(b"A", steps=(), forming=1))), "marks a series without steps",
                     id="forming-empty"),
        pytest.param(seal(content(spec=text(b'{"universe":["A"],"features":[]}'))),
                     "snapshot feature spec is refused: bad spec: features is empty", id="spec-refused"),
        pytest.param(seal(content(spec=text(b'{"universe":["A"],"features":[{"kind":"indicator","name":"Nope"}]}'))),
                     "snapshot feature spec is refused: unknown indicator: Nope", id="spec-unknown"),
    ],
)
def test_crafted_snapshot_is_refused_before_anything_is_allocated(data, message):
    with pytest.raises(ValueError) as info:
        FeatureStore.restore(data)
    assert message in str(info.value)


def test_a_snapshot_is_data_of_any_bytes_like_kind():
    good = json_store(steps=2).snapshot()
    for data in (bytearray(good), memoryview(good)):
        assert FeatureStore.restore(data).snapshot() == good
    with pytest.raises(TypeError):
        FeatureStore.restore("text")


# ---- Files ----

@pytest.mark.parametrize("kind", ["folder", "device", "symlink"])
def test_save_refuses_a_path_that_is_not_a_regular_file(kind, tmp_path):
    store = json_store(steps=2)
    if kind == "folder":
        path = tmp_path / "dir"
        path.mkdir()
    elif kind == "device":
        path = "/dev/null"
    else:
        (tmp_path / "target").write_bytes(b"kept")
        path = tmp_path / "link"
        os.symlink(tmp_path / "target", path)
    with pytest.raises(OSError, match="snapshot path exists and is not a regular file"):
        store.save(path)
    if kind == "folder":
        assert os.path.isdir(path)
    if kind == "symlink":
        assert os.path.islink(path) and (tmp_path / "target").read_bytes() == b"kept"
    assert sorted(os.listdir(tmp_path)) in ([], ["dir"], ["link", "target"])


def test_load_reports_missing_and_foreign_files(tmp_path):
    with pytest.raises(FileNotFoundError):
        FeatureStore.load(tmp_path / "none")
    with pytest.raises(IsADirectoryError):
        FeatureStore.load(tmp_path)
    (tmp_path / "x").write_bytes(b"not a snapshot at all")
    with pytest.raises(ValueError, match="data is not a snapshot"):
        FeatureStore.load(tmp_path / "x")


CHILD = r"""
import sys
from ostrel_feature_store import FeatureStore
store = FeatureStore('{"universe":["A"],"features":[{"kind":"price","field":"close"}]}')
rows = [[i, 1, 2, 0.5, 1.5, 3] for i in range(200000)]
import json
batch = json.dumps({"cmd": "push_batch", "symbol": "A", "candles": rows})
for k in range(10):
    store.command(batch.replace('"A"', '"S%d"' % k, 1))
print("ready", flush=True)
while True:
    store.save(sys.argv[1])
"""


def test_a_killed_save_leaves_the_previous_file_intact(tmp_path):
    path = tmp_path / "store.snap"
    previous = json_store(steps=3)
    previous.save(path)
    old = path.read_bytes()
    for attempt in range(5):
        with subprocess.Popen([sys.executable, "-c", CHILD, str(path)], stdout=subprocess.PIPE) as child:
            try:
                assert child.stdout.readline() == b"ready\n"
                deadline = time.monotonic() + 60
                while not any(".tmp-" in n for n in os.listdir(tmp_path)) and time.monotonic() < deadline:
                    time.sleep(0.0005)
            finally:
                os.kill(child.pid, signal.SIGKILL)
        if path.read_bytes() == old:
            break
        # The rename won the race: the name holds a whole new snapshot; try again from the old.
        FeatureStore.load(path)
        previous.save(path)
    else:
        pytest.fail("the save was never caught in the middle")
    assert FeatureStore.load(path).snapshot() == old
