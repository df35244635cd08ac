"""Every trend and range-oscillator member, extras included, agrees with the plain reference
implementations in ``reference/trend.py`` and ``reference/range_oscillators.py`` on long random
series (the random walks of the moving-average agreement test: flat runs, spikes, zero volumes,
non-positive closes, invalid candles, and a series that jumps between magnitudes from 1e-6 to
1e150). Cells agree exactly near 1e8 and to 1e-9 relative elsewhere."""

from __future__ import annotations

import os
import random
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from agreement import (  # noqa: E402
    candle_mismatches,
    multiplicative_walk_candles,
    walk_mismatches,
    without_timestamp,
)
from reference import range_oscillators as osc  # noqa: E402
from reference import trend  # noqa: E402

MEMBERS = {**trend.MEMBERS, **osc.MEMBERS}

EXTRAS = {
    "Adx": ["plus_di", "minus_di", "adx"],
    "Aroon": ["up", "down"],
    "Vortex": ["plus", "minus"],
    "ElderRay": ["bull_power", "bear_power"],
    "Alligator": ["jaw", "teeth", "lips"],
    "GatorOscillator": ["upper", "lower"],
    "TtmSqueeze": ["squeeze", "momentum"],
    "Rwi": ["high", "low"],
    "ZigZag": ["swing", "direction"],
    "Stochastic": ["k", "d"],
    "KasePermissionStochastic": ["fast", "slow"],
    "WaveTrend": ["wt1", "wt2"],
}

# Small periods so every window wraps and every re-summation cadence comes round many times;
# the shortest legal lengths where a member has a special case.
CASES = [
    ("PlusDm", [5]), ("MinusDm", [5]), ("PlusDi", [7]), ("MinusDi", [7]), ("Dx", [6]),
    ("Dx", [1]), ("Adx", [5]), ("Adx", [1]), ("Adxr", [4]), ("Aroon", [6]), ("Aroon", [1]),
    ("AroonOscillator", [9]), ("Vortex", [7]), ("ChoppinessIndex", [6]), ("ChoppinessIndex", [2]),
    ("VerticalHorizontalFilter", [8]), ("VerticalHorizontalFilter", [1]),
    ("TrendStrengthIndex", [9]), ("TrendStrengthIndex", [2]), ("Qstick", [5]), ("TtmTrend", [4]),
    ("ElderRay", [6]), ("ElderImpulse", [5, 3, 7, 4]), ("Alligator", [8, 5, 3]),
    ("Alligator", [1, 3, 2]), ("GatorOscillator", [8, 5, 3]), ("TtmSqueeze", [8, 2.0, 1.5]),
    ("TtmSqueeze", [2, 1.0, 1.0]), ("Rwi", [8]), ("Rwi", [2]), ("ZigZag", [0.05]),
    ("ZigZag", [0.5]),
    ("Stochastic", [7, 3]), ("Stochastic", [1, 1]), ("Smi", [6, 3, 4]), ("Smi", [1, 1, 1]),
    ("StochasticCci", [6]), ("KasePermissionStochastic", [6, 3]), ("WilliamsR", [7]),
    ("Cci", [9]), ("Cci", [1]), ("AdaptiveCci", [8]), ("AdaptiveCci", [2]),
    ("UltimateOscillator", [3, 5, 9]), ("UltimateOscillator", [9, 1, 4]),
    ("AwesomeOscillator", [3, 8]), ("AwesomeOscillatorHistogram", [3, 8, 2]),
    ("AcceleratorOscillator", [3, 8, 4]), ("Rvi", [6]), ("Pgo", [7]),
    ("ProjectionOscillator", [6]), ("ProjectionOscillator", [2]), ("WaveTrend", [5, 7, 3]),
    ("Inertia", [5, 6]),
]


@pytest.mark.parametrize("name,params", CASES, ids=[f"{n}{p}" for n, p in CASES])
def test_engine_agrees_with_reference(name, params):
    for scale, bad in walk_mismatches(MEMBERS, name, params, EXTRAS.get(name, [])):
        assert not bad, (
            f"scale {scale}: {len(bad)} disagreements, "
            f"first (column, step, engine, reference): {bad[:3]}"
        )


@pytest.mark.parametrize("name,params", CASES, ids=[f"{n}{p}" for n, p in CASES])
def test_engine_agrees_on_extreme_magnitudes(name, params):
    """The multiplicative walk reaches both ends of the double range, with gaps and valid
    candles whose range overflows."""
    rng = random.Random(f"{name}{params}")
    candles = multiplicative_walk_candles(rng, 3000)
    bad = candle_mismatches(MEMBERS, name, params, EXTRAS.get(name, []), candles, 1e-9,
                            without_timestamp)
    assert not bad, f"{len(bad)} disagreements, first (column, step, engine, reference): {bad[:3]}"
