/*
 * Runs whole check jobs against a generated client folder and a local test server, and judges them
 * by the events they send: log lines, progress, and a closing summary or failure. A typical test
 * builds the file list, writes the client and publishes the manifest, then edits files or options
 * and runs the job. Tests that act in the middle of a run share atomic pause and cancel flags with
 * the job, and some stop it at a known verdict through a hook. The cache on disk carries results
 * between runs of one test. The fingerprint tests work on file lists alone.
 */
#include "core/repair/check_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/client_files/client_manifest.h"
#include "core/net/service_hosts.h"
#include "core/repair/verified_check.h"
#include "platform/fault_injection.h"
#include "platform/kill_point.h"
#include "support/event_limit.h"
#include "support/file_hashes.h"
#include "repair_fixture.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RepairTest;
using Logs = std::vector<std::pair<int, std::string>>;
using Clock = std::chrono::steady_clock;

class CheckJob : public RepairTest {};

// Holds the check at a chosen verdict until the test releases it, so that a pause, a cancel
// or a closed receiver takes hold at a known file however fast the job runs.
class VerdictGate {
 public:
  // The hook captures this, so the gate must stay at one address and outlive the job it stops.
  // Points with other names pass straight through.
  VerdictGate() {
    platform::fault::set_race_hook([this](std::string_view point) {
      if (point == "check-verdict") at_verdict();
    });
  }
  // Lets a job standing at a verdict go before the hook is taken away; otherwise it would wait on
  // a condition variable that is about to be destroyed.
  ~VerdictGate() {
    release();
    platform::fault::set_race_hook({});
  }
  VerdictGate(const VerdictGate&) = delete;
  VerdictGate& operator=(const VerdictGate&) = delete;

  // The job stops before its `nth` verdict from now on.
  void hold_at(std::size_t nth) {
    // Counts from the verdicts already passed: with 3 counted, a hold at 2 stops the fifth. Arm it
    // while the job is paused or not yet started, or verdicts may slip by before the target is
    // set.
    std::lock_guard lock(mutex_);
    hold_at_ = verdicts_ + nth;
  }
  // Whether the job stands at the chosen verdict (within a minute).
  bool reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    // A target of 0 disarms the gate, because the count is at least 1 whenever it is compared. A
    // second release, such as the destructor's, changes nothing.
    held_ = false;
    hold_at_ = 0;
    changed_.notify_all();
  }

 private:
  void at_verdict() {
    std::unique_lock lock(mutex_);
    // The test is for equality, so one verdict per target stops and later ones go by. The wait
    // below gives up the mutex, which lets reached() and release() get in while the job stands
    // here.
    if (++verdicts_ != hold_at_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Runs on for the gate's whole life; neither hold_at nor release resets it.
  std::size_t verdicts_ = 0;
  // An absolute verdict number, not a distance; 0 means no target.
  std::size_t hold_at_ = 0;
  bool held_ = false;
};

// Takes what the job sent until it stays silent for `quiet`; false when it ended.
bool drain_until_quiet(CheckEventReceiver& receiver, std::size_t& progress_count, std::chrono::milliseconds quiet) {
  CheckEvent event{CheckEvent::Log{}};
  for (;;) {
    // Each event starts the quiet time afresh, so the call can last much longer than quiet while
    // the job is busy. Progress is added to the caller's count, which lets several drains keep one
    // running total.
    switch (receiver.receive_for(event, quiet)) {
      case CheckEventReceiver::Status::Value:
        if (std::holds_alternative<CheckEvent::Progress>(event.value)) ++progress_count;
        break;
      case CheckEventReceiver::Status::Empty:
        return true;
      case CheckEventReceiver::Status::Closed:
        return false;
    }
  }
}

TEST_F(CheckJob, PauseHoldsTheCheckAndCancelEndsItPromptly) {
  make_client(150, 200);
  write_client();
  publish();
  for (bool install : {false, true}) {
    SCOPED_TRACE(install ? "with install" : "check only");
    CheckJobOptions options = job_options();
    options.full_verify = true;
    options.repair = options.install = install;
    options.pause = std::make_shared<std::atomic<bool>>(false);
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    // The options move into the job below; through these copies of the shared pointers the test
    // still reaches the flags.
    auto pause = options.pause;
    auto cancel = options.cancel;
    VerdictGate gate;
    gate.hold_at(3);
    CheckJobHandle job = spawn_check_job(std::move(options));
    CheckEventReceiver& receiver = job.events();

    std::size_t progress = 0;
    ASSERT_TRUE(gate.reached());
    // The order matters: the flag goes up while the job stands at the gate, so the job meets the
    // pause at a known file instead of racing ahead.
    pause->store(true);
    gate.release();
    // Quiet for the time a loaded machine may stall the job: the pause has taken hold, and no
    // event from before it is still on its way.
    ASSERT_TRUE(drain_until_quiet(receiver, progress, test::kLoadAllowance))
        << "the job ended before the pause took hold";
    ASSERT_GT(progress, 0u);
    const std::size_t held_at = progress;
    // Some files were examined, yet not all 152, so a count that stands still below comes from the
    // pause and not from the end of the list.
    ASSERT_LT(held_at, files.size());
    ASSERT_TRUE(drain_until_quiet(receiver, progress, 500ms));
    EXPECT_EQ(progress, held_at) << "a paused job examined more files";

    // Armed before the pause is lowered, so the second verdict after it is sure to be caught.
    gate.hold_at(2);
    pause->store(false);
    auto lowered = Clock::now();
    CheckEvent event{CheckEvent::Log{}};
    ASSERT_EQ(receiver.receive_for(event, 10s), CheckEventReceiver::Status::Value);
    EXPECT_LT(Clock::now() - lowered, 100ms + test::kLoadAllowance) << "the job resumes at its next poll, every 100 ms";
    // This event was taken outside the drains, so it is added by hand to keep the total complete
    // for the comparison with files_checked.
    progress += std::holds_alternative<CheckEvent::Progress>(event.value) ? 1 : 0;

    ASSERT_TRUE(gate.reached());
    pause->store(true);
    gate.release();
    ASSERT_TRUE(drain_until_quiet(receiver, progress, test::kLoadAllowance));
    cancel->store(true);
    const auto raised = Clock::now();
    // Collects what comes after the quiet time; the loop ends when the job's side of the channel
    // is closed.
    std::vector<CheckEvent> rest;
    while (auto next = receiver.receive()) rest.push_back(std::move(*next));
    job.wait();
    EXPECT_LT(Clock::now() - raised, 100ms + test::kLoadAllowance) << "a cancel ends the pause at the next poll";

    auto summary = test::finished_of(rest);
    ASSERT_TRUE(summary) << test::describe(rest);
    EXPECT_TRUE(summary->cancelled);
    std::optional<VerifiedCheck> record;
    VerifiedCheck::record(record, client, "1", summary->fingerprint_matched, summary->fingerprint,
                          summary->files_checked, summary->files_needing_repair, summary->cancelled);
    EXPECT_FALSE(record) << "a cancelled check vouches for nothing";
    EXPECT_EQ(summary->files_checked, progress) << "the counts reached so far";
    EXPECT_EQ(rest.size(), 1u) << "no report after a cancel:\n" << test::describe(rest);
    EXPECT_FALSE(fs::exists(*cache_file())) << "a cancelled check saves no cache";
  }
}

// Stop while the manifest is on its way: while it streams in, while the server says
// nothing before its answer, and while it stalls in the middle of the body. The client
// gives up its wait at once, far before its 30 s time-out, and the job ends with the cancel,
// never with a network failure.
TEST_F(CheckJob, CancelWhileFetchingTheManifest) {
  make_client(20);
  publish();
  // 16 bytes every 50 ms is 320 bytes a second, slow enough that the stop lands while the body is
  // still arriving. The two stalls of 120 s lie far beyond the client's own time-out, so a quick
  // end has to come from the cancel.
  test::Reply drip;
  drip.drip_bytes = 16;
  drip.drip_interval = 50ms;
  test::Reply silent;
  silent.stall_before_headers = 120s;
  test::Reply stalled;
  stalled.stall_after = 500;
  stalled.stall = 120s;
  const struct {
    const char* name;
    test::Reply reply;
  } servers[] = {{"streaming", drip}, {"silent before the headers", silent}, {"stalled in the body", stalled}};
  for (const auto& served : servers) {
    server.set_reply(std::string(net::manifest_path), served.reply);
    for (bool install : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", served.name, install ? "with install" : "check only"));
      // Without this the request counted in the round before would end the wait below at once, and
      // the stop could come before this job asked for anything.
      server.clear_requests();
      CheckJobOptions options = job_options(true);
      options.repair = options.install = install;
      options.cancel = std::make_shared<std::atomic<bool>>(false);
      auto cancel = options.cancel;
      CheckJobHandle job = spawn_check_job(std::move(options));
      const auto deadline = Clock::now() + 60s;
      while (server.request_count(net::manifest_path) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
      // Most likely the client is waiting by now; the verdict is the same wherever the stop lands.
      std::this_thread::sleep_for(200ms);
      cancel->store(true);
      const auto raised = Clock::now();
      std::vector<CheckEvent> events;
      while (auto next = job.events().receive()) events.push_back(std::move(*next));
      job.wait();
      EXPECT_LT(Clock::now() - raised, 1s + test::kLoadAllowance) << "the stop ends any wait within a second";
      ASSERT_EQ(events.size(), 1u) << test::describe(events);
      // The two modes report the same stop differently: an install run ends as a failure with its
      // own text, a plain check as a finished summary whose other fields keep their defaults,
      // since nothing was examined.
      if (install) {
        EXPECT_EQ(test::failure_of(events), "Проверка отменена");
      } else {
        EXPECT_EQ(test::finished_of(events), (CheckSummary{.cancelled = true}));
      }
    }
  }
}

TEST_F(CheckJob, FailuresEndWithFailed) {
  make_client(2);
  publish();
  struct Case {
    std::string name;
    std::function<void(CheckJobOptions&)> setup;
    std::string text;
  } cases[] = {
      {"missing local manifest", [&](CheckJobOptions& o) { o.manifest_path = dir / "absent.xml"; },
       "No such file or directory (os error 2)"},
      {"manifest not served",
       [&](CheckJobOptions& o) {
         o = job_options(true);
         server.set_reply(std::string(net::manifest_path), test::Reply::with_status(404));
       },
       fmt::format("{}: HTTP 404 Not Found", net::service_url(net::manifest_path))},
      {"overlay removes the game",
       [&](CheckJobOptions& o) {
         test::write_file(dir / "servers2.xml",
                          "<servers baseline=\"2\"><server id=\"1\"><remove>system/l2.exe</remove></server></servers>");
         o.overlay_path = dir / "servers2.xml";
       },
       "Overlay не содержит корректный system/l2.exe. Проверьте манифесты."},
      {"server-files run without a verifiable game",
       [&](CheckJobOptions& o) {
         // Works on a copy, so the fixture's own list keeps its hash. Entry 0 is system/l2.exe,
         // the file this run must be able to verify.
         auto unhashed = files;
         unhashed[0].listed_hash = false;
         test::write_file(dir / "unhashed.xml", test::manifest_xml(unhashed));
         o.manifest_path = dir / "unhashed.xml";
         o.mode.kind = 0;
       },
       "Нет проверяемого system/l2.exe для выбранного сервера"},
      // No folder can be made below it.
      {"no data folder", [&](CheckJobOptions&) { ::setenv("LOCALAPPDATA", "/dev/null", 1); },
       "File exists (os error 17)"},
  };
  // The cases share one fixture in listed order, and this loop undoes nothing between them: the
  // 404 reply and the changed LOCALAPPDATA stay in force. The environment case must stay last, or
  // those after it could fail on the data folder first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckJobOptions options = job_options();
    c.setup(options);
    auto events = run_job(std::move(options));
    EXPECT_EQ(test::failure_of(events), c.text) << test::describe(events);
  }
}

TEST_F(CheckJob, ReportsProblemsAndSummary) {
  make_client(10);
  publish();
  for (bool fetched : {false, true}) {
    SCOPED_TRACE(fetched ? "fetched manifests" : "local manifest");
    write_client();
    fs::remove(client_path("system/l2.exe"));
    // With l2.exe this makes 7 missing of 12 files, the 10 made above and the two in system. The
    // critical file gets a line of its own, four more are named, and the other 2 are only counted.
    for (int i = 0; i < 6; ++i) fs::remove(client_path(fmt::format("data/file{:03}.dat", i)));
    auto events = run_job(job_options(fetched));
    Logs expected{{0, "Манифест обновлений загружен"}, {0, "Версия патча: 7.1"}, {0, "Дата выпуска: 2026-12-01"}};
    if (fetched) expected.emplace_back(0, "Файлы клиента: Камбер");
    expected.emplace_back(3, "Критический файл system/l2.exe отсутствует");
    for (int i = 0; i < 4; ++i) expected.emplace_back(2, fmt::format("Файл data/file{:03}.dat отсутствует", i));
    expected.emplace_back(2, "И ещё 2 файлов требуют обновления");
    expected.emplace_back(2, "Проверка завершена. Всего файлов: 12, требуется обновить: 7 (отсутствует: 7, изменено: 0)");
    EXPECT_EQ(test::logs_of(events), expected);
    auto progress = test::progress_texts_of(events);
    ASSERT_EQ(progress.size(), 12u);
    EXPECT_EQ(progress[0], "system/l2.exe: Missing");
    EXPECT_EQ(progress[1], "system/engine.dll");
    auto summary = test::finished_of(events);
    ASSERT_TRUE(summary) << test::describe(events);
    EXPECT_FALSE(summary->cancelled);
    EXPECT_TRUE(summary->full_check);
    // Matched in spite of 7 missing files: the fingerprint is taken from the manifest's listing,
    // as the comparison below shows, not from the disk.
    EXPECT_TRUE(summary->fingerprint_matched);
    EXPECT_EQ(summary->files_checked, 12u);
    EXPECT_EQ(summary->files_needing_repair, 7u);
    auto listed = parse_base_manifest(test::manifest_xml(files));
    ASSERT_TRUE(listed);
    EXPECT_EQ(summary->fingerprint, fingerprint_file_list(listed->files));
  }
}

TEST_F(CheckJob, ProgressDoesNotWaitForASlowReceiverWhileLogsAndResultsKeepTheirOrder) {
  // The window takes the job's messages every 100 ms and shows only the latest progress: a
  // per-file progress that waited for room would hold a large check to 64 files a pass.
  make_client(3000, 100);
  publish();
  write_client();
  fs::remove(client_path("system/l2.exe"));
  // The gaps lie far apart and at the very end, so the problem lines must keep their order among
  // thousands of progress events. The format pads to at least three digits, so 1000 gives
  // data/file1000.dat.
  for (int i : {1000, 2000, 2997, 2998, 2999}) fs::remove(client_path(fmt::format("data/file{:03}.dat", i)));
  CheckJobOptions options = job_options();
  options.full_verify = true;
  CheckJobHandle job = spawn_check_job(std::move(options));
  std::vector<CheckEvent> events;
  // The first pass comes late, so that even a slow machine checks far more files than the
  // channel holds before anything is taken: only a worker that waits on progress delivers
  // a progress for every file.
  for (bool open = true, first = true; open; first = false) {
    std::this_thread::sleep_for(first ? 2s : 100ms);
    CheckEvent event{CheckEvent::Log{}};
    // Empties the channel on each pass. Empty means come back later; Closed means that nothing
    // more will come, and only then does the outer loop stop.
    for (;;) {
      const auto status = job.events().try_receive(event);
      if (status == CheckEventReceiver::Status::Value) {
        events.push_back(std::move(event));
        continue;
      }
      open = status == CheckEventReceiver::Status::Empty;
      break;
    }
  }
  job.wait();

  Logs expected{{0, "Манифест обновлений загружен"}, {0, "Версия патча: 7.1"}, {0, "Дата выпуска: 2026-12-01"},
                {3, "Критический файл system/l2.exe отсутствует"}};
  for (int i : {1000, 2000, 2997, 2998}) expected.emplace_back(2, fmt::format("Файл data/file{:03}.dat отсутствует", i));
  expected.emplace_back(2, "И ещё 1 файлов требуют обновления");
  expected.emplace_back(2, "Проверка завершена. Всего файлов: 3002, требуется обновить: 6 (отсутствует: 6, изменено: 0)");
  EXPECT_EQ(test::logs_of(events), expected);
  auto summary = test::finished_of(events);
  ASSERT_TRUE(summary) << test::describe(events);
  EXPECT_EQ(summary->files_checked, 3002u);
  EXPECT_EQ(summary->files_needing_repair, 6u);

  // Progress only ever moves on, ends at the last file, and was merged on the way: the
  // worker ran ahead of the receiver instead of waiting for it.
  std::vector<std::uint64_t> done;
  for (const CheckEvent& event : events) {
    if (auto* progress = std::get_if<CheckEvent::Progress>(&event.value)) {
      EXPECT_EQ(progress->total, 3002u);
      done.push_back(progress->done);
    }
  }
  ASSERT_FALSE(done.empty());
  // Sorted with no equal neighbours means strictly rising: a merged progress may skip numbers but
  // may not repeat one.
  EXPECT_TRUE(std::ranges::is_sorted(done) && std::ranges::adjacent_find(done) == done.end());
  EXPECT_EQ(done.back(), 3002u);
  EXPECT_LT(done.size(), 3002u);
}

FileEntry common_entry(std::string path, char digit, std::uint64_t size) {
  return FileEntry{.path = std::move(path), .hash = test::repeated_hash(digit), .original_size = size,
                   .compressed_size = size, .url = "https://svc.test/a"};
}

TEST(Fingerprint, CoversExactlyTheCommonFilesListing) {
  const std::vector<FileEntry> base{common_entry("data/B.dat", 'b', 2), common_entry("data/a.dat", 'a', 1),
                                    common_entry("system/l2.exe", 'c', 3), common_entry("Папка/Ж.txt", 'd', 4)};
  const Sha256Digest reference = fingerprint_file_list(base);
  // Each edit works on a fresh copy of base, so the lines below test their own change alone and
  // the edits do not add up.
  auto changed = [&](auto edit) {
    auto list = base;
    edit(list);
    return fingerprint_file_list(list);
  };
  EXPECT_EQ(changed([](auto& l) { std::reverse(l.begin(), l.end()); }), reference);
  // Letter case is folded beyond ASCII: the Cyrillic path must give the same result in either
  // case, just as the Latin one does.
  EXPECT_EQ(changed([](auto& l) { l[0].path = "DATA/b.DAT"; l[3].path = "папка/ж.TXT"; }), reference);
  EXPECT_EQ(changed([](auto& l) { l[1].compressed_size = 99; l[1].url = "https://svc.test/other"; }), reference);
  EXPECT_EQ(changed([](auto& l) { l[1].critical = true; l[1].status = "new"; l[1].compression = Compression::Zstd; }),
            reference);
  EXPECT_EQ(changed([](auto& l) { l[2].hash = test::repeated_hash('e'); l[2].original_size = 9; }), reference)
      << "server files do not count";
  // A new file in system leaves the result alone, while system/user.ini below changes it: the
  // folder by itself does not decide what counts.
  EXPECT_EQ(changed([](auto& l) { l.push_back(common_entry("system/extra.u", 'f', 5)); }), reference);
  EXPECT_NE(changed([](auto& l) { l[1].hash = test::repeated_hash('f'); }), reference);
  EXPECT_NE(changed([](auto& l) { l[1].original_size = 7; }), reference);
  EXPECT_NE(changed([](auto& l) { l[1].existence_only = true; }), reference);
  EXPECT_NE(changed([](auto& l) { l.pop_back(); }), reference);
  EXPECT_NE(changed([](auto& l) { l.push_back(common_entry("system/user.ini", 'f', 5)); }), reference)
      << "user files are common files";
  EXPECT_EQ(fingerprint_file_list({}), Sha256().finish());
  EXPECT_NE(changed([](auto& l) { l[1].hash.clear(); }), reference);
}

TEST(Fingerprint, TakesEachEntrysDigestAsItsText) {
  // Recorded fingerprints outlive the program: each common entry gives its lower-cased path,
  // its digest's text and its size, each text after its length, then the existence flag.
  const auto u64 = [](std::uint64_t value) {
    // Eight bytes, lowest first, whatever the machine's own order: 64 becomes the byte 64 and
    // seven zeros.
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
  };
  FileEntry with_digest{.path = "Data/B.dat", .hash = test::repeated_hash('A'), .original_size = 7};
  FileEntry without{.path = "data/a.dat", .existence_only = true, .original_size = 2};
  Sha256 expected;
  // The entry given second comes first, since the order goes by the lower-cased path. Having no
  // digest, it contributes the length 0 and no text, then its size 2 and a flag of 1.
  expected.update(u64(10) + "data/a.dat" + u64(0) + u64(2) + '\1');
  // The digest of capital A's goes in as 64 small a's. The final character is appended as a real
  // zero byte, the flag of an entry that is not existence-only.
  expected.update(u64(10) + "data/b.dat" + u64(64) + std::string(64, 'a') + u64(7) + '\0');
  EXPECT_EQ(fingerprint_file_list(std::vector{with_digest, without}), expected.finish());
}

TEST_F(CheckJob, ProfileTwentySixSharesTheRecordsOfOne) {
  make_client(3);
  const test::ClientFileSpec extra{"system/extra.dat", test::sample_content("system/extra.dat", 700)};
  // The overlay applies to server 1: one file comes in and one goes out, so the total stays 5 but
  // the list differs from the base. The names in the progress texts, not their number, show that
  // the overlay was used.
  overlay = "<servers baseline=\"2\"><server id=\"1\">" + test::file_xml(extra) +
            "<remove>system/engine.dll</remove></server></servers>";
  publish();
  write_client();
  server.add_file("/client/files/system/extra.dat", extra.content);
  test::write_file(client_path(extra.path), extra.content);

  CheckJobOptions options = job_options(true);
  options.profile = "26";
  auto events = run_job(std::move(options));
  auto logs = test::logs_of(events);
  EXPECT_NE(std::find(logs.begin(), logs.end(), std::pair<int, std::string>{0, "Файлы клиента: Камбер"}), logs.end());
  auto progress = test::progress_texts_of(events);
  EXPECT_EQ(progress, (std::vector<std::string>{"system/l2.exe", "data/file000.dat", "data/file001.dat",
                                                "data/file002.dat", "system/extra.dat"}));
  auto summary = test::finished_of(events);
  ASSERT_TRUE(summary) << test::describe(events);
  EXPECT_EQ(summary->files_needing_repair, 0u);
  // The cache is kept under 1 although the job ran as 26, so both profiles find the same records.
  EXPECT_TRUE(fs::exists(*cache_file("1")));
  EXPECT_FALSE(fs::exists(*cache_file("26")));

  // Profile 2 has no entry in the overlay, so it gets the plain base list, and its cache goes to a
  // file of its own.
  options = job_options(true);
  options.profile = "2";
  events = run_job(std::move(options));
  logs = test::logs_of(events);
  EXPECT_NE(std::find(logs.begin(), logs.end(), std::pair<int, std::string>{0, "Файлы клиента: Соррел"}), logs.end());
  EXPECT_EQ(test::progress_texts_of(events).size(), files.size());
  EXPECT_TRUE(fs::exists(*cache_file("2")));
}

TEST_F(CheckJob, ServerFilesModesAndTheFingerprint) {
  make_client(4);
  write_client();
  publish();
  auto first = test::finished_of(run_job(job_options()));
  ASSERT_TRUE(first && first->fingerprint_matched);
  // The full run left a cache; with it gone, a cache file found after the runs below could only be
  // theirs.
  fs::remove(*cache_file());

  std::array<std::uint8_t, 32> other = first->fingerprint;
  other[31] ^= 1;
  // Kind 1 compares the given fingerprint with the manifest's; kind 0 does not count as matched
  // even when the fingerprint is the right one.
  const struct {
    std::uint8_t kind;
    std::array<std::uint8_t, 32> fingerprint;
    bool matched;
  } cases[] = {{1, first->fingerprint, true}, {1, other, false}, {0, first->fingerprint, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("kind {} matched {}", c.kind, c.matched));
    // A changed common file is not examined: only the fingerprint speaks for it.
    test::write_file(client_path("data/file000.dat"), "changed");
    CheckJobOptions options = job_options();
    options.mode = CheckMode{c.kind, c.fingerprint};
    auto events = run_job(std::move(options));
    EXPECT_EQ(test::progress_texts_of(events), (std::vector<std::string>{"system/l2.exe", "system/engine.dll"}));
    auto summary = test::finished_of(events);
    ASSERT_TRUE(summary) << test::describe(events);
    EXPECT_EQ(summary->fingerprint_matched, c.matched);
    EXPECT_EQ(summary->fingerprint, first->fingerprint);
    EXPECT_FALSE(summary->full_check);
    EXPECT_EQ(summary->files_checked, 2u);
    EXPECT_FALSE(fs::exists(*cache_file())) << "server-files runs keep no cache";
  }
}

TEST_F(CheckJob, HashRequiredIsReportedAndCannotBeRepaired) {
  make_client(2);
  // Entries 0 and 1 are the files in system, so 2 is data/file000.dat. Its content is on disk, but
  // the manifest gives no hash to compare it with.
  files[2].listed_hash = false;
  write_client();
  publish();
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair ? "repair" : "check");
    CheckJobOptions options = job_options();
    options.repair = repair;
    auto events = run_job(std::move(options));
    auto logs = test::logs_of(events);
    EXPECT_NE(std::find(logs.begin(), logs.end(), std::pair<int, std::string>{2, "Файл data/file000.dat требует проверки"}),
              logs.end())
        << test::describe(events);
    // A plain check reports the file and finishes; a repair must fail, because without a listed
    // hash there is nothing to verify a new copy against.
    if (repair) {
      EXPECT_EQ(test::failure_of(events), "Нельзя подготовить data/file000.dat: HashRequired");
    } else {
      auto summary = test::finished_of(events);
      ASSERT_TRUE(summary) << test::describe(events);
      EXPECT_EQ(summary->files_needing_repair, 1u);
      EXPECT_EQ(logs.back(), (std::pair<int, std::string>{
                                 2, "Проверка завершена. Всего файлов: 4, требуется обновить: 1 (отсутствует: 0, изменено: 0)"}));
    }
  }
}

TEST_F(CheckJob, OneRunPerFolderAtATime) {
  make_client(2);
  write_client();
  publish();
  test::write_file(dir / "other/system/l2.exe", files[0].content);

  CheckJobOptions holder = job_options();
  // Raised before the job starts, so the run holds its folder for as long as the test needs.
  holder.pause = std::make_shared<std::atomic<bool>>(true);
  holder.cancel = std::make_shared<std::atomic<bool>>(false);
  auto cancel = holder.cancel;
  CheckJobHandle held_job = spawn_check_job(std::move(holder));
  CheckEventReceiver& held = held_job.events();
  auto first = held.receive();  // the manifest line: the lock is taken, the job waits at its pause
  ASSERT_TRUE(first);

  // Three spellings of one folder: as given, with a closing slash, and by way of a parent step. A
  // lock keyed on the raw text would let the last two in.
  for (const fs::path& spelling : {client, fs::path(client.native() + "/"), dir / "client/../client"}) {
    CheckJobOptions options = job_options();
    options.root = spelling;
    EXPECT_EQ(test::failure_of(run_job(std::move(options))), "Эта папка клиента уже обновляется") << spelling;
  }
  CheckJobOptions other = job_options();
  other.root = dir / "other";
  EXPECT_TRUE(test::finished_of(run_job(std::move(other)))) << "other folders are not blocked";

  cancel->store(true);
  std::vector<CheckEvent> rest;
  while (auto next = held.receive()) rest.push_back(std::move(*next));
  auto summary = test::finished_of(rest);
  ASSERT_TRUE(summary) << test::describe(rest);
  EXPECT_TRUE(summary->cancelled);
  EXPECT_EQ(summary->files_checked, 0u) << "cancelled at the start: nothing examined";
  EXPECT_TRUE(test::finished_of(run_job(job_options()))) << "the lock goes with the run";
}

// Whoever holds the handle awaits the job's thread: dropping the handle of a job under way
// stops the job and returns once it has ended; dropping the handle of a job that has ended
// and been awaited leaves its flags alone.
TEST_F(CheckJob, TheHandleAwaitsTheJob) {
  make_client(3);
  write_client();
  publish();
  CheckJobOptions paused = job_options();
  paused.pause = std::make_shared<std::atomic<bool>>(true);
  paused.cancel = std::make_shared<std::atomic<bool>>(false);
  auto cancel = paused.cancel;
  {
    CheckJobHandle job = spawn_check_job(std::move(paused));
    ASSERT_TRUE(job.events().receive());  // the manifest line: the run holds the folder, waiting at its pause
    EXPECT_FALSE(job.finished());
  }
  EXPECT_TRUE(cancel->load()) << "dropped while under way: stopped";
  // Asked once, with no waiting: the handle's destructor must itself have waited for the end of
  // the run.
  EXPECT_TRUE(is_unlocked()) << "the run had ended when the handle was gone";

  CheckJobOptions options = job_options();
  options.cancel = std::make_shared<std::atomic<bool>>(false);
  cancel = options.cancel;
  {
    CheckJobHandle job = spawn_check_job(std::move(options));
    std::vector<CheckEvent> events;
    while (auto event = job.events().receive()) events.push_back(std::move(*event));
    // A closed channel does not yet mean that the thread has been awaited; this call does that, so
    // dropping the handle afterwards finds no job to stop.
    job.wait();
    EXPECT_TRUE(job.finished());
    EXPECT_TRUE(test::finished_of(events)) << test::describe(events);
  }
  EXPECT_FALSE(cancel->load()) << "an awaited job is not cancelled afterwards";

  CheckJobHandle empty;
  EXPECT_TRUE(empty.finished());
  empty.wait();
}

TEST_F(CheckJob, ReceiverGoneStopsTheCheckWithoutCache) {
  make_client(150, 200);
  write_client();
  publish();
  CheckJobOptions options = job_options();
  options.full_verify = true;
  {
    VerdictGate gate;
    gate.hold_at(3);
    CheckJobHandle job = spawn_check_job(std::move(options));
    ASSERT_TRUE(gate.reached());
    // Closed while the job stands at its third verdict: with files still ahead, the job has to
    // notice that no one takes its events and end without finishing the list.
    job.events().close();
    gate.release();
    job.wait();
  }
  ASSERT_TRUE(wait_until_unlocked());
  EXPECT_FALSE(fs::exists(*cache_file()));
}

TEST_F(CheckJob, SecondCheckTrustsTheCache) {
  make_client(3);
  write_client();
  publish();
  auto first = test::finished_of(run_job(job_options()));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->full_check && first->fingerprint_matched);
  // The inode number tells a cache left alone from one replaced by a new file.
  struct stat saved {};
  ASSERT_EQ(::stat(cache_file()->c_str(), &saved), 0);

  // Same size and last-write time, other bytes: only hashing can tell.
  const fs::path target = client_path("data/file001.dat");
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  // Entry 3 is data/file001.dat, after the two files in system and file000. Flipping one bit keeps
  // the size.
  std::string content = files[3].content;
  content[0] ^= 1;
  test::write_file(target, content);
  // Writing the file moved its last-write time; both times are put back so that size and time
  // still fit the cache record.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);

  auto events = run_job(job_options());
  auto second = test::finished_of(events);
  ASSERT_TRUE(second) << test::describe(events);
  EXPECT_EQ(second->files_needing_repair, 0u);
  EXPECT_FALSE(second->full_check);
  EXPECT_FALSE(second->fingerprint_matched) << "a run that trusted the cache vouches for nothing";
  std::optional<VerifiedCheck> record;
  VerifiedCheck::record(record, client, "1", second->fingerprint_matched, second->fingerprint, second->files_checked,
                        second->files_needing_repair, second->cancelled);
  EXPECT_FALSE(record);
  // Everything came from the cache, so it was not written again; a full check rewrites it.
  struct stat kept {};
  ASSERT_EQ(::stat(cache_file()->c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, saved.st_ino);

  auto third = check_every_file();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->files_needing_repair, 1u);
  EXPECT_TRUE(third->full_check);
  struct stat rewritten {};
  ASSERT_EQ(::stat(cache_file()->c_str(), &rewritten), 0);
  EXPECT_NE(rewritten.st_ino, saved.st_ino);
}

// A check the cache answers runs on the job's own thread until an entry must be read; what
// it then reads, whether the cache vouched for it or not, is judged as a full check would.
TEST_F(CheckJob, CacheAnsweredCheckStillReadsWhatChanged) {
  make_client(300);
  write_client();
  publish();
  ASSERT_TRUE(test::finished_of(run_job(job_options())));

  // Listed with a new digest: the cache does not vouch for it.
  files[102].content = test::sample_content("renewed", files[102].content.size());
  // Disk and manifest are renewed together at the same size, so the file is sound though its
  // record is out of date: it must be read, and must not be reported.
  test::write_file(client_path(files[102].path), files[102].content);
  publish();
  // Same size, other bytes and another last-write time: its record no longer fits.
  const fs::path changed = client_path(files[52].path);
  struct stat before {};
  ASSERT_EQ(::stat(changed.c_str(), &before), 0);
  std::string content = files[52].content;
  content[0] ^= 1;
  test::write_file(changed, content);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  // One second later is enough for the record not to fit, although the size is unchanged.
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, changed.c_str(), times, 0), 0);
  fs::remove(client_path(files[202].path));

  auto events = run_job(job_options());
  auto summary = test::finished_of(events);
  ASSERT_TRUE(summary) << test::describe(events);
  EXPECT_EQ(summary->files_checked, files.size());
  // file050 is changed and file200 is missing; they are entries 52 and 202 because the two files
  // in system come first.
  EXPECT_EQ(summary->files_needing_repair, 2u);
  const Logs logs = test::logs_of(events);
  for (const Logs::value_type& line : {Logs::value_type{2, "Файл data/file050.dat изменён"},
                                       Logs::value_type{2, "Файл data/file200.dat отсутствует"}}) {
    EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end()) << line.second;
  }
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const auto& line) { return line.first == 2; }), 3)
      << "the two files and the closing line, and nothing about the file listed anew";
}

TEST_F(CheckJob, CacheThatCannotBeSavedDoesNotFailTheCheck) {
  make_client(2);
  write_client();
  publish();
  // Makes opening the cache's temporary file fail as on a full disk; the name filter keeps the
  // fault away from the client files and manifests.
  platform::fault::inject(platform::fault::Op::Open, ENOSPC, 1, ".json.tmp", 100);
  auto events = run_job(job_options());
  // Cleared before an ASSERT can leave the test, so the fault does not reach later tests.
  platform::fault::clear();
  auto summary = test::finished_of(events);
  ASSERT_TRUE(summary) << test::describe(events);
  EXPECT_TRUE(summary->fingerprint_matched);
  auto logs = test::logs_of(events);
  // A line of level 1 stands last but one; the failed save adds a level 2 line after it and leaves
  // the summary as it was.
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[logs.size() - 2].first, 1);
  EXPECT_EQ(logs.back().first, 2);
  EXPECT_TRUE(logs.back().second.starts_with("Кэш проверенных файлов не сохранён: ")) << logs.back().second;
}

// The cache is read beside the manifests, yet a damaged one is set aside only when the check
// begins: a run that fails on its manifests, or stops before its check, leaves the cache
// folder as it found it.
TEST_F(CheckJob, DamagedCacheIsSetAsideOnlyWhenTheCheckBegins) {
  make_client(2);
  write_client();
  publish();
  const fs::path cache = *cache_file();
  // JSON cut off after a key, so it cannot be parsed.
  const std::string damaged = "{\"version\":1,\"root\":";
  test::write_file(cache, damaged);
  // Takes names and contents together and sorts them, because directory order is not fixed; an
  // added, renamed or changed file makes two snapshots differ.
  const auto cache_folder = [&] {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& entry : fs::directory_iterator(cache.parent_path())) {
      found.emplace_back(entry.path().filename().string(), test::read_file(entry.path()));
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto before = cache_folder();
  test::write_file(dir / "not-xml.xml", "this is no manifest");
  // One manifest cannot be opened, the other opens but does not parse; neither run gets as far as
  // its check.
  for (const fs::path& manifest : {dir / "absent.xml", dir / "not-xml.xml"}) {
    SCOPED_TRACE(manifest.filename().string());
    CheckJobOptions options = job_options();
    options.manifest_path = manifest;
    auto events = run_job(std::move(options));
    EXPECT_TRUE(test::failure_of(events)) << test::describe(events);
    EXPECT_EQ(cache_folder(), before);
  }

  auto events = run_job(job_options());
  ASSERT_TRUE(test::finished_of(events)) << test::describe(events);
  std::size_t set_aside = 0;
  for (const auto& [name, content] : cache_folder()) {
    // The old bytes survive under the cache's name with .bad- and a suffix. Exactly one such copy
    // may appear, since the two failed runs added none.
    if (name.starts_with(cache.filename().string() + ".bad-")) {
      ++set_aside;
      EXPECT_EQ(content, damaged);
    }
  }
  EXPECT_EQ(set_aside, 1u);
  EXPECT_NE(test::read_file(cache), damaged) << "the check writes a new cache";
}

TEST_F(CheckJob, LocalManifestUpTo32MiB) {
  make_client(2);
  write_client();
  publish();
  const std::size_t limit = 33'554'432;
  const std::string bare = test::manifest_xml(files);
  // The wrapping around the padding takes 7 bytes, so taking 7 off lands exactly on the limit,
  // which the ASSERT confirms. Below, taking off 6 gives 33,554,433 bytes, the smallest size that
  // must fail.
  const std::string exact = test::manifest_xml(files, std::string(limit - bare.size() - 7, 'x'));
  ASSERT_EQ(exact.size(), limit);
  test::write_file(dir / "manifest.xml", exact);
  auto read = read_xml_file_capped(dir / "manifest.xml");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), limit);
  auto events = run_job(job_options());
  EXPECT_TRUE(test::finished_of(events)) << test::describe(events);

  test::write_file(dir / "manifest.xml", test::manifest_xml(files, std::string(limit - bare.size() - 6, 'x')));
  EXPECT_EQ(read_xml_file_capped(dir / "manifest.xml").error(), "XML превышает 32 MiB");
  EXPECT_EQ(test::failure_of(run_job(job_options())), "XML превышает 32 MiB");
  // The byte 0xff occurs nowhere in valid UTF-8, so this file is refused for its text, not its
  // size.
  test::write_file(dir / "bad.xml", "<patch>\xff</patch>");
  EXPECT_FALSE(read_xml_file_capped(dir / "bad.xml"));
}

}  // namespace
}  // namespace mirval
