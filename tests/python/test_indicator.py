"""The streaming object over every name it takes: one step at a time equals the function, a peek
leaves no trace, copies and pickles continue exactly, and damaged state is refused."""

import copy
import pickle
import struct

import numpy as np
import pytest
from test_ta import CLEAN, FRAME, RECORDS, bits, function_of, outputs_of

import ostrel_feature_store as ofs
from ostrel_feature_store import _indicator

STEPPED = [n for n in sorted(RECORDS) if RECORDS[n]["input"] in ("close", "candle", "pair")]
FED = [n for n in sorted(RECORDS) if n not in STEPPED]
CUT = 70  # where the series is split: past most warm-ups, before the refused steps at 90


_C = {c: FRAME[c].tolist() for c in ("open", "high", "low", "close", "volume", "reference")}
STEPS = {
    "close": [(c,) for c in _C["close"]],
    "pair": list(zip(_C["close"], _C["reference"])),
    "candle": list(zip(_C["open"], _C["high"], _C["low"], _C["close"], _C["volume"],
                       FRAME["ts"].astype(int).tolist())),
}


def step_args(kind, i):
    """update()'s arguments for step i of FRAME."""
    return STEPS[kind][i]


def columns(kind, start=0, stop=None):
    f = FRAME.iloc[start:stop]
    cols = {c: f[c].to_numpy() for c in ("close", "open", "high", "low", "volume", "ts")}
    if kind == "pair":
        return {"close": cols["close"], "reference": f["reference"].to_numpy()}
    return {"close": cols["close"]} if kind == "close" else cols


def value_bits(v):
    return bits([np.nan if v is None else v])[0]


@pytest.mark.parametrize("name", STEPPED)
def test_stepping_peeking_copying_and_pickling_agree_with_the_function(name):
    r = RECORDS[name]
    kind, params = r["input"], r["example"]
    want, _ = outputs_of(function_of(name)(FRAME, *params), _indicator.snake(name), r["extras"])
    want = bits(want)
    n = len(FRAME)

    many = ofs.Indicator(name, *params)
    got, _ = outputs_of(many.update_many(**columns(kind)), _indicator.snake(name), r["extras"])
    assert np.array_equal(bits(got), want), "update_many"

    one = ofs.Indicator(name, *params)
    for i in range(n):
        args = step_args(kind, i)
        # A peek at the step, and at another forming version of it, then the real step.
        peeked = one.peek(*args)
        one.peek(*step_args(kind, (i + 7) % n))
        assert value_bits(one.update(*args)) == value_bits(peeked) == want[i], (name, i)
        if i == CUT:
            fork = one.copy()
            restored = pickle.loads(pickle.dumps(one))
            split = ofs.Indicator(name, *params)
            split.update_many(**columns(kind, 0, CUT + 1))
    assert one.steps == n
    tail = columns(kind, CUT + 1)
    for other in (fork, restored, split):
        got, _ = outputs_of(other.update_many(**tail), _indicator.snake(name), r["extras"])
        assert np.array_equal(bits(got), want[CUT + 1:]), name
    one.reset()
    got, _ = outputs_of(one.update_many(**columns(kind)), _indicator.snake(name), r["extras"])
    assert np.array_equal(bits(got), want), "after reset"


def test_attributes_and_extras():
    b = ofs.Indicator("Bollinger", 20, 2)
    assert (b.name, b.params, b.warmup_period, b.input) == ("Bollinger", (20.0, 2.0), 20, "close")
    assert b.extras == ("upper", "middle", "lower", "stddev")
    assert repr(b) == "Indicator('Bollinger', 20, 2)"
    values = [b.update(x) for x in FRAME["close"][:20]]
    assert values[:19] == [None] * 19 and values[19] is not None
    assert b.extra_values()[0] == values[19]  # the value is the first extra, the upper band
    assert copy.deepcopy(b).extra_values() == b.extra_values()


def feed_steps():
    """update()'s keywords for every step of CLEAN, with every feed."""
    cols = {c: CLEAN[c].tolist() for c in CLEAN.columns}
    out = []
    for i in range(100):  # past CUT; enough for the feed members' short warm-ups
        deriv = {k: cols[k][i] for k in ofs._columnar.DERIV_COLUMNS}
        deriv["timestamp"] = cols["deriv_timestamp"][i]
        out.append(dict(
            close=cols["close"][i],
            deriv=deriv,
            book={"bids": cols["bids"][i], "asks": cols["asks"][i]},
            trades=cols["trades"][i],
            section={"members": cols["sections"][i], "timestamp": cols["section_timestamp"][i]},
        ))
    return out


FEED_STEPS = feed_steps()


@pytest.mark.parametrize("name", FED)
def test_feed_members_step_peek_copy_and_pickle_like_the_function(name):
    r = RECORDS[name]
    params = r["example"]
    want, _ = outputs_of(function_of(name)(CLEAN, *params), _indicator.snake(name), r["extras"])
    want = bits(want)
    one = ofs.Indicator(name, *params)
    assert isinstance(one, ofs.Indicator)
    for i, step in enumerate(FEED_STEPS):
        peeked = one.peek(**FEED_STEPS[(i + 5) % len(FEED_STEPS)])
        peeked = one.peek(**step)
        assert value_bits(one.update(**step)) == value_bits(peeked) == want[i], (name, i)
        if i == CUT:
            fork, restored = one.copy(), pickle.loads(pickle.dumps(one))
    for other in (fork, restored):
        assert type(other) is type(one)
        got = other.update_many(FEED_STEPS[CUT + 1:])
        assert np.array_equal(bits(got), want[CUT + 1:len(FEED_STEPS)])


def test_a_refused_feed_step_raises_and_commits_nothing():
    q = ofs.Indicator("QuotedSpread")
    crossed = {"bids": [[101.0, 1.0]], "asks": [[100.0, 1.0]]}
    with pytest.raises(ValueError, match="^data: QuotedSpread: malformed feed entry: "):
        q.update(book=crossed)
    with pytest.raises(ValueError, match="^parse: "):
        q.update(book={"bids": "none"})
    assert q.steps == 0 and q.update(book={"bids": [[99.0, 1.0]], "asks": [[101.0, 1.0]]}) > 0
    with pytest.raises(TypeError, match="reads feeds: pass them by name"):
        super(_indicator.FeedIndicator, q).update(1.0)  # the numeric step is closed to feeds


def state_of(ind):
    return ind._state()


def patched(state, offset, fmt, value):
    b = bytearray(state)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


SMA = ofs.Indicator("Sma", 3)
for _x in (1.0, 2.0, 3.0, 4.0):
    SMA.update(_x)
STATE = SMA._state()
BOOK = ofs.Indicator("QuotedSpread")
BOOK.update(book={"bids": [[99.0, 1.0]], "asks": [[101.0, 1.0]]})
BOOK_STATE = BOOK._state()
NAME_END = 12 + 3  # magic, version, name length, "Sma"
DAMAGED = [
    ("not a state", b"hello", "Indicator state is damaged: not an Indicator state"),
    ("empty", b"", "Indicator state is damaged: not an Indicator state"),
    ("future version", patched(STATE, 4, "<I", 2),
     "Indicator state has format version 2; this library reads version 1"),
    ("truncated steps", STATE[:-3], "the steps do not match its length"),
    ("trailing bytes", STATE + b"\0" * 8, "the steps do not match its length"),
    ("step count beyond the bytes", patched(STATE, NAME_END + 12, "<Q", 2**62),
     "the steps do not match its length"),
    ("name length beyond the bytes", patched(STATE, 8, "<I", 2**31), "truncated name"),
    ("parameter count beyond the bytes", patched(STATE, NAME_END, "<I", 2**30),
     "truncated parameters"),
    ("unknown name", STATE.replace(b"Sma", b"Smx"), "unknown indicator type: Smx"),
    ("bad parameter", patched(STATE, NAME_END + 4, "<d", 0.5),
     "invalid parameters for indicator Sma"),
    ("not UTF-8", STATE.replace(b"Sma", b"S\xffa"), "the name is not UTF-8"),
    ("feed step not JSON", BOOK_STATE.replace(b'"feeds"', b'"feeds"'[:-1] + b"!"),
     "a step is not a feed step"),
    ("feed step refused", BOOK_STATE.replace(b"99.0", b"999."),
     "a step is not a feed step"),
    ("feed step beyond the bytes", BOOK_STATE[:-1], "the steps do not match its length"),
]


@pytest.mark.parametrize("state,text", [d[1:] for d in DAMAGED], ids=[d[0] for d in DAMAGED])
def test_damaged_state_is_refused(state, text):
    with pytest.raises(ValueError, match=text):
        ofs.Indicator._restore(state)


def test_restored_state_continues_and_keeps_its_format():
    assert pickle.loads(pickle.dumps(BOOK))._state() == BOOK_STATE
    again = pickle.loads(pickle.dumps(SMA))
    assert again._state() == STATE
    assert again.update(5.0) == SMA.copy().update(5.0) == 4.0
