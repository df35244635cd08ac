"""The columnar door: tables in, tables out, the same numbers as the JSON door."""

import json
import math
import random
import subprocess
import sys
from decimal import Decimal

import pytest

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa

import ostrel_feature_store as ofs
from ostrel_feature_store import FeatureStore, _ostrel_feature_store as native

# ------------------------------------------------------------------------------------------------
# A mixed series: candles with every feed, in rows of the long form and as JSON documents.


def round_half_away(x):
    r = math.floor(abs(x) + 0.5)
    if r - abs(x) > 0.5:
        r -= 1
    return math.copysign(r, x)


def render(x):
    """A cell as the JSON renderer writes it (None for missing)."""
    if x is None or not math.isfinite(x):
        return None
    q = x / 1e-8
    r = round_half_away(q) * 1e-8 if math.isfinite(q) else x
    text = format(Decimal(repr(r)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def make_rows(symbols, seed=7, feeds=True):
    """Long-form rows (dicts), symbols interleaved; every step carries every feed."""
    rng = random.Random(seed)
    rows = []
    state = {s: [100.0 + 10 * i, 50.0 + 5 * i] for i, s in enumerate(symbols)}
    steps = max(symbols.values())
    for t in range(steps):
        for s, n in symbols.items():
            if t >= n:
                continue
            price, ref = state[s]
            o = price
            c = max(1.0, o * (1 + rng.gauss(0, 0.01)))
            h = max(o, c) * (1 + abs(rng.gauss(0, 0.004)))
            lo = min(o, c) * (1 - abs(rng.gauss(0, 0.004)))
            ref = max(1.0, ref * (1 + rng.gauss(0, 0.01)))
            state[s] = [c, ref]
            row = {
                "symbol": s,
                "ts": 1_700_000_000 + 60 * t,
                "open": o,
                "high": h,
                "low": lo,
                "close": c,
                "volume": float(rng.randint(1, 5000)),
            }
            if feeds:
                row["reference"] = ref
                mark = c * (1 + rng.gauss(0, 0.001))
                row.update(
                    funding_rate=rng.gauss(0, 0.0005),
                    mark_price=mark,
                    index_price=c,
                    futures_price=c * 1.002,
                    open_interest=1e6 + rng.random() * 1e5,
                    long_size=rng.random() * 100,
                    short_size=rng.random() * 100,
                    taker_buy_volume=rng.random() * 50,
                    taker_sell_volume=rng.random() * 50,
                    long_liquidation=rng.random(),
                    short_liquidation=rng.random(),
                    deriv_timestamp=row["ts"] - 1,
                )
                spread = c * 0.0005
                row["bids"] = [
                    {"price": c - spread * (k + 1), "size": 1.0 + rng.random()} for k in range(3)
                ]
                row["asks"] = [
                    {"price": c + spread * (k + 1), "size": 1.0 + rng.random()} for k in range(2)
                ]
                row["trades"] = [
                    {
                        "price": c * (1 + rng.gauss(0, 0.0005)),
                        "size": rng.random() * 3,
                        "side": rng.choice(["buy", "sell"]),
                        "timestamp": row["ts"] + k,
                    }
                    for k in range(rng.randint(0, 3))
                ]
                row["sections"] = [
                    {
                        "change": rng.gauss(0, 1),
                        "volume": rng.random() * 1000,
                        "new_high": rng.random() < 0.2,
                        "new_low": rng.random() < 0.2,
                    }
                    for _ in range(rng.randint(1, 4))
                ]
                row["section_timestamp"] = row["ts"] + 2
            rows.append(row)
    return rows


def json_data(rows):
    """The build_batch data document of the rows."""
    out = {}
    for r in rows:
        d = out.setdefault(r["symbol"], {"candles": []})
        d["candles"].append([r["ts"], r["open"], r["high"], r["low"], r["close"], r["volume"]])
        if "reference" in r:
            x = r["reference"]
            d.setdefault("reference", []).append([r["ts"], x, x, x, x, 0])
            tick = {k: r[k] for k in native_deriv_members()}
            tick["timestamp"] = r["deriv_timestamp"]
            d.setdefault("derivs", []).append(tick)
            d.setdefault("books", []).append(
                {
                    "bids": [[lv["price"], lv["size"]] for lv in r["bids"]],
                    "asks": [[lv["price"], lv["size"]] for lv in r["asks"]],
                }
            )
            d.setdefault("trades", []).append(r["trades"])
            d.setdefault("sections", []).append(
                {"members": r["sections"], "timestamp": r["section_timestamp"]}
            )
    return out


def native_deriv_members():
    return ofs._columnar.DERIV_COLUMNS


def columns_of(rows):
    keys = list(rows[0].keys())
    return {k: [r[k] for r in rows] for k in keys}


def as_pandas(rows):
    return pd.DataFrame(columns_of(rows))


def as_arrow(rows):
    return pa.table(columns_of(rows))


def json_table(spec, rows, fmt="json"):
    store = FeatureStore(json.dumps(spec))
    cmd = {"cmd": "build_batch", "data": json_data(rows), "format": fmt}
    return json.loads(store.command(json.dumps(cmd)), parse_float=str, parse_int=str)


def assert_same_as_json(spec, rows, table):
    """The columnar result renders to exactly the JSON door's table."""
    want = json_table(spec, rows)
    t = table if isinstance(table, ofs.Table) else None
    got = pa.table(t) if t is not None else table
    if isinstance(got, pd.DataFrame):
        got = pa.Table.from_pandas(got, preserve_index=False)
    if isinstance(got, pl.DataFrame):
        got = got.to_arrow()
    assert got.column_names == ["symbol", "ts"] + want["columns"]
    assert got.num_rows == int(want["rows"])
    symbols = got.column("symbol").to_pylist()
    ts = got.column("ts").cast(pa.int64()).to_pylist()
    assert [{"symbol": s, "ts": str(t)} for s, t in zip(symbols, ts)] == want["index"]
    cols = [got.column(c).to_pylist() for c in want["columns"]]
    for r, want_row in enumerate(want["data"]):
        got_row = [render(col[r]) for col in cols]
        if got_row != want_row:
            bad = [(want["columns"][i], want_row[i], got_row[i], cols[i][r])
                   for i in range(len(cols)) if want_row[i] != got_row[i]]
            pytest.fail(f"row {r}: {bad[:5]}")


def all_feature_specs():
    """One feature per registered name (its example parameters), plus one per extra output."""
    feats = [{"kind": "price", "field": "close"}]
    for name, params, extras in native._catalogue():
        feats.append({"kind": "indicator", "name": name, "params": params})
        for x in extras:
            feats.append({"kind": "indicator", "name": name, "params": params, "field": x})
    return feats


MIXED = make_rows({"B": 150, "A": 110, "C": 1})


GROUPED = sorted(MIXED, key=lambda r: r["symbol"])  # each symbol's rows one run: read in place


@pytest.mark.parametrize(
    "rows,make",
    [
        pytest.param(MIXED, as_arrow, id="symbols interleaved (candles copied)"),
        pytest.param(GROUPED, as_arrow, id="symbols in runs, arrow (candles read in place)"),
        pytest.param(GROUPED, as_pandas, id="symbols in runs, pandas (candles read in place)"),
    ],
)
def test_every_registered_name_matches_the_json_door(rows, make):
    spec = {
        "universe": ["A"],
        "features": all_feature_specs(),
        "labels": [
            {"kind": "forward_return", "horizon": 3},
            {"kind": "triple_barrier", "horizon": 5, "up": 0.01, "down": 0.01},
        ],
    }
    assert_same_as_json(spec, rows, ofs.build(spec, make(rows), threads=2))


@pytest.mark.parametrize(
    "changes",
    [
        pytest.param({"scaling": "z_score"}, id="z-score over the whole table"),
        pytest.param({"scaling": "min_max", "window": 40}, id="min-max after the window"),
        pytest.param({"warmup": "skip", "window": 30}, id="skip then window"),
        pytest.param({"warmup": "skip", "window": 100}, id="skip then a window of most rows"),
    ],
)
@pytest.mark.parametrize("rows", [MIXED, GROUPED], ids=["interleaved", "in runs"])
def test_table_shaping_matches_the_json_door(changes, rows):
    spec = {
        "universe": ["A"],
        "features": [
            {"kind": "indicator", "name": "Sma", "params": [20]},
            {"kind": "indicator", "name": "Rsi", "params": [14]},
            {"kind": "price", "field": "volume"},
        ],
        "labels": [{"kind": "forward_return", "horizon": 2, "log": True}],
        **changes,
    }
    assert_same_as_json(spec, rows, ofs.build(spec, as_pandas(rows), threads=3))


# ------------------------------------------------------------------------------------------------
# Every input kind, with every feed kind

BUILT = {name: params for name, params, _ in native._catalogue()}
# A pair member reads the reference feed once that family is registered; until then the feed is
# still carried, aligned and checked.
PAIR = [{"kind": "indicator", "name": n, "params": BUILT[n]}
        for n in ("PearsonCorrelation", "RollingCorrelation", "Beta") if n in BUILT][:1]
FEED_SPEC = {
    "universe": ["A"],
    "features": PAIR + [
        {"kind": "indicator", "name": "Sma", "params": [5]},
        {"kind": "indicator", "name": "FundingRate"},
        {"kind": "microstructure", "metric": "QuotedSpread"},
        {"kind": "microstructure", "metric": "SignedVolume"},
        {"kind": "microstructure", "metric": "KylesLambda", "params": [10]},
        {"kind": "indicator", "name": "AdvanceDecline"},
    ],
}
ROWS = make_rows({"B": 40, "A": 30})


class StreamOnly:
    """Any object with the Arrow stream interface and nothing else."""

    def __init__(self, table):
        self.table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self.table.__arrow_c_stream__(requested_schema)


def dict_of_frames(rows):
    df = as_pandas(rows)
    return {s: g.drop(columns="symbol").reset_index(drop=True) for s, g in df.groupby("symbol")}


def numpy_dict(rows):
    cols = columns_of(rows)
    out = {}
    for k, v in cols.items():
        out[k] = v if k in ("bids", "asks", "trades", "sections") else np.array(v)
    return out


INPUTS = [
    ("pandas long form", as_pandas, pd.DataFrame),
    ("pandas symbol index", lambda r: as_pandas(r).set_index(["symbol", "ts"]), pd.DataFrame),
    ("dict of frames", dict_of_frames, pd.DataFrame),
    ("polars", lambda r: pl.from_arrow(as_arrow(r)), pl.DataFrame),
    ("pyarrow table", as_arrow, pa.Table),
    ("pyarrow reader", lambda r: as_arrow(r).to_reader(max_chunksize=7), pa.Table),
    ("arrow stream object", lambda r: StreamOnly(as_arrow(r)), ofs.Table),
    ("numpy dict", numpy_dict, dict),
]


@pytest.mark.parametrize("make,kind", [(m, k) for _, m, k in INPUTS], ids=[i for i, _, _ in INPUTS])
def test_each_input_kind_round_trips_with_every_feed(make, kind):
    out = ofs.build(FEED_SPEC, make(ROWS))
    assert isinstance(out, kind)
    if isinstance(out, dict):
        out = pa.table({k: v for k, v in out.items()})
    assert_same_as_json(FEED_SPEC, ROWS, out)


def test_datetime_ts_comes_back_in_the_callers_dtype():
    df = as_pandas(ROWS)
    df["ts"] = pd.to_datetime(df["ts"], unit="s")
    out = ofs.build(FEED_SPEC, df)
    assert out["ts"].dtype == df["ts"].dtype
    assert out["ts"].iloc[0] == pd.Timestamp(1_700_000_000, unit="s")
    tz = df.assign(ts=df["ts"].dt.tz_localize("UTC"))
    assert ofs.build(FEED_SPEC, pa.Table.from_pandas(tz)).schema.field("ts").type == pa.timestamp(
        tz["ts"].dt.unit, tz="UTC"
    )


def test_narrow_integer_ts_comes_back_in_its_own_type():
    t = pa.table(with_(ts=pa.array([1, 2, 3], type=pa.int32())))
    out = ofs.build(SPEC, t)
    assert out.column("ts").to_pylist() == [1, 2, 3]
    d = {k: np.array(v) for k, v in base().items()}
    d["ts"] = d["ts"].astype(np.int16)
    assert ofs.build(SPEC, d)["ts"].dtype == np.int16


def test_integer_prices_are_converted():
    rows = [
        {"symbol": "A", "ts": i, "open": 10 + i, "high": 12 + i, "low": 9 + i, "close": 11 + i,
         "volume": 100}
        for i in range(5)
    ]
    spec = {"universe": ["A"], "features": [{"kind": "indicator", "name": "Sma", "params": [2]}]}
    out = ofs.build(spec, {k: np.array(v, dtype=np.int32) if k != "symbol" else np.array(v)
                           for k, v in columns_of(rows).items()})
    assert list(out["Sma(2)"][1:]) == [11.5, 12.5, 13.5, 14.5]


@pytest.mark.parametrize("make", [as_arrow, lambda r: pl.from_arrow(as_arrow(r))],
                         ids=["arrow", "polars"])
def test_exported_symbols_and_nulls_match_the_json_door_for_any_row_count(make):
    # The empty symbol and symbols of other lengths, each a run of a row count that is not a
    # multiple of 8, so the last byte of every validity bitmap is partly used.
    rows = [dict(r, symbol={"A": "", "B": "BB", "C": "C"}[r["symbol"]])
            for r in make_rows({"A": 13, "B": 21, "C": 3}, feeds=False)]
    spec = {"universe": ["A"], "features": [
        {"kind": "indicator", "name": "Sma", "params": [4]},
        {"kind": "indicator", "name": "Rsi", "params": [5]},
        {"kind": "price", "field": "close"},
    ]}
    out = ofs.build(spec, make(rows))
    assert_same_as_json(spec, rows, out)
    table = out if isinstance(out, pa.Table) else out.to_arrow()
    assert table.column("Sma(4)").null_count == 3 + 3 + 3


def _rechunked(rows, cuts, int_volume=False, bitmap=False):
    """The candle columns each split at its own row cuts; optionally `volume` as int64 and every
    chunk with a validity bitmap that has no null."""
    cols = {k: columns_of(rows)[k] for k in ("symbol", "ts", "open", "high", "low", "close",
                                             "volume")}
    out = {}
    for k, v in cols.items():
        at = [0] + sorted(set(cuts.get(k, []))) + [len(v)]
        chunks = []
        for a, b in zip(at, at[1:]):
            part = v[a:b]
            arr = pa.array([int(x) for x in part] if k == "volume" and int_volume else part)
            if bitmap and k != "symbol":
                arr = pa.array(part, mask=np.zeros(len(part), dtype=bool), type=arr.type)
            chunks.append(arr)
        out[k] = pa.chunked_array(chunks)
    table = pa.table(out)
    plain = [dict(zip(cols, r)) for r in zip(*[t.to_pylist() for t in out.values()])]
    return table, plain


@pytest.mark.parametrize(
    "cuts,int_volume,bitmap",
    [
        pytest.param({"ts": [5, 77], "close": [40], "volume": [1, 2, 3, 200]}, None, False,
                     id="columns chunked at different rows"),
        pytest.param({"ts": [30], "close": [13, 90]}, True, False,
                     id="an int64 price column among float64 ones"),
        pytest.param({"open": [50]}, None, True, id="validity bitmaps without nulls"),
    ],
)
def test_candle_columns_in_any_chunking_read_as_the_json_door(cuts, int_volume, bitmap):
    rows = make_rows({"B": 150, "A": 110, "C": 1}, feeds=False)
    table, plain = _rechunked(rows, cuts, int_volume, bitmap)
    spec = {
        "universe": ["A"],
        "features": [
            {"kind": "price", "field": f} for f in ("open", "high", "low", "close", "volume")
        ] + [{"kind": "indicator", "name": "Atr", "params": [3]}],
        "labels": [{"kind": "forward_return", "horizon": 2}],
    }
    assert_same_as_json(spec, plain, ofs.build(spec, table, threads=1))


def test_float_input_columns_are_not_copied_into_the_result_and_output_is_shared():
    df = as_pandas(ROWS)
    t = native._build_columns(json.dumps(FEED_SPEC), ofs._columnar.source_of(df), 1)
    values = np.asarray(t.values())
    assert values.shape == (len(FEED_SPEC["features"]), len(ROWS))
    frame = t.to_pandas()
    assert np.shares_memory(frame["Sma(5)"].to_numpy(), values)


# ------------------------------------------------------------------------------------------------
# Threads never change a number


def test_thread_count_and_completion_order_never_change_the_table():
    rows = make_rows({"LONG": 3000, "a": 150, "b": 90, "c": 60, "d": 40, "e": 10}, seed=3, feeds=False)
    spec = {
        "universe": ["A"],
        "features": [
            {"kind": "indicator", "name": "Ema", "params": [10]},
            {"kind": "indicator", "name": "BollingerBands", "params": [20, 2], "field": "upper"},
            {"kind": "price", "field": "close"},
        ],
        "labels": [{"kind": "forward_return", "horizon": 4}],
        "scaling": "z_score",
    }
    data = as_arrow(rows)
    tables = [native._build_columns(json.dumps(spec), data, n) for n in (1, 2, 8)]
    first = tables[0]
    for t in tables[1:]:
        assert np.asarray(t.values()).tobytes() == np.asarray(first.values()).tobytes()
        assert np.asarray(t.ts()).tobytes() == np.asarray(first.ts()).tobytes()
        assert np.asarray(t.symbol_codes()).tobytes() == np.asarray(first.symbol_codes()).tobytes()
    assert first.symbols == ["LONG", "a", "b", "c", "d", "e"]
    assert_same_as_json(spec, rows, first)


# ------------------------------------------------------------------------------------------------
# Bad input

SPEC = {"universe": ["A"], "features": [{"kind": "price", "field": "close"}]}


def base():
    return {
        "symbol": ["A", "A", "B"],
        "ts": [1, 2, 3],
        "open": [1.0, 2.0, 3.0],
        "high": [1.0, 2.0, 3.0],
        "low": [1.0, 2.0, 3.0],
        "close": [1.0, 2.0, 3.0],
        "volume": [1.0, 2.0, 3.0],
    }


def with_(**changes):
    d = base()
    d.update(changes)
    return {k: v for k, v in d.items() if v is not None}


BAD = [
    ("missing column", lambda: pd.DataFrame(with_(close=None)), "data: missing column `close`"),
    ("no columns at all", lambda: pd.DataFrame(), "data: missing column `symbol`"),
    ("text prices in pandas", lambda: pd.DataFrame(with_(close=["1", "2", "3"])),
     "data: column `close` must hold numbers, found "),
    ("text prices in arrow", lambda: pa.table(with_(close=["1", "2", "3"])),
     "data: column `close` must hold numbers, found string"),
    ("text timestamps", lambda: pa.table(with_(ts=["2024-01-01"] * 3)),
     "data: column `ts` must hold integers or timestamps, found string"),
    ("ragged numpy columns", lambda: {k: np.array(v[:2] if k == "close" else v)
                                      for k, v in base().items()},
     "data: column `close` has 2 rows where `symbol` has 3"),
    ("null in a price column", lambda: pa.table(with_(close=[1.0, None, 3.0])),
     "data: A: column `close` has a null at row 1"),
    ("missing value in a nullable pandas column",
     lambda: pd.DataFrame(with_(low=pd.array([1.0, 2.0, None], dtype="Float64"))),
     "data: B: column `low` has a null at row 2"),
    ("null symbol", lambda: pa.table(with_(symbol=["A", None, "B"])),
     "data: column `symbol` has a null at row 1"),
    ("symbol column of mixed types", lambda: pd.DataFrame(with_(symbol=["A", 1, "B"])),
     "data: column `symbol` must hold strings, found int 1"),
    ("numeric symbols", lambda: pa.table(with_(symbol=[1, 2, 3])),
     "data: column `symbol` must hold strings, found arrow type 'l'"),
    ("reference on some steps only", lambda: pa.table(with_(reference=[1.0, None, 2.0])),
     "data: A: reference feed length 1 does not match 2 candles"),
    ("bids without asks", lambda: pa.table(with_(bids=[[{"price": 1.0, "size": 1.0}]] * 3)),
     "data: missing column `asks`: order books need both sides"),
    ("levels without sizes", lambda: pa.table(with_(bids=[[{"price": 1.0}]] * 3,
                                                    asks=[[{"price": 2.0}]] * 3)),
     "data: column `bids` must be a list of struct<price, size>: it has no field `size`"),
    ("levels as bare pairs", lambda: pa.table(with_(bids=[[[1.0, 1.0]]] * 3, asks=[[[2.0, 1.0]]] * 3)),
     "data: column `bids` must be a list of struct<price, size>, found list"),
    ("a trade side that is neither", lambda: pa.table(with_(trades=[[{
        "price": 1.0, "size": 1.0, "side": "hold", "timestamp": 1}]] * 3)),
     'data: A: column `trades` has a side other than "buy" or "sell" at row 0'),
    ("half a derivatives tick", lambda: pa.table(with_(funding_rate=[0.1] * 3)),
     "data: missing column `mark_price`, which a derivatives tick needs beside the other members"),
    ("crossed book", lambda: pa.table(with_(bids=[[{"price": 2.0, "size": 1.0}]] * 3,
                                            asks=[[{"price": 1.0, "size": 1.0}]] * 3)),
     "data: A: malformed feed entry: invalid input data: invalid order book: order book must be "
     "uncrossed (best_bid < best_ask)"),
]


@pytest.mark.parametrize("make,message", [(m, t) for _, m, t in BAD], ids=[i for i, _, _ in BAD])
def test_bad_input_is_refused_with_a_clear_message_and_the_store_stays(make, message):
    with pytest.raises(ValueError) as info:
        ofs.build(SPEC, make())
    assert str(info.value).startswith(message)

    store = FeatureStore(json.dumps(SPEC))
    store.push_table(pa.table(base()))
    before = store.command('{"cmd":"build"}')
    try:
        store.push_table(make())
    except ValueError as e:
        assert str(e).startswith(message)
    else:
        # Alignment and feed checks belong to builds: the push itself may succeed then.
        assert "feed" in message
        return
    assert store.command('{"cmd":"build"}') == before


def test_an_empty_table_builds_to_columns_without_rows():
    empty = pd.DataFrame({k: pd.Series([], dtype=float) for k in base()})
    empty["symbol"] = empty["symbol"].astype(object)
    empty["ts"] = empty["ts"].astype("int64")
    out = ofs.build(SPEC, empty)
    assert list(out.columns) == ["symbol", "ts", "price.close"] and len(out) == 0


def test_spec_errors_are_the_stores():
    with pytest.raises(ValueError, match=r"^bad spec: features is empty$"):
        ofs.build({"universe": ["A"], "features": []}, pa.table(base()))
    with pytest.raises(ValueError, match=r"^parse: .* at line 1 column \d+$"):
        ofs.build("{", pa.table(base()))


# ------------------------------------------------------------------------------------------------
# The streaming universe through tables


def test_push_table_then_build_table_equals_one_whole_build():
    spec = json.dumps(FEED_SPEC)
    store = FeatureStore(spec)
    df = as_pandas(ROWS)
    store.push_table(df.iloc[:25])
    store.push_table(pa.Table.from_pandas(df.iloc[25:], preserve_index=False))
    assert_same_as_json(FEED_SPEC, ROWS, store.build_table(threads=2))
    # The JSON build of the store sees the same universe.
    assert store.command('{"cmd":"build"}') == FeatureStore(spec).command(
        json.dumps({"cmd": "build_batch", "data": json_data(ROWS)})
    )


def test_push_table_follows_the_streaming_feed_rules():
    store = FeatureStore(json.dumps(SPEC))
    store.command(json.dumps({"cmd": "push", "symbol": "A", "candle": [0, 1, 1, 1, 1, 1]}))
    store.push_table(pa.table(with_(reference=[5.0, 5.0, 6.0])))
    with pytest.raises(ValueError, match=r"^data: A: reference feed length 2 does not match 3 "):
        store.build_table()
    store.command('{"cmd":"reset"}')
    store.push_table(pa.table(with_(reference=[5.0, 5.0, 6.0])))
    assert store.build_table().to_pandas()["price.close"].tolist() == [1.0, 2.0, 3.0]


def test_results_convert_to_every_kind():
    t = ofs.build(SPEC, StreamOnly(pa.table(base())))
    assert t.to_pandas()["price.close"].tolist() == [1.0, 2.0, 3.0]
    assert t.to_polars()["symbol"].to_list() == ["A", "A", "B"]
    assert t.to_arrow().column("ts").to_pylist() == [1, 2, 3]
    assert list(t.to_numpy()) == ["symbol", "ts", "price.close"]


def test_importing_the_package_imports_no_optional_library():
    code = (
        "import sys, ostrel_feature_store\n"
        "print([m for m in ('numpy','pandas','pyarrow','polars') if m in sys.modules])"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_long_symbols_through_polars_string_views():
    # Polars hands strings over as views: up to 12 bytes inline, longer ones in data buffers.
    long_name = "A-very-long-symbol-name-" * 3
    rows = [dict(r, symbol=long_name if r["symbol"] == "A" else "B") for r in ROWS]
    out = ofs.build(FEED_SPEC, pl.from_arrow(as_arrow(rows)))
    assert out["symbol"].unique(maintain_order=True).to_list() == [long_name, "B"]
    assert_same_as_json(FEED_SPEC, rows, out)
