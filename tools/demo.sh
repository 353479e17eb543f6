#!/usr/bin/env bash
# Builds the project, generates a demo client folder with its manifest, and runs a full
# check of it, printing the verdict of every damaged file and a summary.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVAL_TESTS=OFF >/dev/null
cmake --build build/release --target demo_check
build/release/tools/demo_check build/demo
