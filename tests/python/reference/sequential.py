"""Plain, deliberately naive reference implementation of the sequential-counting family.

Written from the formulas alone, keeping whole histories in lists and indexing them from the
end ("the candle j bars ago" is ``hist[-j]`` before the current candle is appended). Members
follow the conventions of ``common.Member``: ``push((open, high, low, close, volume))`` returns
``None`` or ``(value, extras)``; invalid candles never reach ``on_candle``.
"""

from __future__ import annotations

import math
from typing import Optional

from .common import INF, NAN, Member, RollingMean, midpoint, plain_sum, true_range


class Td(Member):
    """A candle member that sees (open, high, low, close, volume), whatever leads the row."""

    candle_input = True

    def on_candle(self, candle):
        return self.on5(tuple(candle[-5:]))


class Setup:
    """Buy and sell counts capped at n; an equal close clears both."""

    def __init__(self, n):
        self.n = n
        self.buy = 0
        self.sell = 0

    def step(self, c, r):
        if c < r:
            self.buy = min(self.n, self.buy + 1)
            self.sell = 0
        elif c > r:
            self.sell = min(self.n, self.sell + 1)
            self.buy = 0
        else:
            self.buy = self.sell = 0

    def value(self):
        if self.buy > 0:
            return float(self.buy)
        if self.sell > 0:
            return -float(self.sell)
        return 0.0


class TdSetup(Td):
    candle_input = True

    def __init__(self, k, n):
        self.k = k
        self.closes = []
        self.setup = Setup(n)

    def on5(self, candle):
        o, h, l, c, v = candle
        if len(self.closes) < self.k:
            self.closes.append(c)
            return None
        r = self.closes[-self.k]
        self.closes.append(c)
        self.setup.step(c, r)
        return self.setup.value()


class _Countdown(Td):
    candle_input = True
    combo = False

    def __init__(self, ls, ns, lc, nc):
        self.ls, self.lc, self.nc = ls, lc, nc
        self.K = max(ls, lc)
        self.hist = []
        self.setup = Setup(ns)
        self.ns = ns
        self.state = "none"
        self.bcd = 0
        self.scd = 0

    def advance(self, candle):
        o, h, l, c, v = candle
        if len(self.hist) < self.K:
            self.hist.append(candle)
            return False
        r = self.hist[-self.ls][3]
        self.setup.step(c, r)
        new = None
        if self.setup.buy == self.ns:
            new = "buy"
        elif self.setup.sell == self.ns:
            new = "sell"
        if new is not None and new != self.state:
            self.bcd = 0
            self.scd = 0
            self.state = new
        back = self.hist[-self.lc]
        prev = self.hist[-1]
        if self.state == "buy":
            if self.combo:
                ok = c < prev[3] and c <= back[2] and l <= prev[2]
            else:
                ok = c <= back[2]
            if ok:
                self.bcd = min(self.nc, self.bcd + 1)
        elif self.state == "sell":
            if self.combo:
                ok = c > prev[3] and c >= back[1] and h >= prev[1]
            else:
                ok = c >= back[1]
            if ok:
                self.scd = min(self.nc, self.scd + 1)
        self.hist.append(candle)
        return True

    def countdown(self):
        if self.state == "buy":
            return float(self.bcd)
        if self.state == "sell":
            return -float(self.scd)
        return 0.0

    def direction(self):
        return {"buy": 1.0, "sell": -1.0}.get(self.state, 0.0)

    def on5(self, candle):
        if not self.advance(candle):
            return None
        return self.countdown()


class TdCountdown(_Countdown):
    pass


class TdCombo(_Countdown):
    combo = True


class TdSequential(_Countdown):
    def on5(self, candle):
        if not self.advance(candle):
            return None
        s = self.setup.value()
        return s, {"setup": s, "countdown": self.countdown(), "direction": self.direction()}


def _levels(first, second, names):
    if first is None and second is None:
        return None
    a = NAN if first is None else first
    b = NAN if second is None else second
    return a, {names[0]: a, names[1]: b}


class TdLines(Td):
    candle_input = True

    def __init__(self, k, n):
        self.k, self.n = k, n
        self.closes = []
        self.buy = 0
        self.sell = 0
        self.highest = -INF
        self.lowest = INF
        self.resistance = None
        self.support = None

    def on5(self, candle):
        o, h, l, c, v = candle
        if len(self.closes) < self.k:
            self.closes.append(c)
            return None
        r = self.closes[-self.k]
        self.closes.append(c)
        if c < r:
            self.highest = max(self.highest, h) if self.buy > 0 else h
            self.buy = min(self.n, self.buy + 1)
            self.sell = 0
            self.lowest = INF
            if self.buy == self.n:
                self.resistance = self.highest
        elif c > r:
            self.lowest = min(self.lowest, l) if self.sell > 0 else l
            self.sell = min(self.n, self.sell + 1)
            self.buy = 0
            self.highest = -INF
            if self.sell == self.n:
                self.support = self.lowest
        else:
            self.buy = self.sell = 0
            self.highest = -INF
            self.lowest = INF
        return _levels(self.resistance, self.support, ("resistance", "support"))


class TdRiskLevel(Td):
    candle_input = True

    def __init__(self, k, n):
        self.k, self.n = k, n
        self.closes = []
        self.prev: Optional[tuple] = None
        self.buy = 0
        self.sell = 0
        self.buy_active = False
        self.sell_active = False
        self.buy_ref = None  # (low, true range)
        self.sell_ref = None  # (high, true range)
        self.buy_risk = None
        self.sell_risk = None

    def on5(self, candle):
        o, h, l, c, v = candle
        if len(self.closes) < self.k:
            self.closes.append(c)
            self.prev = candle
            return None
        tr = true_range(h, l, None if self.prev is None else self.prev[3])
        r = self.closes[-self.k]
        self.closes.append(c)
        if c < r:
            if not (self.buy_active and self.buy_ref[0] <= l):
                self.buy_ref = (l, tr)
            self.buy_active = True
            self.buy = min(self.n, self.buy + 1)
            self.sell = 0
            self.sell_active = False
            if self.buy == self.n:
                self.buy_risk = self.buy_ref[0] - self.buy_ref[1]
        elif c > r:
            if not (self.sell_active and h <= self.sell_ref[0]):
                self.sell_ref = (h, tr)
            self.sell_active = True
            self.sell = min(self.n, self.sell + 1)
            self.buy = 0
            self.buy_active = False
            if self.sell == self.n:
                self.sell_risk = self.sell_ref[0] + self.sell_ref[1]
        else:
            self.buy_active = self.sell_active = False
            self.buy = self.sell = 0
        self.prev = candle
        return _levels(self.buy_risk, self.sell_risk, ("buy_risk", "sell_risk"))


class TdDWave(Td):
    candle_input = True

    def __init__(self, n):
        self.n = n
        self.hist = []
        self.kind = None
        self.price = None
        self.wave = 0
        self.out = None

    def on5(self, candle):
        self.hist.append(candle)
        w = 2 * self.n + 1
        if len(self.hist) > w:
            self.hist.pop(0)
        if len(self.hist) == w:
            centre = self.hist[self.n]
            others = self.hist[: self.n] + self.hist[self.n + 1 :]
            is_high = all(centre[1] > x[1] for x in others)
            is_low = all(centre[2] < x[2] for x in others)
            if is_high and not is_low:
                if self.kind == "high":
                    self.price = max(self.price, centre[1])
                else:
                    self.wave = self.wave % 8 + 1
                    self.kind, self.price, self.out = "high", centre[1], float(self.wave)
            elif is_low and not is_high:
                if self.kind == "low":
                    self.price = min(self.price, centre[2])
                else:
                    self.wave = self.wave % 8 + 1
                    self.kind, self.price, self.out = "low", centre[2], float(self.wave)
        return self.out


class TdDeMarker(Td):
    candle_input = True

    def __init__(self, n):
        self.n = n
        self.prev = None
        self.demax = []
        self.demin = []

    def on5(self, candle):
        o, h, l, c, v = candle
        if self.prev is None:
            self.prev = (h, l)
            return None
        self.demax = (self.demax + [max(h - self.prev[0], 0.0)])[-self.n :]
        self.demin = (self.demin + [max(self.prev[1] - l, 0.0)])[-self.n :]
        self.prev = (h, l)
        if len(self.demax) < self.n:
            return None
        a = plain_sum(self.demax) / self.n
        b = plain_sum(self.demin) / self.n
        if a + b == 0:
            return 0.5
        return a / (a + b)


class TdPressure(Td):
    candle_input = True

    def __init__(self, n):
        self.n = n
        self.p = []
        self.v = []

    def on5(self, candle):
        o, h, l, c, v = candle
        p = (c - o) / (h - l) * v if h - l > 0 else 0.0
        self.p = (self.p + [p])[-self.n :]
        self.v = (self.v + [v])[-self.n :]
        if len(self.p) < self.n:
            return None
        P = plain_sum(self.p)
        Q = plain_sum(self.v) / self.n
        if Q == 0:
            return 0.0
        return (P / self.n) * 100.0 / Q


class TdRei(Td):
    candle_input = True

    def __init__(self, n):
        self.n = n
        self.hist = []
        self.vals = []
        self.abss = []

    def on5(self, candle):
        o, h, l, c, v = candle
        if len(self.hist) < 6:
            self.hist.append(candle)
            return None
        c2, c5, c6 = self.hist[-2], self.hist[-5], self.hist[-6]
        if (h >= c5[2] or h >= c6[2]) and (l <= c5[1] or l <= c6[1]):
            value = (h - c2[1]) + (l - c2[2])
        else:
            value = 0.0
        absolute = abs(h - c2[1]) + abs(l - c2[2])
        self.vals = (self.vals + [value])[-self.n :]
        self.abss = (self.abss + [absolute])[-self.n :]
        self.hist = (self.hist + [candle])[-6:]
        if len(self.vals) < self.n:
            return None
        s = plain_sum(self.abss)
        if s == 0:
            return 0.0
        return plain_sum(self.vals) * 100.0 / s


class TdRangeProjection(Td):
    candle_input = True

    def on5(self, candle):
        o, h, l, c, v = candle
        if o > c:
            x = c + (h + 2.0 * l)
        elif o < c:
            x = c + (2.0 * h + l)
        else:
            x = 2.0 * c + (h + l)
        m = x * 0.5
        return m - l, {"high": m - l, "low": m - h}


class TdMovingAverage(Td):
    candle_input = True

    def __init__(self, st1, st2):
        self.a = RollingMean(st1)
        self.b = RollingMean(st2)

    def on5(self, candle):
        o, h, l, c, v = candle
        mid = midpoint(h, l)
        a = self.a.push(mid)
        b = self.b.push(mid)
        if a is None or b is None:
            return None
        return a, {"st1": a, "st2": b}


class _Signal(Td):
    candle_input = True
    needs = 1  # earlier candles the rule compares

    def __init__(self):
        self.hist = []

    def on5(self, candle):
        out = None
        if len(self.hist) >= self.needs:
            out = float(self.rule(*self.hist[-self.needs :], candle))
        self.hist = (self.hist + [candle])[-self.needs :]
        return out


class TdOpen(_Signal):
    @staticmethod
    def rule(p, x):
        PO, PH, PL, PC, _ = p
        O, H, L, C, _ = x
        if O < PL and H > PL:
            return 1
        if L < PH and O > PH:
            return -1
        return 0


class TdClop(_Signal):
    @staticmethod
    def rule(p, x):
        PO, PH, PL, PC, _ = p
        O, H, L, C, _ = x
        if O < PO and O < PC and C > PO and C > PC:
            return 1
        if C < PO and C < PC and O > PO and O > PC:
            return -1
        return 0


class TdClopwin(_Signal):
    @staticmethod
    def rule(p, x):
        PO, PH, PL, PC, _ = p
        O, H, L, C, _ = x
        lo, hi = min(PO, PC), max(PO, PC)
        inside = lo <= O <= hi and lo <= C <= hi
        if inside and C >= O:
            return 1
        if inside and C < O:
            return -1
        return 0


class TdCamouflage(_Signal):
    @staticmethod
    def rule(p, x):
        PO, PH, PL, PC, _ = p
        O, H, L, C, _ = x
        if C < PC and C > O and L < PL:
            return 1
        if C > PC and C < O and H > PH:
            return -1
        return 0


class TdDifferential(_Signal):
    @staticmethod
    def rule(p, x):
        PO, PH, PL, PC, _ = p
        O, H, L, C, _ = x
        if (PH - PC) > (H - C) and C < PC and (C - L) > (PC - PL):
            return 1
        if (PH - PC) < (H - C) and C > PC and (C - L) < (PC - PL):
            return -1
        return 0


class TdPropulsion(_Signal):
    @staticmethod
    def rule(p, x):
        PO, PH, PL, PC, _ = p
        O, H, L, C, _ = x
        if O >= PC and C > PH:
            return 1
        if C < PL and O <= PC:
            return -1
        return 0


class TdTrap(_Signal):
    needs = 2

    @staticmethod
    def rule(q, p, x):
        inside = p[1] < q[1] and p[2] > q[2]
        if inside and x[3] > p[1]:
            return 1
        if inside and x[3] < p[2]:
            return -1
        return 0


MEMBERS = {
    cls.__name__: cls
    for cls in (
        TdSetup, TdCountdown, TdCombo, TdSequential, TdLines, TdRiskLevel, TdDWave, TdDeMarker,
        TdPressure, TdRei, TdRangeProjection, TdMovingAverage, TdOpen, TdClop, TdClopwin,
        TdCamouflage, TdDifferential, TdPropulsion, TdTrap,
    )
}
