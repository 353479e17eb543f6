// The demo as tools/demo.sh runs it: the demo's launcher and updater against the demo host, a
// damaged demo client whose game program is the stand-in game. Without a display the launcher
// repairs the client at start, its self-update check finds it up to date, the home status
// still says so 10 s after the repair, and Play starts the game; on a display the self-update
// check follows a repair that outlasted its moment.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/net/service_hosts.h"
#include "support/child_process.h"
#include "support/https_server/https_test_server.h"
#include "support/temp_dir.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `program` to its end; a run that outlives `limit` is killed and fails the test.
int run_to_end(test::ChildProcess& child, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!child.ended()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      child.signal(SIGKILL);
      ADD_FAILURE() << "the run outlived " << limit.count() << " s";
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  return child.wait();
}

// A demo's folders: the site with a damaged client, the installation (the launcher and its
// updater as the demo's build makes them) and the data folder whose routing sends the
// service's host name to the loopback `port`.
struct DemoFolders {
  test::TempDir dir;
  fs::path site = dir / "site";
  fs::path client = dir / "client";
  fs::path install = dir / "launcher";
  fs::path data = dir / "appdata/MIRVAL-Korund-Prototype";
};

void generate_damaged_client(const DemoFolders& demo) {
  test::ChildProcess generate(MIRVAL_DEMO_HOST, {"generate", demo.site.string(), demo.client.string(), "1", "--game",
                                                 MIRVAL_FAKE_GAME});
  ASSERT_EQ(run_to_end(generate, 300s), 0) << generate.read_error();
  test::write_file(demo.site / "launcher-updates/latest.yml", fmt::format("version: {}\n", MIRVAL_LAUNCHER_VERSION));
  // Damage as the demo does: files gone, a file shortened.
  fs::remove(demo.client / "maps/01/map_011.unr");
  fs::remove(demo.client / "system/defaults.ini");
  fs::resize_file(demo.client / "textures/set_01/tex_015.utx", 1000);
}

void install_demo(const DemoFolders& demo, const std::string& port) {
  fs::create_directories(demo.install);
  fs::copy_file(MIRVAL_BRIGHTGATE_DEMO, demo.install / "brightgate");
  fs::copy_file(MIRVAL_KEELHAUL_DEMO, demo.install / "keelhaul");
  const nlohmann::json routing = {
      {"connect_to", {fmt::format("{}:443:127.0.0.1:{}", net::service_web_host(), port)}},
      {"ca_file", MIRVAL_DEMO_CERTS "/test-ca.pem"}};
  test::write_file(demo.data / "demo-routing.json", routing.dump());
  const nlohmann::json settings = {
      {"version", 1},      {"client", demo.client.string()}, {"client_acknowledged", true},
      {"server", "1"},     {"manifest", ""},                 {"overlay", ""},
      {"online", true},    {"check_on_startup", true},       {"auto_download", true},
      {"language", "ru"}};
  test::write_file(demo.data / "settings.json", settings.dump());
}

TEST(DemoRun, RepairsChecksItsOwnVersionAndPlaysTheStandInGame) {
  const DemoFolders demo;
  const test::TempDir& dir = demo.dir;
  const fs::path& site = demo.site;
  const fs::path& client = demo.client;
  const fs::path& install = demo.install;
  const fs::path& data = demo.data;
  generate_damaged_client(demo);
  if (HasFatalFailure()) return;

  test::ChildProcess host(MIRVAL_DEMO_HOST, {"serve", site.string(), MIRVAL_DEMO_CERTS "/server.pem",
                                             MIRVAL_DEMO_CERTS "/server.key", (dir / "port").string()});
  const std::string line = host.read_output_line();
  ASSERT_NE(line.find("127.0.0.1:"), std::string::npos) << line << host.read_error();
  const std::string port = line.substr(line.rfind(':') + 1, line.find_last_not_of('\n') - line.rfind(':'));
  install_demo(demo, port);

  test::ChildProcess launcher(install / "brightgate", {},
                              {"LOCALAPPDATA=" + (dir / "appdata").string(),
                               "MIRVAL_DEMO_ROUTING_FILE=" + (data / "demo-routing.json").string(),
                               "MIRVAL_DEMO_SCREENSHOT=" + (dir / "launcher.png").string(),
                               "MIRVAL_TEST_OPERATION_LOG=" + (dir / "operation.log").string(),
                               "QT_QPA_PLATFORM=offscreen", "FAKE_GAME_SCRIPT=hold",
                               "FAKE_GAME_REPORT=" + (dir / "game.json").string(),
                               // As on machines that point it at the system bundle: the demo
                               // host's authority still holds for the updater.
                               "SSL_CERT_FILE=" + test::TestCertificates::ca_file().string()});
  EXPECT_EQ(run_to_end(launcher, 300s), 0);
  const std::string error = launcher.read_error();
  const std::string log = test::read_file(dir / "operation.log");

  // The repair, the updater's answer, and the home status 10 s later.
  EXPECT_NE(log.find("Установка завершена. Обновлено файлов:"), std::string::npos) << log;
  EXPECT_NE(log.find("Установлена актуальная версия лаунчера"), std::string::npos) << log;
  EXPECT_EQ(log.find("Обновление лаунчера не выполнено"), std::string::npos) << log;
  EXPECT_EQ(test::read_file(data / "self-update-result.json"), R"({"status":"up_to_date"})");
  EXPECT_NE(error.find("Demo screenshot: " + (dir / "launcher.png").string() +
                       " (status: Установлена актуальная версия лаунчера)"),
            std::string::npos)
      << error;
  EXPECT_TRUE(fs::exists(client / "maps/01/map_011.unr"));
  EXPECT_TRUE(fs::exists(client / "system/defaults.ini"));
  EXPECT_NE(fs::file_size(client / "textures/set_01/tex_015.utx"), 1000u);

  // Play started the client's game program, the stand-in game.
  EXPECT_NE(log.find("Игра запущена"), std::string::npos) << log;
  ASSERT_TRUE(fs::exists(dir / "game.json")) << error;
  const auto report = nlohmann::json::parse(test::read_file(dir / "game.json"));
  EXPECT_EQ(report["argv"][0], (client / "system/l2.exe").string());
  for (const char* shot : {"launcher.png", "launcher-game.png", "launcher-updates.png"}) {
    EXPECT_GT(fs::file_size(dir / shot), 0u) << shot;
  }
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

// The demo on a display, where no picture is asked for: when the start-up repair outlasts the
// moment of the scheduled self-update check (here the check is due 1 ms after the start and
// the web host holds its answer to the repair's first request 3 s), that check waits for its
// next hour, and the demo runs it once the repair has ended: the player sees its answer.
TEST(DemoRun, OnADisplayTheCheckFollowsARepairThatOutlastedItsMoment) {
  const DemoFolders demo;
  generate_damaged_client(demo);
  if (HasFatalFailure()) return;
  test::HttpsTestServer::Options options;
  options.certificate_chain = MIRVAL_DEMO_CERTS "/server.pem";
  options.private_key = MIRVAL_DEMO_CERTS "/server.key";
  test::HttpsTestServer host(options);
  host.serve_folder(demo.site / "client", "/client/");
  host.serve_folder(demo.site / "launcher-updates", "/launcher-updates/");
  test::Reply held;
  held.stall_before_headers = 3s;
  host.set_reply("/client/manifest.xml", held);
  install_demo(demo, std::to_string(host.port()));

  const fs::path log_file = demo.dir / "operation.log";
  test::ChildProcess launcher(demo.install / "brightgate", {},
                              {"LOCALAPPDATA=" + (demo.dir / "appdata").string(),
                               "MIRVAL_DEMO_ROUTING_FILE=" + (demo.data / "demo-routing.json").string(),
                               "MIRVAL_TEST_OPERATION_LOG=" + log_file.string(), "MIRVAL_TEST_UPDATE_FIRST_CHECK_MS=1",
                               "QT_QPA_PLATFORM=offscreen",
                               "SSL_CERT_FILE=" + test::TestCertificates::ca_file().string()});
  const auto log = [&] { return fs::exists(log_file) ? test::read_file(log_file) : std::string(); };
  const auto deadline = std::chrono::steady_clock::now() + test::kEventLimit;
  while (log().find("Установлена актуальная версия лаунчера") == std::string::npos && !launcher.ended() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  const std::string seen = log();
  const std::size_t repaired = seen.find("Установка завершена. Обновлено файлов:");
  const std::size_t answered = seen.find("Установлена актуальная версия лаунчера");
  ASSERT_NE(repaired, std::string::npos) << seen;
  ASSERT_NE(answered, std::string::npos) << seen;
  EXPECT_LT(repaired, answered) << seen;
  EXPECT_EQ(seen.find("Обновление лаунчера не выполнено"), std::string::npos) << seen;
  launcher.signal(SIGTERM);
  EXPECT_EQ(launcher.wait(), 0) << launcher.read_error();
}

}  // namespace
}  // namespace mirval
