// Reading "manifest.xml" at its limits: 200,000 records in at most 32 MiB, and a client of
// 20,001 files in the form the service writes (every field, indented), each against xmllint
// (libxml2) parsing the same document; and the overlay merge over the large list.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/client_files/client_manifest.h"
#include "core/client_files/server_overlay.h"
#include "core/client_files/xml_record_reader.h"
#include "limit_manifest.h"

namespace mirval {
namespace {


// Measures parsing, prescanning and overlay merging over generated manifests held in memory. The
// parse benchmark gets a function that builds its document, times each parse, then has xmllint
// read the same bytes from a temporary file and reports the ratio of the two times. The two merge
// benchmarks parse the large base list and a generated overlay before their loops, so only the
// merge is under test. Both base documents are function-local statics, built on first use and
// shared by later calls. Peak memory is the process's high-water mark, which never falls from one
// benchmark to the next.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The manifest of a client of 20,001 files as the service writes it: every field of a
// record on its own indented line, Windows separators, about 9 MiB.
const std::string& check_manifest_document() {
  static const std::string document = [] {
    constexpr std::size_t kFiles = 20'000;
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<patch version=\"1.0.42\" date=\"2026-12-13\">\n  <files>\n";
    // One size fills both size fields, which agrees with a compression of "none".
    auto record = [&](std::string_view path, std::size_t i, bool critical) {
      out += fmt::format(
          "    <file>\n      <path>{0}</path>\n      <hash>{1}</hash>\n      <original_size>{2}</original_size>\n"
          "      <compressed_size>{2}</compressed_size>\n      <url>https://files.mirval.test/client/files/{3}</url>\n"
          "      <compression>none</compression>\n      <status>UPDATED</status>\n      <critical>{4}</critical>\n"
          "      <existence_only>false</existence_only>\n    </file>\n",
          path, hex_digest(i), 1000 + i * 37, path, critical);
    };
    record("system\\l2.exe", 0, true);
    // Index 0 went to l2.exe, so these records take 1 to 20,000 for digest and size. The first is
    // data\set_000\file_000000.dat with size 1037; at i = 201 the folder wraps round to set_000.
    for (std::size_t i = 0; i < kFiles; ++i) record(fmt::format("data\\set_{:03}\\file_{:06}.dat", i % 201, i), i + 1, false);
    out += "  </files>\n</patch>\n";
    return out;
  }();
  return document;
}

// xmllint (libxml2) parsing the same document, process start included; best of three.
double xmllint_seconds(std::string_view document) {
  const auto path = std::filesystem::temp_directory_path() / fmt::format("manifest-bench-{}.xml", getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint opens it.
  std::ofstream(path, std::ios::binary).write(document.data(), static_cast<std::streamsize>(document.size()));
  const std::string command = fmt::format("xmllint --noout --huge '{}'", path.string());
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A failure sticks: once best is -1, the test below rejects later runs. Times of 0.30, 0.25
    // and 0.28 give 0.25, but a failed second run gives -1 whatever the third does.
    if (status != 0) best = -1;
    if (best >= 0 && (run == 0 || seconds < best)) best = seconds;
  }
  std::filesystem::remove(path);
  return best;
}

std::string overlay_document() {
  std::string out = "<servers baseline=\"2\"><server id=\"1\">";
  for (std::size_t i = 0; i < 1000; ++i) {  // replacements of base server files, then additions
    out += fmt::format("<file><path>SYSTEM\\d{}\\f{}.dat</path><hash>{}</hash></file>", i % 97, i * 2, hex_digest(i));
  }
  // Written from 1000 down to 1, under a folder that no base path uses.
  for (std::size_t i = 0; i < 1000; ++i) out += fmt::format("<file><path>system/new/{}.dat</path></file>", 1000 - i);
  // Odd numbers below 2000 are never multiples of 50, so each names a base record in "system"
  // rather than the Cyrillic folder; i = 99 gives system/d2/F99.dat.
  for (std::size_t i = 1; i < 2000; i += 2) out += fmt::format("<remove>system/d{}/F{}.dat</remove>", i % 97, i);
  out += "</server></servers>";
  return out;
}

void BM_ParseBaseManifest(benchmark::State& state, const std::string& (*make)(), std::size_t records) {
  // The first call builds the document, so it has to happen before the timed loop.
  const std::string& document = make();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto manifest = parse_base_manifest(document);
    // Kept beside the library's own timer for the ratio below. It stops before the manifest is
    // destroyed, so freeing the records is not counted here.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!manifest || manifest->files.size() != records) {
      state.SkipWithError(manifest ? "wrong record count" : "manifest refused");
      return;
    }
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
  state.counters["document_mib"] = static_cast<double>(document.size()) / (1024.0 * 1024.0);
  state.counters["peak_rss_mib"] = peak_rss_mib();  // the whole process: document, one manifest, the benchmark
  const double reference = xmllint_seconds(document);
  if (reference <= 0) {
    state.SkipWithError("xmllint failed");
    return;
  }
  state.counters["xmllint_ms"] = reference * 1000;
  // Mean time per parse over xmllint's best run: 3 s over 100 iterations against 0.12 s gives
  // 0.25, and below 1 means faster than xmllint.
  state.counters["time_vs_xmllint"] = seconds / static_cast<double>(state.iterations()) / reference;
}

void BM_PrescanOnly(benchmark::State& state) {
  const std::string& document = manifest_document();
  for (auto _ : state) benchmark::DoNotOptimize(prescan_xml(document, "patch"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}

void BM_MergeProfileManifest(benchmark::State& state) {
  // Dereferenced unchecked, so the generated document must parse; the parse benchmark is the one
  // that reports a refusal.
  const BaseManifest base = *parse_base_manifest(manifest_document());
  const OverlayState overlay = *parse_server_overlays(overlay_document());
  for (auto _ : state) {
    auto merged = merge_profile_manifest(base, overlay, "1");
    if (!merged || !merged->complete) {
      state.SkipWithError("merge failed");
      break;
    }
    benchmark::DoNotOptimize(merged);
  }
  state.counters["files"] = static_cast<double>(base.files.size());
}

// As the check run merges: the parsed base given up to the merge (its copy made untimed).
void BM_MergeGivenUpBase(benchmark::State& state) {
  const BaseManifest base = *parse_base_manifest(manifest_document());
  const OverlayState overlay = *parse_server_overlays(overlay_document());
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs its own copy, since the merge may leave the moved-from manifest empty.
    BaseManifest given = base;
    state.ResumeTiming();
    auto merged = merge_profile_manifest(std::move(given), overlay, "1");
    if (!merged || !merged->complete) {
      state.SkipWithError("merge failed");
      break;
    }
    benchmark::DoNotOptimize(merged);
    state.PauseTiming();
    // Must come before timing resumes; otherwise the result would be freed at the end of the
    // iteration, on the clock.
    merged = {};  // freed untimed, as the copy was made
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(base.files.size());
}

// Passes the builder function, not its result, so the document is not generated at registration.
BENCHMARK_CAPTURE(BM_ParseBaseManifest, limit, manifest_document, kRecords)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
// The expected count is the 20,000 generated files plus l2.exe, and must change together with
// kFiles.
BENCHMARK_CAPTURE(BM_ParseBaseManifest, check, check_manifest_document, 20'001)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3);
BENCHMARK(BM_PrescanOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_MergeProfileManifest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_MergeGivenUpBase)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace mirval
