"""Plain reference implementation of the cycle and signal-processing members, written from their
definitions with whole-history lists and explicit indices (x[t - k] for the close k steps back),
so that an index or shift slip in the engine's ring-buffer cores shows as a disagreement.

Every formula is written in its defined evaluation order; Python never reassociates, so the
results are the engine's to the last bit wherever the order is the same.
"""

from __future__ import annotations

import math

from .common import EPS, Member, clamp, div, exp, fma, ln, midpoint, sqrt, std_max, std_min

TWO_PI = 6.283185307179586


def cos(x):
    return math.cos(x) if math.isfinite(x) else math.nan


def sin(x):
    return math.sin(x) if math.isfinite(x) else math.nan


def tanh(x):
    return math.tanh(x)


def atan(x):
    return math.atan(x) if not math.isnan(x) else math.nan


def atan2(y, x):
    return math.atan2(y, x) if not (math.isnan(x) or math.isnan(y)) else math.nan


# --- sections, each over the whole list of its inputs -------------------------------------------


class Smoother:
    def __init__(self, p):
        a = 4.442882938158366 / p
        e = exp(-a)
        self.c2 = 2 * e * cos(a)
        self.c3 = -(e * e)
        self.c1 = 1 - self.c2 - self.c3
        self.u, self.f = [], []

    def push(self, u):
        self.u.append(u)
        t = len(self.u) - 1
        if t >= 2:
            f = (self.c1 * midpoint(u, self.u[t - 1]) + self.c2 * self.f[t - 1]
                 + self.c3 * self.f[t - 2])
        else:
            f = u
        self.f.append(f)
        return f


def hp_alpha(w):
    return div(cos(w) + sin(w) - 1, cos(w))


class OnePoleHp:
    def __init__(self, p):
        self.a = hp_alpha(TWO_PI / p)
        self.u, self.h = [], []

    def push(self, u):
        self.u.append(u)
        t = len(self.u) - 1
        h = 0.0 if t == 0 else (1 - self.a / 2) * (u - self.u[t - 1]) + (1 - self.a) * self.h[t - 1]
        self.h.append(h)
        return h


class TwoPoleHp:
    def __init__(self, p):
        self.a = hp_alpha(4.442212012175967 / p)
        self.u, self.h = [], []

    def push(self, u):
        self.u.append(u)
        t = len(self.u) - 1
        a = self.a
        if t >= 2:
            h = ((1 - a / 2) * (1 - a / 2)) * (u - 2 * self.u[t - 1] + self.u[t - 2]) \
                + 2 * (1 - a) * self.h[t - 1] - ((1 - a) * (1 - a)) * self.h[t - 2]
        else:
            h = 0.0
        self.h.append(h)
        return h


class Roofing:
    def __init__(self, lp, hp):
        self.hp, self.ss = OnePoleHp(hp), Smoother(lp)

    def push(self, u):
        return self.ss.push(self.hp.push(u))


class Bandpass:
    def __init__(self, p, delta):
        self.beta = cos(TWO_PI / p)
        gamma = div(1.0, cos(12.566370614359172 * delta / p))
        self.alpha = gamma - sqrt(gamma * gamma - 1)
        self.x, self.bp = [], []

    def push(self, x):
        self.x.append(x)
        t = len(self.x) - 1
        a = self.alpha
        if t >= 2:
            bp = 0.5 * (1 - a) * (x - self.x[t - 2]) + self.beta * (1 + a) * self.bp[t - 1] \
                - a * self.bp[t - 2]
        else:
            bp = 0.0
        self.bp.append(bp)
        return bp


# --- members ------------------------------------------------------------------------------------


class SuperSmoother(Member):
    def __init__(self, p):
        self.s = Smoother(p)

    def step(self, x):
        return self.s.push(x)


class HighpassFilter(Member):
    def __init__(self, p):
        self.h = TwoPoleHp(p)

    def step(self, x):
        return self.h.push(x)


class RoofingFilter(Member):
    def __init__(self, lp, hp):
        self.r = Roofing(lp, hp)

    def step(self, x):
        return self.r.push(x)


class BandpassFilter(Member):
    def __init__(self, p, d):
        self.b = Bandpass(p, d)

    def step(self, x):
        return self.b.push(x)


class Decycler(Member):
    def __init__(self, p):
        self.h = TwoPoleHp(p)

    def step(self, x):
        return x - self.h.push(x)


class DecyclerOscillator(Member):
    def __init__(self, f, s):
        self.f, self.s = TwoPoleHp(f), TwoPoleHp(s)

    def step(self, x):
        hf, hs = self.f.push(x), self.s.push(x)
        return (x - hf) - (x - hs)


class InstantaneousTrendline(Member):
    def __init__(self, p):
        self.a = 2 / (p + 1)
        self.x, self.it = [], []

    def step(self, x):
        self.x.append(x)
        t = len(self.x) - 1
        a, X, it = self.a, self.x, self.it
        if t >= 6:
            v = (a - a * a / 4) * x + 0.5 * (a * a) * X[t - 1] - (a - 0.75 * (a * a)) * X[t - 2] \
                + 2 * (1 - a) * it[t - 1] - ((1 - a) * (1 - a)) * it[t - 2]
        else:
            x1 = X[t - 1] if t >= 1 else x
            x2 = X[t - 2] if t >= 2 else x
            v = (x + 2 * x1 + x2) / 4
        it.append(v)
        return v


class CyberneticCycle(Member):
    def __init__(self, p):
        self.a = 2 / (p + 1)
        self.x, self.s, self.c = [], [], []

    def step(self, x):
        self.x.append(x)
        t = len(self.x) - 1
        X, S, C, a = self.x, self.s, self.c, self.a
        s = (x + 2 * X[t - 1] + 2 * X[t - 2] + X[t - 3]) / 6 if t >= 3 else x
        S.append(s)
        if t >= 2:
            c = (((1 - a / 2) * (1 - a / 2)) * (s - 2 * S[t - 1] + S[t - 2])
                 + 2 * (1 - a) * C[t - 1] - ((1 - a) * (1 - a)) * C[t - 2])
        else:
            x1 = X[t - 1] if t >= 1 else x
            c = (x - 2 * x1 + x) / 4
        C.append(c)
        return c


class CenterOfGravity(Member):
    def __init__(self, p):
        self.p, self.x = p, []

    def step(self, x):
        self.x.append(x)
        p = self.p
        if len(self.x) < p:
            return None
        w = self.x[-p:]  # oldest first; the oldest weighs p
        num, den = -0.0, -0.0
        for i, v in enumerate(w):
            num += float(p - i) * v
            den += v
        if abs(den) <= EPS:
            return 0.0
        return (p + 1) / 2 - div(num, den)


class FisherTransform(Member):
    def __init__(self, p):
        self.p, self.x, self.v1 = p, [], 0.0

    def step(self, x):
        self.x.append(x)
        if len(self.x) < self.p:
            return None
        w = self.x[-self.p:]
        lo, hi = min(w), max(w)
        v = fma((x - lo) / (hi - lo), 2.0, -1.0) if hi > lo else 0.0
        self.v1 = fma(0.33, v, 0.67 * self.v1)
        c = clamp(self.v1, -0.999, 0.999)
        return 0.5 * ln((1 + c) / (1 - c))


class InverseFisherTransform(Member):
    def __init__(self, scale):
        self.k = scale

    def step(self, x):
        return tanh(x * self.k)


class Flex(Member):
    reflex = True

    def __init__(self, p):
        self.p, self.ss, self.f, self.ms = p, Smoother(p), [], 0.0

    def step(self, x):
        self.f.append(self.ss.push(x))
        p, f = self.p, self.f
        t = len(f) - 1
        if t < p:
            return None
        s = -0.0
        for i in range(1, p + 1):
            if self.reflex:
                s += f[t] + i * (f[t - p] - f[t]) / p - f[t - i]
            else:
                s += f[t] - f[t - i]
        s = (1 / p) * s
        self.ms = 0.04 * (s * s) + 0.96 * self.ms
        return s / sqrt(self.ms) if self.ms > 0 else 0.0


class Reflex(Flex):
    reflex = True


class Trendflex(Flex):
    reflex = False


class AdaptiveLaguerreFilter(Member):
    def __init__(self, p):
        self.p, self.x, self.d, self.L = p, [], [], [0.0, 0.0, 0.0, 0.0]

    def step(self, x):
        self.d.append(abs(x - self.x[-1]) if self.x else 0.0)
        self.x.append(x)
        w = self.d[-self.p:]
        lo, hi = min(w), max(w)
        if hi - lo <= 0:
            g = 0.0
        else:
            r = sorted((v - lo) / (hi - lo) for v in w)
            n = len(r)
            g = r[n // 2] if n % 2 else midpoint(r[n // 2 - 1], r[n // 2])
        L0, L1, L2, L3 = self.L
        n0 = (1 - g) * x + g * L0
        n1 = -g * n0 + L0 + g * L1
        n2 = -g * n1 + L1 + g * L2
        n3 = -g * n2 + L2 + g * L3
        self.L = [n0, n1, n2, n3]
        if len(self.d) < self.p:
            return None
        return (n0 + 2 * n1 + 2 * n2 + n3) / 6


class EhlersStochastic(Member):
    def __init__(self, p):
        self.p, self.r, self.f, self.rs = p, Roofing(10, 48), [], []

    def step(self, x):
        f = self.r.push(x)
        self.f.append(f)
        if len(self.f) < self.p:
            return None
        w = self.f[-self.p:]
        lo, hi = min(w), max(w)
        r = 2 * (f - lo) / (hi - lo) - 1 if hi > lo else 0.0
        self.rs.append(r)
        return midpoint(r, self.rs[-2]) if len(self.rs) > 1 else r


class UniversalOscillator(Member):
    def __init__(self, p):
        self.x, self.ss, self.peak = [], Smoother(p), 0.0

    def step(self, x):
        self.x.append(x)
        t = len(self.x) - 1
        if t < 2:
            return None
        f = self.ss.push((x - self.x[t - 2]) / 2)
        self.peak = std_max(abs(f), 0.991 * self.peak)
        if not self.peak > 0:
            return 0.0
        return clamp(f / self.peak, -1.0, 1.0)


class EvenBetterSinewave(Member):
    def __init__(self, hp, ss):
        w = TWO_PI / hp
        self.a1 = (1 - sin(w)) / cos(w)
        self.x, self.hp, self.ss, self.f = [], [], Smoother(ss), []

    def step(self, x):
        self.x.append(x)
        t = len(self.x) - 1
        a = self.a1
        h = 0.0 if t == 0 else 0.5 * (1 + a) * (x - self.x[t - 1]) + a * self.hp[t - 1]
        self.hp.append(h)
        self.f.append(self.ss.push(h))
        if len(self.f) < 3:
            return None
        f0, f1, f2 = self.f[-1], self.f[-2], self.f[-3]
        wave = (f0 + f1 + f2) / 3
        pwr = (f0 * f0 + f1 * f1 + f2 * f2) / 3
        if not pwr > 0:
            return 0.0
        return clamp(wave / sqrt(pwr), -1.0, 1.0)


class AutocorrelationPeriodogram(Member):
    def __init__(self, lmin, lmax):
        self.lmin, self.lmax = lmin, lmax
        self.r, self.f = Roofing(10, lmax), []
        self.R = {p: 0.0 for p in range(lmin, lmax + 1)}
        self.maxpwr = 0.0

    def step(self, x):
        self.f.append(self.r.push(x))
        lmax, lmin, f = self.lmax, self.lmin, self.f
        if len(f) < lmax + 3:
            return None
        t = len(f) - 1
        corr = {}
        for lag in range(lmax + 1):
            xs = [f[t - j] for j in (2, 1, 0)]
            ys = [f[t - lag - j] for j in (2, 1, 0)]
            sx = sy = sxx = syy = sxy = -0.0
            for a, b in zip(xs, ys):
                sx += a
                sy += b
                sxx += a * a
                syy += b * b
                sxy += a * b
            den = (3 * sxx - sx * sx) * (3 * syy - sy * sy)
            corr[lag] = (3 * sxy - sx * sy) / sqrt(den) if den > 0 else 0.0
        self.maxpwr = 0.995 * self.maxpwr
        for p in range(lmin, lmax + 1):
            c = s = -0.0
            for n in range(3, lmax + 1):
                c += corr[n] * cos(TWO_PI * n / p)
                s += corr[n] * sin(TWO_PI * n / p)
            self.R[p] = 0.2 * (c * c + s * s) + 0.8 * self.R[p]
            self.maxpwr = max(self.maxpwr, self.R[p])
        if not self.maxpwr > 0:
            return float(lmin)
        num = den = -0.0
        any_ = False
        for p in range(lmin, lmax + 1):
            q = self.R[p] / self.maxpwr
            if q >= 0.5:
                num += p * q
                den += q
                any_ = True
        if not any_:
            return float(lmin)
        return clamp(num / den, float(lmin), float(lmax))


class EmpiricalModeDecomposition(Member):
    def __init__(self, p, frac):
        from .common import round_half_away

        self.m = max(int(round_half_away(frac * p)), 1)
        self.bp = Bandpass(p, 0.125)
        n = 2 if p < 3 else p
        self.sp, self.sv, self.so = Smoother(n), Smoother(n), Smoother(n)
        self.b = []

    def step(self, x):
        b = self.bp.push(x)
        self.b.append(b)
        if len(self.b) < self.m:
            return None
        w = self.b[-self.m:]
        mean = midpoint(self.sp.push(max(w)), self.sv.push(min(w)))
        return self.so.push(b - mean)


# --- the Hilbert family -------------------------------------------------------------------------


def detrend(sm, x, t, adj):
    """The detrender: the smoothed newest tap, raw closes for the lagged ones."""
    return (0.0962 * sm + 0.5769 * x[t - 2] - 0.5769 * x[t - 4] - 0.0962 * x[t - 6]) * adj


def ht(s, t):
    return 0.0962 * s[t] + 0.5769 * s[t - 2] - 0.5769 * s[t - 4] - 0.0962 * s[t - 6]


class Hilbert:
    """The dominant-cycle core over whole-history lists."""

    def __init__(self):
        self.x, self.smooth, self.det, self.q1, self.i1 = [], [], [], [], []
        self.i2 = self.q2 = self.re = self.im = 0.0
        self.period = self.sp = 0.0

    def push(self, c):
        self.x.append(c)
        t = len(self.x) - 1
        if t < 6:
            return False
        X = self.x
        adj = 0.075 * clamp(self.period, 6.0, 50.0) + 0.54
        sm = (4 * X[t] + 3 * X[t - 1] + 2 * X[t - 2] + X[t - 3]) / 10
        self.smooth.append(sm)
        self.det.append(detrend(sm, X, t, adj))
        d = len(self.det) - 1
        if d >= 6:
            self.q1.append(ht(self.det, d) * adj)
            self.i1.append(self.det[d - 3])
        if len(self.q1) >= 7:
            k = len(self.q1) - 1
            ji, jq = ht(self.i1, k) * adj, ht(self.q1, k) * adj
            i2 = 0.2 * (self.i1[k] - jq) + 0.8 * self.i2
            q2 = 0.2 * (self.q1[k] + ji) + 0.8 * self.q2
            self.re = 0.2 * (i2 * self.i2 + q2 * self.q2) + 0.8 * self.re
            self.im = 0.2 * (i2 * self.q2 - q2 * self.i2) + 0.8 * self.im
            self.i2, self.q2 = i2, q2
        p1 = self.period
        p = p1
        if abs(self.re) > EPS and abs(self.im) > EPS:
            p = TWO_PI / atan2(self.im, self.re)
        p = std_max(std_max(std_min(p, 1.5 * p1), 0.67 * p1), 6.0)
        p = std_min(p, 50.0)
        self.period = 0.2 * p + 0.8 * p1
        self.sp = 0.33 * self.period + 0.67 * self.sp
        return True

    def dc_period(self):
        n = math.floor(self.sp + 0.5)
        return int(max(1, min(n, len(self.smooth[-50:]))))

    def dc_phase(self):
        n = self.dc_period()
        re = im = -0.0
        for i in range(n):
            s = self.smooth[len(self.smooth) - 1 - i]
            re += s * sin(TWO_PI * i / n)
            im += s * cos(TWO_PI * i / n)
        if abs(im) > 0.001:
            ph = atan(re / im) * 57.29577951308232 + 90
        else:
            ph = 0.0 if re < 0 else 180.0
        ph += 360 / self.sp
        if im < 0:
            ph += 180
        if ph > 315:
            ph -= 360
        return ph


class HilbertDominantCycle(Member):
    def __init__(self):
        self.h = Hilbert()

    def step(self, x):
        self.h.push(x)
        return self.h.sp if len(self.h.x) >= 50 else None


class AdaptiveCycle(HilbertDominantCycle):
    def step(self, x):
        from .common import round_half_away

        self.h.push(x)
        return clamp(round_half_away(self.h.sp * 0.5), 3.0, 25.0) if len(self.h.x) >= 50 else None


class HtPhasor(HilbertDominantCycle):
    def step(self, x):
        self.h.push(x)
        if len(self.h.q1) < 7:
            return None
        return self.h.i1[-1], {"inphase": self.h.i1[-1], "quadrature": self.h.q1[-1]}


class SineWave(HilbertDominantCycle):
    def __init__(self):
        super().__init__()
        self.det, self.phase = [], 0.0

    def step(self, x):
        h = self.h
        h.push(x)
        X = h.x
        t = len(X) - 1
        if t >= 6:
            adj = 0.075 * clamp(h.sp, 6.0, 50.0) + 0.54 if len(X) >= 50 else 1.665
            sm = (4 * X[t] + 3 * X[t - 1] + 2 * X[t - 2] + X[t - 3]) / 10
            self.det.append(detrend(sm, X, t, adj))
            d = len(self.det) - 1
            if d >= 6:
                q1 = ht(self.det, d) * adj
                i1 = self.det[d - 3]
                if abs(i1) > EPS:
                    self.phase = atan(q1 / i1)
        return sin(self.phase) if len(X) >= 50 else None


class HtDcPhase(HilbertDominantCycle):
    def step(self, x):
        if not self.h.push(x) or len(self.h.x) < 50:
            return None
        return self.h.dc_phase()


class HtTrendMode(HilbertDominantCycle):
    def __init__(self):
        super().__init__()
        self.itrend = []
        self.sine1 = self.lead1 = self.phase1 = 0.0
        self.days = 0

    def step(self, x):
        h = self.h
        if not h.push(x):
            return None
        phase = h.dc_phase()
        sine = sin(phase * 0.017453292519943295)
        lead = sin((phase + 45) * 0.017453292519943295)
        n = h.dc_period()
        s = -0.0
        for v in h.smooth[-n:]:
            s += v
        self.itrend.append(s / n)
        it = ([0.0, 0.0, 0.0] + self.itrend)[-4:]  # oldest first, missing ones read 0
        trendline = (4 * it[3] + 3 * it[2] + 2 * it[1] + it[0]) / 10
        mode = 1.0
        if (lead < sine and self.lead1 >= self.sine1) or (lead > sine and self.lead1 <= self.sine1):
            self.days = 0
            mode = 0.0
        self.days += 1
        if self.days < 0.5 * h.sp:
            mode = 0.0
        dp = phase - self.phase1
        if h.sp != 0 and 241.20000000000002 / h.sp < dp < 540 / h.sp:
            mode = 0.0
        if trendline != 0 and abs((h.smooth[-1] - trendline) / trendline) >= 0.015:
            mode = 1.0
        self.sine1, self.lead1, self.phase1 = sine, lead, phase
        return mode if len(h.x) >= 50 else None


MEMBERS = {
    c.__name__: c
    for c in (SuperSmoother, HighpassFilter, RoofingFilter, BandpassFilter, Decycler,
              DecyclerOscillator, InstantaneousTrendline, CyberneticCycle, CenterOfGravity,
              FisherTransform, InverseFisherTransform, Reflex, Trendflex, AdaptiveLaguerreFilter,
              EhlersStochastic, UniversalOscillator, EvenBetterSinewave, AutocorrelationPeriodogram,
              EmpiricalModeDecomposition, HilbertDominantCycle, AdaptiveCycle, HtPhasor, SineWave,
              HtDcPhase, HtTrendMode)
}
