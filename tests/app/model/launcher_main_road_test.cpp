// The main road on real parts: an account's Play on another server runs the real check job
// against a generated client served over loopback HTTPS, repairs the missing files, and
// starts the stand-in game with the account's arguments.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <ranges>
#include <thread>

#include "app/model/jobs.h"
#include "app/model/launcher.h"
#include "core/net/service_hosts.h"
#include "core/repair/repair_fixture.h"
#include "launcher_fixture.h"

namespace mirval::app::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The real check job, with its HTTP client routed to the loopback server.
class LoopbackCheckJobs final : public CheckJobStarter {
 public:
  explicit LoopbackCheckJobs(net::HttpClientFactory factory) : factory_(std::move(factory)) {}
  CheckJobHandle start(CheckJobOptions options) override {
    options.client_factory = factory_;
    return system_check_jobs()->start(std::move(options));
  }

 private:
  net::HttpClientFactory factory_;
};

class MainRoadTest : public LauncherTest {};

TEST_F(MainRoadTest, AnAccountPlayOnAnotherServerRepairsTheClientAndStartsTheGame) {
  mirval::test::HttpsTestServer server;
  const fs::path client = temp_.path() / "client";
  const fs::path report = temp_.path() / "game-report.json";

  // A client whose game program "system/l2.exe" is the stand-in, missing with two data
  // files: the repair installs it, runnable, and the start runs what the check vouched for.
  std::vector<mirval::test::ClientFileSpec> files;
  files.push_back({"system/l2.exe", mirval::test::read_file(MIRVAL_FAKE_GAME_PATH), true});
  files.push_back({"system/engine.dll", mirval::test::sample_content("system/engine.dll", 1500)});
  for (int i = 0; i < 8; ++i) {
    const std::string path = fmt::format("data/file{:03}.dat", i);
    files.push_back({path, mirval::test::sample_content(path, 1500)});
  }
  for (std::size_t i = 1; i < files.size() - 2; ++i) mirval::test::write_file(client / files[i].path, files[i].content);
  server.add_file(std::string(net::manifest_path), mirval::test::manifest_xml(files));
  server.add_file(std::string(net::servers_path), "<servers baseline=\"2\"></servers>");
  for (const auto& file : files) server.add_file("/client/files/" + file.path, file.content);

  accounts::AccountsStore store;
  store.accounts.push_back(accounts::StoredAccount{"a-hero", "Hero", "2", "", "main", "pw-7", false});
  store.default_server = "1";
  save_store(store);
  write_settings_json(R"({"version":1,"client":"","server":"1","online":true,"manifest":"","overlay":""})");
  ::setenv("FAKE_GAME_REPORT", report.c_str(), 1);
  ::unsetenv("FAKE_GAME_SCRIPT");

  LauncherServices real = services();
  real.check_jobs = std::make_shared<LoopbackCheckJobs>(
      [routing = server.routing()] { return net::build_blocking_http_client(routing); });
  real.game = system_game_starter();
  LauncherStart start;
  start.data_folder = data_;
  start.tray_menu = tray_;
  auto launcher = Launcher::create(std::move(start), std::move(real));
  executor_->run_all();
  ASSERT_EQ(launcher->server, 1u);
  ASSERT_FALSE(launcher->pending_folder);
  launcher->client_folder = client;  // an acknowledged client folder, as the folder choice leaves it
  launcher->client_acknowledged = true;

  // Every status the window shows, with its percent: what the launcher holds at each redraw.
  std::vector<std::pair<std::string, unsigned>> statuses;
  window_->on_redraw = [&statuses, model = launcher.get()] {
    if (statuses.empty() || statuses.back().first != model->status)
      statuses.emplace_back(model->status, static_cast<unsigned>(model->job_percent));
  };
  launcher->play_account("a-hero");
  ASSERT_EQ(launcher->status, "Чтение манифестов…")
      << launcher->folder_check_busy << bool(launcher->pending_folder) << launcher->accounts.accounts.size();
  EXPECT_EQ(launcher->server, 0u);
  const auto deadline = std::chrono::steady_clock::now() + 3min;
  while (launcher->status != "Игра запущена" && !launcher->status.starts_with("Ошибка") && std::chrono::steady_clock::now() < deadline) {
    time_->advance(100ms);
    executor_->run_all();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(launcher->status, "Игра запущена") << fmt::format("{}", fmt::join(statuses | std::views::keys, " | "));

  // Statuses in order: manifests, progress under 100, the control check, the clean end, the start.
  ASSERT_GE(statuses.size(), 5u);
  EXPECT_EQ(statuses.front().first, "Чтение манифестов…");
  std::vector<std::string> milestones;
  bool progress_seen = false;
  for (const auto& [text, percent] : statuses) {
    // "{}/{}: {}"
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) && text.find('/') != std::string::npos &&
        text.find(": ") != std::string::npos) {
      EXPECT_LT(percent, 100u) << text;
      progress_seen = true;
      continue;
    }
    milestones.push_back(text);
    if (text.starts_with("Полная проверка завершена")) {
      EXPECT_EQ(percent, 100u);
    }
  }
  EXPECT_TRUE(progress_seen);
  // A status that the model replaces before its next redraw is never shown: the check's
  // start and its clean end (the Play's start follows at once) appear only when a redraw
  // falls between. What is shown keeps the road's order, and the start's steps are shown.
  const std::string checked = fmt::format("Полная проверка завершена. Проверено: {}, проблем: 0", files.size());
  const std::vector<std::string> road{"Чтение манифестов…", "Начинается проверка файлов клиента…",
                                      "Установлено 3 файлов. Контрольная проверка…", checked,
                                      "Запуск игры…", "Игра запущена"};
  std::size_t at = 0;
  for (const std::string& text : milestones) {
    while (at < road.size() && road[at] != text) ++at;
    ASSERT_LT(at, road.size()) << "out of order or unexpected: " << text;
  }
  EXPECT_EQ(milestones.front(), road.front());
  EXPECT_NE(std::find(milestones.begin(), milestones.end(), "Запуск игры…"), milestones.end());
  EXPECT_EQ(milestones.back(), road.back());
  window_->on_redraw = nullptr;

  // The launcher's own lines, in order with their levels, among the job's.
  std::vector<std::pair<int, std::string>> log;
  for (const LogEntry& entry : launcher->operation_log) {
    std::string text = entry.text.substr(11);
    if (text == "Начинается проверка файлов клиента…" || text.starts_with("Установка завершена") ||
        text == "Игра запущена")
      log.emplace_back(entry.level, std::move(text));
  }
  EXPECT_EQ(log, (std::vector<std::pair<int, std::string>>{{0, "Начинается проверка файлов клиента…"},
                                                           {1, "Установка завершена. Обновлено файлов: 3."},
                                                           {1, "Игра запущена"}}));
  EXPECT_EQ(launcher->ui.accounts_notice, "Игра запущена");

  // The stand-in ran with the account's arguments in the client's "system" folder.
  const auto report_deadline = std::chrono::steady_clock::now() + 2min;
  while (!fs::exists(report) && std::chrono::steady_clock::now() < report_deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(report));
  std::string recorded;
  const auto parsed_deadline = std::chrono::steady_clock::now() + 1min;
  do {
    recorded = mirval::test::read_file(report);
  } while (recorded.find('}') == std::string::npos && std::chrono::steady_clock::now() < parsed_deadline);
  EXPECT_NE(recorded.find(R"("argv":[")" + (client / "system" / "l2.exe").string() +
                          R"(","account=hero","password=pw-7","-ini=l2new.ini"])"),
            std::string::npos)
      << recorded;
  EXPECT_NE(recorded.find(R"("cwd":")" + (client / "system").string()), std::string::npos) << recorded;
  EXPECT_EQ(mirval::test::read_file(client / "system" / "Option.ini"), "[Control]\r\nIsNative=True\r\n");

  // The switch is kept: "2" stored with the accounts and in the settings.
  EXPECT_EQ(launcher->server, 0u);
  const std::string list = mirval::test::read_file(data_ / "accounts" / "accounts.json");
  EXPECT_NE(list.find(R"("default_server":"2")"), std::string::npos) << list;
  EXPECT_NE(settings_on_disk().find(R"("server":"2")"), std::string::npos) << settings_on_disk();
  ::unsetenv("FAKE_GAME_REPORT");
}

}  // namespace
}  // namespace mirval::app::test
