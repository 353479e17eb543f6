#include "core/repair/repair_run.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <set>
#include <thread>

#include "core/client_files/client_manifest.h"
#include "core/client_files/file_check.h"
#include "core/client_files/verified_cache.h"
#include "core/common/sha256.h"
#include "core/repair/downloads/download_plan.h"
#include "core/repair/downloads/download_pool.h"
#include "core/repair/downloads/staging.h"
#include "core/repair/staged_install.h"
#include "core/repair/verified_check.h"
#include "platform/fault_injection.h"
#include "platform/kill_point.h"
#include "support/event_limit.h"
#include "support/file_hashes.h"
#include "support/folder_swap.h"
#include "support/one_processor.h"
#include "support/private_mount.h"
#include "repair_fixture.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using test::RepairTest;
using Log = std::pair<int, std::string>;
using namespace std::chrono_literals;

bool has_log(const std::vector<CheckEvent>& events, const Log& wanted) {
  auto logs = test::logs_of(events);
  return std::find(logs.begin(), logs.end(), wanted) != logs.end();
}

std::vector<std::uint64_t> installed_counts(const std::vector<CheckEvent>& events) {
  std::vector<std::uint64_t> counts;
  for (const CheckEvent& event : events) {
    if (auto* installed = std::get_if<CheckEvent::Installed>(&event.value)) counts.push_back(installed->count);
  }
  return counts;
}

// Runs `act` at the `nth` time the install reaches the race point `point`.
class AtRacePoint {
 public:
  AtRacePoint(std::string point, int nth, std::function<void()> act) {
    platform::fault::set_race_hook([this, point = std::move(point), nth, act = std::move(act)](std::string_view at) {
      if (at == point && ++seen_ == nth) act();
    });
  }
  ~AtRacePoint() { platform::fault::set_race_hook({}); }
  AtRacePoint(const AtRacePoint&) = delete;
  AtRacePoint& operator=(const AtRacePoint&) = delete;

 private:
  std::atomic<int> seen_{0};  // the point may be reached on several threads
};

class RepairRun : public RepairTest {
 protected:
  std::vector<FileEntry> entries() const { return parse_base_manifest(test::manifest_xml(files))->files; }
  fs::path staging_root() const { return app_folder() / "staging"; }
  bool staging_is_empty() const { return !fs::exists(staging_root()) || fs::is_empty(staging_root()); }
  CheckJobOptions repair_options() const {
    CheckJobOptions options = job_options();
    options.repair = options.install = true;
    return options;
  }
};

TEST_F(RepairRun, RepairsAGeneratedClientFromTheServer) {
  make_client(6, 5000);
  files.push_back({"data/readme.txt", "anything", false, true});
  write_client();
  publish();
  fs::remove(client_path("system/l2.exe"));
  fs::remove(client_path("data/file000.dat"));
  std::string changed = files[3].content;
  changed[100] ^= 1;
  test::write_file(client_path("data/file001.dat"), changed);
  test::write_file(client_path("data/file002.dat"), "short");
  test::write_file(client_path("system/user.ini"), "user settings");
  test::write_file(client_path("data/stray.bin"), "not listed");
  test::write_file(client_path("data/old/gone.bin"), "not listed");
  test::write_file(client_path("notes.txt"), "beside the client");

  auto events = run_job(repair_options());
  auto summary = test::finished_of(events);
  ASSERT_TRUE(summary) << test::describe(events);
  EXPECT_EQ(*summary, (CheckSummary{.cancelled = false, .full_check = true, .fingerprint_matched = true,
                                    .fingerprint = summary->fingerprint, .files_checked = files.size(),
                                    .files_needing_repair = 0}));
  EXPECT_TRUE(has_log(events, {0, "Начинается загрузка файлов: 4"})) << test::describe(events);
  EXPECT_EQ(installed_counts(events), std::vector<std::uint64_t>{4});
  EXPECT_TRUE(has_log(events, {0, "Очистка: удалено 2 файлов и 1 папок"})) << test::describe(events);
  EXPECT_EQ(test::logs_of(events).back(), (Log{1, fmt::format("Контрольная проверка завершена. Проверено файлов: {}", files.size())}));
  // The control check reports every file once, in the order of the list, whatever thread checked it.
  std::vector<std::string> control;
  std::vector<std::string> expected_control;
  for (const std::string& text : test::progress_texts_of(events)) {
    if (text.starts_with("Контроль: ")) control.push_back(text);
  }
  for (const auto& file : files) expected_control.push_back("Контроль: " + file.path);
  EXPECT_EQ(control, expected_control);

  EXPECT_TRUE(client_is_complete());
  EXPECT_EQ(test::read_file(client_path("system/user.ini")), "user settings");
  EXPECT_EQ(test::read_file(client_path("notes.txt")), "beside the client");
  EXPECT_FALSE(fs::exists(client_path("data/stray.bin")));
  EXPECT_FALSE(fs::exists(client_path("data/old")));
  for (std::string_view path : {"system/l2.exe", "data/file000.dat", "data/file001.dat", "data/file002.dat"}) {
    EXPECT_EQ(server.request_count("/client/files/" + std::string(path)), 1u) << path;
  }
  EXPECT_EQ(server.request_count("/client/files/system/engine.dll"), 0u);

  // Nothing is left for a next run, and the cache holds exactly what the control check hashed.
  EXPECT_FALSE(fs::exists(*download_plan_path(client)));
  EXPECT_FALSE(*pending_install_exists(client));
  EXPECT_TRUE(staging_is_empty());
  auto cache = parse_cache_file(test::read_file(*cache_file()));
  ASSERT_TRUE(cache) << cache.error();
  EXPECT_TRUE(cache->verified);
  std::set<std::string> cached;
  for (const auto& record : cache->files) cached.insert(record.path);
  std::set<std::string> hashed;
  for (const auto& file : files) {
    if (!file.existence_only) hashed.insert(file.path);
  }
  EXPECT_EQ(cached, hashed);

  std::optional<VerifiedCheck> record;
  VerifiedCheck::record(record, client, "1", summary->fingerprint_matched, summary->fingerprint,
                        summary->files_checked, summary->files_needing_repair, summary->cancelled);
  EXPECT_TRUE(VerifiedCheck::matches(record, client, "26"));
  EXPECT_TRUE(check_launch_readiness(record, client, "1", false, *pending_install_exists(client)));

  auto after = check_every_file();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->files_needing_repair, 0u);
}

TEST_F(RepairRun, PreparesWithoutInstalling) {
  make_client(2);
  write_client();
  publish();
  fs::remove(client_path("data/file001.dat"));
  CheckJobOptions options = job_options();
  options.repair = true;
  auto events = run_job(std::move(options));
  ASSERT_FALSE(events.empty());
  auto* prepared = std::get_if<CheckEvent::Prepared>(&events.back().value);
  ASSERT_TRUE(prepared) << test::describe(events);
  EXPECT_EQ(prepared->count, 1u);
  EXPECT_EQ(test::read_file(staged_file(prepared->staging, 0, "verified")), files[3].content);
  EXPECT_EQ(test::read_file(prepared->staging / "verified-files.tsv"),
            fmt::format("0.verified\t{}\tdata/file001.dat\n", sha256_hex(files[3].content)));
  EXPECT_FALSE(fs::exists(client_path("data/file001.dat")));
  EXPECT_FALSE(fs::exists(*download_plan_path(client)));
  EXPECT_FALSE(*pending_install_exists(client));
}

TEST_F(RepairRun, CleanFullCheckWithInstallCleansTheFolder) {
  make_client(2);
  write_client();
  publish();
  auto events = run_job(repair_options());
  ASSERT_TRUE(test::finished_of(events)) << test::describe(events);
  for (const auto& [level, text] : test::logs_of(events)) EXPECT_FALSE(text.starts_with("Очистка")) << text;

  test::write_file(client_path("data/extra/a.bin"), "x");
  test::write_file(client_path("system/stale.u"), "x");
  test::write_file(client_path("system/option.ini"), "kept");
  events = run_job(repair_options());
  ASSERT_TRUE(test::finished_of(events)) << test::describe(events);
  EXPECT_TRUE(has_log(events, {0, "Очистка: удалено 2 файлов и 1 папок"})) << test::describe(events);
  EXPECT_FALSE(fs::exists(client_path("data/extra")));
  EXPECT_EQ(test::read_file(client_path("system/option.ini")), "kept");

  // A check alone, or one that finds problems, leaves the folder as it is.
  test::write_file(client_path("data/extra/a.bin"), "x");
  EXPECT_TRUE(test::finished_of(run_job(job_options())));
  EXPECT_TRUE(fs::exists(client_path("data/extra/a.bin")));
}

// Another program swaps the client's "data" folder for a link to an outside folder holding
// the same names, at the instant between the examination and the act named by `point`.
// Nothing outside changes, the run reports the link, and once the link is gone the next run
// converges to a complete client.
class LinkRace : public RepairRun {
 protected:
  void race(std::string_view point) {
    make_client(2);
    write_client();
    publish();
    const fs::path outside = dir / "outside";
    const bool installs = point.starts_with("install");
    if (installs) {
      fs::remove(client_path("data/file000.dat"));
    } else {
      test::write_file(client_path("data/stray.bin"), "not listed");
    }
    for (const char* name : {"file000.dat", "file001.dat", "stray.bin"}) test::write_file(outside / name, "not the client's");
    const auto before = test::snapshot(outside);
    const std::string link_at = client_path("data").string();

    test::SwapAtRacePoint swap(std::string(point), client_path("data"), client_path(".aside"), outside);
    auto events = run_job(repair_options());
    ASSERT_TRUE(swap.swapped()) << test::describe(events);
    if (installs) {
      auto failure = test::failure_of(events);
      ASSERT_TRUE(failure) << test::describe(events);
      EXPECT_NE(failure->find("Запрещён reparse point: " + link_at), std::string::npos) << *failure;
    } else {
      EXPECT_TRUE(test::finished_of(events)) << "a clean-up never fails a run";
      EXPECT_TRUE(has_log(events, {2, "Очистка не завершена: Путь содержит ссылку или reparse point: " + link_at}))
          << test::describe(events);
    }
    EXPECT_EQ(test::snapshot(outside), before);

    swap.remove_link();
    events = run_job(repair_options());
    ASSERT_TRUE(test::finished_of(events)) << test::describe(events);
    EXPECT_TRUE(client_is_complete());
    EXPECT_FALSE(fs::exists(client_path("data/stray.bin")));
    EXPECT_EQ(test::snapshot(outside), before);
  }
};

TEST_F(LinkRace, BeforeTheInstallCreatesItsTemporaryFile) { race("install-temporary"); }
TEST_F(LinkRace, BeforeTheInstallMovesTheFileIntoPlace) { race("install-rename"); }
TEST_F(LinkRace, BeforeTheCleanUpDeletes) { race("cleanup-delete"); }

// A cancel during the control check ends the run as a cancel anywhere else does, with
// "Отменено", not as a file that failed its control; the installed file stays.
TEST_F(RepairRun, CancelDuringTheControlCheck) {
  make_client(4);
  write_client();
  publish();
  const std::size_t listed = files.size();
  // The verdicts of the first check come first; then those of the control check: its second
  // (the cancel is found before the next file) and its last (found after the loop).
  for (const std::size_t verdict : {listed + 2, 2 * listed}) {
    SCOPED_TRACE(verdict);
    fs::remove(client_path("data/file001.dat"));
    CheckJobOptions options = repair_options();
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    auto cancel = options.cancel;
    std::vector<CheckEvent> events;
    {
      AtRacePoint at_verdict("check-verdict", static_cast<int>(verdict), [&] { cancel->store(true); });
      events = run_job(std::move(options));
    }
    EXPECT_EQ(test::failure_of(events), "Отменено") << test::describe(events);
    EXPECT_EQ(installed_counts(events), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(client_is_complete());
    EXPECT_FALSE(fs::exists(*pending_plan_path(client)));
  }
}

TEST_F(RepairRun, FailedDownloadKeepsThePlanForTheNextRun) {
  make_client(2);
  write_client();
  publish();
  fs::remove(client_path("data/file000.dat"));
  // The server serves other bytes than the manifest lists: the staged download refuses them.
  server.add_file("/client/files/data/file000.dat", std::string(files[2].content.size(), 'z'));
  auto events = run_job(repair_options());
  auto failure = test::failure_of(events);
  ASSERT_TRUE(failure) << test::describe(events);
  EXPECT_NE(failure->find("data/file000.dat"), std::string::npos) << *failure;
  EXPECT_TRUE(fs::exists(*download_plan_path(client))) << "the plan stays for the next run";
  server.add_file("/client/files/data/file000.dat", files[2].content);
  events = run_job(repair_options());
  ASSERT_TRUE(test::finished_of(events)) << test::describe(events);
  EXPECT_TRUE(client_is_complete());
}

TEST_F(RepairRun, ServerFilesRunRepairsOnlyServerFiles) {
  make_client(2);
  write_client();
  publish();
  fs::remove(client_path("system/engine.dll"));
  fs::remove(client_path("data/file000.dat"));
  test::write_file(client_path("data/stray.bin"), "not listed");
  CheckJobOptions options = repair_options();
  options.mode.kind = 0;
  auto events = run_job(std::move(options));
  auto summary = test::finished_of(events);
  ASSERT_TRUE(summary) << test::describe(events);
  EXPECT_EQ(summary->files_checked, 2u);
  EXPECT_FALSE(summary->full_check);
  EXPECT_FALSE(summary->fingerprint_matched);
  EXPECT_EQ(installed_counts(events), std::vector<std::uint64_t>{1});
  EXPECT_EQ(test::read_file(client_path("system/engine.dll")), files[1].content);
  EXPECT_FALSE(fs::exists(client_path("data/file000.dat"))) << "common files are not this run's business";
  EXPECT_TRUE(fs::exists(client_path("data/stray.bin"))) << "no clean-up";
  EXPECT_FALSE(fs::exists(*cache_file()));
}

TEST_F(RepairRun, RecordsOfAnotherServerSwitchToAFullCheck) {
  make_client(2);
  write_client();
  publish();
  auto staging = create_staging_dir();
  ASSERT_TRUE(staging);
  ASSERT_TRUE(write_download_plan(client, "2", *staging, entries()));
  fs::remove(client_path("data/file001.dat"));

  CheckJobOptions options = repair_options();
  options.mode.kind = 0;
  auto events = run_job(std::move(options));
  auto summary = test::finished_of(events);
  ASSERT_TRUE(summary) << test::describe(events);
  EXPECT_TRUE(has_log(events, {0, "План обновления другого сервера отложен. Проверяем весь клиент."}));
  EXPECT_TRUE(summary->full_check);
  EXPECT_TRUE(summary->fingerprint_matched);
  EXPECT_EQ(summary->files_checked, files.size());
  EXPECT_TRUE(client_is_complete()) << "the whole client was checked and repaired";
  std::size_t set_aside = 0;
  for (const auto& entry : fs::directory_iterator(download_plan_path(client)->parent_path())) {
    set_aside += entry.path().filename().native().find("stale-") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(set_aside, 1u);
}

// The download of the repair run, stopped from outside while files arrive.
class InterruptedDownload : public RepairRun {
 protected:
  void SetUp() override {
    RepairRun::SetUp();
    // More files than download threads, so that some wait in the queue.
    make_client(kMaxDownloadWorkers + 4, 20'000);
    write_client();
    publish();
    for (std::size_t i = 0; i < kMaxDownloadWorkers + 4; ++i) fs::remove(client_path(fmt::format("data/file{:03}.dat", i)));
    serve_slowly("data/");
  }

  // Starts a repair job and gives its handle once every download thread is receiving a
  // file (and so past the staging step before its transfer).
  CheckJobHandle start(CheckJobOptions options) {
    CheckJobHandle job = spawn_check_job(std::move(options));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (std::size_t i = 0; i < kMaxDownloadWorkers; ++i) {
      const std::string path = fmt::format("/client/files/data/file{:03}.dat", i);
      while (server.request_count(path) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
    }
    std::this_thread::sleep_for(100ms);
    return job;
  }

  // Every message of the job, once its thread has ended.
  static std::vector<CheckEvent> drain(CheckJobHandle& job) {
    std::vector<CheckEvent> events;
    while (auto event = job.events().receive()) events.push_back(std::move(*event));
    job.wait();
    return events;
  }

  // Stops a repair job while every download thread waits on files answered with `reply`,
  // a server gone quiet: the transfers give up their waits at once, far before their 60 s
  // time-out, and the job fails with the cancel, not with a network failure.
  void expect_stop_ends_the_waits(const test::Reply& reply) {
    serve_with("data/", reply);
    CheckJobOptions options = repair_options();
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    auto cancel = options.cancel;
    CheckJobHandle job = start(std::move(options));
    cancel->store(true);
    const auto raised = std::chrono::steady_clock::now();
    auto events = drain(job);
    EXPECT_LT(std::chrono::steady_clock::now() - raised, 1s + test::kLoadAllowance)
        << "the stop ends any wait within a second";
    EXPECT_EQ(test::failure_of(events), "Отменено") << test::describe(events);
    EXPECT_TRUE(fs::exists(*download_plan_path(client)));
    expect_next_run_completes();
  }

  // The next run resumes what was left and ends with a complete client.
  void expect_next_run_completes() {
    serve_normally();
    auto events = run_job(repair_options());
    auto summary = test::finished_of(events);
    ASSERT_TRUE(summary) << test::describe(events);
    EXPECT_EQ(summary->files_needing_repair, 0u);
    EXPECT_TRUE(client_is_complete());
    EXPECT_FALSE(fs::exists(*download_plan_path(client)));
    EXPECT_FALSE(*pending_install_exists(client));
  }
};

TEST_F(InterruptedDownload, CancelFailsTheJobAndKeepsThePlan) {
  CheckJobOptions options = repair_options();
  options.cancel = std::make_shared<std::atomic<bool>>(false);
  auto cancel = options.cancel;
  CheckJobHandle job = start(std::move(options));
  cancel->store(true);
  auto events = drain(job);
  EXPECT_EQ(test::failure_of(events), "Отменено") << test::describe(events);
  EXPECT_TRUE(fs::exists(*download_plan_path(client)));
  EXPECT_FALSE(*pending_install_exists(client));
  expect_next_run_completes();
}

TEST_F(InterruptedDownload, StopWhileTheServerIsSilentBeforeItsAnswers) {
  test::Reply silent;
  silent.stall_before_headers = 120s;
  expect_stop_ends_the_waits(silent);
}

TEST_F(InterruptedDownload, StopWhileTheBodiesStall) {
  test::Reply stalled;
  stalled.stall_after = 4096;
  stalled.stall = 120s;
  expect_stop_ends_the_waits(stalled);
}

// The first thread to start its next file finds nobody listening: the pool stops and the run
// with it, before it records or installs anything.
TEST_F(InterruptedDownload, ReceiverGoneKeepsOnlyThePlan) {
  {
    CheckJobHandle job = start(repair_options());
    job.events().close();
    job.wait();
  }
  ASSERT_TRUE(wait_until_unlocked());
  auto plan = Plan::from_json(test::read_file(*download_plan_path(client)));
  ASSERT_TRUE(plan) << "the plan stays for the next run";
  EXPECT_FALSE(fs::exists(plan->staging / "verified-files.tsv"));
  EXPECT_FALSE(*pending_install_exists(client));
  EXPECT_FALSE(fs::exists(client_path("data/file000.dat")));
  expect_next_run_completes();
}

TEST_F(InterruptedDownload, FullDiskFailsWithItsOwnMessage) {
  MIRVAL_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  fs::create_directories(dir / "appdata");
  // Room for the space test of the run (three times each file plus 64 MiB), filled up
  // once the download has begun.
  test::TmpfsMount volume(dir / "appdata", 80ull << 20);
  CheckJobHandle job = start(repair_options());
  const fs::path ballast = dir / "appdata/ballast";
  {
    const int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(1 << 20, 'b');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  }
  auto events = drain(job);
  EXPECT_EQ(test::failure_of(events),
            "На диске закончилось место — обновление остановлено. Освободите место и повторите обновление")
      << test::describe(events);
  EXPECT_TRUE(fs::exists(*download_plan_path(client)));
  fs::remove(ballast);
  expect_next_run_completes();
}

class StagedInstall : public RepairRun {
 protected:
  void SetUp() override {
    RepairRun::SetUp();
    make_client(3, 3000);
    write_client();
    publish();
    scope = entries();
  }

  // Stages the first `count` files as an earlier run would have, removing them from the
  // client folder, and records the pending install.
  fs::path stage(std::size_t count) {
    auto staging = create_staging_dir();
    EXPECT_TRUE(staging);
    std::vector<FileEntry> staged(scope.begin(), scope.begin() + count);
    for (std::size_t i = 0; i < count; ++i) {
      test::write_file(staged_file(*staging, i, "verified"), files[i].content);
      fs::remove(client_path(files[i].path));
    }
    EXPECT_TRUE(write_download_plan(client, "1", *staging, staged));
    EXPECT_TRUE(write_verified_files_list(*staging, staged));
    EXPECT_TRUE(write_pending_plan(client, "1", *staging, staged));
    return fs::canonical(*staging);
  }

  std::expected<std::optional<std::uint64_t>, std::string> recover(StagingRunMode mode = StagingRunMode::Recovery) {
    auto [sender, receiver] = make_channel<CheckEvent>(1024);
    auto result = run_staging_recovery(client, "1", PlanScope{scope, false}, pause, cancel, sender, factory(), mode);
    sender.close();
    while (auto event = receiver.receive()) {
      if (auto* sent = std::get_if<CheckEvent::Progress>(&event->value)) progress.push_back(sent->text);
    }
    return result;
  }

  fs::path pending_file() const { return *pending_plan_path(client); }
  // The first `count` listed files are in the client folder with their content.
  bool client_is_complete_up_to(std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
      std::error_code error;
      if (!fs::is_regular_file(client_path(files[i].path), error)) return false;
      if (test::read_file(client_path(files[i].path)) != files[i].content) return false;
    }
    return true;
  }

  std::vector<FileEntry> scope;
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
  std::vector<std::string> progress;
};

TEST_F(StagedInstall, NothingPendingCreatesNothing) {
  auto result = recover();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_FALSE(fs::exists(staging_root()));
  EXPECT_TRUE(progress.empty());
}

TEST_F(StagedInstall, DamagedAndStaleRecordsAreSetAside) {
  test::write_file(pending_file(), "{\"version\":1,");
  auto result = recover();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_FALSE(fs::exists(pending_file()));
  EXPECT_TRUE(fs::exists(pending_file().native() + ".corrupt-" + std::to_string(::getpid())));

  stage(2);
  scope[1].hash = test::repeated_hash('0');  // the manifest has moved on
  result = recover();
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_FALSE(fs::exists(pending_file()));
  std::size_t stale = 0;
  for (const auto& entry : fs::directory_iterator(pending_file().parent_path())) {
    stale += entry.path().filename().native().find("stale-") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(stale, 1u);
  EXPECT_FALSE(fs::exists(client_path("system/l2.exe"))) << "a stale record installs nothing";
}

TEST_F(StagedInstall, RefusesStagingOutsideTheDataFolderOrThroughALink) {
  const fs::path real = stage(1);
  auto record = Pending::from_json(test::read_file(pending_file()));
  ASSERT_TRUE(record);
  const fs::path link = staging_root() / "link";
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(real, link);
  const struct {
    fs::path staging;
    std::string text;
  } cases[] = {{dir / "elsewhere/0-0-0", "Staging находится вне каталога операций"},
               {link, "Недопустимый recovery plan"},
               {staging_root(), "Staging находится вне каталога операций"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.staging.native());
    record->staging = c.staging;
    test::write_file(pending_file(), *plan_record_to_json(*record));
    auto result = recover();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    EXPECT_TRUE(fs::exists(pending_file())) << "a refused record stays";
    EXPECT_FALSE(fs::exists(client_path("system/l2.exe")));
  }
}

TEST_F(StagedInstall, JournalRecordsEveryAttemptAndMissingCopiesAreFetchedAgain) {
  const fs::path staging = stage(5);
  fs::remove(staged_file(staging, 1, "verified"));
  const fs::path journal = staging / "install-journal.tsv";

  // The first file is installed before the second one's staged copy is downloaded again;
  // the other four are installed together: every BEGIN before the moves. The fourth file's
  // move fails: three are in place with their DONE, the last two only begun.
  platform::fault::inject(platform::fault::Op::Rename, EIO, 1, "file001.dat", 1);
  auto result = recover();
  ASSERT_FALSE(result);
  const std::string first_attempt =
      "BEGIN\tsystem/l2.exe\nDONE\tsystem/l2.exe\nBEGIN\tsystem/engine.dll\nBEGIN\tdata/file000.dat\n"
      "BEGIN\tdata/file001.dat\nBEGIN\tdata/file002.dat\nDONE\tsystem/engine.dll\nDONE\tdata/file000.dat\n";
  EXPECT_EQ(test::read_file(journal), first_attempt);
  EXPECT_FALSE(fs::exists(client_path("data/file002.dat"))) << "the file after the failed move is not moved";
  EXPECT_EQ(server.request_count("/client/files/system/engine.dll"), 1u) << "the missing staged copy is fetched again";
  EXPECT_NE(std::find(progress.begin(), progress.end(), "Восстановление: Повторная загрузка: system/engine.dll"),
            progress.end());
  EXPECT_TRUE(fs::exists(pending_file()));

  // The next attempt skips what is in place and adds its own lines after the old ones.
  platform::fault::inject(platform::fault::Op::Rename, EIO, 1, "file002.dat", 1);
  ASSERT_FALSE(recover(StagingRunMode::Install));
  EXPECT_EQ(test::read_file(journal),
            first_attempt + "BEGIN\tdata/file001.dat\nBEGIN\tdata/file002.dat\nDONE\tdata/file001.dat\n");
  EXPECT_NE(std::find(progress.begin(), progress.end(), "Установка: data/file002.dat"), progress.end());

  platform::fault::clear();
  progress.clear();
  result = recover();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::optional<std::uint64_t>(1));
  EXPECT_EQ(progress.back(), "Восстановление: data/file002.dat");
  EXPECT_TRUE(client_is_complete());
  EXPECT_FALSE(fs::exists(pending_file()));
  EXPECT_FALSE(fs::exists(staging)) << "the staging folder is cleared";
  EXPECT_TRUE(fs::exists(*download_plan_path(client))) << "the plan is the caller's to remove";
}

TEST_F(StagedInstall, StagedCopiesFoundDamagedWhileCopiedAreFetchedAgain) {
  const fs::path staging = stage(5);
  // Of the right size with one byte changed (only the copy's digest tells), one byte longer,
  // one byte shorter: each is downloaded again and installed; the others are not fetched.
  std::string changed = files[1].content;
  changed[changed.size() / 2] ^= 1;
  test::write_file(staged_file(staging, 1, "verified"), changed);
  test::write_file(staged_file(staging, 2, "verified"), files[2].content + "x");
  test::write_file(staged_file(staging, 3, "verified"), files[3].content.substr(1));
  auto result = recover(StagingRunMode::Install);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::optional<std::uint64_t>(5));
  EXPECT_TRUE(client_is_complete());
  // Each download again comes straight after its own file's event, as when it is found
  // before the copy.
  std::vector<std::string> expected_progress;
  for (std::size_t i = 0; i < 5; ++i) {
    const bool damaged = i >= 1 && i <= 3;
    EXPECT_EQ(server.request_count("/client/files/" + files[i].path), damaged ? 1u : 0u) << files[i].path;
    expected_progress.push_back(fmt::format("Установка: {}", files[i].path));
    if (damaged) expected_progress.push_back(fmt::format("Установка: Повторная загрузка: {}", files[i].path));
  }
  EXPECT_EQ(progress, expected_progress);
  for (const auto& entry : fs::recursive_directory_iterator(client)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".mirval-")) << entry.path();
  }
}

// The copies of a batch are made side by side, yet each one's room check counts what the
// others are still to write: four files of 30 MiB into a client folder of 110 MiB each fit
// with the margin of 64 MiB alone, not together, whichever threads copy them.
TEST_F(StagedInstall, CopiesMadeSideBySideCountEachOthersRoom) {
  MIRVAL_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  files.clear();
  make_client(2, 30u << 20);
  publish();
  scope = entries();
  test::TmpfsMount volume(client, 110ull << 20);
  stage(4);
  auto result = recover();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Недостаточно места")) << result.error();
  for (const auto& entry : fs::recursive_directory_iterator(client)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".mirval-")) << entry.path();
  }
}

// The copies of a batch are made on several threads: those into one missing folder all
// find it made by whichever came first.
TEST_F(StagedInstall, FilesIntoMissingFoldersAreInstalledTogether) {
  stage(5);
  fs::remove_all(client / "system");
  fs::remove_all(client / "data");
  auto result = recover();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::optional<std::uint64_t>(5));
  EXPECT_TRUE(client_is_complete());
}

TEST_F(StagedInstall, FilesInstalledTogetherShareTheirFlushes) {
  const fs::path staging = stage(5);
  platform::fault::clear();
  auto result = recover();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::optional<std::uint64_t>(5));
  EXPECT_TRUE(client_is_complete());
  // The data of every copy, and with it the BEGIN lines (the journal shares the volume),
  // the two folders ("system" and "data"), the DONE lines and COMPLETE: five flushes where
  // one per step of each file made 21.
  EXPECT_EQ(platform::fault::calls(platform::fault::Op::Flush), 5);
  for (const auto& entry : fs::recursive_directory_iterator(client)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".mirval-")) << entry.path();
  }
}

TEST_F(StagedInstall, PendingInstallIsFinishedAtTheStartOfARun) {
  stage(2);
  auto events = run_job(repair_options());
  auto summary = test::finished_of(events);
  ASSERT_TRUE(summary) << test::describe(events);
  EXPECT_EQ(installed_counts(events), std::vector<std::uint64_t>{2});
  EXPECT_TRUE(summary->full_check) << "a run that installed at its start hashes every file";
  EXPECT_EQ(summary->files_needing_repair, 0u);
  EXPECT_TRUE(client_is_complete());
  EXPECT_FALSE(fs::exists(*download_plan_path(client)));
  EXPECT_FALSE(fs::exists(pending_file()));

  // An install whose files are all in place already still ends, and reports 0.
  auto staging = create_staging_dir();
  ASSERT_TRUE(staging);
  ASSERT_TRUE(write_pending_plan(client, "1", *staging, std::vector<FileEntry>(scope.begin(), scope.begin() + 2)));
  events = run_job(repair_options());
  ASSERT_TRUE(test::finished_of(events)) << test::describe(events);
  EXPECT_EQ(installed_counts(events), std::vector<std::uint64_t>{0});
  EXPECT_FALSE(fs::exists(pending_file()));
}

TEST_F(StagedInstall, CancelKeepsThePendingInstall) {
  const fs::path staging = stage(2);
  pause = true;
  cancel = true;
  auto result = recover();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Восстановление отменено; незавершённая установка сохранена");
  EXPECT_TRUE(fs::exists(pending_file()));
  EXPECT_EQ(test::read_file(staging / "install-journal.tsv"), "");
  EXPECT_TRUE(fs::exists(staged_file(staging, 0, "verified")));
}


// Three files pending; the install stops at the third. However it stops, the first two are
// in place with their journal lines, as when every file is installed before the next one is
// looked at, and the next run installs only the third.
enum class ThirdFile { FolderInItsPlace, MissingCopyRefused, DamagedCopyRefused, CancelWhileCopied, CancelWhilePaused };

class StagedInstallStopsAtTheThirdFile : public StagedInstall, public ::testing::WithParamInterface<ThirdFile> {};

TEST_P(StagedInstallStopsAtTheThirdFile, EarlierFilesStayInstalled) {
  const fs::path staging = stage(3);
  const std::string& third = files[2].path;
  std::optional<test::OneProcessor> one_processor;
  std::optional<AtRacePoint> at_point;
  std::jthread canceller;
  std::optional<std::string> expected_failure;
  switch (GetParam()) {
    case ThirdFile::FolderInItsPlace:
      fs::create_directories(client_path(third));
      expected_failure = fmt::format("Нельзя восстановить {}: UnsafePath", third);
      break;
    case ThirdFile::MissingCopyRefused:
    case ThirdFile::DamagedCopyRefused:
      // The server serves other bytes than the manifest lists: the staged download refuses them.
      if (GetParam() == ThirdFile::MissingCopyRefused) {
        fs::remove(staged_file(staging, 2, "verified"));
      } else {
        std::string changed = files[2].content;
        changed[changed.size() / 2] ^= 1;
        test::write_file(staged_file(staging, 2, "verified"), changed);
      }
      server.add_file("/client/files/" + third, std::string(files[2].content.size(), 'z'));
      break;
    case ThirdFile::CancelWhileCopied:
      one_processor.emplace();
      at_point.emplace("install-temporary", 3, [this] { cancel = true; });
      expected_failure = "Установка отменена";
      break;
    case ThirdFile::CancelWhilePaused:
      // Paused before the third file is looked at, and stopped once the two before it are in
      // place (or, failing that, after a minute).
      at_point.emplace("install-next-file", 3, [this, &canceller] {
        pause = true;
        canceller = std::jthread([this] {
          const auto deadline = std::chrono::steady_clock::now() + 60s;
          while (std::chrono::steady_clock::now() < deadline && !client_is_complete_up_to(2)) {
            std::this_thread::sleep_for(10ms);
          }
          cancel = true;
        });
      });
      expected_failure = "Восстановление отменено; незавершённая установка сохранена";
      break;
  }

  auto result = recover(StagingRunMode::Install);
  ASSERT_FALSE(result);
  if (expected_failure) {
    EXPECT_EQ(result.error(), *expected_failure);
  } else {
    EXPECT_NE(result.error().find(third), std::string::npos) << result.error();
  }
  if (canceller.joinable()) canceller.join();
  at_point.reset();
  one_processor.reset();
  EXPECT_TRUE(client_is_complete_up_to(2));
  EXPECT_FALSE(fs::is_regular_file(client_path(third)));
  EXPECT_EQ(test::read_file(staging / "install-journal.tsv"),
            fmt::format("BEGIN\t{0}\nBEGIN\t{1}\nDONE\t{0}\nDONE\t{1}\n", files[0].path, files[1].path));
  EXPECT_TRUE(fs::exists(pending_file()));
  for (const auto& entry : fs::recursive_directory_iterator(client)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".mirval-")) << entry.path();
  }

  fs::remove_all(client_path(third));
  server.add_file("/client/files/" + third, files[2].content);
  pause = false;
  cancel = false;
  result = recover();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::optional<std::uint64_t>(1));
  EXPECT_TRUE(client_is_complete());
  EXPECT_FALSE(fs::exists(pending_file()));
}

std::string third_file_case(const ::testing::TestParamInfo<ThirdFile>& info) {
  switch (info.param) {
    case ThirdFile::FolderInItsPlace: return "FolderInItsPlace";
    case ThirdFile::MissingCopyRefused: return "MissingCopyRefused";
    case ThirdFile::DamagedCopyRefused: return "DamagedCopyRefused";
    case ThirdFile::CancelWhileCopied: return "CancelWhileCopied";
    case ThirdFile::CancelWhilePaused: return "CancelWhilePaused";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(, StagedInstallStopsAtTheThirdFile,
                         ::testing::Values(ThirdFile::FolderInItsPlace, ThirdFile::MissingCopyRefused,
                                           ThirdFile::DamagedCopyRefused, ThirdFile::CancelWhileCopied,
                                           ThirdFile::CancelWhilePaused),
                         third_file_case);

// A cancel between file k and file k + 1 of a pending install of 70 files, whose first batch
// holds 64: files 1 to k are in place, each with one BEGIN and one DONE line, as when every
// file is installed before the next one is looked at, and the next run installs the rest.
// Where a gathered staged copy proves damaged while it is copied, the cancel leaves it and
// the files after it to the next run, which downloads it again.
struct CancelBetweenFiles {
  std::size_t after;                 // k: the cancel comes before file k + 1 is looked at
  std::optional<std::size_t> damaged;  // the staged copy of this file (1-based) is damaged
};

class StagedInstallCancelledBetweenFiles : public StagedInstall,
                                           public ::testing::WithParamInterface<CancelBetweenFiles> {};

TEST_P(StagedInstallCancelledBetweenFiles, FilesBeforeTheCancelAreInstalled) {
  const auto [after, damaged] = GetParam();
  files.clear();
  make_client(68, 200);
  write_client();
  publish();
  scope = entries();
  const std::size_t count = files.size();
  const fs::path staging = stage(count);
  if (damaged) {
    std::string changed = files[*damaged - 1].content;
    changed[changed.size() / 2] ^= 1;
    test::write_file(staged_file(staging, *damaged - 1, "verified"), changed);
  }
  const std::size_t installed = damaged ? *damaged - 1 : after;
  {
    AtRacePoint at_point("install-next-file", static_cast<int>(after) + 1, [this] { cancel = true; });
    auto result = recover(StagingRunMode::Install);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Восстановление отменено; незавершённая установка сохранена");
  }
  EXPECT_TRUE(client_is_complete_up_to(installed));
  for (std::size_t i = installed; i < count; ++i) {
    EXPECT_FALSE(fs::exists(client_path(files[i].path))) << files[i].path;
  }
  // Every installed file begun and done once, its BEGIN before its DONE; no other file named.
  std::map<std::string, std::vector<std::string>> lines;
  std::istringstream journal(test::read_file(staging / "install-journal.tsv"));
  for (std::string line; std::getline(journal, line);) {
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    lines[line.substr(tab + 1)].push_back(line.substr(0, tab));
  }
  std::map<std::string, std::vector<std::string>> expected;
  for (std::size_t i = 0; i < installed; ++i) expected[files[i].path] = {"BEGIN", "DONE"};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(server.request_count("/client/files/" + files[damaged.value_or(1) - 1].path), 0u)
      << "nothing is downloaded after the cancel";
  EXPECT_TRUE(fs::exists(pending_file()));
  for (const auto& entry : fs::recursive_directory_iterator(client)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".mirval-")) << entry.path();
  }

  cancel = false;
  auto result = recover();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::optional<std::uint64_t>(count - installed));
  EXPECT_TRUE(client_is_complete());
  EXPECT_FALSE(fs::exists(pending_file()));
  if (damaged) {
    EXPECT_EQ(server.request_count("/client/files/" + files[*damaged - 1].path), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(, StagedInstallCancelledBetweenFiles,
                         ::testing::Values(CancelBetweenFiles{1, std::nullopt}, CancelBetweenFiles{39, std::nullopt},
                                           CancelBetweenFiles{kInstallBatchFiles, std::nullopt},
                                           CancelBetweenFiles{kInstallBatchFiles + 1, std::nullopt},
                                           CancelBetweenFiles{39, 20}),
                         [](const ::testing::TestParamInfo<CancelBetweenFiles>& info) {
                           return fmt::format("After{}{}", info.param.after,
                                              info.param.damaged ? fmt::format("Damaged{}", *info.param.damaged) : "");
                         });


// A stop at any moment of a job that installs: wherever the check, the download, the
// resume of a plan, the install or the control check sees the cancel (between files, while a
// file in place or a staged copy is looked at, before a copy, a move or a download), the job
// ends told as a stop: a cancel text that names no file and no English verdict, or a check
// finished as cancelled. What was gathered stays, and the next run converges.
struct StopMoment {
  // A race point, or "hashed-in-client" / "hashed-in-staging": a chunk hashed there; empty:
  // every one of them.
  std::string point;
  int nth = 1;        // the stop comes at the nth time the point is reached
  bool mid_read = false;  // ... or at the first chunk hashed after that, while the file is read
};

// Raises the cancel at a stop moment.
class CancelAt {
 public:
  CancelAt(StopMoment moment, std::atomic<bool>& cancel, fs::path client, fs::path staging_root)
      : moment_(std::move(moment)), cancel_(cancel), client_(std::move(client)), staging_(std::move(staging_root)) {
    platform::fault::set_race_hook([this](std::string_view point) { reached(point); });
    test_hooks::set_after_hashed_chunk([this](const fs::path& path, std::uint64_t) {
      if (armed_.exchange(false)) return fire();
      const bool in_client = path.string().starts_with(client_.string());
      const bool in_staging = path.string().starts_with(staging_.string());
      if (in_client) reached("hashed-in-client");
      if (in_staging) reached("hashed-in-staging");
      if (!in_client && !in_staging) reached("hashed");
    });
  }
  ~CancelAt() {
    platform::fault::set_race_hook({});
    test_hooks::set_after_hashed_chunk({});
  }
  CancelAt(const CancelAt&) = delete;
  CancelAt& operator=(const CancelAt&) = delete;
  bool fired() const { return fired_; }

 private:
  void reached(std::string_view point) {
    if ((!moment_.point.empty() && point != moment_.point) || ++seen_ != moment_.nth) return;
    if (moment_.mid_read) {
      armed_ = true;
    } else {
      fire();
    }
  }
  void fire() {
    cancel_.store(true);
    fired_ = true;
  }

  StopMoment moment_;
  std::atomic<bool>& cancel_;
  fs::path client_;
  fs::path staging_;
  std::atomic<int> seen_{0};  // points are reached on several threads
  std::atomic<bool> armed_{false};
  std::atomic<bool> fired_{false};
};

// How a job's pending work was left: an install pending (two staged files, one staged copy
// gone, to be downloaded again) or a download plan to resume (no install recorded yet), each
// with a damaged and a missing file in the client folder besides.
enum class LeftOver { PendingInstall, InterruptedDownload };

class StopAnywhere : public StagedInstall {
 protected:
  void leave(LeftOver left) {
    if (left == LeftOver::PendingInstall) {
      const fs::path staging = stage(2);
      fs::remove(staged_file(staging, 1, "verified"));
    } else {
      auto staging = create_staging_dir();
      ASSERT_TRUE(staging);
      std::vector<FileEntry> staged(scope.begin(), scope.begin() + 2);
      for (std::size_t i = 0; i < 2; ++i) {
        test::write_file(staged_file(*staging, i, "verified"), files[i].content);
        fs::remove(client_path(files[i].path));
      }
      std::string changed = files[1].content;
      changed[changed.size() / 2] ^= 1;
      test::write_file(staged_file(*staging, 1, "verified"), changed);
      ASSERT_TRUE(write_download_plan(client, "1", *staging, staged));
    }
    std::string damaged = files[3].content;
    damaged[damaged.size() / 2] ^= 1;
    test::write_file(client_path(files[3].path), damaged);
    fs::remove(client_path(files[4].path));
  }

  // Runs a job that repairs and installs, stopped at `moment`; whether the stop came.
  bool run_stopped(const StopMoment& moment) {
    CheckJobOptions options = repair_options();
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<CheckEvent> events;
    bool fired = false;
    {
      CancelAt at(moment, *options.cancel, client, staging_root());
      events = run_job(std::move(options));
      fired = at.fired();
    }
    EXPECT_TRUE(wait_until_unlocked());
    if (fired) {
      EXPECT_TRUE(told_as_stop(events)) << test::describe(events);
    }
    return fired;
  }

  ::testing::AssertionResult told_as_stop(const std::vector<CheckEvent>& events) const {
    if (auto summary = test::finished_of(events)) {
      if (summary->cancelled) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "finished as if not stopped";
    }
    const std::optional<std::string> failure = test::failure_of(events);
    if (!failure) return ::testing::AssertionFailure() << "neither finished nor failed";
    static const std::set<std::string> kStops = {"Отменено", "Установка отменена",
                                                  "Восстановление отменено; незавершённая установка сохранена",
                                                  "Проверка отменена", "Очистка отменена"};
    if (!kStops.contains(*failure)) return ::testing::AssertionFailure() << "not told as a stop: " << *failure;
    return ::testing::AssertionSuccess();
  }

  // The next run without a stop leaves a complete client and nothing pending.
  void converges() {
    const std::vector<CheckEvent> events = run_job(repair_options());
    const std::optional<CheckSummary> summary = test::finished_of(events);
    ASSERT_TRUE(summary) << test::describe(events);
    EXPECT_FALSE(summary->cancelled);
    EXPECT_TRUE(client_is_complete());
    EXPECT_FALSE(fs::exists(pending_file()));
    EXPECT_FALSE(fs::exists(*download_plan_path(client)));
    const std::optional<CheckSummary> again = check_every_file();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->files_needing_repair, 0u);
  }
};

struct NamedStop {
  const char* name;
  LeftOver left;
  StopMoment moment;
};

// Every place the stages look at the cancel, each reached by its row.
const NamedStop kNamedStops[] = {
    {"InstallBetweenFiles", LeftOver::PendingInstall, {"install-next-file", 2}},
    {"InstallLookInPlace", LeftOver::PendingInstall, {"install-in-place-look", 1}},
    {"InstallLookInPlaceWhileRead", LeftOver::PendingInstall, {"install-in-place-look", 3, true}},
    {"InstallLookAtTheStagedCopy", LeftOver::PendingInstall, {"install-staged-look", 1}},
    {"InstallDownloadAgain", LeftOver::PendingInstall, {"install-fetch-again", 1}},
    {"InstallPrepare", LeftOver::PendingInstall, {"install-temporary", 1}},
    {"InstallMove", LeftOver::PendingInstall, {"install-rename", 1}},
    {"ResumeLookAtTheStagedCopy", LeftOver::InterruptedDownload, {"resume-staged-look", 1}},
    {"ResumeLookAtTheStagedCopyWhileRead", LeftOver::InterruptedDownload, {"resume-staged-look", 1, true}},
    {"ResumeDownload", LeftOver::InterruptedDownload, {"resume-download", 1}},
    {"CheckVerdict", LeftOver::PendingInstall, {"check-verdict", 2}},
    {"CheckWhileRead", LeftOver::InterruptedDownload, {"hashed-in-client", 2}},
    {"Download", LeftOver::PendingInstall, {"download-file", 1}},
    {"ControlCheck", LeftOver::InterruptedDownload, {"check-verdict", 7}},
};

void PrintTo(const NamedStop& stop, std::ostream* out) { *out << stop.name; }

class NamedStopAnywhere : public StopAnywhere, public ::testing::WithParamInterface<NamedStop> {};

TEST_P(NamedStopAnywhere, IsToldAsAStopAndTheNextRunConverges) {
  leave(GetParam().left);
  EXPECT_TRUE(run_stopped(GetParam().moment)) << "the job reaches the moment";
  converges();
}

INSTANTIATE_TEST_SUITE_P(, NamedStopAnywhere, ::testing::ValuesIn(kNamedStops),
                         [](const ::testing::TestParamInfo<NamedStop>& info) { return std::string(info.param.name); });

// Seeded stop moments: a few stopped runs one after another, each at a point and a count
// drawn from every point the runs pass, a staged copy damaged or removed between them; every
// stop is told as a stop, and the run after the last converges.
TEST_F(StopAnywhere, EverySeededStopIsToldAsAStopAndTheNextRunConverges) {
  const std::vector<std::string> points = {
      "install-next-file", "install-in-place-look", "install-staged-look", "install-fetch-again",
      "install-temporary", "install-rename",        "resume-staged-look",  "resume-download",
      "check-verdict",     "download-file",         "hashed-in-client",    "hashed-in-staging"};
  int stops = 0;
  int runs = 0;
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 random(seed);
    fs::remove_all(app_folder());
    write_client();
    leave(random() % 2 == 0 ? LeftOver::PendingInstall : LeftOver::InterruptedDownload);
    for (unsigned run = 1 + random() % 3; run > 0; --run) {
      // A named point early in its series, or any point at all, up to about as many as a
      // whole job passes.
      const bool named = random() % 2 == 0;
      const StopMoment moment{named ? points[random() % points.size()] : std::string(),
                              1 + static_cast<int>(random() % (named ? 3 : 40)), random() % 2 == 0};
      SCOPED_TRACE(fmt::format("{} {}{}", moment.point.empty() ? "any point" : moment.point, moment.nth,
                               moment.mid_read ? " while read" : ""));
      ++runs;
      if (run_stopped(moment)) ++stops;
      if (HasFailure()) return;
      // Between runs, a staged copy may go missing or bad.
      if (fs::exists(staging_root())) {
        for (const auto& folder : fs::directory_iterator(staging_root())) {
          const fs::path copy = staged_file(folder.path(), random() % 2, "verified");
          if (!fs::exists(copy) || random() % 2 == 0) continue;
          if (random() % 2 == 0) {
            fs::remove(copy);
          } else {
            test::write_file(copy, "damaged");
          }
        }
      }
    }
    converges();
    if (HasFailure()) return;
  }
  EXPECT_GE(stops * 2, runs) << "most drawn moments are reached";
}

}  // namespace
}  // namespace mirval
