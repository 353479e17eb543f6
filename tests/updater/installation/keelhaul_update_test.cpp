// The whole self-update with the real updater program: a loopback HTTPS feed and a signed
// package, a test parent that answers "prepared" with "COMMIT" and then closes its end as
// an exiting launcher does, and the fake launcher as the old and the new launcher.

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/https_server/https_test_server.h"
#include "support/signing/signing.h"
#include "updater/installation/installation_fixture.h"

namespace mirval::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class KeelhaulUpdate : public ::testing::Test {
 protected:
  struct Outcome {
    int status = -1;
    std::vector<std::string> lines;  // status lines before the hand-over
    std::string result;  // the result file
  };

  // Serves a signed 2.0.0 release of a new launcher and runs the updater as the launcher
  // would, committing as soon as the update is prepared.
  Outcome run_update(std::string_view mode, std::vector<std::string> extra_env = {}) {
    auto package = install.make_package("2.0.0");
    package_digest = package.second;
    const std::string bytes = read_file(package.first);
    fs::remove(package.first);
    auto feed = make_signed_feed(SigningKey::shared(), bytes, "2.0.0",
                                 "https://127.0.0.1:" + std::to_string(server.port()) + "/launcher-updates/brightgate-2.0.0");
    server.add_file("/launcher-updates/latest.yml", latest_yml(feed));
    server.add_file("/launcher-updates/brightgate-2.0.0", bytes);

    auto env = install.env(mode);
    env.push_back("SSL_CERT_FILE=" + TestCertificates::ca_file().string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    set_environment(env);
    ChildProcess keelhaul(install.keelhaul(),
                          {"--feed-url", "https://127.0.0.1:" + std::to_string(server.port()) + "/launcher-updates/latest.yml",
                           "--launcher-exe", install.exe().string(), "--install-dir", install.folder().string(),
                           "--current-version", "1.0.0", "--public-key-blob", SigningKey::shared().public_key_blob_base64(),
                           "--stdio-handoff", "--result-file", result_file().string()});
    Outcome outcome;
    for (;;) {
      std::string line = keelhaul.read_output_line();
      if (line.empty()) break;
      outcome.lines.push_back(line);
      if (line.starts_with("{\"status\":\"prepared\"")) {
        keelhaul.write_input("COMMIT\n");
        keelhaul.close_input();  // the launcher exits
        break;
      }
      if (!line.starts_with("{\"status\":\"progress\"")) break;
    }
    // Only the exit is awaited: a relaunched launcher inherits the updater's streams.
    outcome.status = keelhaul.wait();
    outcome.result = fs::exists(result_file()) ? read_file(result_file()) : "";
    return outcome;
  }

  fs::path result_file() const { return install.local_app_data() / "self-update-result.json"; }

  Installation install;
  HttpsTestServer server;
  std::string package_digest;
};

TEST_F(KeelhaulUpdate, NewLauncherRunsConfirmedAndTheOldOneIsKept) {
  auto outcome = run_update("ack");
  ASSERT_EQ(outcome.status, 0) << outcome.result;
  EXPECT_EQ(read_file(result_file()), "{\"status\":\"completed\",\"version\":\"2.0.0\"}");
  EXPECT_EQ(outcome.lines.back(), "{\"status\":\"prepared\",\"version\":\"2.0.0\"}\n");
  EXPECT_EQ(install.file_digest(install.exe()), package_digest);
  EXPECT_EQ(install.file_digest(install.exe().string() + ".previous"), install.old_digest());
  EXPECT_FALSE(fs::exists(install.exe().string() + ".rollback"));
  EXPECT_FALSE(fs::exists(install.exe().string() + ".update-recovery.json"));
  for (const auto& entry : fs::directory_iterator(install.folder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".update-attempt-")) << entry.path();
    EXPECT_FALSE(entry.path().filename().string().starts_with(".launcher-update-")) << entry.path();
  }
  auto starts = install.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].sha256, package_digest);
  EXPECT_TRUE(process_runs(starts[0].pid));  // released: it outlives the updater
}

struct Rejection {
  const char* mode;
  const char* cause;
};

class KeelhaulRejection : public KeelhaulUpdate, public ::testing::WithParamInterface<Rejection> {};

TEST_P(KeelhaulRejection, OldLauncherIsBackAndStartedAgain) {
  // A short wait where the wait running out is the case; the others end on what the
  // candidate does, so they keep the full limit however slowly the candidate starts.
  std::vector<std::string> env;
  if (GetParam().mode == std::string_view("no-ack")) env.push_back("MIRVAL_TEST_ACK_LIMIT_MS=1500");
  auto outcome = run_update(GetParam().mode, env);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(read_file(result_file()), std::string("{\"status\":\"error\",\"message\":\"candidate rejected; previous "
                                                  "launcher restored: ") +
                                          GetParam().cause + "\"}");
  EXPECT_EQ(install.file_digest(install.exe()), install.old_digest());
  EXPECT_FALSE(fs::exists(install.exe().string() + ".rollback"));
  EXPECT_FALSE(fs::exists(install.exe().string() + ".update-recovery.json"));
  // The candidate is gone; the restored launcher was started again, without arguments.
  expect_restarted_after_rejection(install, package_digest, GetParam().mode == std::string_view("no-ack"));
}

INSTANTIATE_TEST_SUITE_P(Candidates, KeelhaulRejection,
                         ::testing::Values(Rejection{"no-ack", "startup acknowledgement timeout"},
                                           Rejection{"exit:3", "new launcher exited before acknowledgement: 3"},
                                           Rejection{"wrong-nonce", "foreign or stale acknowledgement"}),
                         [](const auto& info) {
                           std::string name = info.param.mode;
                           for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace mirval::test
