#!/usr/bin/env bash
# Runs the tests on a loaded machine: starts busy loops beside
# `ctest -j$(nproc) --repeat until-fail:K`, stops the loops at the end and prints every test
# that failed with its output, the run time and the highest load average seen. With -q it runs
# them on a quiet machine instead (the fast-machine side, where two moments that a loaded
# machine keeps apart can fall within one clock tick): no loops, every test alone, one at a
# time (ctest -j1), pinned to one idle core, K times. With -s it runs them on a shared core
# (a CI runner that gives a test less than a whole core): every test alone, one at a time, at
# nice 10 on one core where a busy loop runs at nice 0, K times.
#
#   tools/stress.sh [-q | -s] [-l LOOPS] [-k K] [-j JOBS] [-d BUILD_DIR] [-c CPUS] [REGEX]
#
#   -q           quiet mode: no busy loops, one test at a time on one core (the first of -c,
#                else the core that was idlest over a second); -l and -j do not apply
#   -s           shared-core mode: one test at a time at nice 10 on one core (chosen as in
#                quiet mode) beside one busy loop at nice 0 there; -l and -j do not apply
#   -l LOOPS     busy loops beside the tests (default: the number of cores)
#   -k K         runs of each test, stopping at its first failure (default: 3)
#   -j JOBS      tests run at once (default: the number of cores)
#   -d DIR       the build tree to test (default: build/asan, as tools/test.sh builds it)
#   -c CPUS      the tests and the loops run only on these cores (taskset -c, e.g. 0,1: a
#                two-core machine as CI may be); "the number of cores" is then theirs
#   REGEX        only the tests whose names match (ctest -R); the whole suite without it
#
# For example, the suite three times as on a two-core CI machine: tools/stress.sh -c 0,1 -l 0;
# the X-server tests 20 times beside 8 busy loops:
#   tools/stress.sh -l 8 -k 20 'PreviewScreens|ASecondStartRaises|GameWindowX11'
# and the tests of processes, time and windows five times each alone on an idle core, then
# on a shared one:
#   tools/stress.sh -q -k 5 'Process|Brightgate|Feed|Window'
#   tools/stress.sh -s -k 5 'Process|Brightgate|Feed|Window'
# Use all three modes before a change that touches tests of processes, time or windows lands.
# The build tree must be configured (tools/test.sh does that); it is brought up to date before
# the loops start, on the cores of -c when given. Each run of the account-damage generator
# meets states of a fresh first seed (MIRVAL_ACCOUNT_SEED=N fixes it, MIRVAL_ACCOUNT_STATES
# sets how many; a failure names its seed). Exits 0 when every test passed every run.
set -euo pipefail
cd "$(dirname "$0")/.."

loops=
repeat=3
jobs=
build=build/asan
cpus=
quiet=
shared=
while getopts "qsl:k:j:d:c:h" option; do
  case $option in
    q) quiet=1 ;;
    s) shared=1 ;;
    l) loops=$OPTARG ;;
    k) repeat=$OPTARG ;;
    j) jobs=$OPTARG ;;
    d) build=$OPTARG ;;
    c) cpus=$OPTARG ;;
    h) sed -n '2,36p' "$0"; exit 0 ;;
    *) sed -n '2,36p' "$0" >&2; exit 2 ;;
  esac
done
# The core whose idle time grew most over a second (from /proc/stat), for the quiet mode.
idlest_core() {
  local before after
  before=$(grep '^cpu[0-9]' /proc/stat)
  sleep 1
  after=$(grep '^cpu[0-9]' /proc/stat)
  paste <(echo "$before") <(echo "$after") | awk '
    { n = NF / 2; idle = ($(n + 5) + $(n + 6)) - ($5 + $6)
      if (best == "" || idle > most) { most = idle; best = substr($1, 4) } }
    END { print best }'
}
if [[ -n $quiet && -n $shared ]]; then
  echo "stress: -q and -s are two modes; choose one" >&2
  exit 2
fi
# The build that brings the tree up to date keeps to the cores given, all of them.
build_pin=()
[[ -n $cpus ]] && build_pin=(taskset -c "$cpus")
if [[ -n $quiet || -n $shared ]]; then
  cpus=${cpus%%,*}
  cpus=${cpus%%-*}
  cpus=${cpus:-$(idlest_core)}
  loops=0
  jobs=1
  [[ -n $shared ]] && loops=1
fi
pin=()
[[ -n $cpus ]] && pin=(taskset -c "$cpus")
# The tests' own priority: below the loop's in the shared-core mode.
lower=()
[[ -n $shared ]] && lower=(nice -n 10)
cores=$("${pin[@]}" nproc)
loops=${loops:-$cores}
jobs=${jobs:-$cores}
shift $((OPTIND - 1))
filter=${1:-}

if [[ ! -f $build/CTestTestfile.cmake ]]; then
  echo "stress: $build is not a configured build tree (run tools/test.sh first)" >&2
  exit 2
fi
"${build_pin[@]}" cmake --build "$build" --parallel "$("${build_pin[@]}" nproc)"

log=$(mktemp -t mirval-stress.XXXXXX)
peak=$(mktemp -t mirval-stress-load.XXXXXX)
pids=()
stop() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop; rm -f "$peak"' EXIT
trap 'exit 130' INT TERM

for ((i = 0; i < loops; i++)); do
  "${pin[@]}" bash -c 'while :; do :; done' &
  pids+=($!)
done
# Samples the one-minute load average every few seconds and keeps the highest.
(
  top=0
  while :; do
    now=$(cut -d' ' -f1 /proc/loadavg)
    if awk -v a="$now" -v b="$top" 'BEGIN { exit !(a > b) }'; then top=$now; echo "$top" >"$peak"; fi
    sleep 5
  done
) &
pids+=($!)

# Made-up account damage beyond the suite's fixed seeds: every run draws new states.
export MIRVAL_ACCOUNT_SEED=${MIRVAL_ACCOUNT_SEED:-fresh}
arguments=(--output-on-failure -j "$jobs" --timeout 600 --repeat "until-fail:$repeat")
[[ -n $filter ]] && arguments+=(-R "$filter")
echo "stress: ${quiet:+quiet mode, }${shared:+shared-core mode (tests at nice 10), }$loops busy loops, ctest ${arguments[*]} in $build${cpus:+ on cores $cpus}; full log in $log"
started=$(date +%s)
set +e
(
  cd "$build"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 QT_QPA_PLATFORM=offscreen \
    "${lower[@]}" "${pin[@]}" ctest "${arguments[@]}"
) >"$log" 2>&1
status=$?
set -e
ended=$(date +%s)
stop

# With --output-on-failure ctest prints a failed test's output right under its result line,
# up to the next result line or the summary.
awk '
  /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { show = ($0 !~ / Passed +[0-9.]+ sec$/) }
  /^[0-9]+% tests passed/ { show = 0 }
  show
' "$log"
sed -n '/^[0-9]*% tests passed/,$p' "$log"
echo "stress: ran $((ended - started)) s; highest one-minute load average $(cat "$peak" 2>/dev/null || echo unknown)" \
  "on $cores cores; ctest exit status $status"
exit "$status"
