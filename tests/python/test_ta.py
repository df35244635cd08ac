"""The function namespace: every registered name against the build, the caller's kinds, the
generated files, and the errors of wrong calls."""

import inspect
import os
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from test_columnar import as_pandas, make_rows

import ostrel_feature_store as ofs
from ostrel_feature_store import _indicator, ta

import polars as pl  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RECORDS = {r["name"]: r for r in ofs.indicators()}
NAMES = sorted(RECORDS)


def with_bad_steps(frame: pd.DataFrame) -> pd.DataFrame:
    """Steps the members must refuse: a NaN close, a candle with its low above its high, a
    missing reference."""
    f = frame.copy()
    f.loc[30, "close"] = np.nan
    f.loc[57, ["low", "high"]] = f.loc[57, ["high", "low"]].to_numpy()
    f.loc[90, "reference"] = np.nan
    return f


CLEAN = as_pandas(make_rows({"A": 160})).drop(columns="symbol")
FRAME = with_bad_steps(CLEAN)


def build_all(frame):
    """Every name's value and extras columns, from one build of `frame`."""
    features = []
    for name in NAMES:
        f = {"kind": "indicator", "name": name, "params": RECORDS[name]["example"]}
        features += [f] + [dict(f, field=e) for e in RECORDS[name]["extras"]]
    with warnings.catch_warnings():  # the refused steps are deliberate
        warnings.simplefilter("ignore", ofs.DataWarning)
        table = ofs.build({"universe": ["A"], "features": features}, frame.assign(symbol="A"))
    columns = iter(list(table.columns)[2:])
    return {name: [table[next(columns)] for _ in range(1 + len(RECORDS[name]["extras"]))]
            for name in NAMES}


@pytest.fixture(scope="module")
def built():
    return build_all(FRAME)


@pytest.fixture(scope="module")
def built_clean():
    return build_all(CLEAN)


def bits(a) -> np.ndarray:
    return np.ascontiguousarray(np.asarray(a, dtype=np.float64)).view(np.int64)


def outputs_of(result, fname, extras):
    """(value, [extras]) of a function result of any kind."""
    if not extras:
        return result, []
    if isinstance(result, tuple):
        return result[0], list(result[1:])
    return result[_indicator.value_name(fname, extras)], [result[e] for e in extras]


def function_of(name):
    return getattr(ta, _indicator.snake(name))


INPUTS = ("close", "open", "high", "low", "volume", "reference", "ts")


def positional_inputs(f):
    """The columns a function takes positionally: the ones its member reads."""
    return [p for p, v in inspect.signature(f).parameters.items()
            if p in INPUTS and v.kind == v.POSITIONAL_OR_KEYWORD]


def param_names(f):
    return [p for p in inspect.signature(f).parameters if p not in INPUTS + ("data",)]


@pytest.mark.parametrize("name", NAMES)
def test_function_equals_the_builds_column(built, built_clean, name):
    r = RECORDS[name]
    f = function_of(name)
    fname = _indicator.snake(name)
    params = r["example"]
    want = built[name]
    got_value, got_extras = outputs_of(f(FRAME, *params), fname, r["extras"])
    for g, w in zip([got_value] + got_extras, want):
        assert np.array_equal(bits(g), bits(w)), name
    if r["input"] in ("close", "candle", "pair"):
        # The columns the member reads, alone, give the same values: on valid candles, as the
        # ones it does not read can refuse a step.
        inputs = {c: CLEAN[c].to_numpy() for c in positional_inputs(f)}
        if r["input"] == "pair":
            inputs["reference"] = CLEAN["reference"].to_numpy()
        value, extras = outputs_of(f(**inputs, **dict(zip(param_names(f), params))), fname,
                                   r["extras"])
        for g, w in zip([value] + extras, built_clean[name]):
            assert np.array_equal(bits(g), bits(w)), (name, sorted(inputs))


def test_rsi_in_one_line_from_numpy_pandas_and_polars():
    close = FRAME["close"]
    a = ta.rsi(close.to_numpy(), 14)
    s = ta.rsi(close, period=14)
    p = ta.rsi(pl.Series("close", close.to_numpy()), 14)
    assert isinstance(a, np.ndarray) and isinstance(s, pd.Series) and isinstance(p, pl.Series)
    assert s.index.equals(close.index) and s.name == "rsi"
    assert np.array_equal(bits(a), bits(s.to_numpy()))
    # Polars: nulls where a step yields nothing, the same numbers elsewhere.
    assert p.null_count() == int(np.isnan(a).sum())
    assert np.array_equal(bits(p.fill_null(np.nan).to_numpy()), bits(a))


def test_extras_come_back_as_a_frame_or_a_named_tuple():
    close = FRAME["close"]
    df = ta.bollinger_bands(close, 20, 2)
    assert list(df.columns) == ["bollinger_bands", "upper", "middle", "lower", "stddev"]
    nt = ta.bollinger_bands(close.to_numpy(), period=20, multiplier=2)
    assert nt._fields == ("bollinger_bands", "upper", "middle", "lower", "stddev")
    assert np.array_equal(bits(nt.upper), bits(df["upper"]))
    pf = ta.bollinger_bands(pl.from_pandas(FRAME), 20)
    assert pf.columns == list(df.columns)
    assert np.array_equal(bits(pf["lower"].fill_null(np.nan).to_numpy()), bits(df["lower"]))


def test_frames_supply_the_candle_and_numbers_after_them_are_parameters():
    want = ta.atr(FRAME["high"], FRAME["low"], FRAME["close"], period=10)
    for got in (ta.atr(FRAME, 10), ta.atr(FRAME, period=10),
                ta.atr(FRAME.rename(columns=str.capitalize), 10)):
        assert np.array_equal(bits(got), bits(want))
    st = ta.stochastic(FRAME, 9)  # the second parameter keeps its default
    assert np.array_equal(bits(st["k"]), bits(ta.stochastic(FRAME, 9, 3)["k"]))


def test_signatures_and_help_come_from_the_catalogue():
    sig = inspect.signature(ta.rsi)
    assert list(sig.parameters) == ["close", "period"] and sig.parameters["period"].default == 14
    assert RECORDS["Rsi"]["description"] in ta.rsi.__doc__
    assert list(inspect.signature(ta.bollinger_bands).parameters)[:3] == [
        "close", "period", "multiplier"]
    assert list(inspect.signature(ta.atr).parameters)[:3] == ["high", "low", "close"]
    assert len(ta.__all__) == len(NAMES) == 497
    assert "bollinger" in ta.__all__ and "macd" in ta.__all__  # aliases have their functions


def test_generated_files_are_up_to_date():
    r = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "gen_ta.py"), "--check"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


def test_importing_the_package_imports_no_table_library():
    code = ("import sys, ostrel_feature_store as o; o.ta.rsi; o.Indicator('Sma', 3).update(1.0);"
            "print(sorted(m for m in ('numpy', 'pandas', 'polars', 'pyarrow') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_accessor_runs_the_functions_on_frames_and_series():
    import ostrel_feature_store.accessor  # noqa: F401  (registers `ofs`)

    want = ta.rsi(FRAME["close"], 14)
    assert np.array_equal(bits(FRAME.ofs.rsi(14)), bits(want))
    assert np.array_equal(bits(FRAME["close"].ofs.rsi(14)), bits(want))
    got = pl.from_pandas(FRAME).ofs.atr(14)
    assert np.array_equal(bits(got.fill_null(np.nan).to_numpy()), bits(ta.atr(FRAME, 14)))
    assert "rsi" in dir(FRAME.ofs)


CLOSE = np.linspace(1.0, 2.0, 50)
WRONG = [
    ("unknown name", lambda: ofs.Indicator("Rsii", 14), ValueError,
     "unknown indicator type: Rsii"),
    ("bad parameter", lambda: ta.rsi(CLOSE, 2.5), ValueError,
     "invalid parameters for indicator Rsi: parameter #0 must be a positive integer, got 2.5"),
    ("missing parameter", lambda: ofs.Indicator("Sma"), ValueError,
     "invalid parameters for indicator Sma: missing parameter #0"),
    ("alias names its target", lambda: ta.bollinger(CLOSE, 0), ValueError,
     "invalid parameters for indicator BollingerBands:"),
    ("text parameter", lambda: ta.rsi(CLOSE, "14"), TypeError,
     "parameter #0: expected a number, got str"),
    ("too many arguments", lambda: ta.rsi(CLOSE, 14, 3), TypeError, "positional argument"),
    ("text dtype", lambda: ta.rsi(np.array(["1", "2"])), TypeError,
     "close: expected numbers, got dtype <U1"),
    ("object Series", lambda: ta.rsi(pd.Series(["a", "b"], dtype=object)), TypeError,
     "close: expected numbers, got dtype object"),
    ("two dimensions", lambda: ta.rsi(np.ones((3, 2))), ValueError,
     "close: expected one dimension, got 2"),
    ("mismatched lengths", lambda: ta.atr(CLOSE, CLOSE[:-1], CLOSE), ValueError,
     "atr: input `low` has 49 values, `close` has 50"),
    ("missing candle column", lambda: ta.atr(CLOSE, None, CLOSE), TypeError,
     "atr: missing input `low`"),
    ("missing reference", lambda: ta.beta(CLOSE, 10), TypeError,
     "beta: missing input `reference`"),
    ("missing feed", lambda: ta.quoted_spread(FRAME[["ts", "close"]]), ValueError,
     "QuotedSpread needs the books feed"),
    ("feed member without a frame", lambda: ta.quoted_spread(CLOSE), TypeError,
     "quoted_spread: pass the feed columns as a DataFrame or a mapping of columns"),
    ("update arity", lambda: ofs.Indicator("Sma", 3).update(1.0, 2.0), TypeError,
     "update(close): Sma takes 1 number, got 2"),
    ("candle update arity", lambda: ofs.Indicator("Atr", 3).update(1.0), TypeError,
     "update(open, high, low, close, volume[, ts]): Atr takes 5 numbers, got 1"),
    ("update text", lambda: ofs.Indicator("Sma", 3).update("1"), TypeError, "must be real number"),
    ("registry name as a function", lambda: ta.BollingerBands, AttributeError,
     "ostrel_feature_store.ta has no function 'BollingerBands'; did you mean bollinger_bands?"),
    ("upper-case name", lambda: ta.RSI, AttributeError, "did you mean rsi?"),
    ("typo", lambda: ta.bolinger_bands, AttributeError, "did you mean bollinger_bands"),
]


@pytest.mark.parametrize("call,exc,text", [w[1:] for w in WRONG], ids=[w[0] for w in WRONG])
def test_wrong_calls_raise_clear_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert text in str(info.value)


def test_a_typo_gets_the_closest_names():
    with pytest.raises(ValueError) as info:
        ofs.Indicator("Bollingerbands", 20, 2)
    assert "did you mean: BollingerBands?" in "".join(getattr(info.value, "__notes__", []))
