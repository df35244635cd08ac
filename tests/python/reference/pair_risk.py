"""Plain-Python reference of the pair and cross-asset members and of the performance and risk
ratios, written from their definitions step by step (lists instead of rings, every window sum
from -0.0 oldest first). Pair members take (x, y) = (close, reference value).

The window cores with stated re-summation (rolling sum, rolling moments) come from the
statistics reference; the co-moments, the solver and the members are written out here."""

from __future__ import annotations

import math

from .common import INF, NAN, RollingMean, div, fma, ln, plain_sum, sqrt
from .momentum import RsiCore
from .statistics import RollingMoments, RollingSum, quantile


def floor0(v):
    return 0.0 if v < 0 else v  # NaN stays NaN


def clamp1(v):
    return 1.0 if v > 1 else (-1.0 if v < -1 else v)


def sample_variance(m: RollingMoments) -> float:
    """(S2 - N d^2) / (N - 1) with one fused multiply-add, floored at 0; a flat window has none."""
    if m.constant():
        return 0.0
    n = m.n
    d = m.s[0] / n
    return floor0(fma(float(n), -(d * d), m.s[1]) / (n - 1))


def moments_mean(m: RollingMoments) -> float:
    return m.stats()[0]


def moments_var(m: RollingMoments) -> float:
    return m.stats()[1]


class CoMoments:
    """Population co-moments of the last n pairs from five sums shifted by anchors."""

    def __init__(self, n):
        self.n, self.win, self.ku, self.kv = n, [], None, None
        self.su = self.sv = self.suu = self.svv = self.suv = -0.0
        self.count = 0

    def push(self, u, v):
        if len(self.win) == self.n:
            ou, ov = self.win.pop(0)
            du, dv = ou - self.ku, ov - self.kv
            self.su -= du
            self.sv -= dv
            self.suu -= du * du
            self.svv -= dv * dv
            self.suv -= du * dv
        self.win.append((u, v))
        if self.ku is None:
            self.ku, self.kv = u, v
        du, dv = u - self.ku, v - self.kv
        self.su += du
        self.sv += dv
        self.suu += du * du
        self.svv += dv * dv
        self.suv += du * dv
        self.count += 1
        if self.count == self.n:
            c = len(self.win)
            self.ku = plain_sum(p[0] for p in self.win) / c
            self.kv = plain_sum(p[1] for p in self.win) / c
            self.su = self.sv = self.suu = self.svv = self.suv = -0.0
            for pu, pv in self.win:
                du, dv = pu - self.ku, pv - self.kv
                self.su += du
                self.sv += dv
                self.suu += du * du
                self.svv += dv * dv
                self.suv += du * dv
            self.count = 0

    def full(self):
        return len(self.win) == self.n

    def stats(self):
        """(mean_u, mean_v, var_u, var_v, cov); a flat coordinate has no spread at all, whatever
        residue the shifted sums hold."""
        n = self.n
        du, dv = self.su / n, self.sv / n
        mu, mv = self.ku + du, self.kv + dv
        vu, vv = floor0(self.suu / n - du * du), floor0(self.svv / n - dv * dv)
        cov = self.suv / n - du * dv
        cu = all(p[0] == self.win[-1][0] for p in self.win)
        cv = all(p[1] == self.win[-1][1] for p in self.win)
        if cu:
            mu, vu, cov = self.win[-1][0], 0.0, 0.0
        if cv:
            mv, vv, cov = self.win[-1][1], 0.0, 0.0
        return mu, mv, vu, vv, cov


def correlation(a, b):
    n = len(a)
    ma, mb = plain_sum(a) / n, plain_sum(b) / n
    sab = saa = sbb = -0.0
    for x, y in zip(a, b):
        sab += (x - ma) * (y - mb)
        saa += (x - ma) * (x - ma)
        sbb += (y - mb) * (y - mb)
    prod = (saa / n) * (sbb / n)
    if prod == 0:
        return 0.0
    return clamp1(div(sab / n, sqrt(prod)))


def lstsq(rows, targets):
    """Normal equations without pivoting: (b, xtx) or None when a pivot is below 1e-12."""
    k = len(rows[0])
    xtx = [[-0.0] * k for _ in range(k)]
    xty = [-0.0] * k
    for x, y in zip(rows, targets):
        for i in range(k):
            for j in range(k):
                xtx[i][j] += x[i] * x[j]
            xty[i] += x[i] * y
    b = solve(xtx, xty)
    return None if b is None else (b, xtx)


def solve(m, rhs):
    k = len(rhs)
    a = [row[:] for row in m]
    r = rhs[:]
    for c in range(k):
        p = a[c][c]
        if abs(p) < 1e-12:
            return None
        for i in range(c + 1, k):
            f = div(a[i][c], p)
            for j in range(c, k):
                a[i][j] -= f * a[c][j]
            r[i] -= f * r[c]
    z = [0.0] * k
    for i in range(k - 1, -1, -1):
        s = r[i]
        for j in range(i + 1, k):
            s -= a[i][j] * z[j]
        z[i] = div(s, a[i][i])
    return z


def dot(x, b):
    s = -0.0
    for xi, bi in zip(x, b):
        s += xi * bi
    return s


# ---------------------------------------------------------------------------------------------
# Pair members: push(x, y) -> None | value | (value, extras dict)


class Differ:
    def __init__(self, log):
        self.prev, self.log = None, log

    def push(self, x, y):
        if self.prev is None:
            self.prev = (x, y)
            return None
        px, py = self.prev
        self.prev = (x, y)
        if self.log:
            return ln(div(x, px)), ln(div(y, py))
        return x - px, y - py


class CoMember:
    def __init__(self, kind, n):
        self.kind, self.m = kind, CoMoments(n)
        self.d = None
        if kind in ("RollingCorrelation", "RollingCovariance"):
            self.d = Differ(False)
        if kind == "PairwiseBeta":
            self.d = Differ(True)

    def push(self, x, y):
        if self.kind == "PairwiseBeta" and not (x > 0 and y > 0):
            return None
        uv = (x, y) if self.d is None else self.d.push(x, y)
        if uv is None:
            return None
        self.m.push(*uv)
        if not self.m.full():
            return None
        mu, mv, vu, vv, cov = self.m.stats()
        k = self.kind
        if k in ("Beta", "PairwiseBeta"):
            return 0.0 if vv == 0 else div(cov, vv)
        if k in ("PearsonCorrelation", "RollingCorrelation"):
            prod = vu * vv
            return 0.0 if prod == 0 else clamp1(div(cov, sqrt(prod)))
        if k == "RollingCovariance":
            return cov
        beta = 0.0 if vv == 0 else div(cov, vv)
        alpha = mu - beta * mv
        return x - (beta * y + alpha)


def avg_ranks(v):
    order = sorted(range(len(v)), key=lambda i: v[i])
    ranks = [0.0] * len(v)
    i = 0
    while i < len(v):
        j = i
        while j + 1 < len(v) and v[order[j + 1]] == v[order[i]]:
            j += 1
        for k in range(i, j + 1):
            ranks[order[k]] = ((i + 1) + (j + 1)) / 2
        i = j + 1
    return ranks


class Windowed:
    def __init__(self, n):
        self.n, self.w = n, []

    def add(self, item):
        self.w.append(item)
        if len(self.w) > self.n:
            self.w.pop(0)
        return len(self.w) == self.n


class Spearman(Windowed):
    def push(self, x, y):
        if not self.add((x, y)):
            return None
        return correlation(avg_ranks([p[0] for p in self.w]), avg_ranks([p[1] for p in self.w]))


def sgn_of(a, b):
    """sign(b - a), also where the difference overflows."""
    return (b > a) - (b < a)


class Kendall(Windowed):
    def push(self, x, y):
        if not self.add((x, y)):
            return None
        n = self.n
        c = d = tx = ty = 0
        for i in range(n):
            for j in range(i + 1, n):
                sx = sgn_of(self.w[i][0], self.w[j][0])
                sy = sgn_of(self.w[i][1], self.w[j][1])
                tx += sx == 0
                ty += sy == 0
                if sx * sy > 0:
                    c += 1
                elif sx * sy < 0:
                    d += 1
        n0 = n * (n - 1) // 2
        prod = float(n0 - tx) * float(n0 - ty)
        if prod == 0:
            return 0.0
        return clamp1((c - d) / math.sqrt(prod))


class DistanceSsd(Windowed):
    def push(self, x, y):
        if not self.add((x, y)):
            return None
        x0, y0 = self.w[0]
        if x0 == 0 or y0 == 0:
            return 0.0
        s = -0.0
        for a, b in self.w:
            d = a / x0 - b / y0
            s += d * d
        return s


class Hasbrouck:
    def __init__(self, n):
        self.d = Differ(False)
        self.sums = [RollingSum(n) for _ in range(4)]
        self.n = n

    def push(self, x, y):
        ch = self.d.push(x, y)
        if ch is None:
            return None
        dx, dy = ch
        for s, v in zip(self.sums, (dx, dy, dx * dx, dy * dy)):
            s.push(v)
        if len(self.sums[0].win) < self.n:
            return None
        n = self.n
        mx, my = self.sums[0].sum / n, self.sums[1].sum / n
        vx = floor0(self.sums[2].sum / n - mx * mx)
        vy = floor0(self.sums[3].sum / n - my * my)
        # equal changes over the window: no variance, whatever the running sums hold
        if all(v == self.sums[0].win[-1] for v in self.sums[0].win):
            vx = 0.0
        if all(v == self.sums[1].win[-1] for v in self.sums[1].win):
            vy = 0.0
        t = vx + vy
        if not t > 0:
            return 0.5
        return div(vx, t)


class LeadLag(Windowed):
    def __init__(self, w, m):
        super().__init__(w + 2 * m)
        self.W, self.M = w, m

    def corr(self, r):
        W, M = self.W, self.M
        xs = [p[0] for p in self.w[M:M + W]]
        ys = [p[1] for p in self.w[M + r:M + r + W]]
        return correlation(xs, ys)

    def push(self, x, y):
        if not self.add((x, y)):
            return None
        best = self.corr(0)
        for r in range(1, self.M + 1):
            prev = abs(best)
            back = self.corr(-r)
            if abs(back) > prev:
                best = back
            fwd = self.corr(r)
            if abs(fwd) > max(prev, abs(back)):
                best = fwd
        return best, {"correlation": best}


class Cointegration:
    def __init__(self, n, p):
        self.m, self.win, self.p = CoMoments(n), Windowed(n), p

    def push(self, x, y):
        self.m.push(x, y)
        self.win.add((x, y))
        if not self.m.full():
            return None
        mu, mv, _vu, vv, cov = self.m.stats()
        beta = 0.0 if vv == 0 else div(cov, vv)
        alpha = mu - beta * mv
        e = [a - (beta * b + alpha) for a, b in self.win.w]
        n, p = len(e), self.p
        k = p + 1
        rows, targets = [], []
        for t in range(p + 1, n):
            rows.append([e[t - 1]] + [e[t - j] - e[t - j - 1] for j in range(1, p + 1)])
            targets.append(e[t] - e[t - 1])
        adf = 0.0
        fit = lstsq(rows, targets)
        if fit is not None:
            b, xtx = fit
            ssr = -0.0
            for row, tgt in zip(rows, targets):
                r = tgt - dot(row, b)
                ssr += r * r
            s2 = div(ssr, float(n - k) - k)
            z = solve(xtx, [1.0] + [0.0] * (k - 1))
            if z is not None:
                v = s2 * z[0]
                adf = div(b[0], sqrt(v)) if v > 0 else 0.0
        return beta, {"hedge_ratio": beta, "spread": e[-1], "adf_stat": adf}


class Granger(Windowed):
    def __init__(self, n, lag):
        super().__init__(n)
        self.L = lag

    def ssr(self, full):
        L, w = self.L, self.w
        rows, tg = [], []
        for t in range(L, len(w)):
            row = [1.0] + [w[t - j][0] for j in range(1, L + 1)]
            if full:
                row += [w[t - j][1] for j in range(1, L + 1)]
            rows.append(row)
            tg.append(w[t][0])
        fit = lstsq(rows, tg)
        if fit is None:
            return None
        b = fit[0]
        s = -0.0
        for row, y in zip(rows, tg):
            r = y - dot(row, b)
            s += r * r
        return s

    def push(self, x, y):
        if not self.add((x, y)):
            return None
        r, u = self.ssr(False), self.ssr(True)
        if r is None or u is None:
            return 0.0
        L = float(self.L)
        T = float(len(self.w) - self.L)
        f = div(div(r - u, L), div(u, T - 2 * L - 1))
        return f if f > 0 else 0.0


class Kalman:
    def __init__(self, delta, r):
        self.q, self.r = delta / (1 - delta), r
        self.first = True
        self.b = self.a = 0.0
        self.p = [[0.0, 0.0], [0.0, 0.0]]

    def push(self, x, y):
        p = self.p
        if not self.first:
            p[0][0] += self.q
            p[1][1] += self.q
        self.first = False
        e = x - (self.b * y + self.a)
        ph = [p[0][0] * y + p[0][1], p[1][0] * y + p[1][1]]
        hp = [y * p[0][0] + p[1][0], y * p[0][1] + p[1][1]]
        s = (y * ph[0] + ph[1]) + self.r
        k = [div(ph[0], s), div(ph[1], s)]
        self.b = self.b + k[0] * e
        self.a = self.a + k[1] * e
        for i in range(2):
            for j in range(2):
                p[i][j] = p[i][j] - k[i] * hp[j]
        return self.b, {"hedge_ratio": self.b, "intercept": self.a, "spread": e}


class PairSpreadZ:
    def __init__(self, nb, nz):
        self.co, self.z = CoMoments(nb), RollingMoments(nz)

    def push(self, x, y):
        if not (x > 0 and y > 0):
            return None
        lx, ly = ln(x), ln(y)
        self.co.push(lx, ly)
        if not self.co.full():
            return None
        _mu, _mv, _vu, vv, cov = self.co.stats()
        beta = 0.0 if vv == 0 else div(cov, vv)
        s = lx - beta * ly
        self.z.push(s)
        if not self.z.full():
            return None
        mu, var = self.z.stats()[:2]
        return 0.0 if var == 0 else div(s - mu, sqrt(var))


class SpreadBands:
    def __init__(self, n, k):
        self.m, self.k = RollingMoments(n), k

    def push(self, x, y):
        s = x - y
        self.m.push(s)
        if not self.m.full():
            return None
        mid, var = self.m.stats()[:2]
        band = self.k * sqrt(var)
        up, lo = mid + band, mid - band
        pb = 0.5 if band == 0 else div(s - lo, up - lo)
        return mid, {"middle": mid, "upper": up, "lower": lo, "percent_b": pb}


class SpreadDiag(Windowed):
    def __init__(self, kind, n):
        super().__init__(n)
        self.kind = kind

    def push(self, x, y):
        if not self.add(x - y):
            return None
        s = self.w
        if self.kind == "SpreadHurst":
            return self.hurst(s)
        a = s[:-1]
        if self.kind == "SpreadAr1Coefficient":
            b = s[1:]
        else:
            b = [s[i + 1] - s[i] for i in range(len(s) - 1)]
        m = len(a)
        ma, mb = plain_sum(a) / m, plain_sum(b) / m
        sab = saa = -0.0
        for p, q in zip(a, b):
            sab += (p - ma) * (q - mb)
            saa += (p - ma) * (p - ma)
        var = saa / m
        if not var > 0:
            return 0.0
        lam = div(sab / m, var)
        if self.kind == "SpreadAr1Coefficient":
            return lam
        return div(-math.log(2.0), lam) if lam < 0 else 0.0

    @staticmethod
    def hurst(s):
        n = len(s)
        lx, ly = [], []
        for tau in range(1, n // 4 + 1):
            acc = -0.0
            for i in range(n - tau):
                d = s[i + tau] - s[i]
                acc += d * d
            msd = acc / (n - tau)
            if msd > 0:
                lx.append(math.log(tau))
                ly.append(ln(msd))
        if len(lx) < 2:
            return 0.5
        mx, my = plain_sum(lx) / len(lx), plain_sum(ly) / len(ly)
        sxy = sxx = -0.0
        for a, b in zip(lx, ly):
            sxy += (a - mx) * (b - my)
            sxx += (a - mx) * (a - mx)
        h = div(sxy, sxx) / 2
        return 1.0 if h > 1 else (0.0 if h < 0 else h)


class VarianceRatio(Windowed):
    def __init__(self, n, q):
        super().__init__(n)
        self.q = q

    def push(self, x, y):
        if not self.add(x - y):
            return None
        s = self.w
        d = [s[i + 1] - s[i] for i in range(len(s) - 1)]
        mu = plain_sum(d) / len(d)
        var1 = plain_sum((v - mu) * (v - mu) for v in d) / len(d)
        if var1 <= 0:
            return 1.0
        q = self.q
        devs = []
        for st in range(len(d) - q + 1):
            dev = plain_sum(d[st:st + q]) - q * mu
            devs.append(dev * dev)
        return div(plain_sum(devs) / len(devs), q * var1)


class RelativeStrength:
    def __init__(self, n, rn):
        self.ma, self.rsi = RollingMean(n), RsiCore(rn)

    def push(self, x, y):
        if y == 0:
            return None
        r = x / y
        if not math.isfinite(r):
            return None  # skipped by both the average and the RSI
        a, b = self.ma.push(r), self.rsi.push(r)
        if a is None or b is None:
            return None
        return r, {"ratio": r, "ratio_ma": a, "ratio_rsi": b}


# ---------------------------------------------------------------------------------------------
# Performance and risk: close members push(r), pair members push(x, y)


class MomentRatio:
    def __init__(self, kind, n, rf=0.0, bsd=0.0):
        self.kind, self.m, self.rf, self.bsd = kind, RollingMoments(n), rf, bsd

    def push(self, x, y=None):
        a = x if y is None else x - y
        self.m.push(a)
        if not self.m.full():
            return None
        var = sample_variance(self.m)
        if var == 0:
            return 0.0
        mu = moments_mean(self.m)
        if self.kind == "SharpeRatio":
            return div(mu - self.rf, sqrt(var))
        if self.kind == "M2Measure":
            return div(mu - self.rf, sqrt(var)) * self.bsd + self.rf
        return div(mu, sqrt(var))


class Sortino:
    def __init__(self, n, mar):
        self.s, self.mar, self.n = RollingSum(n), mar, n

    def push(self, r):
        self.s.push(r)
        if len(self.s.win) < self.n:
            return None
        dd = -0.0
        for v in self.s.win:
            if v < self.mar:
                dd += (v - self.mar) * (v - self.mar)
        dd = dd / self.n
        if dd == 0:
            return 0.0
        return div(self.s.sum / self.n - self.mar, sqrt(dd))


class Upside:
    def __init__(self, n, mar):
        self.u, self.d, self.mar, self.n = RollingSum(n), RollingSum(n), mar, n

    def push(self, r):
        e = r - self.mar
        self.u.push(e if e > 0 else 0.0)
        lo = e if e < 0 else 0.0
        self.d.push(lo * lo)
        if len(self.u.win) < self.n:
            return None
        # a window with no value below (above) the minimum has a tally of exactly 0
        down = self.d.sum if any(v > 0 for v in self.d.win) else 0.0
        up = self.u.sum if any(v > 0 for v in self.u.win) else 0.0
        dn = down / self.n
        if not dn > 0:
            return 0.0
        return div(up / self.n, sqrt(dn))


class Benchmark:
    def __init__(self, kind, n, rf):
        self.kind, self.m, self.rf = kind, CoMoments(n), rf

    def push(self, x, y):
        self.m.push(x, y)
        if not self.m.full():
            return None
        mu, mv, _vu, vv, cov = self.m.stats()
        if self.kind == "Alpha":
            if vv <= 0:
                return mu - self.rf
            beta = div(cov, vv)
            return mu - (self.rf + beta * (mv - self.rf))
        if vv <= 0:
            return 0.0
        beta = div(cov, vv)
        if beta == 0:
            return 0.0
        return div(mu - self.rf, beta)


def compounded(win):
    w = p = 1.0
    out = []
    for r in win:
        w = w * (1 + r)
        p = p if not w > p else w
        out.append(div(p - w, p))
    return out


class PathRatio:
    def __init__(self, kind, n):
        self.kind, self.n = kind, n
        self.s = RollingSum(n) if kind == "CalmarRatio" else None
        self.w = Windowed(n)

    def push(self, r):
        if self.s is not None:
            self.s.push(r)
        if not self.w.add(r):
            return None
        n = self.n
        dds = compounded(self.w.w)
        if self.kind == "CalmarRatio":
            mdd = 0.0
            for d in dds:
                if d > mdd:
                    mdd = d
            return 0.0 if mdd == 0 else div(self.s.sum / n, mdd)
        mean = plain_sum(self.w.w) / n
        if self.kind == "SterlingRatio":
            a = plain_sum(dds) / n
            return div(mean, a) if a > 0 else 0.0
        if self.kind == "BurkeRatio":
            q = plain_sum(d * d for d in dds)
            return div(mean, sqrt(q)) if q > 0 else 0.0
        m = plain_sum((100 * d) * (100 * d) for d in dds) / n
        return div(mean, sqrt(m)) if m > 0 else 0.0


def up_down(up, down):
    if down != 0:
        return div(up, down)
    return INF if up != 0 else 1.0


class TradeStat:
    def __init__(self, kind, n, mar=0.0):
        self.kind, self.n, self.mar, self.w = kind, n, mar, Windowed(n)
        self.s = RollingSum(n)
        self.l = RollingSum(n)
        self.c = RollingSum(n)

    def push(self, r):
        k, n = self.kind, self.n
        if k in ("WinRate", "GainToPainRatio", "Expectancy"):
            self.s.push(r)
            self.l.push(-r if r < 0 else 0.0)
            self.c.push(1.0 if (r > 0 if k == "WinRate" else r < 0) else 0.0)
            if len(self.s.win) < n:
                return None
            if k == "WinRate":
                return self.c.sum / n
            if k == "GainToPainRatio":
                losses = self.l.sum if any(v < 0 for v in self.s.win) else 0.0
                return div(self.s.sum, losses) if losses > 0 else 0.0
            if not self.c.sum > 0:
                return 0.0
            return div(self.s.sum / n, div(self.l.sum, self.c.sum))
        if not self.w.add(r):
            return None
        w = self.w.w
        if k == "OmegaRatio":
            g = plain_sum((v - self.mar) if v - self.mar > 0 else 0.0 for v in w)
            lo = plain_sum((self.mar - v) if self.mar - v > 0 else 0.0 for v in w)
            return up_down(g, lo)
        gains = [v for v in w if v > 0]
        losses = [-v for v in w if v < 0]
        G, L = plain_sum(gains), plain_sum(losses)
        g, l = len(gains), len(losses)
        if k == "ProfitFactor":
            return up_down(G, L)
        if k == "GainLossRatio":
            if l == 0:
                return INF if g > 0 else 1.0
            return div(G / g if g > 0 else 0.0, L / l)
        W = g / n
        if l == 0:
            return W
        if g == 0:
            return -1.0
        return W - div(1 - W, div(G / g, L / l))


class Tail:
    def __init__(self, kind, n, conf=0.0):
        self.kind, self.n, self.conf, self.w = kind, n, conf, Windowed(n)

    def push(self, r):
        if not self.w.add(r):
            return None
        w, n, k = self.w.w, self.n, self.kind
        if k == "ValueAtRisk":
            q = quantile(w, 1 - self.conf)
            return -q if -q > 0 else 0.0
        if k == "ConditionalValueAtRisk":
            kk = math.floor(n * (1 - self.conf))
            kk = max(kk, 1)
            s = plain_sum(sorted(w)[:kk])
            v = -(s / kk)
            return v if v > 0 else 0.0
        if k == "CommonSenseRatio":
            G = plain_sum(v for v in w if v > 0)
            L = plain_sum(-v for v in w if v < 0)
            if not L > 0:
                return 0.0
        q95, q05 = quantile(w, 0.95), quantile(w, 0.05)
        if q05 == 0:
            return 0.0
        tail = div(q95, abs(q05))
        if k == "TailRatio":
            return tail
        return div(tail * G, L)


class KRatio(Windowed):
    def push(self, r):
        if not self.add(r):
            return None
        n = self.n
        c, acc = [], -0.0
        for v in self.w:
            acc += v
            c.append(acc)
        tbar = (n + 1) / 2
        cbar = plain_sum(c) / n
        sxx = plain_sum((t - tbar) * (t - tbar) for t in range(1, n + 1))
        b = plain_sum((t - tbar) * (c[t - 1] - cbar) for t in range(1, n + 1)) / sxx
        a = cbar - tbar * b
        sse = plain_sum((c[t - 1] - (a + b * t)) * (c[t - 1] - (a + b * t))
                        for t in range(1, n + 1))
        if not sse > 0:
            return 0.0
        return div(b, sqrt(sse / (n - 2) / sxx))


def level_path(w):
    p = -INF
    out = []
    for x in w:
        p = x if x > p else p
        out.append(div(p - x, p) if p > 0 else None)
    return out


class LevelStat(Windowed):
    def __init__(self, kind, n):
        super().__init__(n)
        self.kind = kind

    def push(self, x):
        if not self.add(x):
            return None
        k = self.kind
        if k == "MaxDrawdown":
            m = 0.0
            for d in level_path(self.w):
                if d is not None and d > m:
                    m = d
            return m
        if k == "PainIndex":
            return plain_sum(0.0 if d is None else d for d in level_path(self.w)) / self.n
        # average drawdown: episodes below the running peak
        p, open_, contrib = -INF, False, []
        ep = tr = 0.0
        for v in self.w:
            if v >= p:
                p = v
                if open_:
                    if ep > 0:
                        contrib.append(div(ep - tr, ep))
                    open_ = False
            elif not open_:
                open_, ep, tr = True, p, v
            elif v < tr:
                tr = v
        if open_ and ep > 0:
            contrib.append(div(ep - tr, ep))
        return plain_sum(contrib) / len(contrib) if contrib else 0.0


class Ulcer:
    def __init__(self, n):
        self.n, self.closes, self.sq, self.count = n, [], RollingSum(n), 0

    def push(self, x):
        self.closes.append(x)
        if len(self.closes) > self.n:
            self.closes.pop(0)
        self.count += 1
        if self.count < self.n:
            return None
        m = max(self.closes)
        p = 0.0 if m == 0 else div((x - m) * 100, m)
        self.sq.push(p * p)
        if len(self.sq.win) < self.n:
            return None
        return sqrt(self.sq.sum / self.n)


class Recovery:
    def __init__(self):
        self.b = None
        self.p = self.d = 0.0

    def push(self, x):
        if self.b is None:
            self.b = self.p = x
        else:
            self.p = x if x > self.p else self.p
            if self.p > 0:
                dd = div(self.p - x, self.p)
                self.d = dd if dd > self.d else self.d
        if self.b == 0:
            return None
        if self.d == 0:
            return 0.0
        return div(div(x, self.b) - 1, self.d)


# ---------------------------------------------------------------------------------------------

CO = ("Beta", "PairwiseBeta", "PearsonCorrelation", "RollingCorrelation", "RollingCovariance",
      "BetaNeutralSpread")
PAIR = set(CO) | {
    "SpearmanCorrelation", "KendallTau", "DistanceSsd", "HasbrouckInformationShare",
    "LeadLagCrossCorrelation", "Cointegration", "GrangerCausality", "KalmanHedgeRatio",
    "PairSpreadZScore", "SpreadBollingerBands", "SpreadAr1Coefficient", "OuHalfLife",
    "SpreadHurst", "VarianceRatio", "RelativeStrengthAB", "InformationRatio", "TreynorRatio",
    "Alpha"}

EXTRAS = {
    "LeadLagCrossCorrelation": ["correlation"],
    "Cointegration": ["hedge_ratio", "spread", "adf_stat"],
    "KalmanHedgeRatio": ["hedge_ratio", "intercept", "spread"],
    "SpreadBollingerBands": ["middle", "upper", "lower", "percent_b"],
    "RelativeStrengthAB": ["ratio", "ratio_ma", "ratio_rsi"],
}


def make(name, params):
    if name in CO:
        return CoMember(name, *params)
    if name in ("SpreadAr1Coefficient", "OuHalfLife", "SpreadHurst"):
        return SpreadDiag(name, *params)
    if name in ("SharpeRatio", "M2Measure", "InformationRatio"):
        return MomentRatio(name, *params)
    if name in ("TreynorRatio", "Alpha"):
        return Benchmark(name, *params)
    if name in ("CalmarRatio", "SterlingRatio", "BurkeRatio", "MartinRatio"):
        return PathRatio(name, *params)
    if name in ("WinRate", "ProfitFactor", "OmegaRatio", "GainLossRatio", "GainToPainRatio",
                "Expectancy", "KellyCriterion"):
        return TradeStat(name, *params)
    if name in ("ValueAtRisk", "ConditionalValueAtRisk", "TailRatio", "CommonSenseRatio"):
        return Tail(name, *params)
    if name in ("MaxDrawdown", "PainIndex", "AverageDrawdown"):
        return LevelStat(name, *params)
    return {
        "SpearmanCorrelation": Spearman, "KendallTau": Kendall, "DistanceSsd": DistanceSsd,
        "HasbrouckInformationShare": Hasbrouck, "LeadLagCrossCorrelation": LeadLag,
        "Cointegration": Cointegration, "GrangerCausality": Granger, "KalmanHedgeRatio": Kalman,
        "PairSpreadZScore": PairSpreadZ, "SpreadBollingerBands": SpreadBands,
        "VarianceRatio": VarianceRatio, "RelativeStrengthAB": RelativeStrength,
        "SortinoRatio": Sortino, "UpsidePotentialRatio": Upside, "KRatio": KRatio,
        "UlcerIndex": Ulcer, "RecoveryFactor": Recovery,
    }[name](*params)


def run(name, params, closes, refs=None):
    """Per step None or {"": value, extra: value, ...}; refs holds the reference value of every
    step for the pair members."""
    member = make(name, params)
    out = []
    for i, c in enumerate(closes):
        if not math.isfinite(c):
            got = None
        elif name in PAIR:
            y = refs[i]
            got = None if y is None or not math.isfinite(y) else member.push(c, y)
        else:
            got = member.push(c)
        if got is not None and not isinstance(got, tuple):
            got = (got, {})
        out.append(None if got is None else {"": got[0], **got[1]})
    return out
