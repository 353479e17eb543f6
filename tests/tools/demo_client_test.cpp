/*
 * Generates a small client with its service folder, serves that folder over local HTTPS and puts
 * the real check job through three runs: a check of the fresh client, a repair after damage and a
 * second check. `run` points one job at the server and drains its events into an Outcome; the test
 * judges by those outcomes and by how often the server was asked for certain paths.
 */
#include "tools/demo_client/demo_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "core/net/service_hosts.h"
#include "core/repair/check_job.h"
#include "support/https_server/https_test_server.h"
#include "support/temp_dir.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// A small client with every kind of file the demo has: plain, zstd through memory, zstd
// streamed (over 4 MiB compressed), existence-only, and the overlay of server "1".
demo::ClientLayout small_layout() {
  demo::ClientLayout layout;
  layout.overlay = true;
  // The test damages files by names these patterns yield, such as set_1/tex_04.utx and map_2.unr,
  // so a changed pattern has to be followed there.
  layout.groups = {
      {"system/l2.exe", 1, 1, 300'000, 300'000, true, false, false},
      {"system/defaults.ini", 1, 1, 500, 500, false, false, true},
      {"textures/set_{0}/tex_{1:02}.utx", 12, 3, 1000, 90'000, false, true, false},
      {"maps/map_{1}.unr", 4, 1, 1, 70'000, false, false, false},
      {"animations/big.ukx", 1, 1, 10 << 20, 10 << 20, false, true, false},
  };
  return layout;
}

// `summary` stays as constructed when no Finished event comes, so the test looks at `failures`
// before it reads the counts.
struct Outcome {
  CheckSummary summary;
  std::vector<std::string> failures;
};

Outcome run(const fs::path& client, const test::HttpsTestServer& server, bool repair) {
  CheckJobOptions options;
  options.root = client;
  options.profile = "1";
  options.repair = repair;
  options.install = repair;
  net::HttpRouting routing;
  routing.connect_to.push_back(fmt::format("{}:443:127.0.0.1:{}", net::service_web_host(), server.port()));
  routing.extra_ca_file = test::TestCertificates::ca_file();
  options.client_factory = [routing] { return net::build_blocking_http_client(routing); };
  CheckJobHandle job = spawn_check_job(std::move(options));
  Outcome outcome;
  // Ends when receive() yields nothing; a later Finished replaces the summary, while Failed texts
  // add up.
  while (auto event = job.events().receive()) {
    if (auto* finished = std::get_if<CheckEvent::Finished>(&event->value)) outcome.summary = finished->summary;
    if (auto* failed = std::get_if<CheckEvent::Failed>(&event->value)) outcome.failures.push_back(failed->text);
  }
  job.wait();
  return outcome;
}

// The generated service and client agree: the client checks clean for its server, and once
// damaged the real job repairs it from the service's transports and overlay.
TEST(DemoClient, ServedClientChecksCleanAndIsRepairedFromItsTransports) {
  test::TempDir dir;
  setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
  demo::GenerateOptions options;
  options.client = dir / "client";
  options.site = dir / "site";
  options.profile = "1";
  const demo::GeneratedClient generated = demo::generate_client(small_layout(), options);
  ASSERT_TRUE(generated.overlay);
  // The client on disk already has the overlay applied: camber.dat, which the repair later fetches
  // from servers/1, is there, and sorrel.dat must not be.
  EXPECT_TRUE(fs::exists(options.client / "system/camber.dat"));
  EXPECT_FALSE(fs::exists(options.client / "system/sorrel.dat"));
  test::HttpsTestServer server;
  server.serve_folder(*options.site / "client", "/client/");

  Outcome clean = run(options.client, server, false);
  ASSERT_TRUE(clean.failures.empty()) << clean.failures.front();
  EXPECT_EQ(clean.summary.files_needing_repair, 0u);
  const std::uint64_t files = clean.summary.files_checked;
  EXPECT_EQ(files, generated.files.size());  // one replaced, one added, one removed

  fs::remove(options.client / "system/defaults.ini");
  fs::remove(options.client / "system/camber.dat");
  fs::remove(options.client / "textures/set_1/tex_04.utx");
  fs::resize_file(options.client / "animations/big.ukx", 4096);
  {
    // Opening for both reading and writing does not truncate, so only the first byte is
    // overwritten and the length gives nothing away.
    std::fstream file(options.client / "maps/map_2.unr", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(0);
    file.put('#');
  }
  Outcome repaired = run(options.client, server, true);
  ASSERT_TRUE(repaired.failures.empty()) << repaired.failures.front();
  EXPECT_EQ(repaired.summary.files_needing_repair, 0u);
  EXPECT_GE(server.request_count("/client/files/animations/big.ukx.zst"), 1u);
  EXPECT_EQ(server.request_count("/client/files/servers/1/system/camber.dat"), 1u);

  // Looks at the disk afresh instead of taking the repair's own count; an equal `files_checked`
  // shows the set of files checked has not shrunk or grown.
  Outcome after = run(options.client, server, false);
  ASSERT_TRUE(after.failures.empty()) << after.failures.front();
  EXPECT_EQ(after.summary.files_checked, files);
  EXPECT_EQ(after.summary.files_needing_repair, 0u);
}

}  // namespace
}  // namespace mirval
