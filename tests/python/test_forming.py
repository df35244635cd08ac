"""The forming bar through the Python API: JSON pushes with "forming": true and
push_table(..., forming=True) and push_step(..., forming=True), revised and committed at random, give at every build the bytes
of a fresh store fed only the final bars; the retention is a command whose consequences are
stated in its answer."""

import json
import random

import pytest

from ostrel_feature_store import FeatureStore

SPEC = json.dumps(
    {
        "universe": ["A", "B"],
        "features": [
            {"kind": "indicator", "name": "Ema", "params": [3]},
            {"kind": "indicator", "name": "Rsi", "params": [2]},
            {"kind": "indicator", "name": "BollingerBands", "params": [3, 2], "field": "upper"},
            {"kind": "price", "field": "close"},
        ],
        "labels": [{"kind": "forward_return", "horizon": 1, "log": False}],
    }
)


def bar(ts, close):
    return [ts, close, close * 1.01, close * 0.99, close, 10.0]


def table_of(rows):
    """A long-form table (a dict of columns) of (symbol, bar) rows."""
    cols = {k: [] for k in ("symbol", "ts", "open", "high", "low", "close", "volume")}
    for symbol, b in rows:
        cols["symbol"].append(symbol)
        for k, v in zip(list(cols)[1:], b):
            cols[k].append(v)
    return cols


def replay(final):
    """A fresh store fed only the bars as they stand."""
    store = FeatureStore(SPEC)
    for symbol, bars in final.items():
        for b in bars:
            store.command(json.dumps({"cmd": "push", "symbol": symbol, "candle": b}))
    return store


@pytest.mark.parametrize("seed", range(12))
def test_revisions_build_as_a_replay_of_the_final_bars(seed):
    rng = random.Random(seed)
    store = FeatureStore(SPEC)
    final = {"A": [], "B": []}
    forming = {"A": None, "B": None}  # the ts of each symbol's forming bar
    ts = 0
    price = 100.0

    def push(symbol, route):
        nonlocal ts, price
        revise = forming[symbol] is not None and rng.random() < 0.6
        if not revise:
            ts += 1
        t = forming[symbol] if revise else ts
        price *= 1 + rng.uniform(-0.02, 0.02)
        b = bar(t, round(price, 4))
        is_forming = rng.random() < 0.7
        if revise:
            final[symbol][-1] = b
        else:
            final[symbol].append(b)
        forming[symbol] = t if is_forming else None
        if route == "table":
            store.push_table(table_of([(symbol, b)]), forming=is_forming)
        elif route == "tick":
            store.push_step(symbol, *b, forming=is_forming)
        else:
            cmd = {"cmd": "push", "symbol": symbol, "candle": b}
            if is_forming or rng.random() < 0.5:
                cmd["forming"] = is_forming
            assert store.command(json.dumps(cmd)) == '{"ok":true}'

    for step in range(60):
        push(rng.choice("AB"), rng.choice(["json", "json", "table", "tick"]))
        if step % 3 == 0:
            want = replay(final)
            assert store.command('{"cmd":"build"}') == want.command('{"cmd":"build"}'), step
            got, expect = store.latest().to_numpy(), want.latest().to_numpy()
            for column in expect:
                # Bit for bit: the forming row must be exactly the replay's, NaN included.
                a, b = got[column], expect[column]
                same = list(a) == list(b) if a.dtype == object else a.tobytes() == b.tobytes()
                assert same, (step, column)


def test_push_table_marks_the_last_row_of_each_symbol_as_forming():
    store = FeatureStore(SPEC)
    store.push_table(table_of([("A", bar(1, 10)), ("A", bar(2, 11)), ("B", bar(1, 20))]), forming=True)
    # Same ts: the forming bars are revised; the closed bar of A stays.
    store.push_table(table_of([("A", bar(2, 12)), ("B", bar(1, 21))]), forming=True)
    closes = store.build_table().to_pandas()[["symbol", "ts", "price.close"]].values.tolist()
    assert closes == [["A", 1, 10.0], ["A", 2, 12.0], ["B", 1, 21.0]]
    # A later bar commits the forming one as it stands.
    store.push_table(table_of([("B", bar(2, 22))]))
    store.command(json.dumps({"cmd": "push", "symbol": "B", "candle": bar(2, 23)}))
    closes = store.build_table().to_pandas()["price.close"].tolist()
    assert closes == [10.0, 12.0, 21.0, 22.0, 23.0]


@pytest.mark.parametrize(
    "cmd, answer",
    [
        pytest.param({"cmd": "set_retention", "steps": 2.5}, r'bad spec: "steps" must be a non-negative integer', id="fraction"),
        pytest.param({"cmd": "push", "symbol": "A", "candle": bar(1, 1), "forming": "yes"},
                     r'bad spec: field "forming" must be true or false', id="forming-not-a-bool"),
    ],
)
def test_refused_arguments_change_nothing(cmd, answer):
    store = FeatureStore(SPEC)
    before = store.command('{"cmd":"build"}')
    with pytest.raises(ValueError, match=answer):
        store.command(json.dumps(cmd))
    assert store.command('{"cmd":"build"}') == before


def test_retention_keeps_live_rows_and_warns_about_a_replay():
    bounded, unbounded = FeatureStore(SPEC), FeatureStore(SPEC)
    assert bounded.command('{"cmd":"set_retention","steps":5}') == '{"ok":true}'
    for t in range(1, 41):
        for store in (bounded, unbounded):
            store.command(json.dumps({"cmd": "push", "symbol": "A", "candle": bar(t, 100 + t % 7)}))
        got = json.loads(bounded.command('{"cmd":"build"}'))
        full = json.loads(unbounded.command('{"cmd":"build"}'))
        # The live rows are the unbounded store's rows of the retained steps.
        assert got["data"] == full["data"][len(full["data"]) - len(got["data"]):]
        assert min(t, 5) <= got["rows"] < 10
    answer = json.loads(bounded.command(json.dumps({"cmd": "set_spec", "spec": json.loads(SPEC)})))
    assert "replays only the retained steps" in answer["warning"]


TIMEFRAME_SPEC = json.dumps(
    {
        "universe": ["A"],
        "timeframe": "1m",
        "features": [
            {"kind": "indicator", "name": "Ema", "params": [2], "timeframe": "5m"},
            {"kind": "indicator", "name": "Rsi", "params": [2], "timeframe": "3m"},
            {"kind": "price", "field": "close"},
        ],
    }
)


@pytest.mark.parametrize("seed", range(6))
def test_revisions_under_longer_timeframe_features_build_as_a_replay(seed):
    """A forming row revises the longer bar it falls in; the longer bar's value changes only once
    the bar is complete, exactly as a replay of the final rows gives it."""
    rng = random.Random(seed)
    store = FeatureStore(TIMEFRAME_SPEC)
    final, t, forming_ts = [], 0, None
    for step in range(80):
        revise = forming_ts is not None and rng.random() < 0.6
        if not revise:
            t += 60_000
        b = bar(forming_ts if revise else t, round(100 + rng.uniform(-5, 5), 2))
        if revise:
            final[-1] = b
        else:
            final.append(b)
        forming = rng.random() < 0.7
        forming_ts = b[0] if forming else None
        store.command(json.dumps({"cmd": "push", "symbol": "A", "candle": b, "forming": forming}))
        if step % 3 == 0:
            want = FeatureStore(TIMEFRAME_SPEC)
            want.command(json.dumps({"cmd": "push_batch", "symbol": "A", "candles": final}))
            assert store.command('{"cmd":"build"}') == want.command('{"cmd":"build"}'), step
