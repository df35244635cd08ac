"""The sequential-counting members of the engine, extras included, against the plain reference
implementation in ``reference/sequential.py`` on long random series: flat runs (equal closes
clear setups), spikes, zero volumes, non-positive closes, invalid candles, gaps, and ranges that
overflow. Counts and signals agree exactly; prices to the renderer's rounding."""

from __future__ import annotations

import os
import random
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from agreement import candle_mismatches, multiplicative_walk_candles, walk_mismatches  # noqa: E402
from reference import sequential as ref  # noqa: E402

EXTRAS = {
    "TdSequential": ["setup", "countdown", "direction"],
    "TdLines": ["resistance", "support"],
    "TdRiskLevel": ["buy_risk", "sell_risk"],
    "TdRangeProjection": ["high", "low"],
    "TdMovingAverage": ["st1", "st2"],
}

# Short lengths so setups complete, flip and recycle many times over a series; the usual lengths
# once each.
CASES = [
    ("TdSetup", [4, 9]), ("TdSetup", [1, 2]), ("TdSetup", [2, 1]),
    ("TdCountdown", [4, 9, 2, 13]), ("TdCountdown", [1, 2, 1, 3]), ("TdCountdown", [3, 2, 5, 4]),
    ("TdCombo", [4, 9, 2, 13]), ("TdCombo", [1, 2, 1, 3]), ("TdCombo", [2, 3, 4, 2]),
    ("TdSequential", [4, 9, 2, 13]), ("TdSequential", [1, 2, 1, 3]),
    ("TdSequential", [5, 2, 1, 2]),
    ("TdLines", [4, 9]), ("TdLines", [1, 2]), ("TdLines", [2, 1]),
    ("TdRiskLevel", [4, 9]), ("TdRiskLevel", [1, 2]), ("TdRiskLevel", [3, 1]),
    ("TdDWave", [2]), ("TdDWave", [1]), ("TdDWave", [5]),
    ("TdDeMarker", [14]), ("TdDeMarker", [1]),
    ("TdPressure", [14]), ("TdPressure", [1]),
    ("TdRei", [8]), ("TdRei", [1]),
    ("TdRangeProjection", []),
    ("TdMovingAverage", [5, 13]), ("TdMovingAverage", [1, 2]),
    ("TdOpen", []), ("TdClop", []), ("TdClopwin", []), ("TdCamouflage", []),
    ("TdDifferential", []), ("TdPropulsion", []), ("TdTrap", []),
]


@pytest.mark.parametrize("name,params", CASES, ids=[f"{n}{p}" for n, p in CASES])
def test_engine_agrees_with_reference(name, params):
    fields = EXTRAS.get(name, [])
    for scale, bad in walk_mismatches(ref.MEMBERS, name, params, fields):
        assert not bad, (
            f"scale {scale}: {len(bad)} disagreements, "
            f"first (column, step, engine, reference): {bad[:3]}"
        )
    candles = multiplicative_walk_candles(random.Random(f"{name}{params}"), 3000)
    bad = candle_mismatches(ref.MEMBERS, name, params, fields, candles, 1e-9)
    assert not bad, f"{len(bad)} disagreements, first (column, step, engine, reference): {bad[:3]}"
