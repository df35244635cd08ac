#!/usr/bin/env bash
# Fuzzes the store's entry points (specification and command sequences) with libFuzzer under
# AddressSanitizer + UndefinedBehaviorSanitizer.
#   ./scripts/fuzz.sh [seconds]      run for that long (default 600)
#   ./scripts/fuzz.sh --merge-seeds  add to fuzz/seeds the recorded inputs (build/fuzz/recorded,
#                                    made by scripts/fuzz_seeds.py) that reach new code
# Builds build/fuzz with clang (installed when missing), runs from the seeds in fuzz/seeds (and
# the recorded inputs, when present) and keeps the growing corpus in build/fuzz/corpus; a
# crashing input is written to build/fuzz/. FUZZ_JOBS sets the number of parallel jobs (1).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MODE=run
SECONDS_TO_RUN=600
if [ "${1:-}" = "--merge-seeds" ]; then MODE=merge; elif [ -n "${1:-}" ]; then SECONDS_TO_RUN="$1"; fi
need_apt=()
command -v clang++ >/dev/null 2>&1 || need_apt+=(clang)
command -v ninja >/dev/null 2>&1 || need_apt+=(ninja-build)
command -v cmake >/dev/null 2>&1 || need_apt+=(cmake)
if [ ${#need_apt[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi
BUILD="$ROOT/build/fuzz"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_BUILD_FUZZ=ON -DOSTREL_SANITIZE=ON -DOSTREL_BUILD_MODULE=OFF -DOSTREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target command_fuzz -j "${BUILD_JOBS:-2}"
mkdir -p "$BUILD/corpus"
cd "$BUILD"
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if [ "$MODE" = merge ]; then
  [ -d "$BUILD/recorded" ] || { echo "no recorded inputs: run scripts/fuzz_seeds.py first" >&2; exit 1; }
  exec ./command_fuzz -merge=1 -max_len=65536 -rss_limit_mb=2048 -timeout=10 \
    "$ROOT/fuzz/seeds" "$BUILD/recorded"
fi
extra=()
[ -d "$BUILD/recorded" ] && extra+=("$BUILD/recorded")
# Several jobs write their output to fuzz-N.log here; one job writes to the terminal.
jobs=()
[ "${FUZZ_JOBS:-1}" -gt 1 ] && jobs=(-jobs="$FUZZ_JOBS" -workers="$FUZZ_JOBS")
./command_fuzz -max_total_time="$SECONDS_TO_RUN" -max_len=65536 -rss_limit_mb=2048 \
  -timeout=10 "${jobs[@]}" -dict="$ROOT/fuzz/json.dict" -print_final_stats=1 \
  corpus "$ROOT/fuzz/seeds" "${extra[@]}"
