#!/usr/bin/env bash
# Interface-thread drift of the launcher's window, idle and during a real full check (see
# drift_bench.cpp): builds the benchmark (Release, in build/bench-release unless
# MIRVAL_BENCH_BUILD names a configured build folder), generates a sized demo client, serves
# it with tools/demo_host and runs drift_bench against it, then the same full check with
# demo_check (no window) as the reference for the check's duration.
#
#   bench/drift_bench.sh [work folder]     (default: a new folder under $TMPDIR or /tmp)
#
# MIRVAL_BENCH_MIB (2048: half in the small files, half in four large ones) and
# MIRVAL_BENCH_FILES (40000 small files) size the client; MIRVAL_BENCH_IDLE (5) is the idle
# phase in seconds. A work folder that already holds a client of the same sizes is reused.
# MIRVAL_BENCH_NO_BUILD=1 uses the build folder as it is (the smoke test).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/demo_host_start.sh
root=$PWD
mib=${MIRVAL_BENCH_MIB:-2048}
files=${MIRVAL_BENCH_FILES:-40000}
idle=${MIRVAL_BENCH_IDLE:-5}
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/mirval-drift-bench.XXXXXX")}
mkdir -p "$work"
work=$(cd "$work" && pwd)

build=${MIRVAL_BENCH_BUILD:-$root/build/bench-release}
if [ "${MIRVAL_BENCH_NO_BUILD:-}" != 1 ]; then
  [ -f "$build/CMakeCache.txt" ] ||
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVAL_TESTS=OFF -DMIRVAL_BENCH=ON >/dev/null
  cmake --build "$build" --target demo_host demo_check drift_bench >/dev/null
fi

site=$work/site
client=$work/client
certs=$build/tools/demo-certs
host=$(sed -n 's/^MIRVAL_SERVICE_WEB_HOST:STRING=//p' "$build/CMakeCache.txt")
if [ "$(cat "$work/sizes" 2>/dev/null)" != "$mib $files" ]; then
  rm -rf "$site" "$client" "$work/sizes"
  "$build/tools/demo_host" generate-sized "$site" "$client" "$mib" "$files" 4 >/dev/null
  echo "$mib $files" >"$work/sizes"
fi

start_demo_host "$build" "$site" "$certs" "$work" /dev/null
route=(--connect-to "$host:443:127.0.0.1:$port" --ca-file "$certs/test-ca.pem")
"$build/bench/drift_bench" "$client" "${route[@]}" --idle-seconds "$idle"

# The reference: the same full check on the command line, where nothing waits for a window.
export LOCALAPPDATA=$work/appdata
mkdir -p "$LOCALAPPDATA"
start=$(date +%s.%N)
"$build/tools/demo_check" "$client" --profile 2 --full "${route[@]}" >/dev/null
awk -v start="$start" -v end="$(date +%s.%N)" \
  'BEGIN { printf "reference: the same full check by demo_check: %.1f s\n", end - start }'

kill "$host_pid"
wait "$host_pid" 2>/dev/null || true
trap - EXIT
[ -n "${1:-}" ] || rm -rf "$work"
