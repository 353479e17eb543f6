// The check-and-repair job end to end, each beside a reference tool in the same run:
//
//   verify  a full check (every file read and hashed) of a generated client through the
//           real job with a local manifest, beside `cat` of the same files piped into
//           `openssl dgst -sha256`; target ratio at most 1.15
//   cache   a check that the verified-files cache answers, beside a `find -printf '%s %T@'`
//           walk of the same folder; target ratio at most 1.5; the process's read counters
//           (/proc/self/io) prove that no file's content is read
//   repair  the repair of a damaged client from a loopback HTTPS server (check, download
//           and staging, install, control check), its time split per stage from the job's
//           messages, beside `curl --parallel` fetching the same transports
//
//   check_job_bench [verify] [cache] [repair]      (all three when none is named)
//
// The full check is also set beside `openssl dgst` reading the files itself, without the
// pipe. Sizes come from the environment: MIRVAL_BENCH_VERIFY_MIB (2048),
// MIRVAL_BENCH_CACHE_FILES (20000), MIRVAL_BENCH_REPAIR_MIB (512), MIRVAL_BENCH_ROUNDS (3); the
// work folder is
// MIRVAL_BENCH_DIR (a new folder under the system's temporary folder by default), removed
// at the end. Times are the best of the rounds, page cache warm.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/client_files/free_space.h"
#include "core/net/http_client.h"
#include "core/net/service_hosts.h"
#include "core/repair/check_job.h"
#include "support/https_server/https_test_server.h"
#include "tools/demo_client/demo_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace mirval;
using Clock = std::chrono::steady_clock;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::stoull(text);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall-clock and processor time of one run; the machine is shared, so processor time is
// the steadier measure of the work done.
struct Cost {
  double wall = std::numeric_limits<double>::max();
  double cpu = std::numeric_limits<double>::max();
  void keep_best(const Cost& other) {
    wall = std::min(wall, other.wall);
    cpu = std::min(cpu, other.cpu);
  }
};

// Runs a shell command line; gives its cost, throws when it fails.
Cost run_shell(const std::string& command) {
  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    throw std::runtime_error("cannot start /bin/sh");
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const Cost cost{seconds_since(start), cpu_seconds(RUSAGE_CHILDREN) - cpu_before};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + command);
  return cost;
}

std::string quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// The process's read counters: bytes asked of read-like calls, and the number of calls.
struct ReadCounters {
  std::uint64_t rchar = 0;
  std::uint64_t syscr = 0;
};

ReadCounters read_counters() {
  std::ifstream in("/proc/self/io");
  ReadCounters counters;
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") counters.rchar = value;
    if (key == "syscr:") counters.syscr = value;
  }
  return counters;
}

struct TimedEvent {
  double at;  // seconds since the job started
  CheckEvent event;
};

// Runs one job to its end, stamping every message as it arrives. Throws on a failed job.
std::vector<TimedEvent> run_job(CheckJobOptions options) {
  const auto start = Clock::now();
  CheckJobHandle job = spawn_check_job(std::move(options));
  std::vector<TimedEvent> events;
  while (auto event = job.events().receive()) {
    events.push_back(TimedEvent{seconds_since(start), std::move(*event)});
    if (const auto* failed = std::get_if<CheckEvent::Failed>(&events.back().event.value)) {
      throw std::runtime_error("the job failed: " + failed->text);
    }
  }
  if (events.empty() || !std::holds_alternative<CheckEvent::Finished>(events.back().event.value)) {
    throw std::runtime_error("the job ended without a summary");
  }
  job.wait();
  return events;
}

const CheckSummary& summary_of(const std::vector<TimedEvent>& events) {
  return std::get<CheckEvent::Finished>(events.back().event.value).summary;
}

// The arrival of the first message that `matches`, or none.
template <class Matches>
std::optional<double> first_time(const std::vector<TimedEvent>& events, Matches matches) {
  for (const TimedEvent& timed : events) {
    if (matches(timed.event)) return timed.at;
  }
  return std::nullopt;
}

CheckJobOptions local_job(const fs::path& client, const fs::path& manifest, bool full_verify) {
  CheckJobOptions options;
  options.root = client;
  options.manifest_path = manifest;
  options.profile = std::string("2");  // moved in: GCC 12 at -O3 warns falsely on assigning the literal
  options.full_verify = full_verify;
  return options;
}

// Runs a job and gives its cost with its messages.
std::pair<Cost, std::vector<TimedEvent>> timed_job(CheckJobOptions options) {
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const auto start = Clock::now();
  auto events = run_job(std::move(options));
  return {Cost{seconds_since(start), cpu_seconds(RUSAGE_SELF) - cpu_before}, std::move(events)};
}

void print_ratio(std::string_view name, const Cost& ours, const Cost& reference, std::string_view reference_name,
                 std::optional<double> target) {
  const double ratio = ours.wall / reference.wall;
  const double cpu_ratio = ours.cpu / reference.cpu;
  fmt::print("  {}: job {:.3f} s ({:.3f} s cpu), {} {:.3f} s ({:.3f} s cpu); ratio {:.3f} wall, {:.3f} cpu", name,
             ours.wall, ours.cpu, reference_name, reference.wall, reference.cpu, ratio, cpu_ratio);
  if (target) fmt::print(" (target <= {:.2f}: {})", *target, ratio <= *target ? "met" : "MISSED");
  fmt::print("\n");
}

// Generates a client of about `bytes` under `folder`: the client folder, and its local
// manifest or, when `served`, a web host's folder with zstd transports.
std::pair<demo::GenerateOptions, demo::GeneratedClient> generate_sized(const fs::path& folder, std::uint64_t bytes,
                                                                       std::size_t small_files, std::size_t large_files,
                                                                       bool served) {
  demo::GenerateOptions generate;
  generate.client = folder / "client";
  if (served) {
    generate.site = folder / "site";
  } else {
    generate.manifest_file = folder / "manifest.xml";
  }
  auto generated = demo::generate_client(demo::sized_layout(bytes, small_files, large_files, served), generate);
  return {std::move(generate), std::move(generated)};
}

void bench_verify(const fs::path& work, unsigned rounds) {
  const std::uint64_t mib = env_number("MIRVAL_BENCH_VERIFY_MIB", 2048);
  const std::size_t small_files = std::max<std::size_t>(100, static_cast<std::size_t>(10'000 * mib / 2048));
  const fs::path folder = work / "verify";
  const auto [generate, generated] = generate_sized(folder, mib << 20, small_files, 4, false);
  {
    std::ofstream list(folder / "files.list", std::ios::binary);
    for (const FileEntry& entry : generated.files) list << entry.path << '\0';
  }
  fmt::print("verify: {} files, {} (load {})\n", generated.files.size(), size_text(generated.client_bytes),
             load_average());
  const std::string reference = fmt::format("cd {} && xargs -0 cat -- < {} | openssl dgst -sha256 > /dev/null",
                                            quoted(generate.client), quoted(folder / "files.list"));
  run_shell(reference);  // warms the page cache
  Cost best_job;
  Cost best_reference;
  for (unsigned round = 0; round < rounds; ++round) {
    const auto [cost, events] = timed_job(local_job(generate.client, generated.manifest, true));
    best_job.keep_best(cost);
    const CheckSummary& summary = summary_of(events);
    if (!summary.full_check || summary.files_needing_repair != 0 || summary.files_checked != generated.files.size()) {
      throw std::runtime_error("the full check did not prove every file");
    }
    best_reference.keep_best(run_shell(reference));
  }
  print_ratio("full check", best_job, best_reference, "cat | openssl dgst", 1.15);
  // The pipe costs the reference much system time on some machines; OpenSSL reading the
  // files itself shows the hashing alone.
  const std::string direct = fmt::format("cd {} && xargs -0 openssl dgst -sha256 < {} > /dev/null",
                                         quoted(generate.client), quoted(folder / "files.list"));
  Cost best_direct;
  for (unsigned round = 0; round < rounds; ++round) best_direct.keep_best(run_shell(direct));
  print_ratio("full check", best_job, best_direct, "openssl dgst FILES", std::nullopt);
  fmt::print("  throughput: job {:.0f} MB/s, reference {:.0f} MB/s\n", generated.client_bytes / best_job.wall / 1e6,
             generated.client_bytes / best_reference.wall / 1e6);
  fs::remove_all(folder);
}

void bench_cache(const fs::path& work, unsigned rounds) {
  const std::uint64_t files = env_number("MIRVAL_BENCH_CACHE_FILES", 20'000);
  const fs::path folder = work / "cache";
  const auto [generate, generated] = generate_sized(folder, files * 8192, files, 0, false);
  fmt::print("cache: {} files, {} (load {})\n", generated.files.size(), size_text(generated.client_bytes),
             load_average());
  run_job(local_job(generate.client, generated.manifest, true));  // proves every file and writes the cache
  const std::uint64_t manifest_bytes = fs::file_size(generated.manifest);

  const std::string reference = fmt::format("find {} -type f -printf '%s %T@\\n' > /dev/null", quoted(generate.client));
  run_shell(reference);
  Cost best_job;
  Cost best_reference;
  ReadCounters most{};
  for (unsigned round = 0; round < rounds; ++round) {
    const ReadCounters before = read_counters();
    const auto [cost, events] = timed_job(local_job(generate.client, generated.manifest, false));
    best_job.keep_best(cost);
    const ReadCounters after = read_counters();
    most.rchar = std::max(most.rchar, after.rchar - before.rchar);
    most.syscr = std::max(most.syscr, after.syscr - before.syscr);
    const CheckSummary& summary = summary_of(events);
    if (summary.full_check || summary.files_needing_repair != 0 || summary.files_checked != generated.files.size()) {
      throw std::runtime_error("the check did not take the cache's word for every file");
    }
    best_reference.keep_best(run_shell(reference));
  }
  print_ratio("cached check", best_job, best_reference, "find -printf", 1.5);
  // A check that read the files would make at least one read call per file and read their
  // bytes; the job reads only its manifest and the cache, in a few large reads each.
  const bool no_content_read = most.syscr < generated.files.size() / 10 && most.rchar < generated.client_bytes / 4;
  fmt::print("  reads per run: {} calls, {} bytes (manifest {} bytes; client {} bytes in {} files): {}\n",
             most.syscr, most.rchar, manifest_bytes, generated.client_bytes, generated.files.size(),
             no_content_read ? "no file content read" : "FILE CONTENT READ");
  fs::remove_all(folder);
}

void bench_repair(const fs::path& work, unsigned rounds) {
  const std::uint64_t mib = env_number("MIRVAL_BENCH_REPAIR_MIB", 512);
  const std::size_t small_files = std::max<std::size_t>(40, static_cast<std::size_t>(2'000 * mib / 512));
  const fs::path folder = work / "repair";
  const auto [generate, generated] = generate_sized(folder, mib << 20, small_files, 4, true);

  test::HttpsTestServer server;
  server.serve_folder(*generate.site / "client", "/client/");
  net::HttpRouting routing;
  routing.connect_to.push_back(fmt::format("{}:443:127.0.0.1:{}", net::service_web_host(), server.port()));
  routing.extra_ca_file = test::TestCertificates::ca_file();

  // The damage: two of the four large files and every fourth small file are gone.
  std::vector<const FileEntry*> damaged;
  std::uint64_t damaged_bytes = 0;
  std::uint64_t damaged_transport = 0;
  std::size_t small_seen = 0;
  for (const FileEntry& entry : generated.files) {
    const bool large = entry.path.starts_with("data/large_");
    const bool small = entry.path.starts_with("data/set_");
    if ((large && (entry.path.ends_with("00.pak") || entry.path.ends_with("01.pak"))) ||
        (small && small_seen++ % 4 == 0)) {
      damaged.push_back(&entry);
      damaged_bytes += entry.original_size;
      damaged_transport += entry.compressed_size;
    }
  }
  fmt::print("repair: {} files, {} ({} as zstd transports); {} files to repair, {} ({} to download) (load {})\n",
             generated.files.size(), size_text(generated.client_bytes), size_text(generated.transport_bytes),
             damaged.size(), size_text(damaged_bytes), size_text(damaged_transport), load_average());
  {
    std::ofstream config(folder / "curl.config");
    for (std::size_t i = 0; i < damaged.size(); ++i) {
      config << "url = \"" << damaged[i]->url << "\"\noutput = \"" << (folder / "curl" / std::to_string(i)).string()
             << "\"\n";
    }
  }
  const std::string reference = fmt::format(
      "curl -sSf --no-progress-meter --parallel --parallel-max 8 --create-dirs --connect-to {}:443:127.0.0.1:{} --cacert {} -K {}",
      net::service_web_host(), server.port(), quoted(routing.extra_ca_file), quoted(folder / "curl.config"));

  struct Stages {
    double check = 0, download = 0, install = 0, control = 0, total = 0;
  };
  std::optional<Stages> best;
  Cost best_reference;
  for (unsigned round = 0; round < rounds; ++round) {
    for (const FileEntry* entry : damaged) fs::remove(generate.client / entry->path);
    CheckJobOptions options;
    options.root = generate.client;
    options.profile = std::string("2");  // moved in: GCC 12 at -O3 warns falsely on assigning the literal
    options.repair = true;
    options.install = true;
    options.client_factory = [routing] { return net::build_blocking_http_client(routing); };
    const auto events = run_job(std::move(options));
    const auto progress_with = [](std::string_view prefix) {
      return [prefix](const CheckEvent& event) {
        const auto* progress = std::get_if<CheckEvent::Progress>(&event.value);
        return progress && progress->text.starts_with(prefix);
      };
    };
    const auto downloads_begin = first_time(events, [](const CheckEvent& event) {
      const auto* log = std::get_if<CheckEvent::Log>(&event.value);
      return log && log->text.starts_with("Начинается загрузка файлов");
    });
    const auto install_begins = first_time(events, progress_with("Установка: "));
    const auto control_begins = first_time(events, progress_with("Контроль: "));
    if (!downloads_begin || !install_begins || !control_begins || summary_of(events).files_needing_repair != 0) {
      throw std::runtime_error("the repair did not pass through every stage");
    }
    Stages stages;
    stages.total = events.back().at;
    stages.check = *downloads_begin;
    stages.download = *install_begins - *downloads_begin;
    stages.install = *control_begins - *install_begins;
    stages.control = stages.total - *control_begins;
    if (!best || stages.total < best->total) best = stages;
    fs::remove_all(folder / "curl");
    best_reference.keep_best(run_shell(reference));
  }
  fmt::print("  stages of the best run: check {:.3f} s, download and staging {:.3f} s, install {:.3f} s, "
             "control check {:.3f} s; total {:.3f} s\n",
             best->check, best->download, best->install, best->control, best->total);
  fmt::print("  download and staging {:.3f} s beside curl --parallel fetching the same transports {:.3f} s: ratio {:.3f} "
             "(the job also decompresses, hashes and flushes every file)\n",
             best->download, best_reference.wall, best->download / best_reference.wall);
  fmt::print("  download throughput: job {:.0f} MB/s of transports, curl {:.0f} MB/s\n",
             damaged_transport / best->download / 1e6, damaged_transport / best_reference.wall / 1e6);
  fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) try {
  std::vector<std::string> selected(argv + 1, argv + argc);
  if (selected.empty()) selected = {"verify", "cache", "repair"};
  const unsigned rounds = static_cast<unsigned>(std::max<std::uint64_t>(1, env_number("MIRVAL_BENCH_ROUNDS", 3)));

  fs::path work;
  if (const char* dir = std::getenv("MIRVAL_BENCH_DIR"); dir && *dir) {
    work = fs::absolute(dir) / "check_job_bench";
  } else {
    work = fs::temp_directory_path() / fmt::format("mirval-check-job-bench-{}", getpid());
  }
  fs::remove_all(work);
  fs::create_directories(work / "appdata");
  // The job's data folder (locks, cache, staging) lives in the work folder.
  setenv("LOCALAPPDATA", (work / "appdata").c_str(), 1);

  int status = 0;
  try {
    for (const std::string& name : selected) {
      if (name == "verify") {
        bench_verify(work, rounds);
      } else if (name == "cache") {
        bench_cache(work, rounds);
      } else if (name == "repair") {
        bench_repair(work, rounds);
      } else {
        std::fprintf(stderr, "usage: %s [verify] [cache] [repair]\n", argv[0]);
        status = 2;
        break;
      }
    }
  } catch (...) {
    fs::remove_all(work);
    throw;
  }
  fs::remove_all(work);
  return status;
} catch (const std::exception& error) {
  std::fprintf(stderr, "check_job_bench: %s\n", error.what());
  return 1;
}
