"""Peak memory of one build_batch command against the size of its input and output texts.

    python bench/peak_memory.py [--candles N] [--symbols S] [--form arrays|objects] [--format json|csv]

Runs in a fresh process: builds the command text (random-walk candles), then sends it through
FeatureStore.command and reports the process's peak resident memory (ru_maxrss), the resident
memory before the command, the input and output sizes and the ratio peak / (input + output).
The target is a ratio of at most 2.
"""

from __future__ import annotations

import argparse
import json
import math
import random
import resource
import time

from ostrel_feature_store._ostrel_feature_store import FeatureStore

SPEC = {
    "universe": ["SYM0"],
    "features": [
        {"kind": "price", "field": "close"},
        {"kind": "price", "field": "volume"},
        {"kind": "indicator", "name": "Sma", "params": [20]},
        {"kind": "indicator", "name": "Ema", "params": [50]},
        {"kind": "indicator", "name": "Rsi", "params": [14]},
        {"kind": "indicator", "name": "Atr", "params": [14]},
        {"kind": "indicator", "name": "BollingerBands", "params": [20, 2], "field": "upper"},
    ],
    "warmup": "nan",
}


def rss_mib() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def command_text(symbols: int, candles: int, form: str, fmt: str) -> str:
    rng = random.Random(11)
    parts = []
    for s in range(symbols):
        p = 100.0 + 10 * s
        rows = []
        for i in range(candles):
            o = p
            c = max(1.0, o * math.exp(0.01 * rng.gauss(0, 1)))
            h, lo = max(o, c) + 0.01, min(o, c) - 0.01
            ts = 1700000000000 + 60000 * i
            if form == "arrays":
                rows.append(f"[{ts},{o:.2f},{h:.2f},{lo:.2f},{c:.2f},{1000 + i % 97}]")
            else:
                rows.append(
                    f'{{"ts":{ts},"open":{o:.2f},"high":{h:.2f},"low":{lo:.2f},'
                    f'"close":{c:.2f},"volume":{1000 + i % 97}}}'
                )
            p = c
        parts.append(f'"SYM{s}":[' + ",".join(rows) + "]")
    return '{"cmd":"build_batch","format":"' + fmt + '","data":{' + ",".join(parts) + "}}"


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--candles", type=int, default=100_000, help="candles per symbol")
    ap.add_argument("--symbols", type=int, default=10)
    ap.add_argument("--form", choices=["arrays", "objects"], default="arrays")
    ap.add_argument("--format", choices=["json", "csv"], default="json")
    a = ap.parse_args()
    store = FeatureStore(json.dumps(SPEC))
    text = command_text(a.symbols, a.candles, a.form, a.format)
    before = rss_mib()
    t0 = time.perf_counter()
    out = store.command(text)
    seconds = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    mib_in, mib_out = len(text) / 2**20, len(out) / 2**20
    print(
        f"{a.symbols} x {a.candles} candles ({a.form}, {a.format}): input {mib_in:.0f} MiB, "
        f"output {mib_out:.0f} MiB, resident before {before:.0f} MiB, peak {peak:.0f} MiB, "
        f"ratio {peak / (mib_in + mib_out):.2f}, {seconds:.2f} s wall"
    )


if __name__ == "__main__":
    main()
