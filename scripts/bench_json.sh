#!/usr/bin/env bash
# Benchmarks JSON in and text out: decode MB/s of candle documents (arrays, objects, with books
# and trades) by the bulk scanner and by the general reader, next to CPython's json.loads on the
# same texts; the number conversion alone; render MB/s of JSON and CSV; then the peak memory of
# one build_batch of 10^6 candles against its input and output sizes.
# Extra arguments go to the C++ benchmark (--symbols S --candles N).
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
export PATH="$VENV/bin:$PATH"
cmake -S . -B build/bench-data -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_BUILD_BENCH=ON \
  -DOSTREL_BUILD_MODULE=OFF >/dev/null
cmake --build build/bench-data --target json_io_bench >/dev/null
./build/bench-data/bench/json_io_bench --python "$PY" "$@"
for form in arrays objects; do
  "$PY" bench/peak_memory.py --candles 100000 --symbols 10 --form "$form"
done
