// The verified-files cache of a client of 20,000 files (about 3 MiB of JSON): loading it,
// saving it, and the JSON reading and writing alone, beside jq reading the same file
// (`jq empty`, process start included).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/client_files/verified_cache.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// Four benchmarks share one set of made-up records, built on first use. Load and save go through
// the cache folder on disk, while parse and write work on data held in memory. The load benchmark
// saves its own file first, so the benchmarks can run alone or in any order. Each prepares its
// input before its timed loop.
constexpr std::size_t kRecords = 20'000;

// Sixteen hex digits double to 32 and then 64, so the final cut removes nothing. The product wraps
// at 64 bits and the multiplier is odd, so different indexes give different digests: 1 gives
// 9e3779b97f4a7c15 four times over.
std::string hex_digest(std::size_t i) {
  std::string hash = fmt::format("{:016x}", i * 0x9E3779B97F4A7C15ull);
  while (hash.size() < 64) hash += hash;
  return hash.substr(0, 64);
}

// A folder with a client folder and a cache folder, removed at exit.
struct Place {
  Place() {
    fs::create_directories(client);
    records.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
      // Index 201 wraps back to set_000, as file_000201 with size 1000 + 201 * 37 = 8437. These
      // files exist only as records; none is created on disk.
      records.emplace_back(fmt::format("data/set_{:03}/file_{:06}.dat", i % 201, i),
                           CachedFile{hex_digest(i), 1000 + i * 37,
                                      platform::FileTime::from_unix_ns(1'765'000'000'123'456'789ull + i * 1'000'003)});
    }
  }
  ~Place() {
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(base, ignored);
  }
  // Must stay declared before the two paths built from it, since members are initialised in
  // declaration order. The process id keeps concurrent runs apart.
  fs::path base = fs::temp_directory_path() / fmt::format("verified-cache-bench-{}", getpid());
  fs::path client = base / "client";
  fs::path cache = base / "cache";
  std::vector<std::pair<std::string, CachedFile>> records;
};

Place& place() {
  static Place instance;
  return instance;
}

// `jq empty` over the file, process start included; best of five.
double jq_seconds(const fs::path& file) {
  const std::string command = fmt::format("jq empty '{}'", file.string());
  // Negative means no run has been timed yet; it is also what a failing command returns.
  double best = -1;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) return -1;
    if (best < 0 || seconds < best) best = seconds;
  }
  return best;
}

void BM_LoadVerifiedCache(benchmark::State& state) {
  Place& p = place();
  if (!save_verified_cache(p.cache, p.client, "1", true, p.records)) {
    state.SkipWithError("save failed");
    return;
  }
  const fs::path file = *cache_file_path(p.cache, p.client, "1");
  double seconds = 0;
  for (auto _ : state) {
    // Timed by hand because the ratio to jq needs the seconds here; releasing the loaded cache
    // falls outside this figure.
    const auto start = std::chrono::steady_clock::now();
    auto cache = load_verified_cache(p.cache, p.client, "1");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!cache || cache->records.size() != kRecords) {
      state.SkipWithError("cache not loaded");
      return;
    }
    benchmark::DoNotOptimize(cache);
  }
  const auto bytes = fs::file_size(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["file_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  const double reference = jq_seconds(file);
  // Catches the -1 of a failed run and keeps zero out of the division below.
  if (reference <= 0) {
    state.SkipWithError("jq failed");
    return;
  }
  state.counters["jq_ms"] = reference * 1000;
  // Mean load time over jq's best: 10 ms against 40 ms gives 0.25, so below 1 the load is faster.
  state.counters["time_vs_jq"] = seconds / static_cast<double>(state.iterations()) / reference;
}

// The whole save: conversion, JSON text, write, flush and rename.
void BM_SaveVerifiedCache(benchmark::State& state) {
  Place& p = place();
  for (auto _ : state) {
    if (!save_verified_cache(p.cache, p.client, "1", true, p.records)) {
      state.SkipWithError("save failed");
      return;
    }
  }
}

// Called before the timed loops, so this conversion counts in the save benchmark's time but not in
// the parse or write figures.
CacheFile cache_file_of(const Place& p) {
  CacheFile file{.version = 1, .root = p.client.native(), .profile = "1", .verified = true, .files = {}};
  for (const auto& [path, cached] : p.records) {
    file.files.push_back(CacheRecord{path, cached.size, *cached.modified.unix_ns(), cached.hash});
  }
  return file;
}

void BM_ParseCacheFile(benchmark::State& state) {
  const std::string json = *write_cache_file(cache_file_of(place()));
  for (auto _ : state) {
    auto file = parse_cache_file(json);
    if (!file || file->files.size() != kRecords) {
      state.SkipWithError("cache file refused");
      return;
    }
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

void BM_WriteCacheFile(benchmark::State& state) {
  const CacheFile file = cache_file_of(place());
  for (auto _ : state) benchmark::DoNotOptimize(write_cache_file(file));
}

// Wall time is used because processor time would miss waiting on the disk.
BENCHMARK(BM_LoadVerifiedCache)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SaveVerifiedCache)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ParseCacheFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_WriteCacheFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace mirval
