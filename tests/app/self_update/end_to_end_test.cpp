// The whole self-update with the real programs: the launcher 0.1.5 finds 0.1.6 on a
// loopback feed, the player restarts, keelhaul replaces the launcher, and the new launcher
// acknowledges and says so; a package that never acknowledges is rolled back.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "app/self_update/self_update_fixture.h"
#include "core/common/sha256.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/https_server/https_test_server.h"
#include "support/signing/signing.h"

namespace mirval::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line.substr(line.find("] ") + 2));  // without the time
  return lines;
}

std::size_t count(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(text); }));
}

class SelfUpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install());
    fs::create_directories(dir / "local");
    fs::copy_file(MIRVAL_BRIGHTGATE, launcher());
    fs::copy_file(MIRVAL_KEELHAUL, install() / "keelhaul");
    old_launcher = test::read_file(launcher());
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    const std::vector<std::pair<const char*, std::string>> env = {
        {"LOCALAPPDATA", (dir / "local").string()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"SSL_CERT_FILE", test::TestCertificates::ca_file().string()},
        {"MIRVAL_TEST_UPDATE_FEED_URL", base + "/launcher-updates/latest.yml"},
        {"MIRVAL_TEST_UPDATE_KEY", test::SigningKey::shared().public_key_blob_base64()},
        {"MIRVAL_TEST_UPDATE_FIRST_CHECK_MS", "200"},
        {"MIRVAL_TEST_UPDATE_RESTART", "now"},
        {"MIRVAL_TEST_OPERATION_LOG", log().string()},
        {"MIRVAL_FAKE_LAUNCHER_LOG", (dir / "fake-starts.log").string()},
        {"MIRVAL_FAKE_LAUNCHER_MODE", "no-ack"},
        // A new launcher that starts slowly on a loaded machine is still accepted; the
        // rollback test shortens the wait it is about.
        {"MIRVAL_TEST_ACK_LIMIT_MS", "90000"},
    };
    for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
  }

  void TearDown() override {
    // Whatever still runs from the install folder: launchers and updaters.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      const std::string exe = fs::read_symlink(entry.path() / "exe", error).string();
      if (!error && exe.starts_with(install().string())) {
        ::kill(std::stoi(entry.path().filename().string()), SIGKILL);
      }
    }
  }

  fs::path install() const { return dir / "install"; }
  fs::path launcher() const { return install() / "brightgate"; }
  fs::path log() const { return dir / "operation.log"; }
  fs::path result_file() const { return dir / "local" / "MIRVAL-Korund-Prototype" / "self-update-result.json"; }
  std::string result() const { return fs::exists(result_file()) ? test::read_file(result_file()) : ""; }

  // Offers 0.1.6 with `package` once; later reads of the feed get no answer, so that the
  // check a restarted launcher makes never overwrites the result file under the test.
  void offer(const std::string& package) {
    const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    auto feed = test::make_signed_feed(test::SigningKey::shared(), package, "0.1.6", base + "/launcher-updates/package");
    server.add_file("/launcher-updates/latest.yml", test::latest_yml(feed));
    server.add_file("/launcher-updates/package", package);
    server.queue("/launcher-updates/latest.yml", test::Reply{});
    test::Reply silent;
    silent.stall_before_headers = 600s;
    server.set_reply("/launcher-updates/latest.yml", silent);
  }

  // Starts the installed launcher and, once it has prepared the update and been told to
  // restart, waits for its end.
  void run_old_launcher_to_restart() {
    auto old = platform::start_process({launcher(), {}, install()},
                                       platform::ChildSetup(platform::StreamMode::Null, platform::StreamMode::Null,
                                                            platform::StreamMode::Null));
    ASSERT_TRUE(old);
    ASSERT_TRUE(eventually([&] { return count(lines_of(log()), "Обновление 0.1.6 готово к установке") == 1; }))
        << testing::PrintToString(lines_of(log()));
    EXPECT_EQ(mirval::test::wait_within(old->process), 0);
  }

  test::TempDir dir;
  test::HttpsTestServer server;
  std::string old_launcher;
};

TEST_F(SelfUpdateEndToEnd, TheNewLauncherTakesOverAndSaysSoOnce) {
  const std::string next = test::read_file(MIRVAL_BRIGHTGATE_NEXT);
  offer(next);
  run_old_launcher_to_restart();
  // keelhaul replaces the launcher once it has ended and starts the new one, which
  // acknowledges; then keelhaul reports the update completed.
  ASSERT_TRUE(eventually([&] { return result() == R"({"status":"completed","version":"0.1.6"})"; })) << result();
  EXPECT_EQ(test::read_file(launcher()), next);
  ASSERT_TRUE(eventually([&] { return count(lines_of(log()), "Лаунчер обновлён до 0.1.6") >= 1; }));
  const auto after_update = lines_of(log());
  EXPECT_EQ(count(after_update, "Лаунчер обновлён до "), 1u) << testing::PrintToString(after_update);
  EXPECT_EQ(count(after_update, "Предыдущее самообновление"), 0u);
  TearDown();  // the new launcher and the updater its check started

  // A later start reads "completed" with its own version: no notice.
  fs::remove(log());
  ::setenv("MIRVAL_TEST_UPDATE_FIRST_CHECK_MS", "600000", 1);
  auto later = platform::start_process({launcher(), {}, install()},
                                       platform::ChildSetup(platform::StreamMode::Null, platform::StreamMode::Null,
                                                            platform::StreamMode::Null));
  ASSERT_TRUE(later);
  // The log's copy begins once the launcher state (which reads the result file) exists.
  ASSERT_TRUE(eventually([&] { return fs::exists(log()); }));
  ::kill(static_cast<pid_t>(later->process.id()), SIGTERM);
  EXPECT_EQ(mirval::test::wait_within(later->process), 0);
  EXPECT_EQ(count(lines_of(log()), "Лаунчер обновлён"), 0u) << testing::PrintToString(lines_of(log()));
  EXPECT_EQ(result(), R"({"status":"completed","version":"0.1.6"})");
}

TEST_F(SelfUpdateEndToEnd, APackageThatNeverAcknowledgesIsRolledBack) {
  ::setenv("MIRVAL_TEST_ACK_LIMIT_MS", "3000", 1);
  offer(test::read_file(MIRVAL_FAKE_LAUNCHER));
  run_old_launcher_to_restart();
  // The candidate is rejected, the old launcher restored and started again; it reports
  // the failure from the result file.
  const std::string cause = "candidate rejected; previous launcher restored: startup acknowledgement timeout";
  ASSERT_TRUE(eventually([&] {
    return count(lines_of(log()), "Предыдущее самообновление завершилось ошибкой: " + cause) == 1;
  })) << testing::PrintToString(lines_of(log())) << result();
  EXPECT_EQ(test::read_file(launcher()), old_launcher);
  EXPECT_EQ(count(lines_of(log()), "Лаунчер обновлён"), 0u);
}

}  // namespace
}  // namespace mirval::app
