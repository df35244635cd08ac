"""The queryable catalogue, the command line's list and describe, hints on store errors, spec
warnings, and the generated catalogue documents."""

import json
import os
import subprocess
import sys

import pytest

import ostrel_feature_store as ofs
from ostrel_feature_store import _catalogue, _ostrel_feature_store as native

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CANDLES = [[i, 10 + i, 11 + i, 9 + i, 10.5 + i, 100] for i in range(1, 40)]


def cli(*args):
    return subprocess.run([sys.executable, "-m", "ostrel_feature_store", *args],
                          capture_output=True, text=True)


def test_catalogue_agrees_with_the_registry():
    records = ofs.indicators()
    by_name = {r["name"]: r for r in records}
    built = {name: (params, extras) for name, params, extras in native._catalogue()}
    assert len(records) == len(by_name) == 497
    assert {r["name"] for r in records if not r["alias"]} == set(built)
    assert {(r["name"], r["alias_of"]) for r in records if r["alias"]} == {
        ("Bollinger", "BollingerBands"), ("Macd", "MacdIndicator")}
    for r in records:
        params, extras = built[r["alias_of"] or r["name"]]
        assert r["extras"] == extras, r["name"]
        assert r["example"] == params and len(r["params"]) == len(params), r["name"]
        assert r["description"] and all(p["meaning"] for p in r["params"]), r["name"]
        assert {p["kind"] for p in r["params"]} <= set("NFIU"), r["name"]
        assert isinstance(r["warmup"], int) and r["warmup"] >= 1, r["name"]
    # Each record's facts build: a store accepts the example, and needs exactly the named feed.
    sma = by_name["Sma"]
    assert (sma["family"], sma["input"], sma["feed"], sma["warmup"]) == (
        "moving_averages", "close", None, sma["example"][0])
    assert [p["meaning"] for p in by_name["BollingerBands"]["params"]] == ["period", "multiplier"]
    assert by_name["Beta"]["feed"] == "reference"
    assert by_name["EffectiveSpread"]["feed"] == "trades and books"


@pytest.mark.parametrize(
    "name, feed_message",
    [("Beta", "needs the reference feed"), ("FundingRate", "needs the derivs feed"),
     ("Microprice", "needs the books feed"), ("AdvanceDecline", "needs the sections feed")],
)
def test_feed_matches_the_store_requirement(name, feed_message):
    r = next(r for r in ofs.indicators() if r["name"] == name)
    spec = {"universe": ["A"], "features": [
        {"kind": "indicator", "name": name, "params": r["example"]}]}
    with pytest.raises(ValueError, match=feed_message):
        ofs.FeatureStore(json.dumps(spec)).command(
            json.dumps({"cmd": "build_batch", "data": {"A": CANDLES}}))


def test_filters_and_records_are_copies():
    pair = ofs.indicators(input="pair")
    assert pair and all(r["input"] == "pair" for r in pair)
    bands = ofs.indicators(family="bands", input="candle")
    assert {r["name"] for r in bands} >= {"Keltner", "Donchian"}
    with pytest.raises(ValueError, match="unknown family 'nope'"):
        ofs.indicators(family="nope")
    ofs.indicators()[0]["params"].clear()
    assert ofs.indicators()[0]["params"] == _catalogue.indicators()[0]["params"]


def test_list_and_describe_on_the_command_line():
    out = cli("list", "--family", "bands", "--input", "close")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines and all(" close " in line for line in lines)
    assert any(line.startswith("BollingerBands ") for line in lines)
    assert not any(line.startswith("Keltner ") for line in lines)  # candle input

    out = cli("describe", "Keltner")
    assert out.returncode == 0, out.stderr
    text = out.stdout
    for part in ("Keltner (bands, input candle)", "#0 EMA period (N: positive integer)",
                 "#2 multiplier (F: finite number)", "extras (select with \"field\"): upper, middle, lower",
                 '"name": "Keltner"'):
        assert part in text

    out = cli("describe", "Keltnr")
    assert out.returncode == 1 and "did you mean Keltner" in out.stderr
    assert cli("list", "--family", "nope").returncode == 2


@pytest.mark.parametrize(
    "feature, message, note",
    [
        pytest.param({"kind": "indicator", "name": "Rsl", "params": [14]},
                     "unknown indicator: Rsl: unknown indicator type: Rsl",
                     "Rsi", id="typo"),
        pytest.param({"kind": "indicator", "name": "sma", "params": [3]},
                     "unknown indicator: sma: unknown indicator type: sma",
                     "did you mean: Sma?", id="case"),
        pytest.param({"kind": "indicator", "name": "Keltner", "params": [20]},
                     "missing parameter #1",
                     "Keltner takes params [EMA period (N), ATR period (N), multiplier (F)]",
                     id="params"),
    ],
)
def test_build_errors_carry_a_hint_and_keep_the_store_message(feature, message, note):
    spec = {"universe": ["A"], "features": [feature]}
    import numpy as np
    data = {"symbol": np.array(["A"] * 3, dtype=object), "ts": np.arange(3),
            **{c: np.ones(3) for c in ("open", "high", "low", "close", "volume")}}
    with pytest.raises(ValueError) as info:
        ofs.build(spec, data)
    assert message in str(info.value)
    assert any(note in n for n in info.value.__notes__), info.value.__notes__
    with pytest.raises(ValueError) as plain:  # the store's own text, without a note
        ofs.FeatureStore(json.dumps(spec))
    assert str(plain.value) == str(info.value)


@pytest.mark.parametrize(
    "spec, warnings",
    [
        pytest.param({"universe": ["A"], "features": [{"kind": "price", "field": "close"}]}, [],
                     id="clean"),
        pytest.param({"univers": ["A"], "features": []},
                     ["spec: member `univers` is ignored by the store (did you mean `universe`?)"],
                     id="misspelt-member"),
        pytest.param({"features": [{"kind": "indicator", "name": "Smaa", "params": [3]}]},
                     ["features[0]: unknown indicator `Smaa`; did you mean Sma, Smma, Mama?"],
                     id="unknown-name"),
        pytest.param({"features": [{"kind": "indicator", "name": "Sma", "params": [3, 5]}]},
                     ["features[0]: Sma takes 1 parameter(s) [period (N)]; the 1 after them are "
                      "ignored"], id="surplus-params"),
        pytest.param({"features": [{"kind": "indicator", "name": "Bollinger", "params": [20, 2],
                                    "field": "uper"}]},
                     ["features[0]: Bollinger has no extra output `uper` (its extras: upper, "
                      "middle, lower, stddev); the column would be all missing"], id="bad-field"),
        pytest.param({"features": [{"kind": "indicator", "name": "Sma", "params": [3],
                                    "field": "value"}]},
                     ["features[0]: Sma has no extra output `value` (its extras: none); the column "
                      "would be all missing"], id="field-without-extras"),
        pytest.param({"features": [{"kind": "microstructure", "metric": "Microprice",
                                    "param": [1]}],
                      "labels": [{"kind": "forward_return", "horizon": 1, "logg": True}]},
                     ["features[0]: member `param` is ignored by the store (did you mean "
                      "`params`?)",
                      "labels[0]: member `logg` is ignored by the store (did you mean `log`?)"],
                     id="feature-and-label-members"),
    ],
)
def test_check_spec(spec, warnings):
    assert ofs.check_spec(spec) == warnings
    assert ofs.check_spec(json.dumps(spec)) == warnings


def test_the_command_line_prints_spec_warnings(tmp_path):
    spec = {"universe": ["A"], "univers": ["A"], "features": [{"kind": "price", "field": "close"}]}
    (tmp_path / "spec.json").write_text(json.dumps(spec))
    (tmp_path / "data.json").write_text(json.dumps({"A": CANDLES[:2]}))
    out = cli(str(tmp_path / "spec.json"), str(tmp_path / "data.json"), "--format", "csv")
    assert out.returncode == 0
    assert out.stderr == "warning: spec: member `univers` is ignored by the store (did you mean `universe`?)\n"
    assert out.stdout.startswith("symbol,ts,price.close")


def test_help_lists_every_indicator():
    doc = ofs.__doc__
    assert doc.startswith("A feature store for financial market data")
    assert "    Keltner[EMA period (N), ATR period (N), multiplier (F)]: Keltner channel" in doc
    assert sum(line.startswith("    ") for line in doc.splitlines()) >= 497


def test_generated_documents_are_current():
    with open(os.path.join(ROOT, "docs", "indicators.md"), encoding="utf-8") as f:
        assert f.read() == _catalogue.docs_markdown(), "run scripts/catalogue.py"
