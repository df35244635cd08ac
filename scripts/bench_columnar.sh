#!/usr/bin/env bash
# Headline benchmark of the columnar interface (pandas in, pandas out) against a per-symbol loop
# over the peer batch library and over pandas-ta-classic, and against our own JSON round trip.
# The peers go into a separate environment, .venv-bench, never into .venv.
#   ./scripts/bench_columnar.sh [--sizes 10x50000,100x100000] [--methods ours,talib,...]
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
BENCH="$ROOT/.venv-bench"
[ -x "$BENCH/bin/python" ] || python3 -m venv "$BENCH"
"$BENCH/bin/python" -m pip install -q "scikit-build-core>=0.10" "cmake>=3.24" ninja numpy \
  "pandas>=2" "pyarrow>=14" ta-lib pandas-ta-classic
"$BENCH/bin/python" -m pip install -q --no-build-isolation --no-deps "$ROOT"
"$BENCH/bin/python" bench/columnar_bench.py "$@"
