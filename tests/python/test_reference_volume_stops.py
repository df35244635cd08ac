"""The volume and money-flow members and the trailing stops of the engine against the plain
reference implementations in ``reference/volume.py`` and ``reference/trailing_stops.py``, on long
random series with flat runs, zero volumes, gaps, spikes, magnitudes up to where products
overflow, timestamps crossing midnight before 1970, and invalid candles mixed in.

Values pass through the renderer, which rounds to 1e-8; cells agree to 1e-9 relative plus one
rendering step."""

from __future__ import annotations

import os
import random
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from agreement import candle_mismatches, multiplicative_walk_candles, walk_candles  # noqa: E402
from reference import trailing_stops, volume  # noqa: E402

VOLUME = [
    ("Obv", []), ("Adl", []), ("Wad", []), ("AdOscillator", []), ("VolumePriceTrend", []),
    ("Nvi", []), ("Pvi", []), ("TradeVolumeIndex", [0.0]), ("TradeVolumeIndex", [0.01]),
    ("BalanceOfPower", []), ("IntradayIntensity", []), ("MarketFacilitationIndex", []),
    ("Vwap", []), ("AnchoredVwap", []), ("SessionVwap", [0]), ("SessionVwap", [-330]),
    ("SessionVwap", [600]), ("RollingVwap", [20]), ("RollingVwap", [1]),
    ("ChaikinMoneyFlow", [20]), ("ChaikinMoneyFlow", [1]), ("ChaikinOscillator", [3, 10]),
    ("ChaikinOscillator", [1, 2]), ("Kvo", [34, 55]), ("Kvo", [1, 2]), ("Mfi", [14]),
    ("Mfi", [1]), ("TwiggsMoneyFlow", [21]), ("TwiggsMoneyFlow", [1]), ("ForceIndex", [13]),
    ("ForceIndex", [1]), ("EaseOfMovement", [14]), ("Tsv", [13]), ("VolumeOscillator", [5, 10]),
    ("Vzo", [14]), ("VolumeRsi", [14]), ("VolumeRsi", [1]), ("DemandIndex", [10]),
    ("BetterVolume", [20]), ("CandleVolume", [20]), ("Equivolume", [20]), ("Equivolume", [1]),
]
STOPS = [
    ("Psar", [0.02, 0.02, 0.2]), ("Psar", [0.5, 0.5, 0.5]),
    ("SarExt", [0, 0, 0.02, 0.02, 0.2, 0.02, 0.02, 0.2]),
    ("SarExt", [-5, 0.01, 0.01, 0.03, 0.25, 0.0, 0.01, 0.15]),
    ("SarExt", [3, 0.1, -0.1, 0.05, 0.3, 0.02, 0.02, 0.02]),
    ("AtrTrailingStop", [14, 3]), ("AtrTrailingStop", [1, 0.5]), ("AtrRatchet", [14, 3, 0.05]),
    ("AtrRatchet", [1, 1, 0.5]), ("ChandelierExit", [22, 3]), ("ChandelierExit", [1, 1]),
    ("ChandeKrollStop", [10, 1, 9]), ("ChandeKrollStop", [1, 2, 1]), ("SuperTrend", [10, 3]),
    ("SuperTrend", [1, 0.5]), ("VoltyStop", [14, 2]), ("VoltyStop", [1, 1]),
    ("YoyoExit", [14, 2]), ("YoyoExit", [1, 1]), ("KaseDevStop", [10, 2]),
    ("KaseDevStop", [2, 0.5]), ("ElderSafeZone", [10, 2.5]), ("ElderSafeZone", [1, 1]),
    ("HiLoActivator", [3]), ("HiLoActivator", [1]), ("ModifiedMaStop", [14]),
    ("ModifiedMaStop", [1]), ("Nrtr", [2]), ("Nrtr", [99.5]), ("DonchianStop", [20]),
    ("DonchianStop", [1]), ("PercentageTrailingStop", [5]), ("StepTrailingStop", [1]),
    ("StepTrailingStop", [0.37]), ("RenkoTrailingStop", [1]), ("RenkoTrailingStop", [0.05]),
    ("TimeBasedStop", [10]),
]
EXTRAS = {
    "CandleVolume": ["body", "width"], "Equivolume": ["height", "width"],
    "AtrRatchet": ["value", "direction"], "ChandelierExit": ["long_stop", "short_stop"],
    "ChandeKrollStop": ["stop_long", "stop_short"], "SuperTrend": ["value", "direction"],
    "KaseDevStop": ["value", "direction"], "ElderSafeZone": ["value", "direction"],
    "ModifiedMaStop": ["value", "direction"], "Nrtr": ["value", "direction"],
    "DonchianStop": ["stop_long", "stop_short"],
}
MEMBERS = {**volume.MEMBERS, **trailing_stops.MEMBERS}
CASES = VOLUME + STOPS


@pytest.mark.parametrize("name,params", CASES, ids=[f"{n}{p}" for n, p in CASES])
def test_engine_agrees_with_reference(name, params):
    rng = random.Random(f"{name}{params}")
    candles = multiplicative_walk_candles(rng, 3000)
    bad = candle_mismatches(MEMBERS, name, params, EXTRAS.get(name, []), candles, 1e-9)
    assert not bad, f"{len(bad)} disagreements, first (column, step, engine, reference): {bad[:3]}"


@pytest.mark.parametrize("name,params", CASES, ids=[f"{n}{p}" for n, p in CASES])
def test_engine_agrees_exactly_near_1e8(name, params):
    """Near 1e8 the rendering step is about one unit in the last place, so the evaluation order
    and the re-summation cadence must agree exactly; near 1 and across jumping magnitudes cells
    agree to 1e-9 relative."""
    rng = random.Random(f"walk{name}{params}")
    # Ease of movement scales by 1e8 / volume: near 1e8 its values pass 1e16, where the test's
    # emulation of the renderer's rounding is itself one rounding off; one part in 1e15 there.
    exact = 1e-15 if name == "EaseOfMovement" else 0.0
    for scale, rel in ((1e8, exact), (1.0, 1e-9), (None, 1e-9)):
        candles = walk_candles(rng, 2000, scale)
        bad = candle_mismatches(MEMBERS, name, params, EXTRAS.get(name, []), candles, rel)
        assert not bad, f"scale {scale}: {len(bad)} disagreements, first: {bad[:3]}"
