"""Plain, deliberately naive reference implementation of the trailing-stop family.

Written from the formulas alone so that the engine's outputs can be checked against an
independent reading on long random series. Minimum and maximum keep the other operand when one
is NaN. Each member takes rows (ts, open, high, low, close, volume) through ``push``.
"""

from __future__ import annotations

import math

from . import common
from .common import AtrCore, ShiftedVariance, fin, fma, midpoint, plain_sum
from .volume import Sum

mn, mx = common.fmin, common.fmax


class Candle(common.Member):
    candle_input = True

    def on_candle(self, row):
        ts, o, h, l, c, v = row
        return self.step(o, h, l, c)


class Close(common.Member):
    candle_input = False


def sd(stop, long_):
    return stop, {"value": stop, "direction": 1.0 if long_ else -1.0}


class Psar(Candle):
    def __init__(self, start, step, top):
        self.a0, self.st, self.top = start, step, top
        self.sar = None

    def step(self, o, h, l, c):
        if self.sar is None:
            self.long, self.sar, self.ep, self.af = True, l, h, self.a0
            self.hp, self.lp = h, l
            return None
        cand = self.sar + self.af * (self.ep - self.sar)
        if self.long:
            b = mn(cand, self.lp)
            if l <= b:
                self.long, self.sar, self.ep, self.af = False, self.ep, l, self.a0
            else:
                self.sar = b
                if h > self.ep:
                    self.ep, self.af = h, mn(self.af + self.st, self.top)
        else:
            b = mx(cand, self.hp)
            if h >= b:
                self.long, self.sar, self.ep, self.af = True, self.ep, h, self.a0
            else:
                self.sar = b
                if l < self.ep:
                    self.ep, self.af = l, mn(self.af + self.st, self.top)
        self.hp, self.lp = h, l
        return self.sar


class SarExt(Candle):
    def __init__(self, s, off, il, al, ml, is_, as_, ms):
        self.s, self.off = s, off
        self.lo_ = (il, al, ml)
        self.sh_ = (is_, as_, ms)
        self.sar = None

    def step(self, o, h, l, c):
        if self.sar is None:
            if self.s > 0:
                self.long, self.sar = True, self.s
            elif self.s < 0:
                self.long, self.sar = False, abs(self.s)
            else:
                self.long, self.sar = True, l
            self.ep = h if self.long else l
            self.af = self.lo_[0] if self.long else self.sh_[0]
            self.hp, self.lp = h, l
            return None
        cand = self.sar + self.af * (self.ep - self.sar)
        if not self.long:
            b = mx(cand, self.hp)
            if h >= b:
                self.long = True
                self.sar = self.ep - abs(self.ep) * self.off
                self.ep, self.af = h, self.lo_[0]
                out = self.sar
            else:
                if l < self.ep:
                    self.ep, self.af = l, mn(self.af + self.sh_[1], self.sh_[2])
                self.sar = b
                out = -self.sar
        else:
            b = mn(cand, self.lp)
            if l <= b:
                self.long = False
                self.sar = self.ep + abs(self.ep) * self.off
                self.ep, self.af = l, self.sh_[0]
                out = -self.sar
            else:
                if h > self.ep:
                    self.ep, self.af = h, mn(self.af + self.lo_[1], self.lo_[2])
                self.sar = b
                out = self.sar
        self.hp, self.lp = h, l
        return out


class AtrStop(Candle):
    """Runs step_atr(o, h, l, c, atr) on every candle once the ATR has a value."""

    def __init__(self, n, *rest):
        self.atr = AtrCore(n)
        self.started = False
        self.setup(*rest)

    def step(self, o, h, l, c):
        if not self.atr.push(h, l, c) or self.atr.value is None:
            return None
        return self.step_atr(o, h, l, c, self.atr.value)


class AtrTrailingStop(AtrStop):
    def setup(self, m):
        self.m = m

    def step_atr(self, o, h, l, c, atr):
        off = self.m * atr
        if not self.started:
            s = c - off
        elif c > self.s:
            s = mx(c - off, self.s) if self.cp > self.s else c - off
        else:
            s = mn(c + off, self.s) if (c < self.s and self.cp < self.s) else c + off
        self.started, self.s, self.cp = True, s, c
        return s


class AtrRatchet(AtrStop):
    def setup(self, m, r):
        self.m, self.r = m, r

    def step_atr(self, o, h, l, c, atr):
        if not self.started:
            self.started, self.long, self.s = True, True, c - self.m * atr
        elif self.long:
            self.s = self.s + self.r * atr
            if c < self.s:
                self.long, self.s = False, c + self.m * atr
        else:
            self.s = self.s - self.r * atr
            if c > self.s:
                self.long, self.s = True, c - self.m * atr
        return sd(self.s, self.long)


class ChandelierExit(Candle):
    def __init__(self, n, m):
        self.n, self.m, self.atr, self.hs, self.ls = n, m, AtrCore(n), [], []

    def step(self, o, h, l, c):
        if not self.atr.push(h, l, c):
            return None
        self.hs = (self.hs + [h])[-self.n:]
        self.ls = (self.ls + [l])[-self.n:]
        if self.atr.value is None:
            return None
        off = self.m * self.atr.value
        hh, ll = self.hs[0], self.ls[0]
        for x in self.hs:
            hh = mx(hh, x)
        for x in self.ls:
            ll = mn(ll, x)
        a, b = hh - off, ll + off
        return a, {"long_stop": a, "short_stop": b}


class ChandeKrollStop(Candle):
    def __init__(self, p, m, q):
        self.p, self.m, self.q = p, m, q
        self.atr, self.hs, self.ls, self.fh, self.fl = AtrCore(p), [], [], [], []

    def step(self, o, h, l, c):
        if not self.atr.push(h, l, c):
            return None
        self.hs = (self.hs + [h])[-self.p:]
        self.ls = (self.ls + [l])[-self.p:]
        if self.atr.value is None:
            return None
        off = self.m * self.atr.value
        hh, ll = self.hs[0], self.ls[0]
        for x in self.hs:
            hh = mx(hh, x)
        for x in self.ls:
            ll = mn(ll, x)
        self.fh = (self.fh + [hh - off])[-self.q:]
        self.fl = (self.fl + [ll + off])[-self.q:]
        if len(self.fh) < self.q:
            return None
        lo, hi = self.fl[0], self.fh[0]
        for x in self.fl:
            lo = mn(lo, x)
        for x in self.fh:
            hi = mx(hi, x)
        return lo, {"stop_long": lo, "stop_short": hi}


class SuperTrend(AtrStop):
    def setup(self, m):
        self.m = m

    def step_atr(self, o, h, l, c, atr):
        off = self.m * atr
        mid = midpoint(h, l)
        bu, bl = mid + off, mid - off
        if not self.started:
            self.started, self.u, self.l, self.d = True, bu, bl, 1.0
        else:
            self.u = bu if (bu < self.u or self.cp > self.u) else self.u
            self.l = bl if (bl > self.l or self.cp < self.l) else self.l
            if self.d == -1.0 and c > self.u:
                self.d = 1.0
            elif self.d == 1.0 and c < self.l:
                self.d = -1.0
        self.cp = c
        return sd(self.l if self.d == 1.0 else self.u, self.d == 1.0)


class VoltyStop(AtrStop):
    def setup(self, m):
        self.m = m

    def step_atr(self, o, h, l, c, atr):
        off = self.m * atr
        if not self.started:
            self.started, self.long, self.x = True, True, c
            self.s = self.x - off
        elif self.long:
            if self.x - off > c:
                self.long, self.x, self.s = False, c, c + off
            else:
                self.x = mx(self.x, c)
                self.s = self.x - off
        else:
            if c > self.x + off:
                self.long, self.x, self.s = True, c, c - off
            else:
                self.x = mn(self.x, c)
                self.s = self.x + off
        return self.s


class YoyoExit(AtrStop):
    def setup(self, m):
        self.m = m

    def step_atr(self, o, h, l, c, atr):
        off = self.m * atr
        if not self.started:
            self.started, self.long, self.s = True, True, c - off
        elif self.long:
            if c < self.s:
                self.long = False
            else:
                self.s = mx(self.s, c - off)
        elif c > self.s + off:
            self.long, self.s = True, c - off
        return self.s


class KaseDevStop(Candle):
    def __init__(self, n, m):
        self.m, self.var, self.prev, self.started = m, ShiftedVariance(n), None, False

    def step(self, o, h, l, c):
        prev, self.prev = self.prev, (h, l)
        if prev is None:
            return None
        r = mx(h, prev[0]) - mn(l, prev[1])
        if not fin(r):
            return None
        if not self.var.push(r):
            return None
        if not (fin(self.var.s1) and fin(self.var.s2)):
            return None  # an overflowing square leaves no deviation
        n = float(self.var.n)
        mean = self.var.k + self.var.s1 / n
        var = max(0.0, fma(-self.var.s1, self.var.s1 / n, self.var.s2) / (n - 1.0))
        dev = mean + self.m * math.sqrt(var)
        if not fin(dev):
            return None
        if not self.started:
            self.started, self.long, self.x, self.s = True, True, h, h - dev
        elif self.long:
            self.x = mx(self.x, h)
            self.s = mx(self.s, self.x - dev)
            if c < self.s:
                self.long, self.x, self.s = False, l, l + dev
        else:
            self.x = mn(self.x, l)
            self.s = mn(self.s, self.x + dev)
            if c > self.s:
                self.long, self.x, self.s = True, h, h - dev
        return sd(self.s, self.long)


class PenWindow:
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
            self.sum, self.count = plain_sum(self.win), 0

    def avg(self):
        k = sum(1 for x in self.win if x > 0)
        return 0.0 if k == 0 else self.sum / k


class ElderSafeZone(Candle):
    def __init__(self, n, m):
        self.n, self.m, self.dn, self.up = n, m, PenWindow(n), PenWindow(n)
        self.prev, self.started = None, False

    def step(self, o, h, l, c):
        prev, self.prev = self.prev, (h, l)
        if prev is None:
            return None
        dn, up = mx(prev[1] - l, 0.0), mx(h - prev[0], 0.0)
        if not (fin(dn) and fin(up)):
            return None
        self.dn.push(dn)
        self.up.push(up)
        if len(self.dn.win) < self.n:
            return None
        lc = l - self.m * self.dn.avg()
        sc = h + self.m * self.up.avg()
        if not self.started:
            self.started, self.long, self.s = True, True, lc
        elif self.long:
            self.s = mx(self.s, lc)
            if self.s > c:
                self.long, self.s = False, sc
        else:
            self.s = mn(self.s, sc)
            if self.s < c:
                self.long, self.s = True, lc
        return sd(self.s, self.long)


class HiLoActivator(Candle):
    def __init__(self, n):
        self.n, self.hs, self.ls, self.stored, self.long = n, Sum(n), Sum(n), None, True

    def step(self, o, h, l, c):
        self.hs.push(h)
        self.ls.push(l)
        if not self.hs.full():
            return None
        cur = (self.hs.sum / self.n, self.ls.sum / self.n)
        prev, self.stored = self.stored, cur
        if prev is None:
            return None
        if c > prev[0]:
            self.long = True
        elif c < prev[1]:
            self.long = False
        return prev[1] if self.long else prev[0]


class ModifiedMaStop(Candle):
    def __init__(self, n):
        self.n, self.seed, self.ma, self.started = n, [], None, False

    def step(self, o, h, l, c):
        if self.ma is None:
            self.seed.append(c)
            if len(self.seed) < self.n:
                return None
            ma = plain_sum(self.seed) / self.n
        else:
            ma = ((self.n - 1.0) * self.ma + c) / self.n
        if not fin(ma):
            if self.ma is None:
                self.seed.pop()
            return None
        self.ma = ma
        if not self.started:
            self.started, self.long, self.lv = True, ma <= c, ma
        elif self.long:
            self.lv = mx(self.lv, ma)
            if c < self.lv:
                self.long, self.lv = False, ma
        else:
            self.lv = mn(self.lv, ma)
            if c > self.lv:
                self.long, self.lv = True, ma
        return sd(self.lv, self.long)


class Nrtr(Candle):
    def __init__(self, p):
        self.f, self.started = p / 100.0, False

    def step(self, o, h, l, c):
        f = self.f
        if not self.started:
            self.started, self.long, self.x, self.s = True, True, c, (1.0 - f) * c
        elif self.long:
            self.x = mx(self.x, c)
            self.s = (1.0 - f) * self.x
            if c < self.s:
                self.long, self.x, self.s = False, c, (1.0 + f) * c
        else:
            self.x = mn(self.x, c)
            self.s = (1.0 + f) * self.x
            if c > self.s:
                self.long, self.x, self.s = True, c, (1.0 - f) * c
        return sd(self.s, self.long)


class DonchianStop(Candle):
    def __init__(self, n):
        self.n, self.w = n, []

    def step(self, o, h, l, c):
        self.w = (self.w + [(h, l)])[-self.n:]
        if len(self.w) < self.n:
            return None
        hh, ll = self.w[0]
        for a, b in self.w:
            hh, ll = mx(hh, a), mn(ll, b)
        return ll, {"stop_long": ll, "stop_short": hh}


class DistanceStop(Close):
    def __init__(self, p):
        self.p, self.s = p, None

    def step(self, c):
        if self.s is None:
            lg, s = False, self.below(c)
        elif self.long:
            if c < self.s:
                lg, s = False, self.above(c)
            else:
                lg, s = True, mx(self.s, self.below(c))
        elif c > self.s:
            lg, s = True, self.below(c)
        else:
            lg, s = False, mn(self.s, self.above(c))
        if not fin(s):
            return None
        self.long, self.s = lg, s
        return s


class PercentageTrailingStop(DistanceStop):
    def below(self, c):
        return c - abs(c) * self.p / 100.0

    def above(self, c):
        return c + abs(c) * self.p / 100.0


def whole(rounding, q: float) -> float:
    """floor or ceil of q as a float; an infinite or NaN q stays as it is."""
    return float(rounding(q)) if fin(q) else q


class StepTrailingStop(DistanceStop):
    def below(self, c):
        return whole(math.floor, (c - self.p) / self.p) * self.p

    def above(self, c):
        return whole(math.ceil, (c + self.p) / self.p) * self.p


class RenkoTrailingStop(Close):
    def __init__(self, b):
        self.b, self.a = b, None

    def step(self, c):
        b = self.b
        if self.a is None:
            lg, a = False, c
        elif self.long:
            if c < self.a - b:
                lg, a = False, c
            else:
                lg, a = True, self.a
                q = (c - a) / b
                k = math.floor(q) if fin(q) else q
                if k >= 1:
                    a = a + k * b
        elif c > self.a + b:
            lg, a = True, c
        else:
            lg, a = False, self.a
            q = (a - c) / b
            k = math.floor(q) if fin(q) else q
            if k >= 1:
                a = a - k * b
        out = a - b if lg else a + b
        if not fin(out):
            return None
        self.long, self.a = lg, a
        return out


class TimeBasedStop(Candle):
    def __init__(self, n):
        self.n, self.k = n, 0

    def step(self, o, h, l, c):
        self.k += 1
        return min(self.k / self.n, 1.0)


MEMBERS = {
    cls.__name__: cls
    for cls in (
        Psar, SarExt, AtrTrailingStop, AtrRatchet, ChandelierExit, ChandeKrollStop, SuperTrend,
        VoltyStop, YoyoExit, KaseDevStop, ElderSafeZone, HiLoActivator, ModifiedMaStop, Nrtr,
        DonchianStop, PercentageTrailingStop, StepTrailingStop, RenkoTrailingStop, TimeBasedStop,
    )
}
