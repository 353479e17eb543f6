#pragma once

// A generated game client for the check job's tests: its files on disk, its manifests as
// local files and on a loopback HTTPS server that also serves every client file, and a
// LOCALAPPDATA of its own for the records of the runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/repair/check_job.h"
#include "support/https_server/https_test_server.h"
#include "support/temp_dir.h"

namespace mirval::test {

struct ClientFileSpec {
  std::string path;
  std::string content;
  bool critical = false;
  bool existence_only = false;
  bool listed_hash = true;  // false: the manifest gives no digest for the file
};

// `size` bytes of text that differ from file to file.
std::string sample_content(std::string_view path, std::size_t size);
// One "file" record of "manifest.xml" or "servers.xml".
std::string file_xml(const ClientFileSpec& file);
// "manifest.xml" listing `files` with download addresses on the service's web host;
// `padding` goes into a comment before the end of the document.
std::string manifest_xml(const std::vector<ClientFileSpec>& files, std::string_view padding = {});

// The logged lines of a job, as (level, text).
std::vector<std::pair<int, std::string>> logs_of(const std::vector<CheckEvent>& events);
// The texts of the job's Progress messages.
std::vector<std::string> progress_texts_of(const std::vector<CheckEvent>& events);
// The summary of the job's last message when that is Finished.
std::optional<CheckSummary> finished_of(const std::vector<CheckEvent>& events);
// The text of the job's last message when that is Failed.
std::optional<std::string> failure_of(const std::vector<CheckEvent>& events);
// A readable list of the events, for failure messages.
std::string describe(const std::vector<CheckEvent>& events);

class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A client of "system/l2.exe" (critical), "system/engine.dll" and `common` files under
  // "data/", `size` bytes each; listed in `files`, not yet written or published.
  void make_client(std::size_t common, std::size_t size = 1500);
  // Writes every listed file into the client folder.
  void write_client();
  // Publishes the manifest (and `overlay`) as local files and on the server, with every
  // listed file under "/client/files/".
  void publish();

  // Options of a job on the client folder with the local manifest; `fetched` leaves the
  // manifests to the server instead.
  CheckJobOptions job_options(bool fetched = false) const;
  // Runs a job to its end and gives every message it sent.
  std::vector<CheckEvent> run_job(CheckJobOptions options) const;
  // The summary of a check that hashes every file, when it finishes.
  std::optional<CheckSummary> check_every_file() const;

  // Waits until no run holds the client folder's lock (a job whose receiver is gone ends
  // unseen); false after a minute.
  bool wait_until_unlocked() const;
  // No run holds the client folder's lock now.
  bool is_unlocked() const;
  // Serves the listed files whose path contains `part` slowly, a few hundred bytes at a
  // time, so that a test can act while they download.
  void serve_slowly(std::string_view part);
  // Answers the listed files whose path contains `part` with `reply`.
  void serve_with(std::string_view part, const Reply& reply);
  void serve_normally();

  std::filesystem::path client_path(std::string_view path) const { return client / path; }
  std::filesystem::path app_folder() const;  // LOCALAPPDATA/MIRVAL-Korund-Prototype
  std::optional<std::filesystem::path> cache_file(std::string_view profile = "1") const;
  net::HttpClientFactory factory() const;
  // Every listed file in the client folder holds its content.
  ::testing::AssertionResult client_is_complete() const;

  HttpsTestServer server;
  TempDir dir;
  std::filesystem::path client = dir / "client";
  std::vector<ClientFileSpec> files;
  std::string overlay = "<servers baseline=\"1\"></servers>";
};

}  // namespace mirval::test
