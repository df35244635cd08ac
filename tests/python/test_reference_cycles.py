"""The cycle and signal-processing members, the regime labels, the price transforms and the
calendar members agree with the plain-Python references in ``reference/cycles.py`` and
``reference/transforms.py`` on long random series: multiplicative walks with flat runs, spikes,
jumps across magnitudes, zero and negative closes, invalid candles, and timestamps that cross
midnight, go back in time and start before 1970.

Values pass through the renderer, which rounds to 1e-8; cells agree to 1e-9 relative plus one
rendering step."""

from __future__ import annotations

import os
import random
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from agreement import candle_mismatches, multiplicative_walk_candles, walk_candles  # noqa: E402
from reference import cycles, transforms  # noqa: E402

MEMBERS = {**cycles.MEMBERS, **transforms.MEMBERS}

CASES = [
    ("SuperSmoother", [10]), ("SuperSmoother", [1]), ("HighpassFilter", [48]),
    ("HighpassFilter", [3]), ("RoofingFilter", [10, 48]), ("RoofingFilter", [1, 2]),
    ("BandpassFilter", [20, 0.3]), ("BandpassFilter", [5, 0.2]), ("Decycler", [60]),
    ("DecyclerOscillator", [30, 60]), ("InstantaneousTrendline", [20]),
    ("CyberneticCycle", [20]), ("CenterOfGravity", [10]), ("CenterOfGravity", [1]),
    ("FisherTransform", [10]), ("InverseFisherTransform", [0.01]), ("Reflex", [20]),
    ("Reflex", [1]), ("Trendflex", [20]), ("AdaptiveLaguerreFilter", [13]),
    ("AdaptiveLaguerreFilter", [4]), ("EhlersStochastic", [20]), ("UniversalOscillator", [20]),
    ("EvenBetterSinewave", [40, 10]), ("AutocorrelationPeriodogram", [8, 30]),
    ("EmpiricalModeDecomposition", [20, 0.5]), ("EmpiricalModeDecomposition", [2, 1]),
    ("HilbertDominantCycle", []), ("AdaptiveCycle", []), ("HtPhasor", []), ("SineWave", []),
    ("HtDcPhase", []), ("HtTrendMode", []),
    ("TypicalPrice", []), ("MedianPrice", []), ("AvgPrice", []), ("WeightedClose", []),
    ("HeikinAshi", []), ("SmoothedHeikinAshi", [5]), ("HeikinAshiOscillator", [5]),
    ("ThreeLineBreak", [3]), ("ThreeLineBreak", [1]), ("TrendLabel", [7]), ("TrendLabel", [2]),
    ("RegimeLabel", [5, 8]), ("RegimeLabel", [2, 2]), ("OvernightGap", [0]),
    ("OvernightGap", [-330]), ("OvernightIntradayReturn", [60]), ("TurnOfMonth", [2, 3, 0]),
    ("TurnOfMonth", [1, 0, 600]),
]
EXTRAS = {
    "HtPhasor": ["inphase", "quadrature"],
    "HeikinAshi": ["open", "high", "low", "close"],
    "SmoothedHeikinAshi": ["open", "high", "low", "close"],
    "OvernightIntradayReturn": ["overnight", "intraday"],
}
# The filters are recursive: near the top of the double range their sums overflow the same way
# in both implementations, and the walks jump there; the labels compare exactly.
EXACT = {"ThreeLineBreak", "TrendLabel", "RegimeLabel", "HtTrendMode"}


@pytest.mark.parametrize("name,params", CASES, ids=[f"{n}{p}" for n, p in CASES])
def test_engine_agrees_with_reference(name, params):
    rng = random.Random(f"{name}{params}")
    fields = EXTRAS.get(name, [])
    rel = 0.0 if name in EXACT else 1e-9
    candles = multiplicative_walk_candles(rng, 2500)
    bad = candle_mismatches(MEMBERS, name, params, fields, candles, rel)
    assert not bad, f"{len(bad)} disagreements, first (column, step, engine, reference): {bad[:3]}"
    # An additive walk near 1e8, where one rendering step is about one unit in the last place.
    candles = walk_candles(rng, 2000, 1e8)
    bad = candle_mismatches(MEMBERS, name, params, fields, candles, 0.0)
    assert not bad, f"near 1e8: {len(bad)} disagreements, first: {bad[:3]}"
