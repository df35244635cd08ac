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
    assert price.get_title(loc="left") == "B"
    assert [line.get_label() for line in price.get_lines()] == ["Sma(5)", "BollingerBands(5,2).upper"]
    assert [ax.get_title(loc="left") for ax in panels] == ["Rsi(5)", "SuperTrend(5,3)", "price.volume"]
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


def bars(n, ts):
    d = walk(n)
    return {k: v[:n] for k, v in d.items()} | {"ts": ts}


def panel_series(ax):
    """Labels of what a panel draws: lines, then bar groups."""
    return [l.get_label() for l in ax.get_lines() if not l.get_label().startswith("_")] + [
        c.get_label() for c in ax.containers]


def test_an_indicator_and_its_outputs_share_one_panel_with_bars_and_guides():
    spec = {"universe": ["A"], "features": [
        {"kind": "indicator", "name": "Macd", "params": [5, 10, 3]},          # every output
        {"kind": "indicator", "name": "Stochastic", "params": [5, 3], "field": "k"},
        {"kind": "indicator", "name": "Rsi", "params": [5]},
        {"kind": "indicator", "name": "Stochastic", "params": [5, 3], "field": "d"},
    ]}
    price, macd, stoch, rsi = ofs.plot(spec, walk(), "A").axes
    assert [ax.get_title(loc="left") for ax in (macd, stoch, rsi)] == [
        "MacdIndicator(5,10,3)", "Stochastic(5,3)", "Rsi(5)"]
    assert panel_series(macd) == ["Macd(5,10,3).macd", "Macd(5,10,3).signal",
                                  "Macd(5,10,3).histogram"]
    assert panel_series(stoch) == ["Stochastic(5,3).k", "Stochastic(5,3).d"]

    def guides(ax):
        return sorted(l.get_ydata()[0] for l in ax.get_lines() if l.get_label().startswith("_"))

    assert guides(rsi) == [30, 70] and guides(stoch) == [20, 80] and guides(macd) == [0]


def test_bands_listed_without_field_are_drawn_whole_over_the_candles():
    spec = {"universe": ["A"], "features": [
        {"kind": "indicator", "name": "BollingerBands", "params": [5, 2]}]}
    fig = ofs.plot(spec, walk(), "A")
    assert len(fig.axes) == 1  # stddev, off the price scale, is left out
    assert [l.get_label() for l in fig.axes[0].get_lines()] == [
        "BollingerBands(5,2).upper", "BollingerBands(5,2).middle", "BollingerBands(5,2).lower"]


@pytest.mark.parametrize(
    "ts, dates",
    [
        (np.datetime64("2024-01-01T00:00:00") + np.arange(60) * np.timedelta64(1, "D"), True),
        (1_700_000_000_000 + np.arange(60) * 3_600_000, True),     # epoch milliseconds
        (1_700_000_000 + np.arange(60) * 86_400, True),            # epoch seconds
        (np.arange(60), False),                                    # plain step numbers
    ],
    ids=["datetime64", "epoch-ms", "epoch-s", "integers"],
)
def test_time_axis_shows_dates_for_times(ts, dates):
    from matplotlib.dates import ConciseDateFormatter

    ax = ofs.plot({"universe": ["A"], "features": [{"kind": "price", "field": "close"}]},
                  bars(60, ts), "A").axes[-1]
    assert isinstance(ax.xaxis.get_major_formatter(), ConciseDateFormatter) is dates


@pytest.mark.parametrize("n", [250, 2000])
def test_candles_merge_to_what_the_width_shows_and_lines_keep_every_bar(n):
    spec = {"universe": ["A"], "features": [{"kind": "indicator", "name": "Sma", "params": [5]}]}
    fig = ofs.plot(spec, bars(n, np.arange(n) * 60_000 + 1_700_000_000_000), "A")
    price = fig.axes[0]
    bodies = len(price.patches)
    width_px = fig.get_figwidth() * fig.dpi
    assert bodies <= width_px / 3 and (bodies == n or bodies >= width_px / 6)
    assert len(price.get_lines()[0].get_xdata()) == n
    if bodies < n:  # a merged candle spans its run: highest high of the run
        wicks = price.collections[0].get_segments()
        d = bars(n, None)
        k = -(-n // bodies)
        assert wicks[0][1][1] == pytest.approx(d["high"][:k].max())


def test_legends_sit_beside_the_data():
    fig = ofs.plot(SPEC, walk(), "A")
    fig.canvas.draw()
    for ax in fig.axes:
        legend = ax.get_legend()
        if legend is not None:
            assert legend.get_window_extent().x0 >= ax.get_window_extent().x1
