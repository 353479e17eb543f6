// SHA-256 throughput of the file check against `openssl dgst -sha256` on the same files,
// warm page cache, in one run. Prints the ratio of our throughput to OpenSSL's.
//
//   check_bench [--folder=DIR] [--large_mib=N] [benchmark options]

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/client_files/file_check.h"
#include "core/common/sha256.h"

// Generates one large file and many small ones with known digests, times check_file_entry and a
// spawned openssl over each set, and prints their throughput side by side. main fills g_root and
// g_sets before the benchmarks run, and the benchmark functions find their set by the index in
// state.range(0). Successful timings go through record, which keeps the fastest in g_best_seconds
// under a key such as "ours/0". main reads those keys back afterwards, so both places must build
// them alike. The generated folder is removed at the end.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using mirval::FileEntry;

constexpr std::size_t kSmallFiles = 2048;
constexpr std::size_t kSmallBytes = 64 * 1024;

// bytes must equal the sum of the entries' sizes: main sets it separately, and the MB/s figures
// are worked out from it.
struct Set {
  std::string name;
  std::uint64_t bytes = 0;
  std::vector<FileEntry> entries;
};

fs::path g_root;
std::vector<Set> g_sets;
std::map<std::string, double> g_best_seconds;  // per benchmark name, best iteration

// Writes a file of pseudo-random bytes and gives its entry.
FileEntry make_file(const std::string& relative, std::uint64_t size, std::mt19937_64& random) {
  fs::path path = g_root / relative;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  mirval::Sha256 digest;
  // 131072 words of 8 bytes, so one block is 1 MiB.
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) word = random();
    // The block is refilled whole even for a short piece: a 64 KiB file uses up 1 MiB of generator
    // output but writes and hashes just the first 65536 bytes. Size 0 skips the loop and leaves
    // the digest of empty input.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    digest.update(std::string_view(reinterpret_cast<const char*>(block.data()), n));
    left -= n;
  }
  FileEntry entry;
  entry.path = relative;
  entry.hash = digest.finish();
  entry.original_size = size;
  return entry;
}

void record(benchmark::State& state, const std::string& key, double seconds) {
  auto& best = g_best_seconds[key];
  // operator[] gives a new key 0, which stands for "no time yet", so the first time is taken as it
  // is.
  if (best == 0 || seconds < best) best = seconds;
  // The benchmarks are registered with UseManualTime, so the library reports the time set here and
  // not its own clock.
  state.SetIterationTime(seconds);
}

void BM_CheckFileEntry(benchmark::State& state) {
  const Set& set = g_sets[static_cast<std::size_t>(state.range(0))];
  std::atomic<bool> cancel = false;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const FileEntry& entry : set.entries) {
      auto result = mirval::check_file_entry(g_root, entry, true, false, nullptr, cancel);
      // Without this test a check that gave up early would count as a fast one.
      if (result.status != mirval::FileCheckStatus::Valid) state.SkipWithError("file check failed");
    }
    record(state, fmt::format("ours/{}", state.range(0)),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set.bytes));
  state.SetLabel(set.name);
}

void BM_OpensslDgst(benchmark::State& state) {
  const Set& set = g_sets[static_cast<std::size_t>(state.range(0))];
  // One process gets the whole set, so its start is paid once per iteration and not once per file.
  std::vector<std::string> args = {"openssl", "dgst", "-sha256", "-r"};
  for (const FileEntry& entry : set.entries) args.push_back((g_root / entry.path).string());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here on. The null pointer
  // pushed last ends the list, as posix_spawnp requires.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    // waitpid returns once openssl has ended, so the measured time covers process start, hashing
    // and exit.
    if (posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) < 0 ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("openssl dgst failed");
      break;
    }
    record(state, fmt::format("openssl/{}", state.range(0)),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set.bytes));
  state.SetLabel(set.name);
}

// In-memory SHA-256 speed of OpenSSL on 1 MiB blocks, in MB/s: the ceiling for hashing
// files through a 1 MiB buffer. 0 when it cannot be measured.
double openssl_speed_mb_per_s() {
  FILE* pipe = ::popen("openssl speed -evp sha256 -bytes 1048576 -seconds 3 2>/dev/null", "r");
  if (!pipe) return 0;
  char line[512];
  double thousands = 0;
  while (std::fgets(line, sizeof line, pipe)) {
    double value = 0;
    // The result line carries thousands of bytes per second with a "k" behind: "sha256
    // 2000000.00k" gives 2000000 here and 2000 MB/s after the division below. Lines of another
    // form leave the value as it was.
    if (std::sscanf(line, "sha256 %lfk", &value) == 1) thousands = value;
  }
  ::pclose(pipe);
  return thousands / 1000;
}

std::string take_option(int& argc, char** argv, std::string_view name, std::string fallback) {
  std::string prefix = fmt::format("--{}=", name);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(prefix)) continue;
    std::string value(arg.substr(prefix.size()));
    // Closes the gap in argv so that the benchmark library does not see this option. Only the
    // first match is taken out.
    std::copy(argv + i + 1, argv + argc, argv + i);
    --argc;
    return value;
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = take_option(argc, argv, "folder", fs::temp_directory_path().string());
  std::uint64_t large_mib = std::stoull(take_option(argc, argv, "large_mib", "1024"));
  g_root = folder / fmt::format("mirval-check-bench-{}", ::getpid());

  // The fixed seed gives the same file contents in each run with the same sizes.
  std::mt19937_64 random(42);
  // The large set must stay first: the comparison with the in-memory speed reads "ours/0" and
  // g_sets[0].
  Set large{fmt::format("one file of {} MiB", large_mib), large_mib << 20, {}};
  large.entries.push_back(make_file("large.bin", large.bytes, random));
  Set small{fmt::format("{} files of {} KiB", kSmallFiles, kSmallBytes / 1024), kSmallFiles * kSmallBytes, {}};
  for (std::size_t i = 0; i < kSmallFiles; ++i) {
    // i % 64 spreads the 2048 files over 64 folders of 32 files each.
    small.entries.push_back(make_file(fmt::format("small/{:02}/{}.dat", i % 64, i), kSmallBytes, random));
  }
  g_sets = {std::move(large), std::move(small)};

  for (std::int64_t set = 0; set < static_cast<std::int64_t>(g_sets.size()); ++set) {
    benchmark::RegisterBenchmark("check_file_entry", BM_CheckFileEntry)
        ->Arg(set)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
    benchmark::RegisterBenchmark("openssl_dgst", BM_OpensslDgst)
        ->Arg(set)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  for (std::size_t set = 0; set < g_sets.size(); ++set) {
    double ours = g_best_seconds[fmt::format("ours/{}", set)];
    double openssl = g_best_seconds[fmt::format("openssl/{}", set)];
    // A benchmark that a filter left out or that failed has no time and reads as 0; its set is
    // skipped, which also avoids a division by zero.
    if (ours <= 0 || openssl <= 0) continue;
    double mb = static_cast<double>(g_sets[set].bytes) / 1e6;
    // Both sides hash the same bytes, so the throughput ratio is the inverse of the time ratio:
    // 2.0 s for ours and 1.5 s for openssl give 0.75.
    fmt::print("{}: check_file_entry {:.0f} MB/s, openssl dgst {:.0f} MB/s, throughput ratio ours/openssl {:.2f} (best of 5)\n",
               g_sets[set].name, mb / ours, mb / openssl, openssl / ours);
  }
  if (double ceiling = openssl_speed_mb_per_s(); ceiling > 0) {
    double ours = g_best_seconds["ours/0"];
    double mb = static_cast<double>(g_sets[0].bytes) / 1e6;
    fmt::print("openssl speed -evp sha256 (1 MiB blocks in memory): {:.0f} MB/s; the large file checks at {:.2f} of it\n",
               ceiling, ours > 0 ? mb / ours / ceiling : 0.0);
  }
  // A failed removal is ignored and does not change the exit code.
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
  return 0;
}
