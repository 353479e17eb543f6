// The download side of the repair pipeline beside reference tools, in one run:
//  1. a plan of a few hundred small files and a few of 200 MiB, served by nginx on
//     loopback over TLS: our pool with 8 workers (download, verify, stage) against
//     `aria2c -j8 -x1` (download only); the time ratio ours / aria2c;
//  2. staging and verifying a zstd transport against `zstd -dc | openssl dgst -sha256`;
//     the throughput ratio ours / reference.
//
//   downloads_bench [WORK_FOLDER]   (default: /dev/shm when present, else the temp folder)
//
// Sizes can be changed with MIRVAL_BENCH_SMALL_FILES, MIRVAL_BENCH_LARGE_FILES,
// MIRVAL_BENCH_LARGE_MIB and MIRVAL_BENCH_ZSTD_MIB.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zstd.h>

#include "core/common/sha256.h"
#include "core/net/service_hosts.h"
#include "core/repair/downloads/download_pool.h"
#include "core/repair/downloads/staging.h"
#include "repair/downloads/event_drain.h"
#include "support/https_server/nginx_server.h"
#include "platform/file.h"

namespace fs = std::filesystem;
using namespace mirval;
using Clock = std::chrono::steady_clock;

namespace {

// The fallback applies only when the variable is unset; text that does not start with a number,
// the empty string included, gives 0.
std::size_t env_number(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value ? std::strtoull(value, nullptr, 10) : fallback;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Deterministic, moderately compressible bytes (written in pieces, never held whole).
void write_content(const fs::path& path, std::uint64_t size, std::uint32_t seed, Sha256* digest) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  // Xorshift never leaves a state of zero, and the + 1 keeps seed 0 from starting there. Equal
  // seeds give equal content, so each file gets its own seed.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::uint64_t written = 0; written < size;) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Keeps the low half of each byte and sets the high half to 6, so 0xAB becomes 0x6B. Only
      // the 16 values 0x60 to 0x6F occur, 4 random bits in 8, which lets a compressor get the data
      // down to about half.
      const std::uint64_t word = (x & 0x0F0F0F0F0F0F0F0Full) | 0x6060606060606060ull;
      std::memcpy(block.data() + i, &word, 8);
    }
    // The last piece is cut to what is left, and the digest below takes exactly the bytes written.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
    out.write(block.data(), static_cast<std::streamsize>(n));
    if (digest) digest->update(std::string_view(block.data(), n));
    written += n;
  }
}

// Gives the exit code, or -1 when the shell could not be started or was ended by a signal. For a
// pipeline the shell reports its last command.
int run_command(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds the files and their entries, serves them with nginx, then times aria2c and the pool in
// turn on the same set. Gives our time divided by that of aria2c, so lower is better, or 0 when
// the HTTP client cannot be built.
double download_comparison(const fs::path& work) {
  const std::size_t small_files = env_number("MIRVAL_BENCH_SMALL_FILES", 300);
  const std::size_t large_files = env_number("MIRVAL_BENCH_LARGE_FILES", 3);
  const std::uint64_t large_size = env_number("MIRVAL_BENCH_LARGE_MIB", 200) << 20;

  const fs::path served = work / "served";
  fs::create_directories(served / "client/files");
  std::vector<FileEntry> entries;
  std::uint64_t total = 0;
  auto add = [&](std::size_t i, std::uint64_t size) {
    const std::string name = fmt::format("client/files/f{:04}.bin", i);
    Sha256 digest;
    write_content(served / name, size, static_cast<std::uint32_t>(i + 1), &digest);
    FileEntry e;
    // The entry's path drops the served prefix: "client/files/f0003.bin" becomes "f0003.bin".
    e.path = name.substr(std::string_view("client/files/").size());
    e.hash = digest.finish();
    e.original_size = size;
    e.url = fmt::format("https://{}/{}", net::service_web_host(), name);
    entries.push_back(std::move(e));
    total += size;
  };
  for (std::size_t i = 0; i < large_files; ++i) add(i, large_size);
  // Sizes run from 16 KiB to just under 256 KiB in a fixed scattered order: i = 0 gives 16384
  // bytes, i = 1 gives 24303, and i = 32 wraps round to 24032. The indexes continue after the
  // large files, so names and seeds do not repeat.
  for (std::size_t i = 0; i < small_files; ++i) add(large_files + i, 16 * 1024 + (i * 7919) % (240 * 1024));

  test::NginxServer nginx(served);
  fmt::print("download: {} files, {:.1f} MiB, nginx on port {}\n", entries.size(), total / 1048576.0, nginx.port());

  // aria2c: download only.
  const fs::path aria_out = work / "aria2";
  fs::create_directories(aria_out);
  {
    // The block closes the stream, so the list is complete on disk before aria2c reads it. An
    // option line such as out= must start with white space to belong to the URL above it.
    std::ofstream list(work / "urls.txt");
    for (const FileEntry& e : entries) {
      list << fmt::format("https://127.0.0.1:{}/client/files/{}\n  out={}\n", nginx.port(), e.path, e.path);
    }
  }
  // Each side runs twice, alternating, and its better run counts: the machine may be busy.
  auto run_aria = [&] {
    // Clears the files of the run before, so each run downloads everything again; this happens
    // before the clock starts.
    fs::remove_all(aria_out);
    fs::create_directories(aria_out);
    const auto start = Clock::now();
    const int status =
        run_command(fmt::format("aria2c -q -j8 -x1 --allow-overwrite=true --auto-file-renaming=false "
                                "--ca-certificate={} -d {} -i {}",
                                nginx.routing().extra_ca_file.native(), aria_out.native(), (work / "urls.txt").native()));
    if (status != 0) fmt::print("aria2c failed with {}\n", status);
    return seconds_since(start);
  };

  // Ours: download, verify and stage every file with 8 workers.
  ::setenv("LOCALAPPDATA", (work / "appdata").c_str(), 1);
  auto client = net::build_blocking_http_client(nginx.routing());
  if (!client) {
    fmt::print("setup failed: {}\n", client.error());
    return 0;
  }
  auto run_ours = [&] {
  // Each run stages into its own folder, made before the clock starts and removed after it has
  // stopped.
  auto staging = create_staging_dir();
  if (!staging) return 0.0;
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
  auto [sender, receiver] = make_channel<CheckEvent>(kCheckEventCapacity);
  // The channel has a limited capacity, so something must take the pool's messages while it works;
  // the drain does that and discards the need for a window.
  test::EventDrain drain(std::move(receiver));
  const auto start = Clock::now();
  PoolResult result;
  std::optional<std::string> error;
  {
    DownloadPoolState state(entries, *client, *staging, pause, cancel, sender);
    result = run_download_pool(state);
    // Copied out because the state ends with this block, while the message is printed after it.
    error = state.first_error;
  }
  const double our_seconds = seconds_since(start);
  // The channel is closed before finish, so that the drain can come to the end of the messages.
  sender.close();
  drain.finish();
  if (result.outcome != PoolOutcome::Completed) fmt::print("pool failed: {}\n", error.value_or("?"));
  fs::remove_all(*staging);
  return our_seconds;
  };
  // The order is aria2c, ours, aria2c, ours, so a slow spell of the machine is less likely to hit
  // one side alone.
  double aria_seconds = run_aria();
  double our_seconds = run_ours();
  aria_seconds = std::min(aria_seconds, run_aria());
  our_seconds = std::min(our_seconds, run_ours());

  fmt::print("  ours (download + verify + stage, 8 workers): {:7.2f} s  {:7.1f} MiB/s\n", our_seconds,
             total / 1048576.0 / our_seconds);
  fmt::print("  aria2c -j8 -x1 (download only):              {:7.2f} s  {:7.1f} MiB/s\n", aria_seconds,
             total / 1048576.0 / aria_seconds);
  const double ratio = our_seconds / aria_seconds;
  fmt::print("  time ratio ours / aria2c: {:.2f} (target <= 1.10)\n", ratio);
  return ratio;
}

// Makes one zstd transport and times its decoding and hashing through verify_staged_file and
// through the shell pipeline. Gives a throughput ratio, so here higher is better.
double zstd_comparison(const fs::path& work) {
  const std::uint64_t size = env_number("MIRVAL_BENCH_ZSTD_MIB", 512) << 20;
  const fs::path plain = work / "zstd-plain.bin";
  Sha256 digest;
  write_content(plain, size, 77, &digest);
  const fs::path frame = work / "zstd-transport.zst";
  run_command(fmt::format("zstd -q -3 -f -o {} {}", frame.native(), plain.native()));
  // The plain file has served its purpose: its digest and size are known, and both sides read only
  // the compressed frame.
  fs::remove(plain);
  FileEntry entry;
  entry.path = "system/big.dat";
  entry.hash = digest.finish();
  entry.original_size = size;
  // Taken from the finished frame, since the compressed size is not known beforehand; it is also
  // passed to verify_staged_file below.
  entry.compressed_size = fs::file_size(frame);
  entry.compression = Compression::Zstd;
  fmt::print("zstd: {:.0f} MiB decoded from {:.1f} MiB\n", size / 1048576.0, entry.compressed_size / 1048576.0);

  auto run_reference = [&] {
    const auto start = Clock::now();
    run_command(fmt::format("zstd -dc {} | openssl dgst -sha256 > /dev/null", frame.native()));
    return seconds_since(start);
  };
  const fs::path staging = work / "zstd-staging";
  fs::create_directories(staging);
  auto run_ours = [&] {
    // Puts the folder back to its starting state for each run: no verified file left over, and a
    // full copy of the transport as 0.part. Both steps come before the clock starts.
    fs::remove(staging / "0.verified");
    fs::copy_file(frame, staging / "0.part", fs::copy_options::overwrite_existing);
    std::atomic<bool> cancel{false};
    const auto start = Clock::now();
    auto partial = platform::File::open_read(staging / "0.part");
    auto verified = verify_staged_file(std::move(*partial), entry, staging, 0, entry.compressed_size, cancel);
    const double seconds = seconds_since(start);
    if (!verified) fmt::print("verification failed: {}\n", verified.error());
    return seconds;
  };
  double reference = run_reference();
  double ours = run_ours();
  reference = std::min(reference, run_reference());
  ours = std::min(ours, run_ours());

  fmt::print("  ours (copy transport, decode, hash, write verified): {:6.2f} s  {:7.1f} MiB/s\n", ours,
             size / 1048576.0 / ours);
  fmt::print("  zstd -dc | openssl dgst -sha256:                      {:6.2f} s  {:7.1f} MiB/s\n", reference,
             size / 1048576.0 / reference);
  // The size is the same on both sides, so the times are divided the other way round: 4 s for the
  // reference and 5 s for ours give 0.80, just on the target.
  const double ratio = reference / ours;
  fmt::print("  throughput ratio ours / reference: {:.2f} (target >= 0.80)\n", ratio);
  return ratio;
}

}  // namespace

int main(int argc, char** argv) {
  // /dev/shm is held in memory, which keeps disk speed out of the comparison; the files of both
  // parts must then fit there.
  fs::path base = argc > 1 ? fs::path(argv[1]) : (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  const fs::path work = base / fmt::format("mirval-downloads-bench-{}", ::getpid());
  fs::create_directories(work);
  // Without nginx only the download part is left out; the zstd part still runs.
  if (test::NginxServer::program().empty()) {
    fmt::print("nginx is not installed\n");
  } else {
    download_comparison(work);
  }
  // The returned ratios are not used here: a missed target shows in the printed text and not in
  // the exit code.
  zstd_comparison(work);
  fs::remove_all(work);
  return 0;
}
