"""Plain, deliberately naive reference implementation of the candlestick recognisers.

Written from the pattern descriptions alone, without sharing code or structure with the engine:
every recogniser is one function over a list of (open, high, low, close) tuples, oldest first,
that spells its conditions out one by one. Members follow the conventions of
``moving_averages.py``: ``push((open, high, low, close, volume))`` returns ``None`` or
``(value, extras)``.
"""

from __future__ import annotations

from .common import Window, midpoint
from .moving_averages import Member


def rng_(k):
    return k[1] - k[2]


def body(k):
    return k[3] - k[0]


def upper(k):
    return k[1] - max(k[0], k[3])


def lower(k):
    return min(k[0], k[3]) - k[2]


def white(k):
    return k[0] < k[3]


def black(k):
    return k[0] > k[3]


def is_doji(k):
    return rng_(k) > 0 and abs(body(k)) <= 0.1 * rng_(k)


# --- shape measures and one-candle patterns ---------------------------------------------------


def body_size_pct(k):
    r = rng_(k)
    return 0.0 if r == 0 else abs(body(k)) / r


def close_vs_open(k):
    return 0.0 if k[0] == 0 else body(k) / k[0]


def shadow_ratio(k):
    r = rng_(k)
    return 0.0 if r == 0 else (upper(k) - lower(k)) / r


def doji(k):
    return 1 if is_doji(k) else 0


def long_legged(k):
    r = rng_(k)
    return is_doji(k) and upper(k) >= 0.3 * r and lower(k) >= 0.3 * r


def long_legged_doji(k):
    return 1 if long_legged(k) else 0


def rickshaw_man(k):
    if not long_legged(k):
        return 0
    pos = (midpoint(k[0], k[3]) - k[2]) / rng_(k)
    return 1 if 0.4 <= pos <= 0.6 else 0


def dragonfly_doji(k):
    r = rng_(k)
    return 1 if is_doji(k) and upper(k) <= 0.1 * r and lower(k) >= 0.5 * r else 0


def gravestone_doji(k):
    r = rng_(k)
    return -1 if is_doji(k) and lower(k) <= 0.1 * r and upper(k) >= 0.5 * r else 0


def takuri(k):
    r = rng_(k)
    return 1 if is_doji(k) and upper(k) <= 0.05 * r and lower(k) >= 0.7 * r else 0


def hammer_shape(k):
    b = abs(body(k))
    return k[1] > k[2] and body(k) != 0 and upper(k) <= b and lower(k) >= 2 * b


def inverted_shape(k):
    b = abs(body(k))
    return k[1] > k[2] and body(k) != 0 and lower(k) <= b and upper(k) >= 2 * b


def hammer(k):
    return 1 if hammer_shape(k) else 0


def hanging_man(k):
    return -1 if hammer_shape(k) else 0


def inverted_hammer(k):
    return 1 if inverted_shape(k) else 0


def shooting_star(k):
    return -1 if inverted_shape(k) else 0


def high_wave(k):
    r = rng_(k)
    return 1 if r > 0 and upper(k) >= 0.4 * r and lower(k) >= 0.4 * r else 0


def sign(x):
    return 1 if x > 0 else -1


def spinning_top(k):
    r, b = rng_(k), body(k)
    ok = (r > 0 and b != 0 and abs(b) <= 0.3 * r and upper(k) >= 2 * abs(b)
          and lower(k) >= 2 * abs(b))
    return sign(b) if ok else 0


def marubozu(k):
    r, b = rng_(k), body(k)
    ok = r > 0 and b != 0 and upper(k) <= 0.05 * r and lower(k) <= 0.05 * r
    return sign(b) if ok else 0


def closing_marubozu(k):
    o, h, lo, c = k
    r = rng_(k)
    if not (r > 0 and abs(body(k)) >= 0.7 * r):
        return 0
    if white(k) and h - c <= 0.05 * r:
        return 1
    if black(k) and c - lo <= 0.05 * r:
        return -1
    return 0


def opening_like(k, frac):
    o, h, lo, c = k
    r = rng_(k)
    if not (r > 0 and abs(body(k)) >= frac * r):
        return 0
    if white(k) and o - lo <= 0.05 * r:
        return 1
    if black(k) and h - o <= 0.05 * r:
        return -1
    return 0


def opening_marubozu(k):
    return opening_like(k, 0.7)


def belt_hold(k):
    return opening_like(k, 0.5)


# --- two candles ------------------------------------------------------------------------------


def doji_star(p, x):
    r, r1 = rng_(x), rng_(p)
    if not (r > 0 and r1 > 0 and abs(body(p)) >= 0.5 * r1 and abs(body(x)) <= 0.1 * r):
        return 0
    if black(p) and p[3] > max(x[0], x[3]):
        return 1
    if white(p) and p[3] < min(x[0], x[3]):
        return -1
    return 0


def engulfing(p, x):
    O1, C1 = p[0], p[3]
    O, C = x[0], x[3]
    if not (body(p) != 0 and abs(body(p)) < abs(body(x))):
        return 0
    if black(p) and white(x) and C >= O1 and O <= C1:
        return 1
    if white(p) and black(x) and C <= O1 and O >= C1:
        return -1
    return 0


def harami(p, x):
    O1, C1 = p[0], p[3]
    O, C = x[0], x[3]
    if not (body(x) != 0 and body(p) != 0 and abs(body(x)) < abs(body(p))):
        return 0
    if black(p) and white(x) and C <= O1 and O >= C1:
        return 1
    if white(p) and black(x) and O <= C1 and C >= O1:
        return -1
    return 0


def harami_cross(p, x):
    if is_doji(p) or not is_doji(x):
        return 0
    lo, hi = min(p[0], p[3]), max(p[0], p[3])
    if not (lo <= x[0] <= hi and lo <= x[3] <= hi):
        return 0
    if black(p):
        return 1
    if white(p):
        return -1
    return 0


def homing_pigeon(p, x):
    O1, C1 = p[0], p[3]
    O, C = x[0], x[3]
    return 1 if black(p) and black(x) and O <= O1 and C >= C1 and O1 - C1 > O - C else 0


def neck_base(p, x):
    O1, L1, C1 = p[0], p[2], p[3]
    r1 = rng_(p)
    return r1 > 0 and black(p) and O1 - C1 >= 0.5 * r1 and white(x) and x[0] < L1


def in_neck(p, x):
    O1, C1 = p[0], p[3]
    return -1 if neck_base(p, x) and C1 <= x[3] <= C1 + 0.1 * (O1 - C1) else 0


def on_neck(p, x):
    return -1 if neck_base(p, x) and abs(x[3] - p[2]) <= 0.05 * rng_(p) else 0


def thrusting(p, x):
    O1, C1 = p[0], p[3]
    return -1 if neck_base(p, x) and C1 + 0.1 * (O1 - C1) < x[3] < midpoint(O1, C1) else 0


def kicking(p, x):
    r1, r = rng_(p), rng_(x)
    if not (r1 > 0 and abs(body(p)) >= 0.95 * r1 and r > 0 and abs(body(x)) >= 0.95 * r):
        return 0
    if black(p) and white(x) and x[2] > p[1]:
        return 1
    if white(p) and black(x) and x[1] < p[2]:
        return -1
    return 0


def kicking_by_length(p, x):
    if kicking(p, x) == 0:
        return 0
    if abs(body(p)) >= abs(body(x)):
        return 1 if white(p) else -1
    return 1 if white(x) else -1


def matching_low(p, x):
    ok = black(p) and black(x) and abs(x[3] - p[3]) <= 0.05 * midpoint(rng_(p), rng_(x))
    return 1 if ok else 0


def piercing_dark_cloud(p, x):
    O1, H1, L1, C1 = p
    O, C = x[0], x[3]
    m1 = midpoint(O1, C1)
    if black(p) and white(x) and O < L1 and m1 < C < O1:
        return 1
    if white(p) and black(x) and O > H1 and O1 < C < m1:
        return -1
    return 0


def counterattack(p, x):
    r1, r = rng_(p), rng_(x)
    if not (abs(body(p)) >= 0.5 * r1 and abs(body(x)) >= 0.5 * r):
        return 0
    if not abs(x[3] - p[3]) <= 0.05 * (r1 + r) / 2:
        return 0
    if white(x) and black(p):
        return 1
    if black(x) and white(p):
        return -1
    return 0


def separating_lines(p, x):
    O, H, L, C = x
    r, r1 = rng_(x), rng_(p)
    if not (r > 0 and r1 > 0 and abs(O - p[0]) <= 0.05 * r1 and abs(body(x)) >= 0.5 * r):
        return 0
    if white(x) and black(p) and O - L <= 0.05 * r:
        return 1
    if black(x) and white(p) and H - O <= 0.05 * r:
        return -1
    return 0


def tweezer(p, x):
    L1, L = p[2], x[2]
    if abs(L - L1) <= 0.001 * max(abs(L), abs(L1)):
        return 1
    H1, H = p[1], x[1]
    if abs(H - H1) <= 0.001 * max(abs(H), abs(H1)):
        return -1
    return 0


# --- three candles ----------------------------------------------------------------------------


def abandoned_baby(a, b, c):
    O2, H2, L2, C2 = b
    if not abs(C2 - O2) <= 0.001 * max(abs(O2), abs(C2)):
        return 0
    if black(a) and H2 < a[2] and white(c) and c[2] > H2:
        return 1
    if white(a) and L2 > a[1] and black(c) and c[1] < L2:
        return -1
    return 0


def advance_block(a, b, c):
    O1, H1, L1, C1 = a
    O2, H2, L2, C2 = b
    O3, H3, L3, C3 = c
    if not (white(a) and white(b) and white(c)):
        return 0
    if not (O1 <= O2 <= C1 < C2 and O2 <= O3 <= C2 < C3):
        return 0
    if not (body(c) < body(b) < body(a)):
        return 0
    return -1 if H3 - C3 > 0 and H2 - C2 <= H3 - C3 else 0


def downside_gap_three_methods(a, b, c):
    O1, C1 = a[0], a[3]
    O2, C2 = b[0], b[3]
    O3, C3 = c[0], c[3]
    ok = black(a) and black(b) and O2 < C1 and white(c) and C2 < O3 < O2 and C1 < C3 < O1
    return -1 if ok else 0


def evening_doji_star(a, b, c):
    O1, C1 = a[0], a[3]
    r1, r2 = rng_(a), rng_(b)
    ok = (r1 > 0 and r2 > 0 and white(a) and C1 - O1 >= 0.5 * r1
          and abs(body(b)) <= 0.1 * r2 and C1 < min(b[0], b[3])
          and min(b[0], b[3]) > max(c[0], c[3]) and black(c)
          and c[3] < C1 - 0.3 * (C1 - O1))
    return -1 if ok else 0


def morning_doji_star(a, b, c):
    O1, C1 = a[0], a[3]
    r1, r2 = rng_(a), rng_(b)
    ok = (r1 > 0 and r2 > 0 and black(a) and O1 - C1 >= 0.5 * r1
          and abs(body(b)) <= 0.1 * r2 and C1 > max(b[0], b[3])
          and min(c[0], c[3]) > max(b[0], b[3]) and white(c)
          and c[3] > C1 + 0.3 * (O1 - C1))
    return 1 if ok else 0


def morning_evening_star(a, b, c):
    if not (body(a) != 0 and body(c) != 0):
        return 0
    if not (2 * abs(body(b)) <= abs(body(a)) and 2 * abs(body(b)) <= abs(body(c))):
        return 0
    m1 = midpoint(a[0], a[3])
    if black(a) and white(c) and c[3] > m1:
        return 1
    if white(a) and black(c) and c[3] < m1:
        return -1
    return 0


def gap_side_by_side_white(a, b, c):
    r2 = rng_(b)
    b2, b3 = body(b), body(c)
    if not (r2 > 0 and white(b) and white(c) and abs(c[0] - b[0]) <= 0.1 * r2):
        return 0
    if not (b2 <= 2 * b3 and b3 <= 2 * b2):
        return 0
    if min(b[0], b[3]) > max(a[0], a[3]):
        return 1
    if min(a[0], a[3]) > max(b[0], b[3]):
        return -1
    return 0


def hikkake(a, b, c):
    if not (b[1] < a[1] and b[2] > a[2]):
        return 0
    if c[1] < b[1] and c[2] < b[2]:
        return 1
    if c[1] > b[1] and c[2] > b[2]:
        return -1
    return 0


def hikkake_modified(a, b, c):
    if not (b[1] < a[1] and b[2] > a[2]):
        return 0
    if c[1] < b[1] and c[2] < b[2] and c[3] > b[2]:
        return 1
    if c[1] > b[1] and c[2] > b[2] and c[3] < b[1]:
        return -1
    return 0


def identical_three_crows(a, b, c):
    C1, O2, C2, O3, C3 = a[3], b[0], b[3], c[0], c[3]
    ok = (black(a) and black(b) and black(c) and C1 > C2 > C3
          and abs(O2 - C1) <= 0.001 * max(abs(O2), abs(C1))
          and abs(O3 - C2) <= 0.001 * max(abs(O3), abs(C2)))
    return -1 if ok else 0


def stalled_pattern(a, b, c):
    r1, r2, r3 = rng_(a), rng_(b), rng_(c)
    ok = (r1 > 0 and r2 > 0 and r3 > 0 and white(a) and white(b) and white(c)
          and a[3] < b[3] < c[3] and body(a) >= 0.5 * r1 and body(b) >= 0.5 * r2
          and body(c) <= 0.3 * r3 and c[0] >= b[3] - 0.1 * r2)
    return -1 if ok else 0


def stick_sandwich(a, b, c):
    ok = black(a) and white(b) and b[2] > a[3] and black(c) and abs(c[3] - a[3]) <= 0.1 * rng_(a)
    return 1 if ok else 0


def tasuki_gap(a, b, c):
    O1, C1, O2, C2, O3, C3 = a[0], a[3], b[0], b[3], c[0], c[3]
    if white(a) and white(b) and O2 > C1 and black(c) and O2 < O3 < C2:
        return 1 if C1 < C3 < O2 else 0
    if black(a) and black(b) and O2 < C1 and white(c) and C2 < O3 < O2:
        return -1 if O2 < C3 < C1 else 0
    return 0


def three_inside(a, b, c):
    O1, C1, O2, C2, C3 = a[0], a[3], b[0], b[3], c[3]
    if not (body(a) != 0 and body(b) != 0 and abs(body(b)) < abs(body(a))):
        return 0
    if black(a) and white(b) and O2 >= C1 and C2 <= O1 and white(c) and C3 > O1:
        return 1
    if white(a) and black(b) and O2 <= C1 and C2 >= O1 and black(c) and C3 < O1:
        return -1
    return 0


def three_outside(a, b, c):
    O1, C1, O2, C2, C3 = a[0], a[3], b[0], b[3], c[3]
    if not (body(a) != 0 and abs(body(a)) < abs(body(b))):
        return 0
    if black(a) and white(b) and O2 <= C1 and C2 >= O1 and white(c) and C3 > C2:
        return 1
    if white(a) and black(b) and O2 >= C1 and C2 <= O1 and black(c) and C3 < C2:
        return -1
    return 0


def three_soldiers_or_crows(a, b, c):
    O1, C1, O2, C2, O3, C3 = a[0], a[3], b[0], b[3], c[0], c[3]
    if white(a) and white(b) and white(c) and O1 <= O2 <= C1 < C2 and O2 <= O3 <= C2 < C3:
        return 1
    if black(a) and black(b) and black(c) and O1 >= O2 >= C1 > C2 and O2 >= O3 >= C2 > C3:
        return -1
    return 0


def three_stars_in_south(a, b, c):
    O1, H1, L1, C1 = a
    O2, H2, L2, C2 = b
    O3, H3, L3, C3 = c
    t = 0.001 * max(abs(H3), abs(L3))
    ok = (black(a) and black(b) and black(c) and O1 - C1 <= C1 - L1
          and C1 <= O2 <= O1 and C2 > C1 and L2 > L1 and O2 - C2 < O1 - C1
          and H3 < H2 and L3 > L2 and H3 - O3 <= t and C3 - L3 <= t)
    return 1 if ok else 0


def tower_top_bottom(a, b, c):
    r1, r2, r3 = rng_(a), rng_(b), rng_(c)
    if not (r1 > 0 and abs(body(a)) / r1 >= 0.5):
        return 0
    if r2 > 0 and abs(body(b)) / r2 > 0.3:
        return 0
    if not (r3 > 0 and abs(body(c)) / r3 >= 0.5):
        return 0
    if white(a) and black(c):
        return -1
    if black(a) and white(c):
        return 1
    return 0


def tristar(a, b, c):
    if not (is_doji(a) and is_doji(b) and is_doji(c)):
        return 0
    m1, m2, m3 = (midpoint(k[0], k[3]) for k in (a, b, c))
    if m2 > m1 and m2 > m3:
        return -1
    if m2 < m1 and m2 < m3:
        return 1
    return 0


def two_crows(a, b, c):
    ok = (white(a) and black(b) and b[3] > a[3] and black(c) and b[3] < c[0] < b[0]
          and a[0] < c[3] < a[3])
    return -1 if ok else 0


def unique_three_river(a, b, c):
    ok = (black(a) and a[0] - a[3] >= 0.5 * rng_(a) and black(b) and b[0] <= a[0]
          and b[3] >= a[3] and b[2] < a[2] and white(c) and body(c) <= 0.3 * rng_(c)
          and c[1] <= b[3])
    return 1 if ok else 0


def upside_gap_three_methods(a, b, c):
    ok = (white(a) and white(b) and b[0] > a[3] and black(c) and b[0] < c[0] < b[3]
          and a[0] < c[3] < a[3])
    return 1 if ok else 0


def upside_gap_two_crows(a, b, c):
    ok = white(a) and black(b) and b[3] > a[3] and black(c) and c[0] > b[0] and a[3] < c[3] < b[3]
    return -1 if ok else 0


# --- four and five candles --------------------------------------------------------------------


def concealing_baby_swallow(k1, k2, k3, k4):
    for k in (k1, k2):
        r = rng_(k)
        if not (black(k) and r > 0 and k[1] - k[0] <= 0.05 * r and k[3] - k[2] <= 0.05 * r):
            return 0
    ok = black(k3) and k3[0] < k2[3] < k3[1] and black(k4) and k4[0] > k3[1] and k4[3] < k3[2]
    return 1 if ok else 0


def three_line_strike(k1, k2, k3, k4):
    O1, C1, O2, C2, O3, C3, O4, C4 = k1[0], k1[3], k2[0], k2[3], k3[0], k3[3], k4[0], k4[3]
    if (white(k1) and white(k2) and white(k3) and O1 <= O2 <= C1 < C2 and O2 <= O3 <= C2 < C3
            and black(k4) and O4 > C3 and C4 < O1):
        return 1
    if (black(k1) and black(k2) and black(k3) and O1 >= O2 >= C1 > C2 and O2 >= O3 >= C2 > C3
            and white(k4) and O4 < C3 and C4 > O1):
        return -1
    return 0


def breakaway(k1, k2, k3, k4, k5):
    if (black(k1) and black(k2) and k2[0] < k1[3] and k3[1] < k2[1] and k3[2] < k2[2]
            and k4[1] < k3[1] and k4[2] < k3[2] and black(k4) and white(k5)
            and k2[0] < k5[3] < k1[3]):
        return 1
    if (white(k1) and white(k2) and k2[0] > k1[3] and k3[1] > k2[1] and k3[2] > k2[2]
            and k4[1] > k3[1] and k4[2] > k3[2] and white(k4) and black(k5)
            and k1[3] < k5[3] < k2[0]):
        return -1
    return 0


def falling_three_methods(k1, k2, k3, k4, k5):
    r1 = rng_(k1)
    if not (r1 > 0 and black(k1) and k1[0] - k1[3] >= 0.5 * r1):
        return 0
    for k in (k2, k3, k4):
        if not (abs(body(k)) < k1[0] - k1[3] and k[1] <= k1[1] and k[2] >= k1[2]):
            return 0
    return -1 if black(k5) and k5[3] < k1[3] else 0


def rising_three_methods(k1, k2, k3, k4, k5):
    r1 = rng_(k1)
    if not (r1 > 0 and white(k1) and k1[3] - k1[0] >= 0.5 * r1):
        return 0
    for k in (k2, k3, k4):
        if not (abs(body(k)) < k1[3] - k1[0] and k[1] <= k1[1] and k[2] >= k1[2]):
            return 0
    return 1 if white(k5) and k5[3] > k1[3] else 0


def ladder_bottom(k1, k2, k3, k4, k5):
    ok = (black(k1) and black(k2) and black(k3) and k1[0] > k2[0] > k3[0]
          and k1[3] > k2[3] > k3[3] and black(k4) and k4[0] < k4[1] and white(k5)
          and k5[0] > k4[0])
    return 1 if ok else 0


def mat_hold(k1, k2, k3, k4, k5):
    r1 = rng_(k1)
    if not (r1 > 0 and white(k1)):
        return 0
    B1 = k1[3] - k1[0]
    if not B1 >= 0.5 * r1:
        return 0
    if not all(abs(body(k)) <= 0.5 * B1 for k in (k2, k3, k4)):
        return 0
    if not k1[3] < min(k2[0], k2[3]):
        return 0
    if not min(k2[2], k3[2], k4[2]) > k1[3] - 0.5 * B1:
        return 0
    return 1 if white(k5) and k5[3] > max(k1[1], k2[1], k3[1], k4[1]) else 0


# --- members ----------------------------------------------------------------------------------


class Recogniser(Member):
    """k candles, answered from the k-th valid candle on."""

    candle_input = True
    k = 1
    rule = staticmethod(doji)

    def __init__(self):
        self.win = Window(self.k)

    def on_candle(self, candle):
        o, h, lo, c, _v = candle[-5:]
        if not self.win.push((o, h, lo, c)):
            return None
        return float(self.rule(*self.win.v))


def recogniser(name, k, rule):
    return type(name, (Recogniser,), {"k": k, "rule": staticmethod(rule)})


class LineMember(Member):
    """LongLine / ShortLine: the mean of the five previous ranges."""

    candle_input = True
    long = True

    def __init__(self):
        self.ranges = []

    def on_candle(self, candle):
        o, h, lo, c, _v = candle[-5:]
        r = h - lo
        out = None
        if len(self.ranges) == 5:
            s = -0.0
            for x in self.ranges:
                s += x
            avg = s / 5
            b = c - o
            hit = (r > avg) if self.long else (r < avg)
            out = (1.0 if b > 0 else -1.0) if hit and abs(b) >= 0.5 * r else 0.0
            self.ranges.pop(0)
        self.ranges.append(r)
        return out


class LongLine(LineMember):
    long = True


class ShortLine(LineMember):
    long = False


class WindowShapeMember(Member):
    candle_input = True
    top = True

    def __init__(self, n):
        self.n = int(n)
        self.closes = Window(self.n)

    def on_candle(self, candle):
        c = candle[-2]
        if not self.closes.push(c):
            return None
        w = self.closes.v
        ext = max(w) if self.top else min(w)
        u = w.index(ext)
        q = self.n // 4
        inside = q <= u < self.n - q
        if self.top:
            return -1.0 if c < w[0] and inside and c < ext else 0.0
        return 1.0 if c > w[0] and inside and c > ext else 0.0


class DumplingTop(WindowShapeMember):
    top = True


class FryPanBottom(WindowShapeMember):
    top = False


ONE = {
    "BodySizePct": body_size_pct, "CloseVsOpen": close_vs_open, "ShadowRatio": shadow_ratio,
    "Doji": doji, "LongLeggedDoji": long_legged_doji, "RickshawMan": rickshaw_man,
    "DragonflyDoji": dragonfly_doji, "GravestoneDoji": gravestone_doji, "Takuri": takuri,
    "Hammer": hammer, "HangingMan": hanging_man, "InvertedHammer": inverted_hammer,
    "ShootingStar": shooting_star, "HighWave": high_wave, "SpinningTop": spinning_top,
    "Marubozu": marubozu, "ClosingMarubozu": closing_marubozu,
    "OpeningMarubozu": opening_marubozu, "BeltHold": belt_hold,
}
TWO = {
    "DojiStar": doji_star, "Engulfing": engulfing, "Harami": harami,
    "HaramiCross": harami_cross, "HomingPigeon": homing_pigeon, "InNeck": in_neck,
    "OnNeck": on_neck, "Thrusting": thrusting, "Kicking": kicking,
    "KickingByLength": kicking_by_length, "MatchingLow": matching_low,
    "PiercingDarkCloud": piercing_dark_cloud, "Counterattack": counterattack,
    "SeparatingLines": separating_lines, "Tweezer": tweezer,
}
THREE = {
    "AbandonedBaby": abandoned_baby, "AdvanceBlock": advance_block,
    "DownsideGapThreeMethods": downside_gap_three_methods, "EveningDojiStar": evening_doji_star,
    "MorningDojiStar": morning_doji_star, "MorningEveningStar": morning_evening_star,
    "GapSideBySideWhite": gap_side_by_side_white, "Hikkake": hikkake,
    "HikkakeModified": hikkake_modified, "IdenticalThreeCrows": identical_three_crows,
    "StalledPattern": stalled_pattern, "StickSandwich": stick_sandwich, "TasukiGap": tasuki_gap,
    "ThreeInside": three_inside, "ThreeOutside": three_outside,
    "ThreeSoldiersOrCrows": three_soldiers_or_crows, "ThreeStarsInSouth": three_stars_in_south,
    "TowerTopBottom": tower_top_bottom, "Tristar": tristar, "TwoCrows": two_crows,
    "UniqueThreeRiver": unique_three_river, "UpsideGapThreeMethods": upside_gap_three_methods,
    "UpsideGapTwoCrows": upside_gap_two_crows,
}
FOUR = {"ConcealingBabySwallow": concealing_baby_swallow, "ThreeLineStrike": three_line_strike}
FIVE = {
    "Breakaway": breakaway, "FallingThreeMethods": falling_three_methods,
    "RisingThreeMethods": rising_three_methods, "LadderBottom": ladder_bottom,
    "MatHold": mat_hold,
}

MEMBERS: dict = {}
for _k, _table in ((1, ONE), (2, TWO), (3, THREE), (4, FOUR), (5, FIVE)):
    for _name, _rule in _table.items():
        MEMBERS[_name] = recogniser(_name, _k, _rule)
MEMBERS.update(LongLine=LongLine, ShortLine=ShortLine, DumplingTop=DumplingTop,
               FryPanBottom=FryPanBottom)
