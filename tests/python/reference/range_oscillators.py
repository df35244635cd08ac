"""Plain, deliberately naive reference implementation of the range oscillators.

Written from the formulas alone, without sharing code or structure with the engine, so that the
engine's outputs can be checked against an independent reading on long random series. Windows
are rescanned (no extreme queues); running sums follow the stated update order. Members follow
the conventions of ``moving_averages.py``: ``push((open, high, low, close, volume))`` returns
``None`` or ``(value, extras)``.

Windowed running sums that the formulas leave without a re-summation cadence are re-summed
exactly every window length (the project-wide rule that bounds the residue of a spike).
"""

from __future__ import annotations

import math
from typing import Optional

from .bands import ProjectionBands
from .common import EmaCore, RollingMean, Window, div, midpoint, plain_sum
from .moving_averages import Member
from .statistics import Regression, RollingSum


def tp(h: float, l: float, c: float) -> float:
    return ((h + l) + c) / 3.0


def percent_k(c, hh, ll):
    rng = hh - ll
    return 50.0 if rng == 0 else ((c - ll) * 100.0) / rng


class Stochastic(Member):
    candle_input = True

    def __init__(self, k, d):
        self.win = Window(k)
        self.d = RollingMean(d)

    def step_candle(self, o, h, l, c, v):
        if not self.win.push((h, l)):
            return None
        pk = percent_k(c, max(x[0] for x in self.win.v), min(x[1] for x in self.win.v))
        pd = self.d.push(pk)
        if pd is None:
            return None
        return pk, {"k": pk, "d": pd}


class WilliamsR(Member):
    candle_input = True

    def __init__(self, n):
        self.win = Window(n)

    def step_candle(self, o, h, l, c, v):
        if not self.win.push((h, l)):
            return None
        hh, ll = max(x[0] for x in self.win.v), min(x[1] for x in self.win.v)
        if hh - ll == 0:
            return -50.0
        return ((hh - c) * -100.0) / (hh - ll)


class CciCore:
    def __init__(self, n):
        self.n = n
        self.win, self.sum, self.count = [], 0.0, 0

    def push(self, x):
        if len(self.win) == self.n:
            self.sum = self.sum - self.win.pop(0)
        self.win.append(x)
        self.sum = self.sum + x
        self.count += 1
        if self.count == self.n:
            self.sum = plain_sum(self.win)
            self.count = 0
        if len(self.win) < self.n:
            return None
        mean = self.sum / self.n
        md = plain_sum(abs(t - mean) for t in self.win) / self.n
        return 0.0 if md == 0 else (x - mean) / (md * 0.015)


class Cci(Member):
    candle_input = True

    def __init__(self, n):
        self.core = CciCore(n)

    def step_candle(self, o, h, l, c, v):
        return self.core.push(tp(h, l, c))


class StochasticCci(Member):
    candle_input = True

    def __init__(self, n):
        self.core = CciCore(n)
        self.win = Window(n)

    def step_candle(self, o, h, l, c, v):
        cci = self.core.push(tp(h, l, c))
        if cci is None or not self.win.push(cci):
            return None
        hi, lo = max(self.win.v), min(self.win.v)
        return 50.0 if hi - lo == 0 else ((cci - lo) / (hi - lo)) * 100.0


class AdaptiveCci(Member):
    candle_input = True

    def __init__(self, n):
        self.n = n
        self.win = Window(n)
        self.centre = None

    def step_candle(self, o, h, l, c, v):
        t = tp(h, l, c)
        if not self.win.push(t):
            return None
        w = self.win.v
        vol = plain_sum(abs(w[i + 1] - w[i]) for i in range(len(w) - 1))
        if vol > 0:
            er = min(abs(t - w[0]) / vol, 1.0)
            sc = (er * 0.6021505376344085 + 0.06451612903225806) ** 2
        else:
            sc = 0.004162330905306971
        if self.centre is None:
            self.centre = plain_sum(w) / self.n
        else:
            self.centre = sc * (t - self.centre) + self.centre
        md = plain_sum(abs(x - self.centre) for x in w) / self.n
        return (t - self.centre) / (md * 0.015) if md > 0 else 0.0


class Smi(Member):
    candle_input = True

    def __init__(self, k, b, c):
        self.win = Window(k)
        self.e = [EmaCore(b), EmaCore(c), EmaCore(b), EmaCore(c)]
        self.last = None

    def step_candle(self, o, h, l, c, v):
        if not self.win.push((h, l)):
            return None
        hh, ll = max(x[0] for x in self.win.v), min(x[1] for x in self.win.v)
        rel, rng = c - midpoint(hh, ll), hh - ll
        e1 = self.e[0].push(rel)
        e2 = None if e1 is None else self.e[1].push(e1)
        e3 = self.e[2].push(rng)
        e4 = None if e3 is None else self.e[3].push(e3)
        if e2 is None or e4 is None:
            return None
        if e4 <= 0:
            return self.last
        self.last = (e2 * 100.0) / (e4 * 0.5)
        return self.last


class KasePermissionStochastic(Member):
    candle_input = True

    def __init__(self, k, s):
        self.win = Window(k)
        self.fast, self.slow = EmaCore(s), EmaCore(s)

    def step_candle(self, o, h, l, c, v):
        if not self.win.push((h, l)):
            return None
        pk = percent_k(c, max(x[0] for x in self.win.v), min(x[1] for x in self.win.v))
        f = self.fast.push(pk)
        s = None if f is None else self.slow.push(f)
        if s is None:
            return None
        return f, {"fast": f, "slow": s}


class UltimateOscillator(Member):
    candle_input = True

    def __init__(self, a, b, c):
        self.periods = [a, b, c]
        self.w = max(a, b, c)
        self.pairs: list = []
        self.sums = [[0.0, 0.0] for _ in range(3)]
        self.counts = [0, 0, 0]
        self.added = 0
        self.prev = None

    def step_candle(self, o, h, l, c, v):
        if self.prev is None:
            self.prev = c
            return None
        lo, hi = min(l, self.prev), max(h, self.prev)
        bp, tr = c - lo, hi - lo
        self.prev = c
        self.pairs.append((bp, tr))
        self.added += 1
        for i, p in enumerate(self.periods):
            s = self.sums[i]
            s[0], s[1] = s[0] + bp, s[1] + tr
            if p < len(self.pairs):
                ob, ot = self.pairs[-1 - p]
                s[0], s[1] = s[0] - ob, s[1] - ot
            self.counts[i] += 1
            if self.counts[i] == p:  # exact re-summation every p pairs
                self.counts[i] = 0
                last = self.pairs[-p:]
                s[0] = plain_sum(x[0] for x in last)
                s[1] = plain_sum(x[1] for x in last)
        if len(self.pairs) > self.w:
            self.pairs.pop(0)
        if self.added < self.w:
            return None
        terms = []
        for (sb, st), weight in zip(self.sums, (4.0, 2.0, 1.0)):
            terms.append(weight * 0.5 if st == 0 else (sb / st) * weight)
        return ((terms[1] + terms[0]) + terms[2]) * 100.0 / 7.0


class AwesomeOscillator(Member):
    candle_input = True

    def __init__(self, a, b):
        self.f, self.s = RollingMean(a), RollingMean(b)

    def ao(self, h, l):
        m = midpoint(h, l)
        f, s = self.f.push(m), self.s.push(m)
        return None if f is None or s is None else f - s

    def step_candle(self, o, h, l, c, v):
        return self.ao(h, l)


class AwesomeOscillatorHistogram(AwesomeOscillator):
    def __init__(self, a, b, lag):
        super().__init__(a, b)
        self.past = Window(lag + 1)

    def step_candle(self, o, h, l, c, v):
        ao = self.ao(h, l)
        if ao is None or not self.past.push(ao):
            return None
        return ao - self.past.v[0]


class AcceleratorOscillator(AwesomeOscillator):
    def __init__(self, a, b, d):
        super().__init__(a, b)
        self.m = RollingMean(d)

    def step_candle(self, o, h, l, c, v):
        ao = self.ao(h, l)
        if ao is None:
            return None
        m = self.m.push(ao)
        return None if m is None else ao - m


class Rvi(Member):
    candle_input = True

    def __init__(self, n):
        self.n = n
        self.body, self.range = RollingSum(n), RollingSum(n)

    def step_candle(self, o, h, l, c, v):
        self.body.push(c - o)
        self.range.push(h - l)
        if len(self.range.win) < self.n or not self.range.sum > 0:
            return None
        return self.body.sum / self.range.sum


class Inertia(Member):
    candle_input = True

    def __init__(self, n, m):
        self.rvi = Rvi(n)
        self.reg = Regression("LinearRegression", m)

    def step_candle(self, o, h, l, c, v):
        r = self.rvi.step_candle(o, h, l, c, v)
        return None if r is None else self.reg.push(r)


class Pgo(Member):
    candle_input = True

    def __init__(self, n):
        self.prev = None
        self.atr = EmaCore(n)
        self.mean = RollingMean(n)

    def step_candle(self, o, h, l, c, v):
        if self.prev is None:
            tr = h - l
        else:
            tr = max(h - l, abs(h - self.prev), abs(l - self.prev))
        if not math.isfinite(tr):
            return None
        self.prev = c
        atr, mean = self.atr.push(tr), self.mean.push(c)
        if atr is None or mean is None:
            return None
        return div(c - mean, atr)


class ProjectionOscillator(Member):
    candle_input = True

    def __init__(self, n):
        self.bands = ProjectionBands(n)

    def step_candle(self, o, h, l, c, v):
        out = self.bands.step_candle(o, h, l, c, v)
        if out is None:
            return None
        upper, lower = out[1]["upper"], out[1]["lower"]
        return 50.0 if upper - lower == 0 else ((c - lower) * 100.0) / (upper - lower)


class WaveTrend(Member):
    candle_input = True

    def __init__(self, a, b, c):
        self.esa, self.dev, self.wt1 = EmaCore(a), EmaCore(a), EmaCore(b)
        self.wt2 = RollingMean(c)

    def step_candle(self, o, h, l, c, v):
        ap = tp(h, l, c)
        esa = self.esa.push(ap)
        if esa is None:
            return None
        diff = ap - esa
        if not math.isfinite(diff):
            return None
        dev = self.dev.push(abs(diff))
        if dev is None:
            return None
        if dev <= max(abs(esa), 1.0) * 16.0 * 2.220446049250313e-16:
            ci = 0.0
        else:
            ci = div(diff, dev * 0.015)
        if not math.isfinite(ci):
            return None
        w1 = self.wt1.push(ci)
        if w1 is None:
            return None
        w2 = self.wt2.push(w1)
        if w2 is None:
            return None
        return w1, {"wt1": w1, "wt2": w2}


MEMBERS = {
    cls.__name__: cls
    for cls in (
        Stochastic, Smi, StochasticCci, KasePermissionStochastic, WilliamsR, Cci, AdaptiveCci,
        UltimateOscillator, AwesomeOscillator, AwesomeOscillatorHistogram, AcceleratorOscillator,
        Rvi, Pgo, ProjectionOscillator, WaveTrend, Inertia,
    )
}
