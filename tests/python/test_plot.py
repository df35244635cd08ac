"""Charts: the figure's panels and series, the files written."""

import json
import subprocess
import sys

import pytest

import matplotlib  # noqa: F401
import numpy as np

import ostrel_feature_store as ofs
from ostrel_feature_store._plot import feature_role

SPEC = {
    "universe": ["A", "B"],
    "features": [
        {"kind": "indicator", "name": "Sma", "params": [5]},
        {"kind": "indicator", "name": "BollingerBands", "params": [5, 2], "field": "upper"},
        {"kind": "indicator", "name": "Rsi", "params": [5]},
        {"kind": "indicator", "name": "Engulfing", "params": []},
        {"kind": "indicator", "name": "SuperTrend", "params": [5, 3], "field": "direction"},
        {"kind": "price", "field": "volume"},
    ],
}


def walk(n=60, seed=3):
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.normal(0, 1, n))
    open_ = np.concatenate([[100.0], close[:-1]])
    return {
        "symbol": np.array(["A"] * n + ["B"] * n, dtype=object),
        "ts": np.concatenate([np.arange(n), np.arange(n)]) * 3_600_000,
        "open": np.concatenate([open_, open_]),
        "high": np.concatenate([np.maximum(open_, close) + 1] * 2),
        "low": np.concatenate([np.minimum(open_, close) - 1] * 2),
        "close": np.concatenate([close, close]),
        "volume": np.full(2 * n, 10.0),
    }


@pytest.mark.parametrize(
    "feature, role",
    [
        ({"kind": "indicator", "name": "Ema", "params": [3]}, "price"),
        ({"kind": "indicator", "name": "Bollinger", "params": [5, 2]}, "price"),
        ({"kind": "indicator", "name": "Bollinger", "params": [5, 2], "field": "stddev"}, "panel"),
        ({"kind": "indicator", "name": "PercentB", "params": [5, 2]}, "panel"),
        ({"kind": "indicator", "name": "SuperTrend", "params": [5, 3]}, "price"),
        ({"kind": "indicator", "name": "ClassicPivots", "params": [], "field": "r1"}, "price"),
        ({"kind": "indicator", "name": "Hammer", "params": []}, "signal"),
        ({"kind": "indicator", "name": "HeadAndShoulders", "params": []}, "signal"),
        ({"kind": "indicator", "name": "BodySizePct", "params": []}, "panel"),
        ({"kind": "indicator", "name": "Nope", "params": []}, "panel"),
        ({"kind": "price", "field": "close"}, "price"),
        ({"kind": "price", "field": "volume"}, "panel"),
        ({"kind": "microstructure", "metric": "Microprice"}, "panel"),
    ],
)
def test_feature_roles(feature, role):
    assert feature_role(feature) == role


def test_figure_has_price_overlays_signal_markers_and_panels():
    fig = ofs.plot(SPEC, walk(), "B")
    price, *panels = fig.axes
    assert price.get_title() == "B"
    assert [line.get_label() for line in price.get_lines()] == ["Sma(5)", "BollingerBands(5,2).upper"]
    assert [ax.get_ylabel() for ax in panels] == ["Rsi(5)", "SuperTrend(5,3).direction", "price.volume"]
    assert all(ax.get_shared_x_axes().joined(price, ax) for ax in panels)
    # One vertical range and one body per candle; markers only where the pattern fired.
    sma = price.get_lines()[0].get_ydata()
    assert len(sma) == 60 and np.isnan(sma[:4]).all() and not np.isnan(sma[4:]).any()
    markers = [c for c in price.collections if c.get_label().startswith("Engulfing()")]
    data = ofs.build(SPEC, walk())
    fired = data["Engulfing()"][data["symbol"] == "B"]
    assert sum(len(c.get_offsets()) for c in markers) == int(np.count_nonzero(np.nan_to_num(fired)))


@pytest.mark.parametrize("suffix, magic", [(".png", b"\x89PNG"), (".svg", b"<?xml"),
                                           (".html", b"<!DOCTYPE html>")])
def test_files_of_each_format(tmp_path, suffix, magic):
    out = tmp_path / f"chart{suffix}"
    ofs.plot(SPEC, walk(), "A", str(out))
    assert out.read_bytes().startswith(magic)
    if suffix == ".html":
        assert b"<svg" in out.read_bytes()


def test_errors_name_the_fix(tmp_path):
    with pytest.raises(ValueError, match=r"no rows for symbol 'C' \(symbols: A, B\)"):
        ofs.plot(SPEC, walk(), "C")
    with pytest.raises(ValueError, match="use .png, .svg or .html"):
        ofs.plot(SPEC, walk(), "A", str(tmp_path / "chart.jpg"))


def test_plot_on_the_command_line(tmp_path):
    spec = tmp_path / "spec.json"
    spec.write_text(json.dumps(SPEC))
    d = walk(10)
    data = {s: [[int(t), o, h, l, c, v] for sym, t, o, h, l, c, v in zip(
        d["symbol"], d["ts"], d["open"], d["high"], d["low"], d["close"], d["volume"]) if sym == s]
        for s in ("A", "B")}
    (tmp_path / "data.json").write_text(json.dumps(data))
    out = tmp_path / "a.svg"
    run = subprocess.run([sys.executable, "-m", "ostrel_feature_store", "plot", str(spec),
                          str(tmp_path / "data.json"), "--symbol", "A", "-o", str(out)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert out.read_bytes().startswith(b"<?xml")
    bad = subprocess.run([sys.executable, "-m", "ostrel_feature_store", "plot", str(spec),
                          str(tmp_path / "data.json"), "--symbol", "Z", "-o", str(out)],
                         capture_output=True, text=True)
    assert bad.returncode == 1 and "no rows for symbol 'Z'" in bad.stderr
