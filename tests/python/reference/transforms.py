"""Plain reference implementation of the regime labels, price transforms and calendar members,
written from their definitions (dates through the standard library's proleptic calendar)."""

from __future__ import annotations

import datetime
import math

from .common import EmaCore, Member, div, fma, ln, midpoint, sqrt
from .statistics import RollingMoments, mean, quantile

EPOCH_ORDINAL = datetime.date(1970, 1, 1).toordinal()


def local_date(ts: int, offset_minutes: int) -> datetime.date:
    seconds = ts // 1000 + offset_minutes * 60
    return datetime.date.fromordinal(EPOCH_ORDINAL + seconds // 86400)


def ret(x, ref):
    return 0.0 if ref == 0 else div(x, ref) - 1


class CandleMember(Member):
    candle_input = True


class TypicalPrice(CandleMember):
    def on_candle(self, c):
        _ts, _o, h, lo, cl, _v = c
        return (h + lo + cl) / 3


class MedianPrice(CandleMember):
    def on_candle(self, c):
        _ts, _o, h, lo, _cl, _v = c
        return midpoint(h, lo)


class AvgPrice(CandleMember):
    def on_candle(self, c):
        _ts, o, h, lo, cl, _v = c
        return (o + h + lo + cl) * 0.25


class WeightedClose(CandleMember):
    def on_candle(self, c):
        _ts, _o, h, lo, cl, _v = c
        return (2 * cl + (h + lo)) * 0.25


class Ha:
    def __init__(self):
        self.prev = None

    def push(self, o, h, lo, c):
        hc = (o + h + lo + c) * 0.25
        if not math.isfinite(hc):  # the engine's overflow mend: quarter each price first
            hc = o * 0.25 + h * 0.25 + lo * 0.25 + c * 0.25
        ho = midpoint(self.prev[0], self.prev[3]) if self.prev else midpoint(o, c)
        self.prev = (ho, max(h, ho, hc), min(lo, ho, hc), hc)
        return self.prev


HA_FIELDS = ("open", "high", "low", "close")


class HeikinAshi(CandleMember):
    def __init__(self):
        self.ha = Ha()

    def on_candle(self, c):
        _ts, o, h, lo, cl, _v = c
        k = self.ha.push(o, h, lo, cl)
        return k[0], dict(zip(HA_FIELDS, k))


class SmoothedHeikinAshi(CandleMember):
    def __init__(self, n):
        self.e = [EmaCore(n) for _ in range(4)]
        self.ha = Ha()

    def on_candle(self, c):
        vals = [e.push(x) for e, x in zip(self.e, c[1:5])]
        if any(v is None for v in vals):
            return None
        k = self.ha.push(*vals)
        return k[0], dict(zip(HA_FIELDS, k))


class HeikinAshiOscillator(CandleMember):
    def __init__(self, n):
        self.ha, self.e = Ha(), EmaCore(n)

    def on_candle(self, c):
        k = self.ha.push(*c[1:5])
        d = k[3] - k[0]
        if not math.isfinite(d):
            return None
        return self.e.push(d)


class ThreeLineBreak(CandleMember):
    def __init__(self, n):
        self.n, self.lines, self.dir = n, [], 0

    def on_candle(self, c):
        x = c[4]
        L = self.lines
        if not L:
            L.append(x)
            return None
        add = False
        if self.dir < 0:
            if x < L[-1]:
                add = True
            elif x > max(L):
                add, self.dir = True, 1
        else:
            if x > L[-1]:
                add, self.dir = True, 1
            elif x < min(L):
                add, self.dir = True, -1
        if add:
            L.append(x)
            if len(L) > self.n:
                L.pop(0)
        return float(self.dir) if self.dir else None


class TrendLabel(Member):
    def __init__(self, n):
        self.n, self.w = n, []

    def step(self, x):
        self.w.append(x)
        if len(self.w) > self.n:
            self.w.pop(0)
        if len(self.w) < self.n:
            return None
        m = mean(self.w)
        centre = (self.n - 1) / 2
        s = -0.0
        for t, v in enumerate(self.w):
            s += (t - centre) * (v - m)
        return -1.0 if s < 0 else (1.0 if s > 0 else 0.0)


class RegimeLabel(Member):
    def __init__(self, vol, look):
        self.m, self.look, self.vols, self.prev = RollingMoments(vol), look, [], None

    def step(self, x):
        if not x > 0:
            return None
        if self.prev is None:
            self.prev = x
            return None
        ratio = x / self.prev
        # as the engine: logs apart when the ratio leaves the normal range
        if not 2.2250738585072014e-308 <= ratio <= 1.7976931348623157e308:
            r = ln(x) - ln(self.prev)
        else:
            r = ln(ratio)
        self.prev = x
        self.m.push(r)
        if not self.m.full():
            return None
        if self.m.constant():
            var = 0.0
        else:
            n = float(self.m.n)
            d = self.m.s[0] / n
            var = fma(n, -(d * d), self.m.s[1]) / (n - 1)
            var = 0.0 if var < 0 else var
        sigma = sqrt(var)
        self.vols.append(sigma)
        if len(self.vols) > self.look:
            self.vols.pop(0)
        if len(self.vols) < self.look:
            return None
        q25, q75 = quantile(self.vols, 0.25), quantile(self.vols, 0.75)
        return -1.0 if sigma < q25 else (1.0 if sigma > q75 else 0.0)


class OvernightGap(CandleMember):
    def __init__(self, off):
        self.off, self.day, self.last, self.gap = off, None, None, None

    def on_candle(self, c):
        ts, o, _h, _lo, cl, _v = c
        day = local_date(int(ts), self.off)
        if day != self.day:
            if self.last is not None:
                self.gap = ret(o, self.last)
            self.day = day
        self.last = cl
        return self.gap


class OvernightIntradayReturn(CandleMember):
    def __init__(self, off):
        self.off, self.day, self.last, self.on, self.first_open = off, None, None, None, None

    def on_candle(self, c):
        ts, o, _h, _lo, cl, _v = c
        day = local_date(int(ts), self.off)
        if day != self.day:
            if self.last is not None:
                self.on = ret(o, self.last)
            self.day = day
            self.first_open = o
        self.last = cl
        if self.on is None:
            return None
        return self.on, {"overnight": self.on, "intraday": ret(cl, self.first_open)}


def month_length(d: datetime.date) -> int:
    nxt = datetime.date(d.year + (d.month == 12), d.month % 12 + 1, 1)
    return (nxt - datetime.date(d.year, d.month, 1)).days


class TurnOfMonth(CandleMember):
    def __init__(self, first, last, off):
        self.first, self.lastd, self.off = first, last, off
        self.day, self.L, self.P = None, None, None
        self.total, self.count = -0.0, 0

    def on_candle(self, c):
        ts, cl = c[0], c[4]
        day = local_date(int(ts), self.off)
        if self.day is not None and day != self.day:
            if self.P is not None:
                r = ret(self.L, self.P)
                tail_from = max(0, month_length(self.day) - self.lastd)
                if self.day.day <= self.first or self.day.day > tail_from:
                    self.total += r
                    self.count += 1
            self.P = self.L
        self.day = day
        self.L = cl
        return self.total / self.count if self.count else None


MEMBERS = {
    c.__name__: c
    for c in (TypicalPrice, MedianPrice, AvgPrice, WeightedClose, HeikinAshi, SmoothedHeikinAshi,
              HeikinAshiOscillator, ThreeLineBreak, TrendLabel, RegimeLabel, OvernightGap,
              OvernightIntradayReturn, TurnOfMonth)
}
