#!/usr/bin/env bash
# Builds the Release configuration with its tests (no sanitizer, as shipped) and runs the
# tests there: Qt is not instrumented, so only this build shows a use of a deleted widget
# inside the toolkit as the crash the player would meet.
#
#   tools/test_release.sh [REGEX]
#
#   REGEX   only the tests whose names match (ctest -R); the whole suite without it
#
# Builds in build/rel. Exits with ctest's status.
set -euo pipefail
cd "$(dirname "$0")/.."
filter=${1:-}
tools/setup.sh
(cd tests/node && npm ci --no-audit --no-fund --loglevel=error)
# The fuzz targets are the same in both trees: built once, in the folder the sanitizer tree uses.
# Warnings fail the build: the shipped build is the first one a newcomer runs, and it is clean.
cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVAL_TESTS=ON -DMIRVAL_WERROR=ON \
  -DMIRVAL_FUZZ_DIR="$PWD/build/fuzz"
cmake --build build/rel
cd build/rel
arguments=(--output-on-failure -j "$(nproc)" --timeout 600)
[[ -n $filter ]] && arguments+=(-R "$filter")
QT_QPA_PLATFORM=offscreen ctest "${arguments[@]}"
