// The hand-over with the real keelhaul reading a loopback HTTPS feed.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include "app/self_update/self_update_fixture.h"
#include "core/self_update/status_message.h"
#include "support/https_server/https_test_server.h"
#include "support/signing/signing.h"

namespace mirval::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

class RealKeelhaul : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", test::TestCertificates::ca_file().c_str(), 1);
    ::setenv("MIRVAL_FAKE_LAUNCHER_LOG", (starts.path() / "starts.log").c_str(), 1);
    ::setenv("MIRVAL_FAKE_LAUNCHER_MODE", "ack", 1);
  }
  void TearDown() override {
    // Every launcher the updater started.
    std::ifstream log(starts.path() / "starts.log");
    std::string line;
    while (std::getline(log, line)) {
      const auto pid = line.find("pid=");
      if (pid != std::string::npos) ::kill(std::stoi(line.substr(pid + 4)), SIGKILL);
    }
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(server.port()); }

  // Offers `version`, whose package is the fake launcher.
  void offer(const std::string& version) {
    package = test::read_file(MIRVAL_FAKE_LAUNCHER) + "\ntrailer:" + version;
    auto feed = test::make_signed_feed(test::SigningKey::shared(), package, version, base() + "/launcher-updates/package");
    server.add_file("/launcher-updates/latest.yml", test::latest_yml(feed));
    server.add_file("/launcher-updates/package", package);
  }

  std::expected<HandoffOutcome, std::string> hand_over() {
    SelfUpdateSettings settings = test::SelfUpdateInstall::defaults();
    settings.feed_url = base() + "/launcher-updates/latest.yml";
    settings.public_key = test::SigningKey::shared().public_key_blob_base64();
    return run_update_handoff(install.command(settings), std::make_shared<std::atomic<bool>>(false), 180s,
                              [&](std::uint8_t percent) { progress.push_back(percent); });
  }

  test::SelfUpdateInstall install{MIRVAL_KEELHAUL};
  test::HttpsTestServer server;
  test::TempDir starts;
  std::string package;
  std::vector<std::uint8_t> progress;
};

TEST_F(RealKeelhaul, NothingNewerIsUpToDate) {
  offer("0.1.5");
  auto outcome = hand_over();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(std::holds_alternative<UpToDate>(*outcome));
  EXPECT_EQ(test::read_file(install.result_file()), R"({"status":"up_to_date"})");
}

TEST_F(RealKeelhaul, ItsErrorIsPassedUnchanged) {
  auto outcome = hand_over();  // nothing served: the feed answers 404
  ASSERT_FALSE(outcome);
  auto written = parse_message(test::read_file(install.result_file()));
  ASSERT_TRUE(written && written->is<Message::Error>());
  EXPECT_EQ(outcome.error(), std::get<Message::Error>(written->value).message);
  EXPECT_FALSE(outcome.error().empty());
}

TEST_F(RealKeelhaul, PreparedWaitsForTheReleaseAndThenInstalls) {
  offer("0.1.6");
  auto outcome = hand_over();
  ASSERT_TRUE(outcome) << outcome.error();
  auto* prepared = std::get_if<PreparedUpdate>(&*outcome);
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(prepared->version, "0.1.6");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // Still waiting: the launcher is untouched while the prepared update is held.
  auto running = updater_still_running(*prepared);
  ASSERT_TRUE(running);
  EXPECT_TRUE(*running);
  EXPECT_EQ(test::read_file(install.launcher()), "launcher");

  prepared->updater.reset();
  ASSERT_TRUE(eventually([&] {
    return fs::exists(install.result_file()) &&
           test::read_file(install.result_file()) == R"({"status":"completed","version":"0.1.6"})";
  })) << (fs::exists(install.result_file()) ? test::read_file(install.result_file()) : "no result file");
  EXPECT_EQ(test::read_file(install.launcher()), package);
}

}  // namespace
}  // namespace mirval::app
