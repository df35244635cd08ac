"""Every pair and cross-asset member and every performance and risk ratio, extras included, agrees
with the plain-Python reference in ``reference/pair_risk.py`` on long random series fed through
``build_batch`` with a reference feed: price walks and return series with flat runs, zero and
negative stretches, spikes and jumps between magnitudes; the reference moves with the close, on
its own, or stays flat for a while."""

from __future__ import annotations

import math
import os
import random
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from agreement import engine_rows, row_mismatches  # noqa: E402
from reference import pair_risk as ref  # noqa: E402

STEPS = 1200

# Small windows so that every window wraps and re-anchors many times; quadratic members get
# shorter series.
CASES = [
    ("Beta", [5]), ("PairwiseBeta", [4]), ("PearsonCorrelation", [6]),
    ("RollingCorrelation", [5]), ("RollingCovariance", [7]), ("BetaNeutralSpread", [5]),
    ("SpearmanCorrelation", [6]), ("KendallTau", [7]), ("DistanceSsd", [5]),
    ("HasbrouckInformationShare", [6]), ("LeadLagCrossCorrelation", [5, 2]),
    ("LeadLagCrossCorrelation", [2, 1]), ("Cointegration", [12, 2]), ("Cointegration", [6, 1]),
    ("GrangerCausality", [14, 2]), ("GrangerCausality", [5, 1]),
    ("KalmanHedgeRatio", [0.01, 0.5]), ("KalmanHedgeRatio", [1e-4, 1e-3]),
    ("PairSpreadZScore", [5, 4]), ("SpreadBollingerBands", [6, 2]),
    ("SpreadAr1Coefficient", [6]), ("OuHalfLife", [7]), ("SpreadHurst", [12]),
    ("VarianceRatio", [9, 3]), ("RelativeStrengthAB", [5, 4]), ("RelativeStrengthAB", [1, 1]),
    ("SharpeRatio", [6, 0.001]), ("M2Measure", [5, 0.001, 0.02]), ("InformationRatio", [6]),
    ("SortinoRatio", [7, 0.0]), ("UpsidePotentialRatio", [6, 0.001]),
    ("TreynorRatio", [5, 0.001]), ("Alpha", [6, 0.001]), ("CalmarRatio", [8]),
    ("SterlingRatio", [7]), ("BurkeRatio", [6]), ("MartinRatio", [5]), ("WinRate", [6]),
    ("ProfitFactor", [5]), ("OmegaRatio", [6, 0.001]), ("GainLossRatio", [4]),
    ("GainToPainRatio", [7]), ("Expectancy", [6]), ("KellyCriterion", [5]),
    ("ValueAtRisk", [9, 0.9]), ("ValueAtRisk", [5, 0.8]), ("ConditionalValueAtRisk", [10, 0.8]),
    ("ConditionalValueAtRisk", [5, 0.99]), ("TailRatio", [9]), ("CommonSenseRatio", [8]),
    ("KRatio", [8]), ("MaxDrawdown", [7]), ("AverageDrawdown", [9]), ("PainIndex", [6]),
    ("UlcerIndex", [5]), ("UlcerIndex", [1]), ("RecoveryFactor", []),
]
QUADRATIC = {"KendallTau": 600, "SpreadHurst": 600, "GrangerCausality": 600,
             "Cointegration": 600}


def price_walk(rng: random.Random, steps: int, scale: float) -> list[float]:
    """Prices with flat runs, spikes, sign flips, zero stretches and jumps in magnitude."""
    x, flat, out = scale, 0, []
    for _ in range(steps):
        u = rng.random()
        if flat:
            flat -= 1
        elif u < 0.03:
            flat = rng.randint(3, 30)
        elif u < 0.04:
            x *= rng.choice([8.0, 0.1, -1.0, 1e6, 1e-6])
        elif u < 0.045:
            x = 0.0
        elif x == 0.0:
            x = scale * rng.uniform(0.5, 1.5)
        else:
            x += abs(x) * rng.gauss(0, 0.02) + scale * rng.gauss(0, 0.002)
        x = max(-1.7e308, min(x, 1.7e308))
        out.append(x)
    return out


def return_series(rng: random.Random, steps: int) -> list[float]:
    """Period returns: small moves, runs of zeros and of one repeated value, crashes, spikes."""
    out, flat, r = [], 0, 0.0
    for _ in range(steps):
        u = rng.random()
        if flat:
            flat -= 1
        elif u < 0.03:
            flat, r = rng.randint(3, 25), rng.choice([0.0, 0.001, -0.002])
        elif u < 0.04:
            r = rng.choice([-0.9, -1.5, 3.0, 1e6, -1e8])
        else:
            r = rng.gauss(0.0005, 0.02)
        out.append(r)
    return out


def reference_of(rng: random.Random, xs: list[float], scale: float) -> list[float]:
    """A reference that tracks the close, wanders on its own, or stays flat, in stretches."""
    out, mode, left, own = [], 0, 0, scale
    for x in xs:
        if left == 0:
            mode, left = rng.randrange(3), rng.randint(5, 80)
        left -= 1
        if mode == 0:
            y = 0.5 * x + scale * rng.gauss(0, 0.01)
        elif mode == 1:
            own += abs(own) * rng.gauss(0, 0.02) + scale * rng.gauss(0, 0.001)
            y = own
        else:
            y = out[-1] if out else scale
        if rng.random() < 0.01:
            y = rng.choice([0.0, -y, y * 1e6])
        out.append(max(-1.7e308, min(y, 1.7e308)))
    return out


def document(closes, refs):
    """A series document: candles carrying the closes (some with low above high, which the close
    and pair members accept) and the reference feed's bars."""
    candles, bars = [], []
    for i, (c, y) in enumerate(zip(closes, refs)):
        hi, lo = (c, c) if i % 29 else (c - 1.0, c + 1.0)
        candles.append([i, c, hi, lo, c, 1.0])
        bars.append([i, y, y, y, y, 1.0])
    return {"candles": candles, "reference": bars}


RETURN_MEMBERS = {"SharpeRatio", "M2Measure", "InformationRatio", "SortinoRatio",
                  "UpsidePotentialRatio", "TreynorRatio", "Alpha", "CalmarRatio",
                  "SterlingRatio", "BurkeRatio", "MartinRatio", "WinRate", "ProfitFactor",
                  "OmegaRatio", "GainLossRatio", "GainToPainRatio", "Expectancy",
                  "KellyCriterion", "ValueAtRisk", "ConditionalValueAtRisk", "TailRatio",
                  "CommonSenseRatio", "KRatio"}


def compare(name, params, seed, steps):
    rng = random.Random("%s%s%d" % (name, params, seed))
    if name in RETURN_MEMBERS:
        closes = return_series(rng, steps)
        refs = return_series(rng, steps) if seed % 2 else [
            0.8 * r + rng.gauss(0, 0.005) for r in closes]
    else:
        scale = (1.0, 250.0, 1e9, 1e-6, 1e150)[seed % 5]
        closes = price_walk(rng, steps, scale)
        refs = reference_of(rng, closes, scale)
    extras = list(ref.EXTRAS.get(name, ()))
    want = ref.run(name, params, closes, refs)
    got = engine_rows(name, params, extras, document(closes, refs))
    assert len(got) == len(closes)
    return row_mismatches(got, want, extras)


@pytest.mark.parametrize("name,params", CASES, ids=["%s%s" % c for c in CASES])
def test_agrees_with_reference(name, params):
    steps = QUADRATIC.get(name, STEPS)
    for seed in range(5):
        bad = compare(name, params, seed, steps)
        assert not bad, "seed %d: %d disagreements, first %s" % (seed, len(bad), bad[:5])


def test_unbounded_ratios_render_as_missing():
    """A window of gains only gives +inf for profit factor, Omega and gain/loss; the table shows
    a missing cell, and the next window with a loss is finite again."""
    closes = [0.01, 0.02, 0.03, -0.01, 0.02]
    doc = document(closes, closes)
    for name, params in (("ProfitFactor", [3]), ("OmegaRatio", [3, 0.0]),
                         ("GainLossRatio", [3])):
        rows = engine_rows(name, params, [], doc)
        assert [r[0] for r in rows[:3]] == [None, None, None], name
        assert all(r[0] is not None and math.isfinite(r[0]) for r in rows[3:]), name


if __name__ == "__main__":
    # Wider sweep for investigation: python test_reference_pair_risk.py [seeds] [steps]
    seeds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    steps = int(sys.argv[2]) if len(sys.argv) > 2 else STEPS
    for name, params in CASES:
        for seed in range(seeds):
            bad = compare(name, params, seed, QUADRATIC.get(name, steps))
            if bad:
                print(name, params, "seed", seed, len(bad), bad[:3])
