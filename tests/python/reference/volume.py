"""Plain, deliberately naive reference implementation of the volume and money-flow family.

Written from the formulas alone so that the engine's outputs can be checked against an
independent reading on long random series. Every operation follows the stated evaluation order.
A contribution that is not finite (an overflowing product) stays out of every line, window and
average and the step yields no value; the previous-candle values still move on.

Each member takes rows (ts, open, high, low, close, volume) through ``push``.
"""

from __future__ import annotations

from . import common
from .common import EmaCore, RollingMean, div, fin, fma, midpoint, plain_sum


def tp_of(h, l, c):
    return (h + l + c) / 3.0


def clv_of(h, l, c):
    r = h - l
    if r == 0.0:
        return 0.0
    return div((c - l) - (h - c), r)


def keep_min(a, b):
    return common.fmin(a, b)


def keep_max(a, b):
    return common.fmax(a, b)


def some(x):
    return x if fin(x) else None


class Member(common.Member):
    candle_input = True

    def on_candle(self, row):
        ts, o, h, l, c, v = row
        return self.step(ts, o, h, l, c, v)


class Sum:
    """Window sum: new + (sum - old), recomputed from the window every n pushes."""

    def __init__(self, n):
        self.n, self.win, self.sum, self.count = n, [], -0.0, 0

    def push(self, x):
        if len(self.win) == self.n:
            old = self.win.pop(0)
            self.sum = x + (self.sum - old)
        else:
            self.sum = x + self.sum
        self.win.append(x)
        self.count += 1
        if self.count == self.n:
            self.sum = plain_sum(self.win)
            self.count = 0

    def full(self):
        return len(self.win) == self.n


class Prev(Member):
    """Keeps the previous candle; first() says whether this is the first accepted candle."""

    prev = None

    def step(self, ts, o, h, l, c, v):
        prev, self.prev = self.prev, (o, h, l, c, v)
        return self.later(prev, ts, o, h, l, c, v)


class Obv(Prev):
    line = 0.0

    def later(self, p, ts, o, h, l, c, v):
        if p is None:
            return self.line
        n = self.line
        if c > p[3]:
            n = self.line + v
        if c < p[3]:
            n = self.line - v
        if not fin(n):
            return None
        self.line = n
        return n


class Adl(Member):
    line = 0.0

    def step(self, ts, o, h, l, c, v):
        n = self.line + clv_of(h, l, c) * v
        if not fin(n):
            return None
        self.line = n
        return n


class Wad(Prev):
    line = 0.0

    def later(self, p, ts, o, h, l, c, v):
        if p is None:
            return None
        cp = p[3]
        add = 0.0
        if c > cp:
            add = c - keep_min(l, cp)
        elif c < cp:
            add = c - keep_max(h, cp)
        n = self.line + add
        if not fin(n):
            return None
        self.line = n
        return n


class AdOscillator(Member):
    def __init__(self):
        self.wad = Wad()
        self.sma = RollingMean(13)

    def step(self, ts, o, h, l, c, v):
        line = self.wad.step(ts, o, h, l, c, v)
        if line is None:
            return None
        m = self.sma.push(line)
        return None if m is None else line - m


class VolumePriceTrend(Prev):
    line = 0.0

    def later(self, p, ts, o, h, l, c, v):
        if p is None:
            return self.line
        cp = p[3]
        add = 0.0 if cp == 0.0 else v * (c - cp) / cp
        n = self.line + add
        if not fin(n):
            return None
        self.line = n
        return n


class Nvi(Prev):
    index = 1000.0
    falling = True

    def later(self, p, ts, o, h, l, c, v):
        if p is None:
            return self.index
        cp, vp = p[3], p[4]
        if (v < vp if self.falling else v > vp) and cp != 0.0:
            n = self.index + self.index * (c - cp) / cp
            if not fin(n):
                return None
            self.index = n
        return self.index


class Pvi(Nvi):
    falling = False


class TradeVolumeIndex(Prev):
    def __init__(self, tick):
        self.tick, self.d, self.line = tick, 0.0, 0.0

    def later(self, p, ts, o, h, l, c, v):
        if p is None:
            return None
        delta = c - p[3]
        d = self.d
        if delta > self.tick:
            d = 1.0
        elif delta < -self.tick:
            d = -1.0
        n = self.line + d * v
        if not fin(n) or not fin(delta):
            return None
        self.d, self.line = d, n
        return n


class BalanceOfPower(Member):
    def step(self, ts, o, h, l, c, v):
        r = h - l
        return some(0.0 if r == 0.0 else div(c - o, r))


class IntradayIntensity(Member):
    def step(self, ts, o, h, l, c, v):
        r = h - l
        if not r > 0:
            return 0.0
        return some(v * (2.0 * c - h - l) / r)


class MarketFacilitationIndex(Member):
    def step(self, ts, o, h, l, c, v):
        if v == 0.0:
            return None
        return some((h - l) / v)


class Vwap(Member):
    pv, sv = -0.0, -0.0

    def step(self, ts, o, h, l, c, v):
        pv, sv = self.pv + tp_of(h, l, c) * v, self.sv + v
        if not (fin(pv) and fin(sv)):
            return None
        self.pv, self.sv = pv, sv
        if sv == 0.0:
            return None
        return some(pv / sv)


AnchoredVwap = Vwap


class SessionVwap(Member):
    def __init__(self, offset):
        self.offset, self.day, self.pv, self.sv = offset, None, -0.0, -0.0

    def step(self, ts, o, h, l, c, v):
        secs = (ts // 1000) + self.offset * 60  # Python's // floors, also before 1970
        day = secs // 86400
        tp = tp_of(h, l, c)
        fresh = day != self.day
        pv = (-0.0 if fresh else self.pv) + tp * v
        sv = (-0.0 if fresh else self.sv) + v
        if not (fin(pv) and fin(sv) and fin(tp)):
            return None
        self.day, self.pv, self.sv = day, pv, sv
        if sv > 0:
            return some(pv / sv)
        return tp


class RollingVwap(Member):
    def __init__(self, n):
        self.pv, self.sv = Sum(n), Sum(n)

    def step(self, ts, o, h, l, c, v):
        pv = tp_of(h, l, c) * v
        if not fin(pv):
            return None
        self.pv.push(pv)
        self.sv.push(v)
        if not self.sv.full() or self.sv.sum == 0.0:
            return None
        return some(self.pv.sum / self.sv.sum)


class ChaikinMoneyFlow(Member):
    def __init__(self, n):
        self.mf, self.sv = Sum(n), Sum(n)

    def step(self, ts, o, h, l, c, v):
        mf = clv_of(h, l, c) * v
        if not fin(mf):
            return None
        self.mf.push(mf)
        self.sv.push(v)
        if not self.sv.full():
            return None
        if self.sv.sum == 0.0:
            return 0.0
        return some(self.mf.sum / self.sv.sum)


class TwoEma:
    """fast - slow once the slow EMA has a value; both take every finite input."""

    def __init__(self, fast, slow):
        self.f, self.s = EmaCore(fast), EmaCore(slow)

    def push(self, x):
        if not fin(x):
            return None
        f, s = self.f.push(x), self.s.push(x)
        if f is None or s is None:
            return None
        return some(f - s)


class ChaikinOscillator(Member):
    def __init__(self, fast, slow):
        self.adl, self.two = Adl(), TwoEma(fast, slow)

    def step(self, ts, o, h, l, c, v):
        line = self.adl.step(ts, o, h, l, c, v)
        return None if line is None else self.two.push(line)


class Kvo(Member):
    def __init__(self, fast, slow):
        self.two = TwoEma(fast, slow)
        self.xprev = None
        self.trend = 0.0
        self.cm = None

    def step(self, ts, o, h, l, c, v):
        x = h + l + c
        if not fin(x):
            return None
        xprev, self.xprev = self.xprev, x
        if xprev is None:
            return None
        t = self.trend
        if x > xprev:
            t = 1.0
        elif x < xprev:
            t = -1.0
        base = self.cm if (self.cm is not None and t == self.trend) else xprev
        cm = base + x
        vf = 0.0 if cm == 0.0 else t * v * abs(2.0 * (div(x, cm) - 1.0)) * 100.0
        if not (fin(cm) and fin(vf)):
            return None
        self.trend, self.cm = t, cm
        return self.two.push(vf)


class Mfi(Member):
    def __init__(self, n):
        self.pos, self.neg, self.prev = Sum(n), Sum(n), None

    def step(self, ts, o, h, l, c, v):
        tp = tp_of(h, l, c)
        if not fin(tp):
            return None
        prev, self.prev = self.prev, tp
        if prev is None:
            return None
        raw = tp * v
        if not fin(raw):
            return None
        self.pos.push(raw if tp > prev else 0.0)
        self.neg.push(raw if tp < prev else 0.0)
        if not self.pos.full():
            return None
        p, q = self.pos.sum, self.neg.sum
        if q != 0.0:
            return some(100.0 - 100.0 / (1.0 + p / q))
        return 100.0 if p > 0 else 50.0


class IncWilder:
    def __init__(self, n):
        self.n, self.seed, self.value = n, [], None

    def tried(self, x):
        """The state after x, or None when x or the state would not be finite."""
        if not fin(x):
            return None
        if self.value is None:
            s = plain_sum(self.seed + [x])
            if not fin(s):
                return None
            return ("seed", x)
        nv = self.value + (x - self.value) / self.n
        return ("value", nv) if fin(nv) else None

    def apply(self, t):
        if t[0] == "seed":
            self.seed.append(t[1])
            if len(self.seed) == self.n:
                self.value = plain_sum(self.seed) / self.n
        else:
            self.value = t[1]


class TwiggsMoneyFlow(Prev):
    def __init__(self, n):
        self.ad, self.vol = IncWilder(n), IncWilder(n)

    def later(self, p, ts, o, h, l, c, v):
        if p is None:
            return None
        cp = p[3]
        th, tl = keep_max(h, cp), keep_min(l, cp)
        r = th - tl
        ad = v * (2.0 * c - th - tl) / r if r > 0 else 0.0
        ta, tv = self.ad.tried(ad), self.vol.tried(v)
        if ta is None or tv is None:
            return None
        self.ad.apply(ta)
        self.vol.apply(tv)
        if self.vol.value is None:
            return None
        if self.vol.value == 0.0:
            return 0.0
        return some(self.ad.value / self.vol.value)


class ForceIndex(Prev):
    def __init__(self, n):
        self.ema = EmaCore(n)

    def value(self, p, o, h, l, c, v):
        return v * (c - p[3])

    def later(self, p, ts, o, h, l, c, v):
        if p is None:
            return None
        return self.ema.push(self.value(p, o, h, l, c, v))


class DemandIndex(ForceIndex):
    def value(self, p, o, h, l, c, v):
        cp = p[3]
        if cp == 0.0:
            return 0.0
        return ((c - cp) / cp) * v * (1.0 + (h - l) / cp)


class EaseOfMovement(Member):
    def __init__(self, n):
        self.n, self.sum, self.prev = n, Sum(n), None

    def step(self, ts, o, h, l, c, v):
        mid = midpoint(h, l)
        prev, self.prev = self.prev, mid
        if prev is None:
            return None
        emv = 0.0 if v == 0.0 else (mid - prev) * (h - l) * 100000000.0 / v
        if not fin(emv):
            return None
        self.sum.push(emv)
        return some(self.sum.sum / self.n) if self.sum.full() else None


class Tsv(Prev):
    def __init__(self, n):
        self.sum = Sum(n)

    def later(self, p, ts, o, h, l, c, v):
        if p is None:
            return None
        x = v * (c - p[3])
        if not fin(x):
            return None
        self.sum.push(x)
        return some(self.sum.sum) if self.sum.full() else None


class VolumeOscillator(Member):
    def __init__(self, fast, slow):
        self.f, self.s = RollingMean(fast), RollingMean(slow)

    def step(self, ts, o, h, l, c, v):
        f, s = self.f.push(v), self.s.push(v)
        if f is None or s is None:
            return None
        if s == 0.0:
            return 0.0
        return some((f - s) * 100.0 / s)


class Vzo(Prev):
    def __init__(self, n):
        self.r, self.v = EmaCore(n), EmaCore(n)

    def later(self, p, ts, o, h, l, c, v):
        if p is None:
            return None
        r = 0.0
        if c > p[3]:
            r = v
        elif c < p[3]:
            r = -v
        er, ev = self.r.push(r), self.v.push(v)
        if er is None or ev is None:
            return None
        if ev == 0.0:
            return 0.0
        return some(100.0 * er / ev)


class VolumeRsi(Prev):
    def __init__(self, n):
        self.n, self.ups, self.downs, self.up, self.down = n, [], [], None, None

    def later(self, p, ts, o, h, l, c, v):
        if p is None:
            return None
        d = v - p[4]
        up = d if d > 0 else 0.0
        down = -d if d < 0 else 0.0
        if self.up is None:
            self.ups.append(up)
            self.downs.append(down)
            if len(self.ups) < self.n:
                return None
            self.up = plain_sum(self.ups) / self.n
            self.down = plain_sum(self.downs) / self.n
        else:
            inv = 1.0 / self.n
            self.up = fma(self.up, self.n - 1.0, up) * inv
            self.down = fma(self.down, self.n - 1.0, down) * inv
        tot = self.up + self.down
        if tot == 0.0:
            return 50.0
        return some(100.0 * self.up / tot)


class BetterVolume(Member):
    def __init__(self, n):
        self.n, self.v, self.r = n, Sum(n), Sum(n)

    def step(self, ts, o, h, l, c, v):
        r = h - l
        if not fin(r):
            return None
        self.v.push(v)
        self.r.push(r)
        if not self.v.full():
            return None
        av, ar = self.v.sum / self.n, self.r.sum / self.n
        rv = v / av if av > 0 else 0.0
        rr = r / ar if ar > 0 else 0.0
        return some(rv - rr)


class CandleVolume(Member):
    first = "body"

    def __init__(self, n):
        self.sma = RollingMean(n)

    def measure(self, o, h, l, c):
        return c - o

    def step(self, ts, o, h, l, c, v):
        m = self.sma.push(v)
        if m is None:
            return None
        x = self.measure(o, h, l, c)
        w = v / m if m > 0 else 0.0
        if not (fin(x) and fin(w)):
            return None
        return x, {self.first: x, "width": w}


class Equivolume(CandleVolume):
    first = "height"

    def measure(self, o, h, l, c):
        return h - l


MEMBERS = {
    name: cls
    for name, cls in (
        ("Obv", Obv), ("Adl", Adl), ("Wad", Wad), ("AdOscillator", AdOscillator),
        ("VolumePriceTrend", VolumePriceTrend), ("Nvi", Nvi), ("Pvi", Pvi),
        ("TradeVolumeIndex", TradeVolumeIndex), ("BalanceOfPower", BalanceOfPower),
        ("IntradayIntensity", IntradayIntensity),
        ("MarketFacilitationIndex", MarketFacilitationIndex), ("Vwap", Vwap),
        ("AnchoredVwap", AnchoredVwap), ("SessionVwap", SessionVwap),
        ("RollingVwap", RollingVwap), ("ChaikinMoneyFlow", ChaikinMoneyFlow),
        ("ChaikinOscillator", ChaikinOscillator), ("Kvo", Kvo), ("Mfi", Mfi),
        ("TwiggsMoneyFlow", TwiggsMoneyFlow), ("ForceIndex", ForceIndex),
        ("EaseOfMovement", EaseOfMovement), ("Tsv", Tsv), ("VolumeOscillator", VolumeOscillator),
        ("Vzo", Vzo), ("VolumeRsi", VolumeRsi), ("DemandIndex", DemandIndex),
        ("BetterVolume", BetterVolume), ("CandleVolume", CandleVolume),
        ("Equivolume", Equivolume),
    )
}
