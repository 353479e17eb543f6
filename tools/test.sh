#!/usr/bin/env bash
# Builds everything with AddressSanitizer + UndefinedBehaviorSanitizer and runs every test.
# With --release: builds the Release configuration (no sanitizer) in build/rel and runs every
# test there; the toolkit is not instrumented, so only this build shows a use of a widget the
# toolkit has already deleted.
set -euo pipefail
cd "$(dirname "$0")/.."
release=0
case "${1:-}" in
  --release) release=1 ;;
  "") ;;
  *) echo "usage: tools/test.sh [--release]" >&2; exit 2 ;;
esac
tools/setup.sh
(cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
if [ "$release" = 1 ]; then
  cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVAL_TESTS=ON
  cmake --build build/rel
  cd build/rel
  QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j "$(nproc)" --timeout 600
  exit 0
fi
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMIRVAL_SANITIZE=ON -DMIRVAL_WERROR=ON -DMIRVAL_TESTS=ON -DMIRVAL_BENCH=ON
cmake --build build/asan
cd build/asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
QT_QPA_PLATFORM=offscreen \
  ctest --output-on-failure -j "$(nproc)" --timeout 600
