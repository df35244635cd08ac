"""Prints a digest of every indicator's full float64 values (example parameters, the main value
and every extra) over one symbol of the sample data, and writes the digest of each name to OUT.
Two builds of the package (two compilers, two platforms) agree bit for bit when the digests match.

    python scripts/value_digest.py SAMPLE.json OUT.json

One store holds the pushed steps (with every feed the sample has); each indicator is a set_spec
and a build_table(). Names whose feed the sample lacks are listed as such.
"""

import hashlib
import json
import sys

import numpy as np

import ostrel_feature_store as ofs
from ostrel_feature_store import FeatureStore

doc = next(iter(json.load(open(sys.argv[1])).values()))
store = FeatureStore(json.dumps({"universe": ["S"], "features": [{"kind": "price", "field": "close"}]}))
for i, c in enumerate(doc["candles"]):
    feeds = {"reference": doc["reference"][i][4], "deriv": doc["derivs"][i],
             "orderbook": doc["books"][i], "trades": doc["trades"][i]}
    store.command(json.dumps({"cmd": "push", "symbol": "S", "candle": c, "feeds": feeds}))
per = {}
for r in ofs.indicators():
    base = {"kind": "indicator", "name": r["name"], "params": r["example"]}
    feats = [base] + [{**base, "field": e} for e in r["extras"]]
    try:
        store.command(json.dumps({"cmd": "set_spec", "spec": {"universe": ["S"], "features": feats}}))
        vals = store.build_table().to_numpy()
    except ValueError:
        per[r["name"]] = "needs a feed the sample lacks"
        continue
    h = hashlib.sha256()
    for k, v in vals.items():
        if k not in ("symbol", "ts"):
            h.update(np.ascontiguousarray(v, dtype=np.float64).tobytes())
    per[r["name"]] = h.hexdigest()[:16]
total = hashlib.sha256("".join(k + per[k] for k in sorted(per)).encode()).hexdigest()
print(total, sum(v != "needs a feed the sample lacks" for v in per.values()), "names hashed")
json.dump(per, open(sys.argv[2], "w"), indent=0, sort_keys=True)
