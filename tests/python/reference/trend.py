"""Plain, deliberately naive reference implementation of the trend and direction family.

Written from the formulas alone, without sharing code or structure with the engine, so that the
engine's outputs can be checked against an independent reading on long random series. Every
operation is spelled out in the order the formulas state it. Members follow the conventions of
``moving_averages.py``: ``push((open, high, low, close, volume))`` returns ``None`` or
``(value, extras)``.

Windowed running sums that the formulas leave without a re-summation cadence are re-summed
exactly every window length (the project-wide rule that bounds the residue of a spike).
"""

from __future__ import annotations

import math
from typing import Optional

from .bands import BollingerCore, line
from .common import AtrCore, EmaCore, RollingMean, Window, div, fma, midpoint, plain_sum
from .momentum import MacdIndicator
from .moving_averages import Member, WilderCore
from .statistics import RollingSum


def true_range(h: float, l: float, prev_close: Optional[float]) -> float:
    if prev_close is None:
        return h - l
    return max(h - l, abs(h - prev_close), abs(l - prev_close))


def log10(x: float) -> float:
    if math.isnan(x) or x < 0:
        return math.nan
    if x == 0:
        return -math.inf
    return math.log10(x)


# --- directional movement --------------------------------------------------------------------


class WilderTotal:
    """Sum of the first n values, then S − S/n + x."""

    def __init__(self, n: int):
        self.n = n
        self.seed: list[float] = []
        self.s: Optional[float] = None

    def peek(self, x: float) -> float:
        if self.s is None:
            return plain_sum(self.seed + [x])
        return self.s - self.s / self.n + x

    def push(self, x: float) -> Optional[float]:
        if self.s is None:
            self.seed.append(x)
            if len(self.seed) == self.n:
                self.s = plain_sum(self.seed)
            return self.s
        self.s = self.s - self.s / self.n + x
        return self.s


class Directional:
    """(+DM total, −DM total, +DI, −DI, DX) once the three totals are seeded."""

    def __init__(self, n: int):
        self.prev = None
        self.tr, self.pdm, self.mdm = WilderTotal(n), WilderTotal(n), WilderTotal(n)

    def push(self, h, l, c):
        if self.prev is None:
            self.prev = (h, l, c)
            return None
        ph, pl, pc = self.prev
        self.prev = (h, l, c)
        up, down = h - ph, pl - l
        plus = up if up > down and up > 0 else 0.0
        minus = down if down > up and down > 0 else 0.0
        tr = true_range(h, l, pc)
        # a move or range beyond the double range would poison the totals: refuse the step
        if not all(math.isfinite(t.peek(x)) for t, x in ((self.tr, tr), (self.pdm, plus),
                                                          (self.mdm, minus))):
            self.prev = (ph, pl, pc)
            return None
        st = self.tr.push(tr)
        sp = self.pdm.push(plus)
        sm = self.mdm.push(minus)
        if st is None:
            return None
        pdi = 0.0 if st == 0 else 100.0 * sp / st
        mdi = 0.0 if st == 0 else 100.0 * sm / st
        dx = 0.0 if pdi + mdi == 0 else 100.0 * abs(pdi - mdi) / (pdi + mdi)
        return sp, sm, pdi, mdi, dx


class DmMember(Member):
    candle_input = True
    index = 0

    def __init__(self, n):
        self.d = Directional(n)

    def step_candle(self, o, h, l, c, v):
        out = self.d.push(h, l, c)
        return None if out is None else out[self.index]


class PlusDm(DmMember):
    index = 0


class MinusDm(DmMember):
    index = 1


class PlusDi(DmMember):
    index = 2


class MinusDi(DmMember):
    index = 3


class Dx(DmMember):
    index = 4


class Adx(Member):
    candle_input = True

    def __init__(self, n):
        self.d = Directional(n)
        self.n = n
        self.seed: list[float] = []
        self.adx: Optional[float] = None

    def step_candle(self, o, h, l, c, v):
        out = self.d.push(h, l, c)
        if out is None:
            return None
        _sp, _sm, pdi, mdi, dx = out
        if self.adx is None:
            self.seed.append(dx)
            if len(self.seed) < self.n:
                return None
            self.adx = plain_sum(self.seed) / self.n
        else:
            self.adx = ((self.n - 1.0) * self.adx + dx) / self.n
        return pdi, {"plus_di": pdi, "minus_di": mdi, "adx": self.adx}


class Adxr(Member):
    candle_input = True

    def __init__(self, n):
        self.adx = Adx(n)
        self.win = Window(n)

    def step_candle(self, o, h, l, c, v):
        out = self.adx.step_candle(o, h, l, c, v)
        if out is None:
            return None
        now = out[1]["adx"]
        if not self.win.push(now):
            return None
        return midpoint(now, self.win.v[0])


# --- window measures --------------------------------------------------------------------------


class Aroon(Member):
    candle_input = True

    def __init__(self, n):
        self.n = n
        self.win = Window(n + 1)

    def up_down(self, h, l):
        if not self.win.push((h, l)):
            return None
        highs = [x[0] for x in self.win.v]
        lows = [x[1] for x in self.win.v]
        hp = max(i for i, x in enumerate(highs) if x == max(highs))
        lp = max(i for i, x in enumerate(lows) if x == min(lows))
        return 100.0 * hp / self.n, 100.0 * lp / self.n

    def step_candle(self, o, h, l, c, v):
        ud = self.up_down(h, l)
        if ud is None:
            return None
        return ud[0], {"up": ud[0], "down": ud[1]}


class AroonOscillator(Aroon):
    def step_candle(self, o, h, l, c, v):
        ud = self.up_down(h, l)
        return None if ud is None else ud[0] - ud[1]


class Vortex(Member):
    candle_input = True

    def __init__(self, n):
        self.n = n
        self.prev = None
        self.vp, self.vm, self.tr = RollingSum(n), RollingSum(n), RollingSum(n)

    def step_candle(self, o, h, l, c, v):
        if self.prev is None:
            self.prev = (h, l, c)
            return None
        ph, pl, pc = self.prev
        self.prev = (h, l, c)
        self.vp.push(abs(h - pl))
        self.vm.push(abs(l - ph))
        self.tr.push(true_range(h, l, pc))
        if len(self.tr.win) < self.n:
            return None
        s = self.tr.sum
        plus, minus = (0.0, 0.0) if s == 0 else (self.vp.sum / s, self.vm.sum / s)
        return plus, {"plus": plus, "minus": minus}


class ChoppinessIndex(Member):
    candle_input = True

    def __init__(self, n):
        self.n = n
        self.prev = None
        self.tr = RollingSum(n)
        self.win = Window(n)
        self.log_n = math.log10(n)

    def step_candle(self, o, h, l, c, v):
        self.tr.push(true_range(h, l, self.prev))
        self.prev = c
        if not self.win.push((h, l)):
            return None
        hh = max(x[0] for x in self.win.v)
        ll = min(x[1] for x in self.win.v)
        if hh - ll == 0:
            return 100.0
        return 100.0 * log10(div(self.tr.sum, hh - ll)) / self.log_n


class VerticalHorizontalFilter(Member):
    def __init__(self, n):
        self.n = n
        self.prev = None
        self.closes = Window(n)
        self.moves = RollingSum(n)

    def step(self, c):
        if self.prev is not None:
            self.moves.push(abs(c - self.prev))
        self.prev = c
        full = self.closes.push(c)
        if not full or len(self.moves.win) < self.n:
            return None
        s = self.moves.sum
        return 0.0 if s == 0 else (max(self.closes.v) - min(self.closes.v)) / s


class TrendStrengthIndex(Member):
    def __init__(self, n):
        self.n = n
        self.win = Window(n)

    def step(self, c):
        if not self.win.push(c):
            return None
        n = float(self.n)
        mean = plain_sum(self.win.v) / n
        ys = [y - mean for y in self.win.v]
        xs = [float(i) for i in range(self.n)]
        sy, syy = plain_sum(ys), plain_sum(y * y for y in ys)
        sx, sxx = plain_sum(xs), plain_sum(x * x for x in xs)
        sxy = plain_sum(x * y for x, y in zip(xs, ys))
        t = fma(n, syy, -(sy * sy))
        if t <= 0:
            return 0.0
        u = n * sxx - sx * sx
        vv = n * sxy - sx * sy
        r2 = vv * vv / (t * u)
        return r2 if vv >= 0 else -r2


class Rwi(Member):
    candle_input = True

    def __init__(self, n):
        self.n = n
        self.win = Window(n)
        self.trs = Window(n - 1)

    def step_candle(self, o, h, l, c, v):
        if self.win.v:
            self.trs.push(true_range(h, l, self.win.v[-1][2]))
        if not self.win.push((h, l, c)):
            return None
        hi = lo = 0.0
        s = -0.0
        for x in range(2, self.n + 1):
            s = s + self.trs.v[-(x - 1)]  # the span's true ranges, newest first
            d = math.sqrt(x) * (s / (x - 1))
            if d == 0:
                continue
            bh, bl, _ = self.win.v[-x]
            hi = max(hi, (h - bl) / d)
            lo = max(lo, (bh - l) / d)
        return hi, {"high": hi, "low": lo}


class ZigZag(Member):
    candle_input = True

    def __init__(self, f):
        self.f = f
        self.up = None
        self.extreme = None

    def step_candle(self, o, h, l, c, v):
        if self.up is None:
            self.up, self.extreme = True, h
            return None
        if self.up:
            if h > self.extreme:
                self.extreme = h
                return None
            if l <= (1 - self.f) * self.extreme:
                swing, self.up, self.extreme = self.extreme, False, l
                return swing, {"swing": swing, "direction": 1.0}
            return None
        if l < self.extreme:
            self.extreme = l
            return None
        if h >= (1 + self.f) * self.extreme:
            swing, self.up, self.extreme = self.extreme, True, h
            return swing, {"swing": swing, "direction": -1.0}
        return None


# --- moving-average states --------------------------------------------------------------------


class Qstick(Member):
    candle_input = True

    def __init__(self, n):
        self.m = RollingMean(n)

    def step_candle(self, o, h, l, c, v):
        return self.m.push(c - o)


class TtmTrend(Member):
    candle_input = True

    def __init__(self, n):
        self.m = RollingMean(n)

    def step_candle(self, o, h, l, c, v):
        avg = self.m.push(midpoint(h, l))
        if avg is None:
            return None
        return 1.0 if avg < c else -1.0


class ElderRay(Member):
    candle_input = True

    def __init__(self, n):
        self.ema = EmaCore(n)

    def step_candle(self, o, h, l, c, v):
        e = self.ema.push(c)
        if e is None:
            return None
        return h - e, {"bull_power": h - e, "bear_power": l - e}


class ElderImpulse(Member):
    def __init__(self, e, a, b, c):
        self.ema = EmaCore(e)
        self.macd = MacdIndicator(a, b, c)
        self.prev = None

    def step(self, c):
        e = self.ema.push(c)
        m = self.macd.push(c)
        if e is None or m is None:
            return None
        hist = self.macd.extras[2]
        prev, self.prev = self.prev, (e, hist)
        if prev is None:
            return None
        if e > prev[0] and hist > prev[1]:
            return 1.0
        if e < prev[0] and hist < prev[1]:
            return -1.0
        return 0.0


class Alligator(Member):
    candle_input = True

    def __init__(self, jaw, teeth, lips):
        self.lines = [WilderCore(jaw), WilderCore(teeth), WilderCore(lips)]

    def three(self, h, l):
        m = midpoint(h, l)
        vals = [x.push(m) for x in self.lines]
        return None if any(x is None for x in vals) else vals

    def step_candle(self, o, h, l, c, v):
        t = self.three(h, l)
        if t is None:
            return None
        return t[0], {"jaw": t[0], "teeth": t[1], "lips": t[2]}


class GatorOscillator(Alligator):
    def step_candle(self, o, h, l, c, v):
        t = self.three(h, l)
        if t is None:
            return None
        up, lo = abs(t[0] - t[1]), -abs(t[1] - t[2])
        return up, {"upper": up, "lower": lo}


class TtmSqueeze(Member):
    candle_input = True

    def __init__(self, n, kb, kk):
        self.n, self.kk = n, kk
        self.bb = BollingerCore(n, kb)
        self.sma = RollingMean(n)
        self.atr = AtrCore(n)
        self.win = Window(n)

    def step_candle(self, o, h, l, c, v):
        if not self.atr.push(h, l, c):
            return None
        bb = self.bb.push(c)
        sma = self.sma.push(c)
        self.win.push((h, l, c))
        if bb is None or sma is None or self.atr.value is None:
            return None
        upper, _mid, lower, _sd = bb
        width = self.kk * self.atr.value
        squeeze = 1.0 if upper <= sma + width and lower >= sma - width else 0.0
        hh = max(x[0] for x in self.win.v)
        ll = min(x[1] for x in self.win.v)
        m = midpoint(sma, midpoint(hh, ll))
        b, a, ybar = line([x[2] - m for x in self.win.v])
        mom = (self.n - 1.0) * b + (ybar + a)
        return squeeze, {"squeeze": squeeze, "momentum": mom}


MEMBERS = {
    cls.__name__: cls
    for cls in (
        PlusDm, MinusDm, PlusDi, MinusDi, Dx, Adx, Adxr, Aroon, AroonOscillator, Vortex,
        ChoppinessIndex, VerticalHorizontalFilter, TrendStrengthIndex, Qstick, TtmTrend, ElderRay,
        ElderImpulse, Alligator, GatorOscillator, TtmSqueeze, Rwi, ZigZag,
    )
}
