#!/usr/bin/env bash
# Placeholder until the demo check exists: builds the project.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVAL_TESTS=OFF
cmake --build build/release
echo "The demo check is not built yet."
