"""The live loop: latest() gives the newest row of every symbol, equal to the last rows of a full
build, and builds between pushes stay equal to a fresh store's."""

import json
import math

import pytest

from ostrel_feature_store import FeatureStore

FEATURES = [
    {"kind": "indicator", "name": "Sma", "params": [3]},
    {"kind": "indicator", "name": "BollingerBands", "params": [3, 2], "field": "upper"},
    {"kind": "price", "field": "close"},
]
LABELS = [{"kind": "forward_return", "horizon": 1, "log": False}]


def spec(**extra):
    return json.dumps({"universe": ["A"], "features": FEATURES, "labels": LABELS, **extra})


def push(store, symbol, ts, close):
    store.command(json.dumps({"cmd": "push", "symbol": symbol, "candle": [ts, close, close + 1, close - 1, close, 10]}))


def last_rows_of_build(store):
    """The last row of every symbol in the JSON build, as {symbol: (ts, cells)}."""
    table = json.loads(store.command('{"cmd":"build"}'))
    out = {}
    for index, row in zip(table["index"], table["data"]):
        out[index["symbol"]] = (index["ts"], row)
    return out


def latest_rows(store):
    d = store.latest().to_numpy()
    cols = [c for c in d if c not in ("symbol", "ts")]
    out = {}
    for i, symbol in enumerate(d["symbol"]):
        cells = [None if math.isnan(d[c][i]) else round(float(d[c][i]), 8) for c in cols]
        out[str(symbol)] = (int(d["ts"][i]), cells)
    return out


def rounded(rows):
    return {s: (ts, [None if x is None else round(x, 8) for x in cells]) for s, (ts, cells) in rows.items()}


@pytest.mark.parametrize(
    "extra",
    [
        pytest.param({}, id="all-rows"),
        pytest.param({"window": 1}, id="window-1"),
        pytest.param({"warmup": "skip", "window": 2}, id="skip"),
        pytest.param({"scaling": "min_max", "window": 3}, id="scaled-over-the-window"),
    ],
)
def test_latest_is_the_last_row_of_each_symbol(extra):
    store = FeatureStore(spec(**extra))
    assert store.latest().to_numpy()["ts"].tolist() == []
    for ts in range(1, 9):
        push(store, "B", ts, 10 + ts % 3)
        if ts % 2:
            push(store, "A", ts, 20 - ts)
        assert latest_rows(store) == rounded(last_rows_of_build(store))


def test_latest_and_build_table_agree_with_a_fresh_store():
    live = FeatureStore(spec(window=2))
    for ts in range(1, 30):
        push(live, "X", ts, 50 + (ts * 7) % 5)
        live.latest()
        if ts % 5 == 0:
            fresh = FeatureStore(spec(window=2))
            for t in range(1, ts + 1):
                push(fresh, "X", t, 50 + (t * 7) % 5)
            assert live.build_table().to_pandas().equals(fresh.build_table().to_pandas())


def test_latest_reports_build_errors_and_keeps_the_store():
    store = FeatureStore(spec())
    push(store, "A", 1, 5)
    store.command(json.dumps({"cmd": "push", "symbol": "A", "candle": [2, 5, 6, 4, 5, 1], "feeds": {"reference": 1}}))
    with pytest.raises(ValueError, match=r"^data: A: reference feed length 1 does not match 2 candles$"):
        store.latest()
    store.command('{"cmd":"reset"}')
    push(store, "A", 3, 7)
    assert latest_rows(store) == {"A": (3, [None, None, 7.0, None])}
