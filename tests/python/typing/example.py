"""A small user program; `mypy --strict` checks it against the package's types."""

import json

import ostrel_feature_store as ofs
from ostrel_feature_store import FeatureStore, IndicatorInfo, Table

spec = {
    "universe": ["A"],
    "features": [{"kind": "indicator", "name": "Sma", "params": [3]}],
}
store = FeatureStore(json.dumps(spec))
reply: str = store.command('{"cmd":"version"}')
version: str = FeatureStore.version() + ofs.__version__
table: Table = store.build_table(threads=1)
names: list[str] = table.columns + table.symbols
rows: int = table.rows
catalogue: list[IndicatorInfo] = ofs.indicators(family="bands", input="close")
warm: list[int] = [r["warmup"] or 0 for r in catalogue]
kinds: list[str] = [p["kind"] for r in catalogue for p in r["params"]]
text: str = ofs.describe("Sma")
warnings: list[str] = ofs.check_spec(spec) + ofs.check_spec(json.dumps(spec))
frame = ofs.build(spec, {"symbol": ["A"], "ts": [1]}, threads=2)
store.push_table(frame)
one = ofs.build(spec, {"ts": [1], "close": [1.0]}, symbol="A", align=False, strict=True)
category: type[ofs.FeatureStoreWarning] = ofs.DataWarning if one is None else ofs.SpecWarning
chart: object = ofs.plot(spec, {"symbol": ["A"]}, "A", "chart.svg", threads=1)
rsi = ofs.ta.rsi([1.0, 2.0, 3.0], period=2)
stream = ofs.Indicator("Sma", 3)
value: float | None = stream.update(1.0)
peeked: float | None = stream.peek(2.0)
fork: ofs.Indicator = stream.copy()
warmup: int = fork.warmup_period + len(fork.extras)
dataset: ofs.FeatureDataset = ofs.materialize(spec, frame, "features", overwrite=True, threads=1)
grown: ofs.FeatureDataset = ofs.FeatureDataset.open("features").append(frame, progress=print)
held: tuple[str, int, list[str]] = (grown.fingerprint, dataset.rows, dataset.symbols)
