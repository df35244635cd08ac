"""Restarting a live store from a snapshot: how fast a store becomes bytes and bytes a store again,
and what the restored store's first build costs (it replays every symbol's history once).

    python bench/snapshot_bench.py [--symbols 100] [--bars 100000] [--repeat 3]

The store holds S symbols x B random-walk bars and the twenty features of the columnar benchmark,
with "window": 1 as a live loop keeps it. Figures (best of --repeat): snapshot() and
FeatureStore.restore() in MB/s of snapshot bytes, save() and load() of a file, then the first
latest() (one thread) and the first build_table() (every usable core) of a restored store,
beside the same first build of the original store, whose data came in through push_table.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from columnar_bench import SPEC, make_frame  # noqa: E402

from ostrel_feature_store import FeatureStore  # noqa: E402


def best(repeat, fn):
    """(best wall seconds, best process CPU seconds, last result) of repeat runs of fn()."""
    wall, cpu, out = float("inf"), float("inf"), None
    for _ in range(repeat):
        out = None
        w0, c0 = time.perf_counter(), time.process_time()
        out = fn()
        wall, cpu = min(wall, time.perf_counter() - w0), min(cpu, time.process_time() - c0)
    return wall, cpu, out


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--symbols", type=int, default=100)
    ap.add_argument("--bars", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    spec = dict(SPEC, window=1)
    store = FeatureStore(json.dumps(spec))
    frame = make_frame(args.symbols, args.bars)
    store.push_table(frame)
    del frame
    w, c, _ = best(1, store.latest)
    print(f"{args.symbols} symbols x {args.bars} bars x {len(spec['features'])} features")
    print(f"  original store, first latest()        {w:7.3f} s wall {c:7.3f} s cpu")

    w, c, snap = best(args.repeat, store.snapshot)
    mb = len(snap) / 1e6
    print(f"  snapshot() {mb:8.1f} MB    {w:7.3f} s wall {c:7.3f} s cpu  {mb / c:8.0f} MB/s of cpu")
    w, c, copy = best(args.repeat, lambda: FeatureStore.restore(snap))
    print(f"  FeatureStore.restore()    {w:7.3f} s wall {c:7.3f} s cpu  {mb / c:8.0f} MB/s of cpu")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "store.snap")
        w, c, _ = best(args.repeat, lambda: store.save(path))
        print(f"  save() (fsync included)   {w:7.3f} s wall {c:7.3f} s cpu  {mb / w:8.0f} MB/s of wall")
        w, c, _ = best(args.repeat, lambda: FeatureStore.load(path))
        print(f"  FeatureStore.load()       {w:7.3f} s wall {c:7.3f} s cpu  {mb / w:8.0f} MB/s of wall")
    del snap

    # The first build of a restored store replays; a fresh restore for each figure.
    for label, first in [("latest() (1 thread)", lambda s: s.latest()),
                         ("build_table() (all cores)", lambda s: s.build_table())]:
        walls, cpus = [], []
        for _ in range(args.repeat):
            copy = None
            copy = FeatureStore.restore(store.snapshot())
            w, c, _ = best(1, lambda: first(copy))
            walls.append(w)
            cpus.append(c)
        print(f"  restored store, first {label:26} {min(walls):7.3f} s wall {min(cpus):7.3f} s cpu")
    w, c, _ = best(args.repeat, copy.latest)
    print(f"  restored store, next latest() (cached) {w * 1e6:7.1f} us")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
