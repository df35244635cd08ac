"""Charts of features over the candles they came from (matplotlib, imported only here).

Price-scale features (moving averages, bands, stops, pivots, price levels) are drawn over the
candles; every other feature gets a panel of its own below, on the same time axis; pattern
signals (+1/-1) are markers on the price panel.
"""

from __future__ import annotations

import json
import os
from typing import Any, Optional

from ._catalogue import _by_name

PRICE_FIELDS = ("open", "high", "low", "close")
# Families whose main value is a price.
_PRICE_FAMILIES = {"moving_averages", "bands", "trailing_stops"}
# Price-valued members of other families.
_PRICE_NAMES = {
    "Alligator", "AndrewsPitchfork", "AnchoredVwap", "AutoFib", "AvgPrice", "Camarilla",
    "CentralPivotRange", "ClassicPivots", "CompositeProfile", "DemarkPivots", "FibArcs",
    "FibChannel", "FibConfluence", "FibExtension", "FibFan", "FibProjection", "FibRetracement",
    "FibonacciPivots", "GoldenPocket", "HeikinAshi", "HighLowVolumeNodes", "InitialBalance",
    "LinearRegression", "LinRegIntercept", "MedianPrice", "MurreyMathLines", "NakedPoc",
    "OpeningRange", "RollingVwap", "SessionHighLow", "SessionVwap", "SmoothedHeikinAshi",
    "TdLines", "TdMovingAverage", "TdRangeProjection", "TdRiskLevel", "TpoProfile", "Tsf",
    "TypicalPrice", "ValueArea", "VolumeProfile", "VolumeWeightedSr", "Vwap", "WeightedClose",
    "WoodiePivots", "ZigZag", "Psar", "SarExt",
}
# Members of those that are not prices.
_NOT_PRICE_NAMES = {"BollingerBandwidth", "PercentB", "TimeBasedStop"}
_NOT_PRICE_FIELDS = {
    "direction", "stddev", "percent_b", "strength", "on_zone", "bars_to_next",
    "breakout_distance", "width", "body", "height",
}
# Members that answer +1 / -1 / 0 pattern codes.
_SIGNAL_FAMILIES = {"candlestick"}
_NOT_SIGNAL_NAMES = {"BodySizePct", "CloseVsOpen", "ShadowRatio"}
_TD_SIGNALS = {
    "TdOpen", "TdClop", "TdClopwin", "TdCamouflage", "TdDifferential", "TdPropulsion", "TdTrap",
}


def feature_role(feature: dict[str, Any]) -> str:
    """"price" (drawn over the candles), "signal" (markers on the candles) or "panel"."""
    kind = feature.get("kind")
    if kind == "price":
        return "panel" if feature.get("field") == "volume" else "price"
    name = feature.get("name") if kind == "indicator" else feature.get("metric")
    row = _by_name().get(name) if isinstance(name, str) else None
    if row is None:
        return "panel"
    if row["alias_of"]:
        row = _by_name()[row["alias_of"]]
    name, family, field = row["name"], row["family"], feature.get("field")
    if family in _SIGNAL_FAMILIES and name not in _NOT_SIGNAL_NAMES:
        return "signal"
    if (family == "chart_patterns" and not row["extras"]) or name in _TD_SIGNALS:
        return "signal"
    if name in _NOT_PRICE_NAMES or field in _NOT_PRICE_FIELDS:
        return "panel"
    if kind == "indicator" and (family in _PRICE_FAMILIES or name in _PRICE_NAMES):
        return "price"
    return "panel"


def with_prices(spec: dict[str, Any]) -> dict[str, Any]:
    """`spec` with the candle fields the chart draws appended to its features."""
    extra = [{"kind": "price", "field": f} for f in PRICE_FIELDS]
    return {**spec, "features": list(spec.get("features", [])) + extra}


def chart(spec: dict[str, Any], table: Any, symbol: str, title: Optional[str] = None) -> Any:
    """A matplotlib Figure of one symbol's rows of a native `Table` built from `spec` with the
    price fields open, high, low and close appended to its features."""
    import numpy as np
    from matplotlib.figure import Figure

    symbols = list(table.symbols)
    if symbol not in symbols:
        raise ValueError(f"plot: no rows for symbol {symbol!r} (symbols: {', '.join(symbols)})")
    rows = np.asarray(table.symbol_codes()) == symbols.index(symbol)
    values = np.asarray(table.values())
    x = np.asarray(table.ts())[rows]
    columns = list(table.columns)
    n = len(spec["features"])
    # The spec's own features come first, in order; the appended price fields follow them.
    o, h, l, c = (values[n + columns[n:].index(f"price.{f}")][rows] for f in PRICE_FIELDS)
    series = [(columns[i], values[i][rows]) for i in range(n)]
    roles = [feature_role(f) for f in spec["features"]]
    panels = [(col, y) for (col, y), role in zip(series, roles) if role == "panel"]

    fig = Figure(figsize=(11, 4 + 1.8 * len(panels)), layout="constrained")
    axes = fig.subplots(1 + len(panels), 1, sharex=True, squeeze=False,
                        height_ratios=[3] + [1] * len(panels))[:, 0]
    ax = axes[0]
    ax.set_title(title or symbol)
    step = float(np.median(np.diff(x.astype(float)))) if len(x) > 1 else 1.0
    up = c >= o
    ax.vlines(x, l, h, colors=np.where(up, "tab:green", "tab:red"), linewidths=0.8,
              label="_candles")
    ax.bar(x, np.abs(c - o), bottom=np.minimum(o, c), width=0.6 * step,
           color=np.where(up, "tab:green", "tab:red"), label="_bodies")
    ax.set_ylabel("price")
    pad = 0.02 * float(np.nanmax(h) - np.nanmin(l)) if len(x) else 0.0
    for (col, y), role in zip(series, roles):
        if role == "price":
            ax.plot(x, y, linewidth=1.0, label=col)
        elif role == "signal":
            bull, bear = y > 0, y < 0
            if bull.any():
                ax.scatter(x[bull], l[bull] - pad, marker="^", color="green",
                           label=f"{col} +1", zorder=3)
            if bear.any():
                ax.scatter(x[bear], h[bear] + pad, marker="v", color="red",
                           label=f"{col} -1", zorder=3)
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc="upper left", fontsize="small")
    for pax, (col, y) in zip(axes[1:], panels):
        pax.plot(x, y, linewidth=1.0, label=col)
        pax.set_ylabel(col, fontsize="small")
        pax.legend(loc="upper left", fontsize="small")
    axes[-1].set_xlabel("ts")
    return fig


def save(fig: Any, output: str) -> None:
    """Writes `fig` as .png, .svg or .html (an HTML page with the chart as inline SVG)."""
    ext = os.path.splitext(output)[1].lower()
    if ext in (".png", ".svg"):
        fig.savefig(output, format=ext[1:])
        return
    if ext in (".html", ".htm"):
        import io

        buf = io.StringIO()
        fig.savefig(buf, format="svg")
        svg = buf.getvalue()
        svg = svg[svg.find("<svg"):]
        title = fig.axes[0].get_title() if fig.axes else "chart"
        with open(output, "w", encoding="utf-8") as out:
            out.write(f"<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{title}</title>"
                      f"</head><body>\n{svg}\n</body></html>\n")
        return
    raise ValueError(f"plot: unknown output type {ext or output!r}: use .png, .svg or .html")


def plot(spec: Any, data: Any, symbol: str, output: Optional[str] = None, *,
         threads: Optional[int] = None) -> Any:
    """Draw one symbol's candles with the features of `spec` and return the matplotlib Figure.

    `spec` and `data` are those of `build` (a dict or JSON text; any table `build` takes).
    Price-scale features (moving averages, bands, stops, pivots, price levels) are drawn over the
    candles, pattern signals as markers (^ for +1, v for -1), every other feature in its own
    panel below on the same time axis. With `output` (.png, .svg or .html) the chart is also
    written there. Needs matplotlib (`pip install 'ostrel_feature_store[plot]'`).
    """
    from . import _columnar, _ostrel_feature_store as native

    spec_dict = json.loads(spec) if isinstance(spec, (str, bytes)) else dict(spec)
    full = with_prices(spec_dict)
    source, _meta = _columnar._prepare(data)
    table = native._build_columns(json.dumps(full), source, threads)
    fig = chart(spec_dict, table, symbol)
    if output:
        save(fig, output)
    return fig
