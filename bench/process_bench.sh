#!/usr/bin/env bash
# Whole-process benchmarks of the check-and-repair job: every run a fresh process, the
# reference tool run in the same run, alternating with ours; min and median of the rounds,
# and the ratio of the medians as the figure.
#
#   repair    demo_check --repair of a client whose small files (MIRVAL_BENCH_FILES, 1000)
#             are all missing, fetched from the demo host over TLS: the whole job (check,
#             download and staging, install, control check), beside `curl --parallel
#             --parallel-max 8` fetching the same transports, `zstd -d` and `openssl dgst
#             -sha256` of the files; the job's fsyncs counted by strace
#   full      demo_check --full (every file read and hashed) beside `openssl dgst -sha256`
#   cached    demo_check answered by the verified-files cache beside `find -printf '%s %T@'`
#   manifest  a fresh process reading the 200,000-record manifest beside
#             `xmllint --noout --huge --stream`
#
#   bench/process_bench.sh [work folder]     (default: a new folder under $TMPDIR or /tmp)
#
# MIRVAL_BENCH_ROUNDS (5), MIRVAL_BENCH_FILES (1000), MIRVAL_BENCH_MIB (400: half in the
# small files, half in four large ones, all travelling zstd-compressed). The work folder
# decides the medium: a tmpfs or a disk. Builds build/release (Release, no tests).
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/demo_host_start.sh
root=$PWD
rounds=${MIRVAL_BENCH_ROUNDS:-5}
files=${MIRVAL_BENCH_FILES:-1000}
mib=${MIRVAL_BENCH_MIB:-400}
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/mirval-process-bench.XXXXXX")}
mkdir -p "$work"
work=$(cd "$work" && pwd)

build=$root/build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVAL_TESTS=OFF -DMIRVAL_BENCH=ON >/dev/null
cmake --build "$build" --target demo_host demo_check manifest_parse >/dev/null

site=$work/site
client=$work/client
fetched=$work/fetched
certs=$build/tools/demo-certs
host=$(sed -n 's/^MIRVAL_SERVICE_WEB_HOST:STRING=//p' "$build/CMakeCache.txt")
export LOCALAPPDATA=$work/appdata
rm -rf "$site" "$client" "$fetched" "$LOCALAPPDATA" "$work/port"
mkdir -p "$LOCALAPPDATA"
"$build/tools/demo_host" generate-sized "$site" "$client" "$mib" "$files" 4 zstd >/dev/null

start_demo_host "$build" "$site" "$certs" "$work" /dev/null
route=(--connect-to "$host:443:127.0.0.1:$port" --ca-file "$certs/test-ca.pem")

# The small files, as client paths, and the curl configuration fetching their transports
# (zstd frames, named with ".zst").
(cd "$client" && find data/set_* -type f | sort) >"$work/small.txt"
: >"$work/curl.cfg"
(cd "$site/client/files" && find data/set_* -type f | sort) | while read -r path; do
  printf 'url = "https://%s/client/files/%s"\noutput = "%s/%s"\n' "$host" "$path" "$fetched" "$path" >>"$work/curl.cfg"
done

seconds() { # runs "$@" quietly, prints its wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

ours_repair() {
  (cd "$client" && xargs rm -f <"$work/small.txt")
  seconds "$build/tools/demo_check" "$client" --profile 2 --repair "${route[@]}"
}
reference_repair() {
  rm -rf "$fetched"
  local start end
  start=$(date +%s.%N)
  curl --silent --fail --parallel --parallel-max 8 --create-dirs --connect-to "$host:443:127.0.0.1:$port" \
    --cacert "$certs/test-ca.pem" --config "$work/curl.cfg" 2>/dev/null
  (cd "$fetched" && find . -name '*.zst' -print0 | xargs -0 zstd -d -q --rm &&
    find . -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null)
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
ours_full() { seconds "$build/tools/demo_check" "$client" --profile 2 --full "${route[@]}"; }
reference_full() { seconds sh -c "cd '$client' && find . -type f -print0 | xargs -0 openssl dgst -sha256"; }
ours_cached() { seconds "$build/tools/demo_check" "$client" --profile 2 "${route[@]}"; }
reference_cached() { seconds find "$client" -printf '%s %T@\n'; }
"$build/bench/manifest_parse" write "$work/manifest.xml"
ours_manifest() { seconds "$build/bench/manifest_parse" "$work/manifest.xml"; }
reference_manifest() { seconds xmllint --noout --huge --stream "$work/manifest.xml"; }

stats() { # min and median of the numbers on standard input
  sort -g | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f", v[1], m }'
}

echo "process_bench: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(df -T "$work" | awk 'NR == 2 { print $2 }') at $work"
echo "client: $(find "$client" -type f | wc -l) files, $(du -sm "$client" | cut -f1) MiB; repair of $(wc -l <"$work/small.txt") files"
printf '%-9s %16s %16s %8s\n' bench "ours min/median" "ref min/median" ratio

# One repair first, counted: every fsync-family call of the job.
(cd "$client" && xargs rm -f <"$work/small.txt")
strace -f -c -o "$work/strace.txt" -e trace=fsync,fdatasync,syncfs,sync_file_range \
  "$build/tools/demo_check" "$client" --profile 2 --repair "${route[@]}" >/dev/null
flushes=$(awk '$NF ~ /^(fsync|fdatasync|syncfs|sync_file_range)$/ { n += $4 } END { print n + 0 }' "$work/strace.txt")

for bench in repair full cached manifest; do
  : >"$work/ours.txt"
  : >"$work/ref.txt"
  for round in $(seq "$rounds"); do
    if ((round % 2)); then
      "ours_$bench" >>"$work/ours.txt"
      "reference_$bench" >>"$work/ref.txt"
    else
      "reference_$bench" >>"$work/ref.txt"
      "ours_$bench" >>"$work/ours.txt"
    fi
  done
  read -r ours_min ours_median <<<"$(stats <"$work/ours.txt")"
  read -r ref_min ref_median <<<"$(stats <"$work/ref.txt")"
  printf '%-9s %7s / %6s %7s / %6s %7.2fx\n' "$bench" "$ours_min" "$ours_median" "$ref_min" "$ref_median" \
    "$(echo "$ours_median / $ref_median" | bc -l)"
done
echo "repair fsyncs: $flushes for $(wc -l <"$work/small.txt") files installed"

kill "$host_pid"
wait "$host_pid" 2>/dev/null || true
trap - EXIT
[ -n "${1:-}" ] || rm -rf "$work"
