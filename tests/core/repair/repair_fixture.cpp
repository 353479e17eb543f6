/*
 * Builds a small game client and runs check jobs on it for the repair tests. The list in `files`
 * drives it: the same entries are written to disk, described in the manifest, served over HTTPS
 * and compared with the folder afterwards. A test therefore fills the list first, then writes and
 * publishes it, and only then does damage and runs a job. The messages of a job are gathered to
 * the end, and the free functions pick out what a test asks about.
 */
#include "repair_fixture.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/client_files/client_folder_key.h"
#include "core/client_files/verified_cache.h"
#include "core/common/sha256.h"
#include "core/net/service_hosts.h"
#include "platform/file_lock.h"

namespace mirval::test {

namespace fs = std::filesystem;

// Repeats the path with a counter and cuts the result to size: path "a" and size 5 give
// "a#0;a#1;", then "a#0;a". Equal arguments give equal bytes, so a test can rebuild the content.
std::string sample_content(std::string_view path, std::size_t size) {
  std::string content;
  content.reserve(size + 64);
  for (std::size_t i = 0; content.size() < size; ++i) content += fmt::format("{}#{};", path, i);
  content.resize(size);
  return content;
}

// The path goes in without XML escaping, so a test's file names must not hold markup characters.
std::string file_xml(const ClientFileSpec& file) {
  std::string xml = fmt::format("<file><path>{}</path>", file.path);
  if (file.listed_hash) xml += fmt::format("<hash>{}</hash>", sha256_hex(file.content));
  // Both sizes are the content's own, since publish() serves the files uncompressed.
  xml += fmt::format("<original_size>{0}</original_size><compressed_size>{0}</compressed_size>", file.content.size());
  xml += fmt::format("<url>{}</url>", net::service_url("/client/files/" + file.path));
  if (file.critical) xml += "<critical>true</critical>";
  if (file.existence_only) xml += "<existence_only>true</existence_only>";
  return xml + "</file>\n";
}

std::string manifest_xml(const std::vector<ClientFileSpec>& files, std::string_view padding) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<patch version=\"7.1\" date=\"2026-12-01\">\n<files>\n";
  for (const ClientFileSpec& file : files) xml += file_xml(file);
  xml += "</files>\n";
  // XML forbids "--" inside a comment, so the padding must not contain it.
  if (!padding.empty()) xml += fmt::format("<!--{}-->", padding);
  xml += "</patch>\n";
  return xml;
}

std::vector<std::pair<int, std::string>> logs_of(const std::vector<CheckEvent>& events) {
  std::vector<std::pair<int, std::string>> logs;
  for (const CheckEvent& event : events) {
    if (auto* log = std::get_if<CheckEvent::Log>(&event.value)) logs.emplace_back(log->level, log->text);
  }
  return logs;
}

std::vector<std::string> progress_texts_of(const std::vector<CheckEvent>& events) {
  std::vector<std::string> texts;
  for (const CheckEvent& event : events) {
    if (auto* progress = std::get_if<CheckEvent::Progress>(&event.value)) texts.push_back(progress->text);
  }
  return texts;
}

// Only the last message counts: a job that sent Finished and then something else gives nothing
// here, just as a failed one does.
std::optional<CheckSummary> finished_of(const std::vector<CheckEvent>& events) {
  if (events.empty()) return std::nullopt;
  if (auto* finished = std::get_if<CheckEvent::Finished>(&events.back().value)) return finished->summary;
  return std::nullopt;
}

std::optional<std::string> failure_of(const std::vector<CheckEvent>& events) {
  if (events.empty()) return std::nullopt;
  if (auto* failed = std::get_if<CheckEvent::Failed>(&events.back().value)) return failed->text;
  return std::nullopt;
}

std::string describe(const std::vector<CheckEvent>& events) {
  std::string text;
  for (const CheckEvent& event : events) {
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, CheckEvent::Log>) {
            text += fmt::format("  Log {} {}\n", value.level, value.text);
          } else if constexpr (std::is_same_v<T, CheckEvent::Progress>) {
            text += fmt::format("  Progress {}/{} {}\n", value.done, value.total, value.text);
          } else if constexpr (std::is_same_v<T, CheckEvent::Finished>) {
            text += fmt::format("  Finished cancelled={} full={} matched={} checked={} repair={}\n",
                                value.summary.cancelled, value.summary.full_check, value.summary.fingerprint_matched,
                                value.summary.files_checked, value.summary.files_needing_repair);
          } else if constexpr (std::is_same_v<T, CheckEvent::Prepared>) {
            text += fmt::format("  Prepared {} {}\n", value.count, value.staging.native());
          } else if constexpr (std::is_same_v<T, CheckEvent::Installed>) {
            text += fmt::format("  Installed {}\n", value.count);
          } else {
            // This branch is meant for Failed. A message type added later falls in here too, and
            // does not compile if it has no `text`.
            text += fmt::format("  Failed {}\n", value.text);
          }
        },
        event.value);
  }
  return text;
}

void RepairTest::SetUp() {
  ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
  fs::create_directories(client);
}

// Appends to `files` without clearing it, so a test that wants another client empties the list
// first. Tests rely on the positions: 0 and 1 are the "system/" files, and "data/file000.dat" is
// 2.
void RepairTest::make_client(std::size_t common, std::size_t size) {
  files.push_back({"system/l2.exe", sample_content("system/l2.exe", size), true});
  files.push_back({"system/engine.dll", sample_content("system/engine.dll", size)});
  for (std::size_t i = 0; i < common; ++i) {
    const std::string path = fmt::format("data/file{:03}.dat", i);
    files.push_back({path, sample_content(path, size)});
  }
}

// Restores the listed files and leaves others in the folder alone, such as a stray file a test has
// put there.
void RepairTest::write_client() {
  for (const ClientFileSpec& file : files) write_file(client / file.path, file.content);
}

// One manifest text goes both to disk and to the server, so a job sees the same list whichever
// source job_options() selects. Call it again after changing `files`, as the server holds what was
// last published.
void RepairTest::publish() {
  const std::string manifest = manifest_xml(files);
  write_file(dir / "manifest.xml", manifest);
  write_file(dir / "servers.xml", overlay);
  server.add_file(std::string(net::manifest_path), manifest);
  server.add_file(std::string(net::servers_path), overlay);
  for (const ClientFileSpec& file : files) server.add_file("/client/files/" + file.path, file.content);
}

CheckJobOptions RepairTest::job_options(bool fetched) const {
  CheckJobOptions options;
  options.root = client;
  options.profile = std::string(1, '1');  // GCC 12 warns falsely on assigning the literal
  // With no local path set, the job has to fetch the manifests through the client factory.
  if (!fetched) options.manifest_path = dir / "manifest.xml";
  options.client_factory = factory();
  return options;
}

// Takes messages until the channel gives no more, then waits for the job, so the last element is
// the job's final word, which finished_of() and failure_of() depend on.
std::vector<CheckEvent> RepairTest::run_job(CheckJobOptions options) const {
  CheckJobHandle job = spawn_check_job(std::move(options));
  std::vector<CheckEvent> events;
  while (auto event = job.events().receive()) events.push_back(std::move(*event));
  job.wait();
  return events;
}

// Tests the lock by trying to take it, under the name derived from the client folder. A key or
// lock that cannot be had because of an error counts as locked.
bool RepairTest::is_unlocked() const {
  auto key = client_folder_key(client);
  if (!key) return false;
  auto taken = platform::FileLock::try_acquire(app_folder() / "locks" / *key);
  return taken && taken->first == platform::FileLock::Outcome::Acquired;
}

bool RepairTest::wait_until_unlocked() const {
  using namespace std::chrono_literals;
  // The limit keeps a lock that is never released from hanging the test; the caller gets false
  // instead.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (is_unlocked()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// 512 bytes every 20 ms is about 25 KB a second: a default file of 1500 bytes needs three pieces.
void RepairTest::serve_slowly(std::string_view part) {
  Reply slow;
  slow.drip_bytes = 512;
  slow.drip_interval = std::chrono::milliseconds(20);
  serve_with(part, slow);
}

void RepairTest::serve_with(std::string_view part, const Reply& reply) {
  for (const ClientFileSpec& file : files) {
    // Matches anywhere in the path: "data/" picks the common files and leaves the "system/" ones,
    // and an empty part picks every file.
    if (file.path.find(part) != std::string::npos) server.set_reply("/client/files/" + file.path, reply);
  }
}

// Clears the replies of every listed file, so it need not know which part was slowed or replaced
// before.
void RepairTest::serve_normally() {
  for (const ClientFileSpec& file : files) server.clear_replies("/client/files/" + file.path);
}

// Neither repair nor install is set, so this looks at the client without mending it. A check that
// fails gives nothing rather than a summary.
std::optional<CheckSummary> RepairTest::check_every_file() const {
  CheckJobOptions options = job_options();
  options.full_verify = true;
  return finished_of(run_job(std::move(options)));
}

// Has to match the folder that the code under test makes under LOCALAPPDATA; otherwise the lock,
// cache and staging checks would look in an empty place.
fs::path RepairTest::app_folder() const { return dir / "appdata/MIRVAL-Korund-Prototype"; }

std::optional<fs::path> RepairTest::cache_file(std::string_view profile) const {
  auto path = cache_file_path(app_folder() / "cache", client, profile);
  if (!path) return std::nullopt;
  return *path;
}

net::HttpClientFactory RepairTest::factory() const {
  // The routing is copied into the factory, so the job's thread does not reach back into the
  // fixture's server object for it.
  return [routing = server.routing()] { return net::build_blocking_http_client(routing); };
}

::testing::AssertionResult RepairTest::client_is_complete() const {
  // Stops at the first file that is missing or differs and names it. Files that are not listed go
  // unnoticed, so tests of the clean-up check those themselves.
  for (const ClientFileSpec& file : files) {
    std::error_code error;
    if (!fs::is_regular_file(client / file.path, error)) return ::testing::AssertionFailure() << file.path << " missing";
    if (read_file(client / file.path) != file.content) return ::testing::AssertionFailure() << file.path << " differs";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace mirval::test
