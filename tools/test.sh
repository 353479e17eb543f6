#!/usr/bin/env bash
# Builds everything with AddressSanitizer + UndefinedBehaviorSanitizer and runs every test,
# then does the same on the Release build as shipped (tools/test_release.sh): Qt is not
# instrumented, so a use of a deleted widget inside the toolkit crashes only there.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
(cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMIRVAL_SANITIZE=ON -DMIRVAL_WERROR=ON -DMIRVAL_TESTS=ON -DMIRVAL_BENCH=ON -DMIRVAL_FUZZ_DIR="$PWD/build/fuzz"
cmake --build build/asan
(
  cd build/asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  QT_QPA_PLATFORM=offscreen \
    ctest --output-on-failure -j "$(nproc)" --timeout 600
)
tools/test_release.sh
