"""Every candlestick recogniser agrees with the plain reference implementation in
``reference/candles.py`` through build_batch: on the shared random walks (flat runs, spikes,
invalid candles, magnitudes from 1e-6 to 1e150), and on a walk over whole-number prices where
inclusive and strict comparisons are decided exactly at their thresholds, with the motifs of the
rarest patterns (and their near misses) spliced in. On that walk every recogniser must also
answer each code it can answer, so a pattern that silently never fires is caught."""

from __future__ import annotations

import os
import random
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from agreement import candle_mismatches, walk_mismatches, without_timestamp  # noqa: E402
from reference import candles as ref  # noqa: E402

WINDOW_SHAPES = ("DumplingTop", "FryPanBottom")
MEASURES = ("BodySizePct", "CloseVsOpen", "ShadowRatio")

CASES = [(name, []) for name in sorted(ref.MEMBERS) if name not in WINDOW_SHAPES]
CASES += [(name, [n]) for name in WINDOW_SHAPES for n in (5, 8, 21)]

# Members that only ever answer one sign; all other recognisers answer both.
ONE_SIGN = {
    1: ["Doji", "LongLeggedDoji", "RickshawMan", "DragonflyDoji", "Takuri", "Hammer",
        "InvertedHammer", "HighWave", "HomingPigeon", "MatchingLow", "MorningDojiStar",
        "StickSandwich", "ThreeStarsInSouth", "UniqueThreeRiver", "UpsideGapThreeMethods",
        "ConcealingBabySwallow", "RisingThreeMethods", "LadderBottom", "MatHold", "FryPanBottom"],
    -1: ["GravestoneDoji", "HangingMan", "ShootingStar", "InNeck", "OnNeck", "Thrusting",
         "AdvanceBlock", "DownsideGapThreeMethods", "EveningDojiStar", "IdenticalThreeCrows",
         "StalledPattern", "TwoCrows", "UpsideGapTwoCrows", "FallingThreeMethods", "DumplingTop"],
}

# Hand-made sequences of patterns a random walk seldom or never forms: each fires on its last
# candle, and the near miss after it (one price tick away) must not.
MOTIFS = [
    [(1100, 1100, 1000, 1000), (1000, 1000, 900, 900), (890, 910, 860, 870),
     (920, 925, 850, 855)],  # concealing baby swallow
    [(1100, 1100, 1000, 1000), (1000, 1000, 900, 900), (890, 910, 860, 870),
     (910, 925, 850, 855)],  # near miss: opens at the third high
    [(1000, 1055, 995, 1050), (1050, 1105, 1045, 1100), (1100, 1155, 1095, 1150),
     (1160, 1165, 990, 999)],  # three line strike, +1
    [(1050, 1055, 995, 1000), (1000, 1005, 945, 950), (950, 955, 895, 900),
     (890, 1060, 885, 1051)],  # three line strike, -1
    [(1050, 1055, 995, 1000), (1000, 1005, 945, 950), (950, 955, 895, 900),
     (890, 1060, 885, 1050)],  # near miss: closes at the first open
    [(1100, 1100, 1040, 1050), (1040, 1045, 990, 1000), (1000, 1040, 980, 990),
     (990, 1035, 970, 975), (980, 1050, 975, 1049)],  # breakaway, +1
    [(1000, 1060, 1000, 1050), (1060, 1110, 1055, 1100), (1100, 1120, 1060, 1110),
     (1110, 1130, 1070, 1120), (1120, 1125, 1050, 1055)],  # breakaway, -1
    [(1000, 1060, 1000, 1050), (1060, 1110, 1055, 1100), (1100, 1120, 1060, 1110),
     (1110, 1130, 1070, 1120), (1120, 1125, 1050, 1060)],  # near miss: closes at the gap
    [(1100, 1100, 900, 1000), (1050, 1060, 950, 1010),
     (1040, 1041, 1020, 1020)],  # three stars in the south
    [(1100, 1100, 900, 1000), (1050, 1060, 950, 1010), (1040, 1042, 1020, 1020)],  # near miss
    [(1000, 1100, 1000, 1100), (1120, 1130, 1105, 1110), (1110, 1120, 1070, 1090),
     (1090, 1100, 1060, 1070), (1070, 1140, 1065, 1131)],  # mat hold
    [(1000, 1100, 1000, 1100), (1120, 1130, 1105, 1110), (1110, 1120, 1070, 1090),
     (1090, 1100, 1050, 1070), (1070, 1140, 1065, 1131)],  # near miss: deep pullback
    [(1100, 1105, 1040, 1050), (1080, 1085, 1020, 1030), (1060, 1065, 1000, 1010),
     (1000, 1020, 980, 990), (1001, 1050, 1000, 1040)],  # ladder bottom
    [(1100, 1105, 1040, 1050), (1080, 1085, 1020, 1030), (1060, 1065, 1000, 1010),
     (1000, 1020, 980, 990), (1000, 1050, 1000, 1040)],  # near miss
    [(1000, 1105, 995, 1100), (1050, 1145, 1045, 1140),
     (1100, 1185, 1095, 1180)],  # advance block
    [(1000, 1105, 995, 1100), (1050, 1145, 1045, 1140), (1100, 1184, 1095, 1180)],  # near miss
    [(1100, 1100, 1040, 1050), (1040, 1045, 990, 1000),
     (1020, 1065, 1015, 1060)],  # downside gap three methods
    [(1100, 1100, 1040, 1050), (1040, 1045, 990, 1000), (1020, 1065, 1015, 1050)],  # near miss
    [(1000, 1100, 1000, 1090), (1050, 1150, 1050, 1140),
     (1130, 1250, 1120, 1160)],  # stalled pattern
    [(1000, 1100, 1000, 1090), (1050, 1150, 1050, 1140), (1129, 1250, 1120, 1160)],  # near miss
    [(1000, 1100, 1000, 1090), (1120, 1125, 1095, 1100), (1110, 1112, 1080, 1089)],  # two crows
    [(1000, 1100, 1000, 1090), (1120, 1125, 1095, 1100), (1110, 1112, 1080, 1090)],  # near miss
]


def grid_candles(seed: int, steps: int) -> list[list[float]]:
    """A walk over whole-number prices near 1000 with dojis, shadowless candles, invalid candles
    and the motifs spliced in at random places."""
    rng = random.Random(seed)
    p = 1000
    out: list[list[float]] = []
    motifs = [m for m in MOTIFS for _ in range(3)]
    at = sorted(rng.sample(range(steps), len(motifs)))
    for ts in range(steps):
        if at and ts == at[0]:
            at.pop(0)
            for o, h, lo, c in motifs.pop(rng.randrange(len(motifs))):
                out.append([len(out), o, h, lo, c, 1.0])
            continue
        p += rng.choice([-6, -3, -2, -1, 0, 1, 2, 3, 6])
        o = p + rng.randint(-4, 4)
        c = o if rng.random() < 0.1 else p + rng.randint(-4, 4)
        h = max(o, c) + rng.choice([0, 0, 1, 2, 4, 8])
        lo = min(o, c) - rng.choice([0, 0, 1, 2, 4, 8])
        if rng.random() < 0.02:
            h, lo = lo - 1, h + 1  # invalid: never enters a history
        out.append([len(out), float(o), float(h), float(lo), float(c), 1.0])
    return out


GRID = grid_candles(19, 12000)


@pytest.mark.parametrize("name,params", CASES, ids=[f"{n}{p}" for n, p in CASES])
def test_engine_agrees_with_reference_on_random_walks(name, params):
    for scale, bad in walk_mismatches(ref.MEMBERS, name, params, []):
        assert not bad, (
            f"scale {scale}: {len(bad)} disagreements, "
            f"first (column, step, engine, reference): {bad[:3]}"
        )


@pytest.mark.parametrize("name,params", CASES, ids=[f"{n}{p}" for n, p in CASES])
def test_engine_agrees_on_whole_number_prices_and_every_code_occurs(name, params):
    bad = candle_mismatches(ref.MEMBERS, name, params, [], GRID, 0.0, without_timestamp)
    assert not bad, f"{len(bad)} disagreements, first (column, step, engine, reference): {bad[:3]}"
    if name in MEASURES:
        return
    member = ref.MEMBERS[name](*params)
    seen = set()
    for candle in GRID:
        got = member.push(without_timestamp(candle))
        if got is not None:
            seen.add(got[0])
    want = {1.0, -1.0}
    for code, names in ONE_SIGN.items():
        if name in names:
            want = {float(code)}
    assert want <= seen, f"{name} never answered {sorted(want - seen)}"
    assert seen <= want | {0.0}, f"{name} answered {sorted(seen - want - {0.0})}"
