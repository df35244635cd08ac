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


# Conventional levels drawn as guide lines in an oscillator's panel.
_GUIDES = {
    "Rsi": (30, 70), "AdaptiveRsi": (30, 70), "ConnorsRsi": (30, 70), "VolumeRsi": (30, 70),
    "UltimateOscillator": (30, 70), "Stochastic": (20, 80), "StochasticCci": (20, 80),
    "Mfi": (20, 80), "StochRsi": (0.2, 0.8), "WilliamsR": (-80, -20), "Cci": (-100, 100),
    "AdaptiveCci": (-100, 100), "Cmo": (-50, 50), "TdDeMarker": (0.3, 0.7),
    "PercentB": (0, 1), "Adx": (20, 25),
}
# Outputs drawn as bars: their size against zero is what a reader compares.
_BAR_FIELDS = {"histogram", "hist"}
# About three pixels per candle: narrower ones merge into smears.
_PIXELS_PER_CANDLE = 3.0
_DPI = 100.0


def _canonical(name: Any) -> Optional[dict]:
    row = _by_name().get(name) if isinstance(name, str) else None
    if row is not None and row["alias_of"]:
        row = _by_name()[row["alias_of"]]
    return row


def _key(feature: dict[str, Any]) -> str:
    """Features that share this key are outputs of one indicator and are drawn together."""
    kind = feature.get("kind")
    if kind == "price":
        return f"price.{feature.get('field')}"
    name = feature.get("name") if kind == "indicator" else feature.get("metric")
    row = _canonical(name)
    params = ",".join(str(p) for p in feature.get("params") or [])
    return f"{row['name'] if row else name}({params})"


def _drawn(spec: dict[str, Any]) -> list[dict[str, Any]]:
    """The features the chart draws: the spec's own, then, for each indicator listed without
    `field` whose outputs are several, those outputs (less the ones off its scale)."""
    features = list(spec.get("features", []))
    extra: list[dict[str, Any]] = []
    seen = {json.dumps(f, sort_keys=True) for f in features}
    for f in features:
        row = _canonical(f.get("name") if f.get("kind") == "indicator" else None)
        if row is None or f.get("field") is not None or not row["extras"]:
            continue
        role = feature_role(f)
        for e in row["extras"]:
            g = {**f, "field": e}
            if feature_role(g) != role and role != "panel":
                continue
            if json.dumps(g, sort_keys=True) not in seen:
                seen.add(json.dumps(g, sort_keys=True))
                extra.append(g)
    return features + extra


def with_prices(spec: dict[str, Any]) -> dict[str, Any]:
    """The spec a chart is built from: the features `chart` draws, then the candle fields."""
    extra = [{"kind": "price", "field": f} for f in PRICE_FIELDS]
    return {**spec, "features": _drawn(spec) + extra}


def _x_values(table: Any, meta: Any) -> tuple[Any, bool]:
    """The time axis as numbers, and whether they are matplotlib dates."""
    import numpy as np
    from matplotlib import dates as mdates

    from . import _columnar

    ts = _columnar._ts_array(table, meta)
    if getattr(ts, "tz", None) is not None:  # wall-clock time of the data's own zone
        ts = ts.tz_localize(None)
    ts = np.asarray(ts)
    if ts.dtype.kind == "M":
        return mdates.date2num(ts), True
    ts = ts.astype(np.int64, copy=False)
    if len(ts):
        lo, hi = int(ts.min()), int(ts.max())
        # Integers that read as epoch milliseconds (or seconds) between 1973 and 5138.
        for unit, low, high in (("ms", 10**11, 10**14), ("s", 10**8, 10**11)):
            if low <= lo and hi < high:
                return mdates.date2num(ts.astype(f"datetime64[{unit}]")), True
    return ts.astype(float), False


def _merged_candles(x: Any, o: Any, h: Any, l: Any, c: Any, most: int) -> tuple:
    """At most `most` candles: runs of k neighbouring bars merged into one (first open, highest
    high, lowest low, last close), placed at the run's first bar."""
    import numpy as np

    n = len(x)
    k = max(1, -(-n // max(most, 1)))
    if k == 1:
        return x, o, h, l, c, 1
    starts = np.arange(0, n, k)
    with np.errstate(invalid="ignore"):
        hi = np.fmax.reduceat(h, starts)
        lo = np.fmin.reduceat(l, starts)
    ends = np.minimum(starts + k, n) - 1
    return x[starts], o[starts], hi, lo, c[ends], k


def chart(spec: dict[str, Any], table: Any, symbol: str, title: Optional[str] = None,
          meta: Any = None) -> Any:
    """A matplotlib Figure of one symbol's rows of a native `Table` built from
    `with_prices(spec)`; `meta` (from the columnar reader) gives the time column's type."""
    import numpy as np
    from matplotlib import dates as mdates
    from matplotlib.figure import Figure

    symbols = list(table.symbols)
    if symbol not in symbols:
        raise ValueError(f"plot: no rows for symbol {symbol!r} (symbols: {', '.join(symbols)})")
    rows = np.asarray(table.symbol_codes()) == symbols.index(symbol)
    values = np.asarray(table.values())
    x_all, is_date = _x_values(table, meta)
    x = x_all[rows]
    columns = list(table.columns)
    drawn = _drawn(spec)
    n = len(drawn)
    o, h, l, c = (values[n + columns[n:].index(f"price.{f}")][rows] for f in PRICE_FIELDS)

    # Series grouped by indicator, in the order the spec first names each one.
    groups: dict[str, dict[str, Any]] = {}
    for i, f in enumerate(drawn):
        g = groups.setdefault(_key(f), {"price": [], "signal": [], "panel": [], "feature": f})
        label, y = columns[i], values[i][rows]
        if any(label == s[0] for r in ("price", "signal", "panel") for s in g[r]):
            continue
        if f.get("field") is None and any(
            _key(e) == _key(f) and e.get("field") is not None
            and np.array_equal(values[j][rows], y, equal_nan=True)
            for j, e in enumerate(drawn)
        ):
            continue  # the main value repeats one of the outputs drawn beside it
        g[feature_role(f)].append((label, y, f.get("field")))
    panels = [(k, g) for k, g in groups.items() if g["panel"]]

    width = 12.0
    fig = Figure(figsize=(width, 4.5 + 1.9 * len(panels)), dpi=_DPI, layout="constrained")
    axes = fig.subplots(1 + len(panels), 1, sharex=True, squeeze=False,
                        height_ratios=[3] + [1] * len(panels))[:, 0]
    ax = axes[0]
    ax.set_title(title or symbol, loc="left")

    # Candles, merged to what the width shows; the lines keep every bar.
    most = int(width * 0.8 * _DPI / _PIXELS_PER_CANDLE)
    cx, co, ch, cl, cc, k = _merged_candles(x, o, h, l, c, most)
    step = float(np.median(np.diff(x))) if len(x) > 1 else 1.0
    up = cc >= co
    colours = np.where(up, "tab:green", "tab:red")
    centre = cx + (k - 1) * step / 2
    ax.vlines(centre, cl, ch, colors=colours, linewidths=0.7, label="_wicks")
    ax.bar(centre, np.abs(cc - co), bottom=np.minimum(co, cc), width=0.7 * k * step,
           color=colours, label="_bodies")
    ax.set_ylabel("price")
    pad = 0.02 * float(np.nanmax(h) - np.nanmin(l)) if len(x) else 0.0
    for key, g in groups.items():
        for j, (col, y, _field) in enumerate(g["price"]):
            lines = ax.plot(x, y, linewidth=1.0 if j == 0 else 0.8, label=col)
            if j == 0:
                g["colour"] = lines[0].get_color()
            else:  # one indicator, one colour
                lines[0].set_color(g["colour"])
            if _field and ("upper" in _field or "lower" in _field):
                lines[0].set_linestyle("--")
        # Markers shrink as bars get denser, so the candles stay visible under them.
        size = float(np.clip(24.0 * 250 / max(len(x), 1), 8.0, 24.0))
        for col, y, _field in g["signal"]:
            bull, bear = y > 0, y < 0
            if bull.any():
                ax.scatter(x[bull], l[bull] - pad, s=size, marker="^", color="green",
                           alpha=0.8, linewidths=0, label=f"{col} +1", zorder=3)
            if bear.any():
                ax.scatter(x[bear], h[bear] + pad, s=size, marker="v", color="red",
                           alpha=0.8, linewidths=0, label=f"{col} -1", zorder=3)
    _legend_outside(ax)

    for pax, (key, g) in zip(axes[1:], panels):
        lo, hi = np.inf, -np.inf
        for col, y, field in g["panel"]:
            if field in _BAR_FIELDS or col == "price.volume":
                colour = np.where(np.nan_to_num(y) >= 0, "tab:green", "tab:red")
                if col == "price.volume":
                    colour = np.where(c >= o, "tab:green", "tab:red")
                pax.bar(x, y, width=0.8 * step, color=colour, alpha=0.6, label=col)
            else:
                pax.plot(x, y, linewidth=1.0, label=col)
            finite = y[np.isfinite(y)]
            if finite.size:
                lo, hi = min(lo, float(finite.min())), max(hi, float(finite.max()))
        row = _canonical(g["feature"].get("name"))
        guides = _GUIDES.get(row["name"]) if row else None
        if guides:
            for level in guides:
                pax.axhline(level, color="grey", linewidth=0.7, linestyle="--", zorder=0)
        elif lo < 0 < hi:
            pax.axhline(0, color="grey", linewidth=0.7, zorder=0)
        pax.set_title(key, loc="left", fontsize="small")
        _legend_outside(pax)
    if is_date:
        locator = mdates.AutoDateLocator()
        axes[-1].xaxis.set_major_locator(locator)
        axes[-1].xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    else:
        axes[-1].set_xlabel("ts")
    if len(x):
        axes[-1].set_xlim(float(x[0]) - step, float(x[-1]) + step * k)
    return fig


def _legend_outside(ax: Any) -> None:
    """The legend to the right of the axes, never over the data."""
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc="upper left", bbox_to_anchor=(1.005, 1.0), borderaxespad=0.0,
                  fontsize="small", frameon=False)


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
    source, meta = _columnar._prepare(data)
    table = native._build_columns(json.dumps(full), source, threads)
    fig = chart(spec_dict, table, symbol, meta=meta)
    if output:
        save(fig, output)
    return fig
