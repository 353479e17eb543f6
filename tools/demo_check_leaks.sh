#!/usr/bin/env bash
# Runs the demo's check-and-repair job many times in a row in a sanitizer build with leak
# checking on, and fails unless every run ends clean: exit status 0 and no report of
# AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer. Each round damages the
# demo client, repairs it (the download pool's threads fetch the files) and checks it once
# more, so that both the job's thread and the pool's threads end before each process exits.
#
#   tools/demo_check_leaks.sh [ROUNDS] [BUILD FOLDER]
#
# ROUNDS defaults to 50; BUILD FOLDER to build/asan, a build configured with
# -DMIRVAL_SANITIZE=ON. Everything the runs write stays in BUILD FOLDER/demo-leaks; the
# logs of a failed run are kept there.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/demo_host_start.sh

rounds=${1:-50}
build=${2:-build/asan}
if ! grep -q '^MIRVAL_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "$build is not a sanitizer build (configure it with -DMIRVAL_SANITIZE=ON)" >&2
  exit 2
fi
cmake --build "$build" --target demo_host demo_check >/dev/null

work=$PWD/$build/demo-leaks
site=$work/site
client=$work/client
certs=$PWD/$build/tools/demo-certs
host=$(sed -n 's/^MIRVAL_SERVICE_WEB_HOST:STRING=//p' "$build/CMakeCache.txt")
rm -rf "$work"
mkdir -p "$work/appdata" "$work/logs"
export LOCALAPPDATA=$work/appdata
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

"$build/tools/demo_host" generate "$site" "$client" 1 >/dev/null
start_demo_host "$build" "$site" "$certs" "$work" "$work/logs/host.log"
route=(--connect-to "$host:443:127.0.0.1:$port" --ca-file "$certs/test-ca.pem")

# One run of the job; false (with its log kept) unless it ended clean.
run() {
  local name=$1
  shift
  local log=$work/logs/$name.log
  local status=0
  "$build/tools/demo_check" "$client" --profile 1 "$@" "${route[@]}" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || grep -qE 'Sanitizer|runtime error:' "$log"; then
    echo "$name: exit status $status, log kept in $log" >&2
    return 1
  fi
  rm -f "$log"
}

failed=0
for round in $(seq "$rounds"); do
  rm -f "$client/maps/01/map_011.unr" "$client/system/defaults.ini"
  rm -rf "$client/textures/set_11"
  truncate -s 1000 "$client/textures/set_01/tex_015.utx"
  run "round-$round-repair" --repair || failed=$((failed + 1))
  run "round-$round-check" || failed=$((failed + 1))
done

echo "$((rounds * 2)) runs in $rounds rounds, $failed not clean"
[ "$failed" -eq 0 ]
