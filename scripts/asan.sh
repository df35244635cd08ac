#!/usr/bin/env bash
# Builds the engine and its C++ tests with AddressSanitizer + UndefinedBehaviorSanitizer (the
# `dev` preset) and runs them. Part of the test suite; also usable on its own.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$ROOT"
[ -f /usr/include/gtest/gtest.h ] || apt_install libgtest-dev
CMAKE="$VENV/bin/cmake"
[ -x "$CMAKE" ] || CMAKE=cmake
export PATH="$VENV/bin:$PATH"
"$CMAKE" --preset dev >/dev/null
"$CMAKE" --build build/asan --target ostrel_tests
# Every C++ test but the allocation bound, which replaces operator new as the sanitizer runtimes
# do and runs in the optimised build (ostrel_alloc_tests).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build/asan/ostrel_tests --gtest_brief=1
