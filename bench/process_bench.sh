#!/usr/bin/env bash
# Whole-process benchmarks of the check-and-repair job: every run a fresh process, the
# reference tool run in the same run, alternating with ours; min and median of the rounds,
# and the ratio of the medians as the figure.
#
#   repair    demo_check --repair of a client whose small files (MIRVAL_BENCH_FILES, 1000)
#             are all missing, fetched from nginx over TLS: the whole job (check, download
#             and staging, install, control check), beside `aria2c -j8 -x1` fetching the same
#             transports followed by `openssl dgst -sha256` of the installed files
#   download  the same runs' download-and-staging stage (from the job's own stage marks)
#             beside `curl --parallel --parallel-max 8` alone
#   install   the same runs' install stage beside copying each file and flushing it: per
#             folder one process running `cp` of its files and then `sync` of the copies
#   fsyncs    one more repair under strace: the fsync-family calls of each stage, per file
#   full      demo_check --full (every file read and hashed) beside `openssl dgst -sha256`
#   cached    demo_check answered by the verified-files cache beside `find -printf '%s %T@'`
#   manifest  a fresh process reading the 200,000-record manifest beside
#             `xmllint --noout --huge --stream`; and the peak resident memory of one read each
#
#   bench/process_bench.sh [work folder]     (default: a new folder under $TMPDIR or /tmp)
#
# MIRVAL_BENCH_SET (all the benchmarks above; download and install need repair before them),
# MIRVAL_BENCH_ROUNDS (5), MIRVAL_BENCH_FILES (1000), MIRVAL_BENCH_MIB (400: half in the
# small files, half in four large ones, all travelling zstd-compressed). The work folder
# decides the medium: a tmpfs or a disk. Builds MIRVAL_BENCH_BUILD (build/release; Release,
# no tests) with MIRVAL_BENCH_JOBS (4) jobs.
#
# The site is served by nginx (/usr/sbin/nginx, or MIRVAL_BENCH_NGINX) on a loopback port
# with the demo certificate, set up as a real web host would be: 4 worker processes of 1024
# connections, sendfile with tcp_nopush and tcp_nodelay, keep-alive of 65 s and 10,000
# requests per connection, an open-file cache, a shared TLS session cache, no access log.
# It serves the same paths as the demo host ("/client/manifest.xml", "/client/files/...").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rounds=${MIRVAL_BENCH_ROUNDS:-5}
files=${MIRVAL_BENCH_FILES:-1000}
mib=${MIRVAL_BENCH_MIB:-400}
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/mirval-process-bench.XXXXXX")}
mkdir -p "$work"
work=$(cd "$work" && pwd)

build=${MIRVAL_BENCH_BUILD:-$root/build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVAL_TESTS=OFF -DMIRVAL_BENCH=ON >/dev/null
cmake --build "$build" -j "${MIRVAL_BENCH_JOBS:-4}" --target demo_host demo_check manifest_parse >/dev/null

site=$work/site
client=$work/client
fetched=$work/fetched
certs=$build/tools/demo-certs
host=$(sed -n 's/^MIRVAL_SERVICE_WEB_HOST:STRING=//p' "$build/CMakeCache.txt")
export LOCALAPPDATA=$work/appdata
rm -rf "$site" "$client" "$fetched" "$LOCALAPPDATA" "$work/port"
mkdir -p "$LOCALAPPDATA"
"$build/tools/demo_host" generate-sized "$site" "$client" "$mib" "$files" 4 zstd >/dev/null

source bench/bench_site.sh
start_nginx "$work" "$site" "$certs" "$host"
route=(--connect-to "$host:443:127.0.0.1:$port" --ca-file "$certs/test-ca.pem")

# The small files, as client paths, and the curl configuration fetching their transports
# (zstd frames, named with ".zst").
(cd "$client" && find data/set_* -type f | sort) >"$work/small.txt"
: >"$work/curl.cfg"
(cd "$site/client/files" && find data/set_* -type f | sort) | while read -r path; do
  printf 'url = "https://%s/client/files/%s"\noutput = "%s/%s"\n' "$host" "$path" "$fetched" "$path" >>"$work/curl.cfg"
done
# The same for aria2c, which cannot route a host name to another address: its addresses name
# 127.0.0.1, which the demo certificate names too.
: >"$work/aria2.txt"
(cd "$site/client/files" && find data/set_* -type f | sort) | while read -r path; do
  printf 'https://127.0.0.1:%s/client/files/%s\n  dir=%s\n  out=%s\n' "$port" "$path" "$fetched" "$path" >>"$work/aria2.txt"
done

# A copy of the small files to install from, and their folders.
(cd "$client" && tar cf - -T "$work/small.txt") | (mkdir -p "$work/pristine" && cd "$work/pristine" && tar xf -)
xargs -n1 dirname <"$work/small.txt" | sort -u >"$work/folders.txt"

# The repair, its download-and-staging and install stages written to the side files.
ours_repair() {
  (cd "$client" && xargs rm -f <"$work/small.txt")
  seconds "$build/tools/demo_check" "$client" --profile 2 --repair "${route[@]}" --phase-times "$work/phases.txt"
  awk '{ t[$1] = $2 } END { printf "%.6f\n", t["install"] - t["download"] }' "$work/phases.txt" >>"$work/ours_download.txt"
  awk '{ t[$1] = $2 } END { printf "%.6f\n", t["control"] - t["install"] }' "$work/phases.txt" >>"$work/ours_install.txt"
}
reference_download() {
  rm -rf "$fetched"
  seconds curl --silent --fail --parallel --parallel-max 8 --create-dirs --connect-to "$host:443:127.0.0.1:$port" \
    --cacert "$certs/test-ca.pem" --config "$work/curl.cfg"
}
# The repair's references, the stages' among them.
reference_repair() {
  reference_download >>"$work/ref_download.txt"
  reference_install >>"$work/ref_install.txt"
  reference_whole
}
reference_install() {
  rm -rf "$work/installed"
  local start end
  start=$(date +%s.%N)
  while read -r folder; do
    mkdir -p "$work/installed/$folder"
    sh -c 'cp "$1"/* "$2"/ && sync "$2"/*' sh "$work/pristine/$folder" "$work/installed/$folder"
  done <"$work/folders.txt"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
# aria2c fetching the transports (8 at once, one connection each), then `openssl dgst
# -sha256` of the installed files.
reference_whole() {
  rm -rf "$fetched"
  local start end
  start=$(date +%s.%N)
  aria2c --quiet --input-file "$work/aria2.txt" -j8 -x1 --ca-certificate "$certs/test-ca.pem" --async-dns=false \
    --allow-overwrite=true --auto-file-renaming=false >/dev/null 2>&1 || { echo "failed: aria2c" >&2; exit 1; }
  (cd "$client" && xargs openssl dgst -sha256 <"$work/small.txt" >/dev/null)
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

echo "process_bench: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(df -T "$work" | awk 'NR == 2 { print $2 }') at $work"
echo "client: $(find "$client" -type f | wc -l) files, $(du -sm "$client" | cut -f1) MiB; repair of $(wc -l <"$work/small.txt") files"
printf '%-9s %16s %16s %8s\n' bench "ours min/median" "ref min/median" ratio

# One repair first, counted: every fsync-family call of the job, with its instant, sorted
# into the stages by the job's own marks. A sync_file_range that only starts the write-back
# (no SYNC_FILE_RANGE_WAIT_AFTER) is no flush: those are counted apart.
(cd "$client" && xargs rm -f <"$work/small.txt")
strace -f -ttt -o "$work/strace.txt" -e trace=fsync,fdatasync,syncfs,sync_file_range \
  "$build/tools/demo_check" "$client" --profile 2 --repair "${route[@]}" --phase-times "$work/phases.txt" >/dev/null
flushes=$(awk 'NR == FNR { t[$1] = $2; next }
  $3 ~ /^sync_file_range\(/ && !/WAIT_AFTER/ { w++; next }
  $3 ~ /^(fsync|fdatasync|syncfs|sync_file_range)\(/ {
    n++; if ($2 >= t["install"] && $2 < t["control"]) i++; else if ($2 >= t["download"] && $2 < t["install"]) d++
  } END { printf "%d in all, %d downloading and staging, %d installing (and %d write-back starts)", n, d, i, w }' \
  "$work/phases.txt" "$work/strace.txt")
: >"$work/ours_download.txt"
: >"$work/ours_install.txt"
: >"$work/ref_download.txt"
: >"$work/ref_install.txt"

for bench in ${MIRVAL_BENCH_SET:-repair download install full cached manifest}; do
  : >"$work/ours.txt"
  : >"$work/ref.txt"
  case $bench in
    download | install) # stages of the repair rounds, run beside their references there
      cp "$work/ours_$bench.txt" "$work/ours.txt"
      cp "$work/ref_$bench.txt" "$work/ref.txt" ;;
    *)
      for round in $(seq "$rounds"); do
        if ((round % 2)); then
          "ours_$bench" >>"$work/ours.txt"
          "reference_$bench" >>"$work/ref.txt"
        else
          "reference_$bench" >>"$work/ref.txt"
          "ours_$bench" >>"$work/ours.txt"
        fi
      done ;;
  esac
  read -r ours_min ours_median <<<"$(stats <"$work/ours.txt")"
  read -r ref_min ref_median <<<"$(stats <"$work/ref.txt")"
  printf '%-9s %7s / %6s %7s / %6s %7.2fx\n' "$bench" "$ours_min" "$ours_median" "$ref_min" "$ref_median" \
    "$(echo "$ours_median / $ref_median" | bc -l)"
done
case " ${MIRVAL_BENCH_SET:-manifest} " in
  *" manifest "*)
    peak_mib() { # the peak resident memory of "$@", in MiB
      /usr/bin/time -f '%M' -o "$work/peak.txt" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
      echo $(($(tail -n 1 "$work/peak.txt") / 1024))
    }
    echo "manifest peak RSS: ours $(peak_mib "$build/bench/manifest_parse" "$work/manifest.xml") MiB," \
      "xmllint $(peak_mib xmllint --noout --huge --stream "$work/manifest.xml") MiB" ;;
esac
echo "repair fsyncs: $flushes; $(wc -l <"$work/small.txt") files staged and installed"
echo "install reference: $(wc -l <"$work/folders.txt") folders, one sync per file"

stop_nginx
[ -n "${1:-}" ] || rm -rf "$work"
