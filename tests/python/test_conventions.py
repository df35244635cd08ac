"""The Python door's conventions: what it reads from the tables callers usually hold, where it puts
the result, and what it says about input the store would compute on without a word."""

import json
import warnings

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest

import ostrel_feature_store as ofs

SMA = {"kind": "indicator", "name": "Sma", "params": [3]}
SPEC = {"universe": ["BTC"], "features": [SMA]}


def bars(n=8, seed=3):
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.normal(0, 1, n))
    return {
        "open": close + 0.1, "high": close + 1.0, "low": close - 1.0, "close": close,
        "volume": rng.uniform(1, 2, n),
    }


def long_form(symbols=("BTC",), n=8):
    """The store's own layout: `symbol`, integer `ts`, lower-case prices."""
    parts = [pd.DataFrame({"symbol": s, "ts": np.arange(n) * 1000, **bars(n, 3 + i)})
             for i, s in enumerate(symbols)]
    return pd.concat(parts, ignore_index=True)


def vendor(n=8, tz=None):
    """One symbol's bars as data vendors give them: a DatetimeIndex and capitalised columns."""
    idx = pd.date_range("2024-01-01", periods=n, freq="s", tz=tz, name="Date", unit="ms")
    return pd.DataFrame({k.capitalize(): v for k, v in bars(n).items()}, index=idx)


def values(out, column="Sma(3)"):
    col = out[column]
    if getattr(col, "ndim", 1) == 2:  # a spec that repeats the column
        col = col.iloc[:, 0]
    return np.asarray(col, dtype=np.float64)


# ------------------------------------------------------------------------------------------------
# What the store passes over silently is said, or refused with strict=True


SPEC_SLIPS = [
    ("misspelt field", {"kind": "indicator", "name": "BollingerBands", "params": [3, 2],
                        "field": "upperband"}, "has no extra output `upperband`"),
    ("surplus parameters", {"kind": "indicator", "name": "Rsi", "params": [14, 3]},
     "the 1 after them are ignored"),
    ("ignored member", {"kind": "indicator", "name": "Sma", "params": [3], "period": 3},
     "member `period` is ignored"),
]


@pytest.mark.parametrize("feature,text", [(f, t) for _, f, t in SPEC_SLIPS],
                         ids=[i for i, _, _ in SPEC_SLIPS])
def test_spec_slips_warn_and_strict_refuses(feature, text):
    spec = {"universe": ["BTC"], "features": [SMA, feature]}
    with pytest.warns(ofs.SpecWarning, match=text):
        out = ofs.build(spec, long_form())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        clean = ofs.build(SPEC, long_form())
    np.testing.assert_array_equal(values(out), values(clean))  # the numbers are the store's
    with pytest.raises(ValueError, match="strict: .*" + text):
        ofs.build(spec, long_form(), strict=True)


def test_the_warning_points_at_the_callers_line():
    spec = {"universe": ["BTC"], "features": [{**SMA, "params": [3, 9]}]}
    with pytest.warns(ofs.SpecWarning) as record:
        ofs.build(spec, long_form())
    assert record[0].filename == __file__
    assert issubclass(ofs.SpecWarning, ofs.FeatureStoreWarning)
    assert issubclass(ofs.DataWarning, ofs.FeatureStoreWarning)


def unsorted(df):
    return df.iloc[[0, 2, 1, 3, 4, 5, 6, 7]].reset_index(drop=True)


def repeated(df):
    df = df.copy()
    df.loc[3, "ts"] = df.loc[2, "ts"]
    return df


def nan_close(df):
    df = df.copy()
    df.loc[4, "close"] = np.nan
    return df


def inf_high(df):
    df = df.copy()
    df.loc[5, "high"] = np.inf
    return df


DATA_SLIPS = [
    ("nan close", nan_close, "1 row\\(s\\) with a non-finite close \\(first: symbol BTC, row 4\\)"),
    ("inf high", inf_high, "non-finite high \\(first: symbol BTC, row 5\\)"),
    ("ts backwards", unsorted,
     "`ts` goes back in time within a symbol \\(first: symbol BTC, row 2\\)"),
    ("ts repeated", repeated,
     "`ts` repeats a timestamp within a symbol \\(first: symbol BTC, row 3\\)"),
]
KINDS = [
    ("pandas", lambda df: df),
    ("polars", lambda df: pl.DataFrame({c: df[c].to_numpy() for c in df.columns})),
    ("arrow", lambda df: pa.table({c: pa.array(df[c].to_numpy()) for c in df.columns})),
    ("numpy", lambda df: {k: df[k].to_numpy() for k in df.columns}),
]


@pytest.mark.parametrize("kind", [k for _, k in KINDS], ids=[i for i, _ in KINDS])
@pytest.mark.parametrize("spoil,text", [(s, t) for _, s, t in DATA_SLIPS],
                         ids=[i for i, _, _ in DATA_SLIPS])
def test_data_the_indicators_would_skip_or_misorder_warns(spoil, text, kind):
    data = kind(spoil(long_form()))
    with pytest.warns(ofs.DataWarning, match=text):
        ofs.build(SPEC, data)
    with pytest.raises(ValueError, match="strict: data: "):
        ofs.build(SPEC, kind(spoil(long_form())), strict=True)


def test_push_table_warns_about_its_rows():
    store = ofs.FeatureStore('{"universe":["BTC"],"features":[{"kind":"price","field":"close"}]}')
    with pytest.warns(ofs.DataWarning, match="non-finite close"):
        store.push_table(nan_close(long_form()))


def test_symbols_each_in_time_order_do_not_warn_in_any_row_order():
    # ts restarts with each symbol, and interleaved rows alternate symbols: both are fine.
    grouped = long_form(("A", "B", "C"))
    interleaved = grouped.sort_values(["ts", "symbol"], kind="stable").reset_index(drop=True)
    one = long_form().drop(columns="symbol")
    for df in (grouped, interleaved, {"A": one, "B": one[1:]}):
        ofs.build({"universe": ["A"], "features": [SMA]}, df)  # warnings are errors here
    with pytest.warns(ofs.DataWarning, match="first: symbol B, row 7"):
        ofs.build(SPEC, interleaved.iloc[[0, 1, 2, 3, 7, 5, 6, 4] + list(range(8, 24))])


# ------------------------------------------------------------------------------------------------
# Tables as callers hold them


def test_a_vendor_frame_builds_the_tables_of_the_long_form():
    df = vendor()
    out = ofs.build(SPEC, df)
    expected = ofs.build(SPEC, long_form())
    np.testing.assert_array_equal(values(out), values(expected))
    # One symbol's frame comes back on its own rows, so the assignment lands.
    assert out.index.equals(df.index) and list(out.columns) == ["Sma(3)"]
    df["sma"] = ofs.build(SPEC, df)["Sma(3)"]
    np.testing.assert_array_equal(df["sma"].to_numpy(), values(expected))


@pytest.mark.parametrize("tz", [None, "America/New_York"], ids=["naive", "zoned"])
def test_ts_from_the_index_keeps_its_zone_in_the_long_result(tz):
    df = vendor(tz=tz)
    out = ofs.build(SPEC, df, align=False)
    assert list(out.columns[:2]) == ["symbol", "ts"] and (out["symbol"] == "BTC").all()
    assert pd.DatetimeIndex(out["ts"]).equals(pd.DatetimeIndex(df.index, name="ts"))


@pytest.mark.parametrize("make", [
    lambda df: df.reset_index(),
    lambda df: pl.from_pandas(df.reset_index()),
    lambda df: pa.Table.from_pandas(df.reset_index(), preserve_index=False),
    lambda df: {k: df.reset_index()[k].to_numpy() for k in df.reset_index().columns},
], ids=["pandas Date column", "polars", "arrow", "numpy"])
def test_a_date_column_and_capitals_are_read_in_every_kind(make):
    out = ofs.build(SPEC, make(vendor()), align=False)
    np.testing.assert_array_equal(values(out), values(ofs.build(SPEC, long_form())))


def test_the_symbol_of_a_one_symbol_frame():
    spec = {"universe": ["A", "B"], "features": [SMA]}
    with pytest.raises(ValueError, match="missing column `symbol`; for one symbol's bars pass "
                                         "symbol='BTC'"):
        ofs.build(spec, vendor())
    out = ofs.build(spec, vendor(), symbol="ETH", align=False)
    assert set(out["symbol"]) == {"ETH"}
    with pytest.raises(ValueError, match="own `symbol` column; pass symbol= only for one without"):
        ofs.build(spec, long_form(), symbol="ETH")


def test_align_puts_every_symbols_values_on_its_own_rows():
    df = long_form(("B", "A"))
    df = df.sample(frac=1.0, random_state=1).sort_values("ts", kind="stable")
    df.index = pd.Index([f"r{i}" for i in range(len(df))])
    out = ofs.build({"universe": ["A"], "features": [SMA]}, df, align=True)
    assert out.index.equals(df.index)
    for sym in ("A", "B"):
        alone = ofs.build({"universe": ["A"], "features": [SMA]}, df[df["symbol"] == sym])
        np.testing.assert_array_equal(values(out[df["symbol"] == sym]), values(alone))


def test_a_vendor_frame_of_several_symbols_gets_its_result_on_its_own_rows():
    a, b = vendor().assign(Symbol="A"), vendor().assign(Symbol="B")
    b["Close"] *= 2
    df = pd.concat([a, b]).sort_index(kind="stable")  # time-major, as vendors deliver
    df["sma"] = ofs.build({"universe": ["A", "B"], "features": [SMA]}, df)["Sma(3)"]
    for sym, part in (("A", a), ("B", b)):
        alone = ofs.build(SPEC, part.drop(columns="Symbol"))
        np.testing.assert_array_equal(df.loc[df["Symbol"] == sym, "sma"].to_numpy(),
                                      values(alone))
    # A frame already in the store's layout keeps the store's long result.
    assert list(ofs.build(SPEC, long_form()).columns) == ["symbol", "ts", "Sma(3)"]


def test_push_table_and_plot_read_one_symbols_bars():
    store = ofs.FeatureStore(json.dumps(SPEC))
    store.push_table({"BTC": vendor()})
    np.testing.assert_array_equal(values(store.build_table().to_pandas()),
                                  values(ofs.build(SPEC, long_form())))
    with pytest.raises(ValueError, match="or a dict \\{'BTC': df\\} \\(push_table too\\)"):
        store.push_table(vendor())
    import matplotlib  # noqa: F401  (installed by the test command: a missing one fails)
    fig = ofs.plot(SPEC, vendor(), "BTC")
    assert fig.axes


@pytest.mark.parametrize("extra", [{"warmup": "skip"}, {"window": 3}], ids=["skip", "window"])
def test_align_leaves_the_rows_the_build_dropped_missing(extra):
    df = vendor()
    out = ofs.build({**SPEC, **extra}, df)
    full = values(ofs.build(SPEC, df))
    kept = ~np.isnan(values(out))
    assert len(out) == len(df) and kept.sum() == (3 if "window" in extra else 6)
    np.testing.assert_array_equal(values(out)[kept], full[kept])


def test_ambiguous_names_are_refused():
    df = vendor().assign(CLOSE=1.0)
    with pytest.raises(ValueError, match="columns `Close` and `CLOSE` all match `close`"):
        ofs.build(SPEC, df)


# ------------------------------------------------------------------------------------------------
# The wrong Python type


@pytest.mark.parametrize("data,exc,text", [
    (vendor()["Close"], TypeError, "data is a pandas.Series; pass a DataFrame"),
    (pl.Series("close", [1.0, 2.0]), TypeError, "data is a polars.Series; pass a DataFrame"),
    (np.zeros((3, 5)), TypeError, "data is a numpy.ndarray; pass a dict of named columns"),
    ({"close": np.arange(3.0)}, ValueError, "data: missing column `ts`"),
    ({"BTC": vendor(), "close": np.arange(3.0)}, TypeError, "data mixes frames with other values"),
    ({"BTC": pl.from_pandas(vendor())}, TypeError,
     "a dict of symbols takes pandas DataFrames or dicts of arrays, got polars.DataFrame"),
    (vendor().reset_index().astype({"Date": str}), ValueError,
     "column `Date` would be read as `ts` but holds .*pandas.to_datetime"),
], ids=["pandas Series", "polars Series", "ndarray", "dict of one column", "mixed dict",
        "dict of polars frames", "dates as text"])
def test_the_wrong_type_is_named_with_what_to_pass(data, exc, text):
    with pytest.raises(exc, match=text) as info:
        ofs.build(SPEC, data)
    if "missing column" in text:
        assert "the data's columns: close" in "\n".join(info.value.__notes__)


# ------------------------------------------------------------------------------------------------
# Discovery


def test_families_and_inputs_are_checked_with_close_names():
    assert ofs.indicators(family="Moving averages") == ofs.indicators(family="moving_averages")
    with pytest.raises(ValueError, match="unknown family 'momentun': did you mean momentum\\? "
                                         "known: bands, "):
        ofs.indicators(family="momentun")
    with pytest.raises(ValueError, match="unknown input 'candles': did you mean candle"):
        ofs.indicators(input="candles")


@pytest.mark.parametrize("spec,text", [
    ({"features": [{"kind": "indicater", "name": "Sma"}]},
     'features[0]: unknown feature kind "indicater" (did you mean `indicator`?)'),
    ({"features": [{"kind": "price", "field": "Close"}]},
     'features[0]: unknown price field "Close" (did you mean `close`?)'),
    ({"warmup": "drop"}, 'spec: unknown `warmup` "drop"; known: nan, skip'),
    ({"scaling": "zscore"}, 'spec: unknown `scaling` "zscore" (did you mean `z_score`?)'),
    ({"output": "jsn"}, 'spec: unknown `output` "jsn" (did you mean `json`?)'),
    ({"labels": [{"kind": "fwd_return", "horizon": 3}]},
     'labels[0]: unknown label kind "fwd_return" (did you mean `forward_return`?)'),
], ids=["kind", "price field", "warmup", "scaling", "output", "label kind"])
def test_check_spec_flags_unknown_enumeration_values(spec, text):
    full = {"universe": ["A"], "features": [SMA], **spec}
    assert text in "\n".join(ofs.check_spec(full))
    # The store refuses them itself; build adds the close name to its message, and no warning.
    with pytest.raises(ValueError, match="^parse: unknown variant") as info:
        ofs.build(full, long_form())
    if "did you mean" in text:
        assert info.value.__notes__[0] == text[text.index("did you mean"):].split(")")[0]


def test_a_clean_spec_has_no_findings():
    assert ofs.check_spec({**SPEC, "warmup": "skip", "scaling": None, "output": "csv"}) == []


def test_a_newcomers_first_hour_ends_with_the_right_table():
    df = vendor(30)  # as downloaded: DatetimeIndex, Open/High/Low/Close/Volume, no symbol
    bands = {"kind": "indicator", "name": "BollingerBands", "params": [20, 2]}
    spec = {"universe": ["SPY"], "features": [{**bands, "field": "upperband"}]}
    with pytest.warns(ofs.SpecWarning, match="its extras: upper, middle, lower"):
        ofs.build(spec, df)
    spec["features"][0]["field"] = "upper"
    df["upper"] = ofs.build(spec, df)["BollingerBands(20,2).upper"]
    middle = df["Close"].rolling(20).mean()  # the band's centre, as pandas computes it
    upper = df["upper"].dropna()
    assert len(upper) == 11 and (upper > middle[upper.index]).all()
