#!/usr/bin/env bash
# The check at scale, every run a fresh `demo_check` process, sizes alternating in each
# round so that a change in the machine's load falls on all of them alike.
#
#   bench/scale_bench.sh scale [work folder]
#       the full check (every file read and hashed) and the check that the verified-files
#       cache answers, of clients of 1,000 … 200,000 files read from local manifests: the
#       median wall time, its cost per 1,000 files and that cost beside the 40,000-file
#       client's, the busy cores (processor time over wall time) and the peak RSS
#   bench/scale_bench.sh floor [work folder]
#       the cached check beside its floor: `curl` fetching the same manifest and overlay from
#       nginx over TLS followed by `find -printf '%s %T@'` of the client folder, alternating
#       with ours; the ratio of the medians per size
#
# MIRVAL_BENCH_SIZES ("1000 10000 40000 200000"), MIRVAL_BENCH_ROUNDS (5),
# MIRVAL_BENCH_KIB_PER_FILE (4: half of it in the small files, half in four large ones).
# The clients stay in the work folder (default: a new folder under $TMPDIR or /tmp, removed
# at the end) and are generated once. Builds MIRVAL_BENCH_BUILD (build/release) with
# MIRVAL_BENCH_JOBS (4) jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
mode=${1:-}
[ "$mode" = scale ] || [ "$mode" = floor ] || { echo "usage: $0 scale|floor [work folder]" >&2; exit 2; }
sizes=${MIRVAL_BENCH_SIZES:-1000 10000 40000 200000}
rounds=${MIRVAL_BENCH_ROUNDS:-5}
kib=${MIRVAL_BENCH_KIB_PER_FILE:-4}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/mirval-scale-bench.XXXXXX")}
mkdir -p "$work"
work=$(cd "$work" && pwd)

build=${MIRVAL_BENCH_BUILD:-$root/build/release}
if [ -z "${MIRVAL_BENCH_NO_BUILD:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVAL_TESTS=OFF -DMIRVAL_BENCH=ON >/dev/null
  cmake --build "$build" -j "${MIRVAL_BENCH_JOBS:-4}" --target demo_host demo_check >/dev/null
fi
certs=$build/tools/demo-certs
host=$(sed -n 's/^MIRVAL_SERVICE_WEB_HOST:STRING=//p' "$build/CMakeCache.txt")
source bench/bench_site.sh

# The generator writes every field of every record, indented: 94 MB at 200,000 files, past
# the 32 MiB a manifest may have. The service writes large manifests one record a line with
# the fields that differ from their defaults, as this rewrite does (about 31 MiB at 200,000).
compact_manifest() {
  python3 - "$1" <<'PY'
import re, sys
path = sys.argv[1]
text = open(path, encoding="utf-8").read()
head = text[:text.index("<files>")]
out = [head.strip(), "<files>"]
for record in re.finditer(r"<file>(.*?)</file>", text, re.S):
    fields = dict(re.findall(r"<(\w+)>([^<]*)</\1>", record.group(1)))
    line = "<file><path>{}</path><hash>{}</hash><original_size>{}</original_size>".format(
        fields["path"], fields["hash"], fields["original_size"])
    for flag in ("critical", "existence_only"):
        if fields.get(flag) == "true":
            line += "<{0}>true</{0}>".format(flag)
    out.append(line + "</file>")
out += ["</files>", "</patch>", ""]
open(path, "w", encoding="utf-8").write("\n".join(out))
PY
}

for n in $sizes; do
  if [ ! -f "$work/$n/ready" ]; then
    rm -rf "$work/$n"
    mkdir -p "$work/$n/appdata"
    # n records in all: the game program, four large files and n - 5 small ones (200,000 is
    # the most a manifest may list).
    "$build/tools/demo_host" generate-sized "$work/$n/site" "$work/$n/client" $(((n * kib + 1023) / 1024)) \
      "$((n - 5))" 4 >/dev/null
    compact_manifest "$work/$n/site/client/manifest.xml"
    touch "$work/$n/ready"
  fi
done

# Runs demo_check for client size $1 with the further arguments; appends "wall cpu rss-kib"
# to $work/$1/$2.txt ($2 names the run).
timed_check() {
  local n=$1 name=$2
  shift 2
  LOCALAPPDATA=$work/$n/appdata /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" \
    "$build/tools/demo_check" "$work/$n/client" --profile 2 "$@" >/dev/null 2>&1 || { echo "failed: demo_check $*" >&2; exit 1; }
  awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$work/time.txt" >>"$work/$n/$name.txt"
}
median_of() { # the median of column $2 of file $1
  awk -v c="$2" '{ print $c }' "$1" | stats | cut -d' ' -f2
}

echo "scale_bench $mode: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(df -T "$work" | awk 'NR == 2 { print $2 }') at $work"
if [ "$mode" = scale ]; then
  for n in $sizes; do
    : >"$work/$n/full.txt"
    : >"$work/$n/cached.txt"
    local_manifest=(--manifest "$work/$n/site/client/manifest.xml" --overlay "$work/$n/site/client/files/servers.xml")
    timed_check "$n" warm --full "${local_manifest[@]}"  # the page cache warm, the cache file written
  done
  for _ in $(seq "$rounds"); do
    for n in $sizes; do
      local_manifest=(--manifest "$work/$n/site/client/manifest.xml" --overlay "$work/$n/site/client/files/servers.xml")
      timed_check "$n" full --full "${local_manifest[@]}"
      timed_check "$n" cached "${local_manifest[@]}"
    done
  done
  printf '%8s | %9s %9s %7s %6s %8s | %9s %9s %8s\n' files "full s" "ms/1k" "vs 40k" cores "RSS MiB" "cached s" "ms/1k" "RSS MiB"
  for n in $sizes; do
    full=$(median_of "$work/$n/full.txt" 1)
    full_cpu=$(median_of "$work/$n/full.txt" 2)
    full_rss=$(median_of "$work/$n/full.txt" 3)
    cached=$(median_of "$work/$n/cached.txt" 1)
    cached_rss=$(median_of "$work/$n/cached.txt" 3)
    per_1k=$(echo "$full * 1000000 / $n" | bc -l)
    versus=$( [ -s "$work/40000/full.txt" ] && echo "$per_1k / ($(median_of "$work/40000/full.txt" 1) * 1000000 / 40000)" | bc -l || echo 0)
    printf '%8d | %9.3f %9.2f %6.2fx %6.2f %8.1f | %9.3f %9.2f %8.1f\n' "$n" "$full" "$per_1k" "$versus" \
      "$(echo "$full_cpu / $full" | bc -l)" "$(echo "$full_rss / 1024" | bc -l)" "$cached" \
      "$(echo "$cached * 1000000 / $n" | bc -l)" "$(echo "$cached_rss / 1024" | bc -l)"
  done
  echo "(medians of $rounds rounds; cores = processor time / wall time; 'vs 40k' = cost per file beside the 40,000-file client's)"
else
  printf '%8s %16s %16s %8s\n' files "ours min/median" "floor min/median" ratio
  for n in $sizes; do
    start_nginx "$work/$n" "$work/$n/site" "$certs" "$host"
    route=(--connect-to "$host:443:127.0.0.1:$port" --ca-file "$certs/test-ca.pem")
    ours() { LOCALAPPDATA=$work/$n/appdata seconds "$build/tools/demo_check" "$work/$n/client" --profile 2 "${route[@]}"; }
    floor() {
      local start end
      start=$(date +%s.%N)
      curl --silent --fail --output /dev/null --output /dev/null --connect-to "$host:443:127.0.0.1:$port" \
        --cacert "$certs/test-ca.pem" "https://$host/client/manifest.xml" "https://$host/client/files/servers.xml"
      find "$work/$n/client" -printf '%s %T@\n' >/dev/null
      end=$(date +%s.%N)
      echo "$end - $start" | bc -l
    }
    LOCALAPPDATA=$work/$n/appdata "$build/tools/demo_check" "$work/$n/client" --profile 2 --full "${route[@]}" \
      >/dev/null 2>&1 || true  # the cache file written, the page cache warm
    : >"$work/ours.txt"
    : >"$work/ref.txt"
    for round in $(seq "$rounds"); do
      if ((round % 2)); then
        ours >>"$work/ours.txt"
        floor >>"$work/ref.txt"
      else
        floor >>"$work/ref.txt"
        ours >>"$work/ours.txt"
      fi
    done
    read -r ours_min ours_median <<<"$(stats <"$work/ours.txt")"
    read -r ref_min ref_median <<<"$(stats <"$work/ref.txt")"
    printf '%8d %7s / %6s %7s / %6s %7.2fx\n' "$n" "$ours_min" "$ours_median" "$ref_min" "$ref_median" \
      "$(echo "$ours_median / $ref_median" | bc -l)"
    stop_nginx
  done
fi
[ -n "${2:-}" ] || rm -rf "$work"
