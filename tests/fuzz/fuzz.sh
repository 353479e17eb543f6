#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++-16 (the project compiler, GCC, has no libFuzzer)
# and runs them for a bounded time; ctest calls it.
#   fuzz.sh build SOURCE_DIR OUT_DIR
#   fuzz.sh run   SOURCE_DIR OUT_DIR TARGET SECONDS
set -euo pipefail
mode=$1 src=$2 out=$3
targets=(manifest_reader overlay_reader update_feed feed_page legacy_bundle update_body)

compiler=$(command -v clang++-16 || true)
if [ -z "$compiler" ]; then
  echo "clang++-16 is missing; tools/setup.sh installs it (clang-16, libclang-rt-16-dev)" >&2
  exit 1
fi

# Clang 16 implements what libstdc++ 12's <expected> needs but announces an older
# __cpp_concepts, which hides std::expected; announce the level it actually supports.
flags=(-std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -O1 -g -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I "$src/src")
# What each target is linked from: the sources (paths under src/), then the libraries.
client_files_sources=(
  core/client_files/{caseless_paths,xml_tokenizer,xml_record_reader,file_entry,file_hash,client_manifest,server_overlay,safe_path}.cpp
  core/common/unicode.cpp
  platform/{io_error,metadata,memory,file,file_system,fault_injection}.cpp
)
update_feed_sources=(updater/{update_feed,semver,updater_error}.cpp core/common/{sha256,strict_json}.cpp platform/io_error.cpp)
feed_page_sources=(core/feed/feed_page.cpp core/common/{unicode,date_time,strict_json}.cpp)
legacy_bundle_sources=(
  core/common/{unicode,strict_json,whole_file}.cpp core/migration/{legacy_bundle,absolute_path}.cpp
  core/accounts/key_combo.cpp core/settings/settings_store.cpp platform/{io_error,metadata,memory,file,file_system,fault_injection}.cpp
)
update_body_sources=(
  app/model/{update_body,body_worker,body_worker_main,body_worker_protocol,html_entities,links}.cpp core/net/service_hosts.cpp
  core/common/unicode.cpp platform/{process,io_error,executable_path,metadata,memory,file,file_system,fault_injection}.cpp
)
# Definitions the build gives single sources (the service's hosts and pages).
source_definitions() {
  case $1 in
    core/net/service_hosts.cpp) echo '-DMIRVAL_SERVICE_WEB_HOST="mirval.example" -DMIRVAL_FORMER_WEB_HOST="old.mirval.example"' ;;
    app/model/links.cpp) echo '-DMIRVAL_RATING_PAGE_URL="https://rating.example/server/mirval"' ;;
  esac
}
target_sources() {
  case $1 in
    manifest_reader | overlay_reader) echo "${client_files_sources[@]}" ;;
    update_feed) echo "${update_feed_sources[@]}" ;;
    feed_page) echo "${feed_page_sources[@]}" ;;
    legacy_bundle) echo "${legacy_bundle_sources[@]}" ;;
    update_body) echo "${update_body_sources[@]}" ;;
  esac
}
target_libraries() {
  case $1 in
    manifest_reader | overlay_reader) echo -licuuc -lfmt ;;
    update_feed) echo -lyaml -lcurl -lcrypto -lfmt ;;
    feed_page | legacy_bundle) echo -licuuc -lfmt ;;
    update_body) echo -lmd4c -lcurl -licuuc -lfmt ;;
  esac
}
# The longest input each target tries: the feed page and article body targets go up to the
# service's page limit, the others to 64 KiB, which reaches any nesting depth their readers
# refuse.
target_max_len() {
  case $1 in
    feed_page | update_body) echo 1048576 ;;
    *) echo 65536 ;;
  esac
}
# The body target is its own body worker and reads the worker's edge counters at its own
# addresses, so it is linked at a fixed address.
target_link_flags() {
  case $1 in
    update_body) echo -no-pie ;;
  esac
}
target_dictionary() {
  case $1 in
    manifest_reader | overlay_reader) echo xml.dict ;;
    update_feed) echo feed.dict ;;
    feed_page) echo feed_page.dict ;;
    legacy_bundle) echo json.dict ;;
    update_body) echo markdown.dict ;;
  esac
}
sources=()
for source in $(printf '%s\n' "${client_files_sources[@]}" "${update_feed_sources[@]}" "${feed_page_sources[@]}" "${legacy_bundle_sources[@]}" "${update_body_sources[@]}" | sort -u); do
  sources+=("$src/src/$source")
done

object_of() {
  echo "$out/obj/$(echo "src/$1" | tr / _).o"
}

# True when `object` is missing or older than its source or any header.
stale() {
  local source=$1 object=$2
  [ ! -f "$object" ] || [ -n "$(find "$source" -newer "$object" -print -quit)" ] ||
    [ -n "$(find "$src/src" -name '*.h' -newer "$object" -print -quit)" ]
}

build() {
  mkdir -p "$out/obj"
  local source object running=0 failed=0
  for source in "${sources[@]}"; do
    object=$(object_of "${source#"$src"/src/}")
    if stale "$source" "$object"; then
      # shellcheck disable=SC2046  # the definitions are meant to split into words
      "$compiler" "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" $(source_definitions "${source#"$src"/src/}") \
        -c "$source" -o "$object" &
      # Three compilers at a time: the machine is shared.
      if ((++running >= 3)); then
        wait -n || failed=1
        ((running--))
      fi
    fi
  done
  while ((running > 0)); do
    wait -n || failed=1
    ((running--))
  done
  [ "$failed" -eq 0 ] || exit 1
  for target in "${targets[@]}"; do
    local objects=()
    for source in $(target_sources "$target"); do objects+=("$(object_of "$source")"); done
    # shellcheck disable=SC2046  # the library list is meant to split into words
    "$compiler" "${flags[@]}" -I "$src/tests" $(target_link_flags "$target") "$src/tests/fuzz/${target}_fuzz.cpp" \
      "${objects[@]}" $(target_libraries "$target") -o "$out/${target}_fuzz"
  done
}

run() {
  local target=$1 seconds=$2
  local corpus="$out/corpus/$target"
  mkdir -p "$corpus" "$out/artifacts"
  local seeds=("$src/tests/fuzz/corpus/$target") options=()
  if [ "$target" = update_body ]; then
    # The hostile shapes at 32 KiB join the seeds, and inputs may grow to the page's limit at
    # once: a shape that costs the parser more than linear time shows only at such sizes. A
    # body the worker crashes on or runs over its budget with is kept among the artifacts
    # ("worker-failed-…", "over-budget-…"); one it crashed on also in the corpus, which
    # replays it through the worker on every later run.
    "$out/${target}_fuzz" --write-seeds "$out/seeds/$target"
    seeds+=("$out/seeds/$target")
    options+=(-len_control=0)
    export MIRVAL_FUZZ_KEEP="$out/artifacts" MIRVAL_FUZZ_CORPUS="$corpus"
  fi
  # New inputs go to the build folder; the checked-in seeds are only read. An input slower
  # than five seconds is reported and kept among the artifacts ("slow-unit-…"), to become a
  # seed; one over twenty seconds fails the run.
  "$out/${target}_fuzz" -max_total_time="$seconds" -timeout=20 -report_slow_units=5 -rss_limit_mb=4096 -max_len="$(target_max_len "$target")" \
    -dict="$src/tests/fuzz/$(target_dictionary "$target")" -artifact_prefix="$out/artifacts/${target}-" -print_final_stats=1 \
    "${options[@]}" "$corpus" "${seeds[@]}"
}

case $mode in
  build) build ;;
  run) run "$4" "$5" ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
