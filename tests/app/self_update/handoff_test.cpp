// The hand-over with the scripted stand-in for keelhaul: what the launcher starts, how it
// reads the status lines, when it writes COMMIT and when the updater's input ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/self_update/self_update_fixture.h"
#include "core/self_update/status_message.h"
#include "support/child_process.h"

namespace mirval::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::SelfUpdateInstall;

struct HandoffRun {
  std::expected<HandoffOutcome, std::string> outcome;
  std::vector<std::uint8_t> progress;
};

HandoffRun run(const SelfUpdateInstall& install, SharedFlag cancel = std::make_shared<std::atomic<bool>>(false),
        std::chrono::milliseconds limit = 180s, std::chrono::milliseconds pass = 50ms) {
  HandoffRun result{std::unexpected(std::string()), {}};
  result.outcome = run_update_handoff(
      install.command(), cancel, limit, [&](std::uint8_t percent) { result.progress.push_back(percent); }, pass);
  return result;
}

std::string failure(const HandoffRun& run) { return run.outcome ? "(no failure)" : run.outcome.error(); }

// The stand-in's process id, from the children of this test process.
std::vector<std::uint32_t> children() {
  std::vector<std::uint32_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid()) pids.push_back(static_cast<std::uint32_t>(std::stoul(name)));
  }
  return pids;
}

const std::string kPrepared = R"(line {"status":"prepared","version":"0.1.6"})";

TEST(StartUpdater, ArgumentsAreExactlyWhatTheUpdaterRecords) {
  SelfUpdateInstall install;
  install.script({R"(line {"status":"up_to_date"})", "hang"});
  SelfUpdateSettings settings = SelfUpdateInstall::defaults();
  HandoffRun result = run(install);
  ASSERT_TRUE(result.outcome) << failure(result);
  const fs::path folder = fs::canonical(install.folder());
  const std::vector<std::string> expected = {
      "arg --feed-url",        "arg " + settings.feed_url,
      "arg --public-key-blob", "arg " + settings.public_key,
      "arg --current-version", "arg 0.1.5",
      "arg --stdio-handoff",   "arg --launcher-exe",
      "arg " + (folder / "brightgate").string(), "arg --install-dir",
      "arg " + folder.string(), "arg --result-file",
      "arg " + (fs::canonical(install.local_app_data()) / "MIRVAL-Korund-Prototype" / "self-update-result.json").string(),
      "cwd " + folder.string()};
  // Stopped after its answer, before its input ended.
  EXPECT_EQ(install.recorded(), expected);
}

TEST(StartUpdater, RefusesWhatThePartRefuses) {
  SelfUpdateInstall install;
  struct Case {
    std::string feed_url;
    std::string text;
  };
  const std::string https = "Для обновления требуется HTTPS feed без credentials";
  const std::vector<Case> cases = {
      {"http://updates.test/launcher-updates/latest.yml", https},
      {"https://user@updates.test/latest.yml", https},
      {"https://user:secret@updates.test/latest.yml", https},
      {"https://:secret@updates.test/latest.yml", https},
  };
  for (const Case& c : cases) {
    SelfUpdateSettings settings = SelfUpdateInstall::defaults();
    settings.feed_url = c.feed_url;
    auto command = start_updater(settings, install.launcher());
    ASSERT_FALSE(command) << c.feed_url;
    EXPECT_EQ(command.error(), c.text) << c.feed_url;
  }
  SelfUpdateSettings settings = SelfUpdateInstall::defaults();
  settings.feed_url = "not a url";
  auto unparsed = start_updater(settings, install.launcher());
  ASSERT_FALSE(unparsed);
  EXPECT_TRUE(unparsed.error().starts_with("invalid URL: ")) << unparsed.error();

  // A launcher that is not there.
  auto gone = start_updater(SelfUpdateInstall::defaults(), install.folder() / "missing");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");

  // The updater missing beside the launcher.
  fs::remove(install.updater());
  auto missing = start_updater(SelfUpdateInstall::defaults(), install.launcher());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Helper недоступен: No such file or directory (os error 2)");

  // The updater as a link to one in another folder.
  test::TempDir elsewhere;
  test::write_file(elsewhere / "keelhaul", "updater");
  fs::create_symlink(elsewhere / "keelhaul", install.updater());
  auto linked = start_updater(SelfUpdateInstall::defaults(), install.launcher());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Helper должен находиться рядом с лаунчером");

  // A launcher reached through a link: the install folder is the one it really lies in.
  fs::remove(install.updater());
  fs::copy_file(MIRVAL_FAKE_KEELHAUL, install.updater());
  fs::create_symlink(install.launcher(), elsewhere / "brightgate");
  auto through_link = start_updater(SelfUpdateInstall::defaults(), elsewhere / "brightgate");
  ASSERT_TRUE(through_link) << through_link.error();
  EXPECT_EQ(through_link->program, fs::canonical(install.updater()));
  EXPECT_EQ(through_link->working_dir, fs::canonical(install.folder()));

  // The data folder not available.
  ::setenv("LOCALAPPDATA", "/dev/null", 1);  // no folder can be made below it
  auto no_data = start_updater(SelfUpdateInstall::defaults(), install.launcher());
  ASSERT_FALSE(no_data);
  EXPECT_EQ(no_data.error(), "File exists (os error 17)");
}

// Each row: the stand-in's script, the failure it must give; the stand-in is stopped and
// reaped afterwards whatever it was doing.
TEST(Handoff, FailuresAreThePartsAndLeaveNoProcess) {
  const std::string long_version(129, 'v');
  struct Case {
    std::string name;
    std::vector<std::string> script;
    std::vector<std::string> texts;  // any of these
  };
  const std::vector<Case> cases = {
      {"version of 129 bytes", {R"(line {"status":"prepared","version":")" + long_version + "\"}", "hang"},
       {"Неверная версия helper"}},
      {"empty version", {R"(line {"status":"prepared","version":""})", "hang"}, {"Неверная версия helper"}},
      {"completed on the pipe", {R"(line {"status":"completed","version":"0.1.6"})", "hang"},
       {"Неверная последовательность handoff"}},
      {"error passed unchanged", {R"(line {"status":"error","message":"feed: \"broken\" — ошибка"})", "hang"},
       {"feed: \"broken\" — ошибка"}},
      {"a line of 4096 bytes is read", {"sized 4096", "hang"}, {std::string(4064, 'x')}},
      {"a line of 4097 bytes", {"sized 4097", "hang"}, {"Incomplete or oversized handoff message"}},
      {"a last line without a line feed", {R"(raw {"status":"up_to_date"})", "close-output", "hang"},
       {"Incomplete or oversized handoff message"}},
      {"the end of output", {"close-output", "hang"}, {"Incomplete or oversized handoff message"}},
      {"a line of another kind", {R"(line {"status":"up_to_date","extra":1})", "hang"},
       {parse_message("{\"status\":\"up_to_date\",\"extra\":1}\n").error()}},
      {"not JSON", {"line not json", "hang"}, {parse_message("not json\n").error()}},
      {"an exit without a word", {"exit 0"},
       {"Incomplete or oversized handoff message", "Helper завершился до подготовки обновления"}},
      {"progress then an exit", {R"(line {"status":"progress","percent":5})", "exit 3"},
       {"Incomplete or oversized handoff message", "Helper завершился до подготовки обновления"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdateInstall install;
    install.script(c.script);
    HandoffRun result = run(install);
    ASSERT_FALSE(result.outcome);
    EXPECT_NE(std::find(c.texts.begin(), c.texts.end(), result.outcome.error()), c.texts.end())
        << result.outcome.error().substr(0, 200);
    EXPECT_EQ(children(), std::vector<std::uint32_t>{}) << "a stand-in survived or is left a zombie";
  }
}

TEST(Handoff, ProgressIsPassedOnAsReceivedAndUpToDateStopsTheUpdater) {
  SelfUpdateInstall install;
  install.script({R"(line {"status":"progress","percent":0})", R"(line {"status":"progress","percent":37})",
                  R"(line {"status":"progress","percent":100})", R"(line {"status":"up_to_date"})", "hang"});
  HandoffRun result = run(install);
  ASSERT_TRUE(result.outcome) << failure(result);
  EXPECT_TRUE(std::holds_alternative<UpToDate>(*result.outcome));
  EXPECT_EQ(result.progress, (std::vector<std::uint8_t>{0, 37, 100}));
  EXPECT_EQ(children(), std::vector<std::uint32_t>{});
}

TEST(Handoff, AnUpdaterThatEndedBeforeCommitIsRefused) {
  // The line comes from a process the stand-in leaves behind once it has ended; with a
  // long pass the loop sees the line before it looks at the process on its own.
  SelfUpdateInstall install;
  install.script({R"(orphan-line {"status":"prepared","version":"0.1.6"})"});
  HandoffRun result = run(install, std::make_shared<std::atomic<bool>>(false), 180s, 3600s);
  EXPECT_EQ(failure(result), "Helper завершился до COMMIT");
  EXPECT_EQ(children(), std::vector<std::uint32_t>{});
}

// What the updater wrote before its end is what the launcher tells, even when its words come
// through after the launcher has seen it end (a loaded machine runs the pipe's reader late):
// here they come 300 ms after its end, six of the loop's passes.
TEST(Handoff, TheUpdatersLastWordsAreToldWhenTheyComeAfterItsEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"an error", {R"(orphan-line-after 300 {"status":"error","message":"feed: 404"})"}, "feed: 404"},
      {"a prepared update, which it can no longer commit",
       {R"(orphan-line-after 300 {"status":"prepared","version":"0.1.6"})"}, "Helper завершился до COMMIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdateInstall install;
    install.script(c.script);
    HandoffRun result = run(install);
    EXPECT_EQ(failure(result), c.text);
    EXPECT_EQ(children(), std::vector<std::uint32_t>{});
  }
}

TEST(Handoff, SilenceEndsAtTheLimit) {
  SelfUpdateInstall install;
  install.script({"hang"});
  HandoffRun result = run(install, std::make_shared<std::atomic<bool>>(false), 300ms);
  EXPECT_EQ(failure(result), "Истёк срок подготовки обновления");
  EXPECT_EQ(children(), std::vector<std::uint32_t>{});
  // The program's own values.
  SelfUpdateSettings settings;
  EXPECT_EQ(settings.limit, 180s);
  EXPECT_EQ(settings.pass, 50ms);
}

TEST(Handoff, CancelBeforeTheStartStartsNothingAndDuringTheCheckEndsIt) {
  SelfUpdateInstall install;
  install.script({"hang"});
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(failure(run(install, cancel)), "Обновление отменено");
  EXPECT_FALSE(fs::exists(install.record())) << "an updater was started";

  cancel->store(false);
  std::thread canceller([&] {
    eventually([&] { return fs::exists(install.record()) && test::read_file(install.record()).find("cwd ") != std::string::npos; });
    cancel->store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  HandoffRun result = run(install, cancel);
  canceller.join();
  EXPECT_EQ(failure(result), "Обновление отменено");
  // Far below the 180 s limit: the flag, not the clock, ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(children(), std::vector<std::uint32_t>{});
}

TEST(Handoff, AnUpdaterKilledWhilePreparingEndsTheCheck) {
  SelfUpdateInstall install;
  install.script({R"(line {"status":"progress","percent":12})", "hang"});
  std::thread killer([&] {
    std::vector<std::uint32_t> pids;
    eventually([&] {
      pids = children();
      return !pids.empty() && fs::exists(install.record()) &&
             test::read_file(install.record()).find("cwd ") != std::string::npos;
    });
    for (std::uint32_t pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
  });
  HandoffRun result = run(install);
  killer.join();
  const std::string text = failure(result);
  EXPECT_TRUE(text == "Helper завершился до подготовки обновления" || text == "Incomplete or oversized handoff message")
      << text;
  EXPECT_EQ(children(), std::vector<std::uint32_t>{});
}

TEST(Handoff, SpawnFailureGivesTheSystemsText) {
  SelfUpdateInstall install;
  UpdaterCommand command = install.command();
  fs::remove(install.updater());
  auto outcome = run_update_handoff(command, std::make_shared<std::atomic<bool>>(false), 180s, {});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "No such file or directory (os error 2)");
}

bool recorded(const SelfUpdateInstall& install, const std::string& entry) {
  auto entries = install.recorded();
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

TEST(Handoff, CommitIsWrittenOnceAndTheInputEndsOnlyWhenThePreparedUpdateIsReleased) {
  SelfUpdateInstall install;
  install.script({kPrepared, "wait-eof", "exit 0"});
  HandoffRun result = run(install);
  ASSERT_TRUE(result.outcome) << failure(result);
  auto* prepared = std::get_if<PreparedUpdate>(&*result.outcome);
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(prepared->version, "0.1.6");
  ASSERT_TRUE(eventually([&] { return recorded(install, "input COMMIT\\n"); }));
  // A child started afterwards holds no end of the updater's input.
  platform::SpawnOptions later{"/bin/sh", {"-c", "exec sleep 600"}, {}};
  auto sleeper = platform::spawn_process(later);
  ASSERT_TRUE(sleeper);
  auto running = updater_still_running(*prepared);
  ASSERT_TRUE(running);
  EXPECT_TRUE(*running);
  EXPECT_FALSE(recorded(install, "eof")) << "the input ended before the release";

  prepared->updater.reset();  // the release: the pipe closes, the updater is not stopped
  ASSERT_TRUE(eventually([&] { return recorded(install, "eof"); }));
  auto entries = install.recorded();
  const auto first_input = std::find_if(entries.begin(), entries.end(), [](const std::string& e) { return e.starts_with("input"); });
  ASSERT_NE(first_input, entries.end());
  EXPECT_EQ(std::vector<std::string>(first_input, entries.end()), (std::vector<std::string>{"input COMMIT\\n", "eof"}));
  sleeper->terminate_and_wait();
}

TEST(Handoff, AnUpdaterThatEndsAfterTheHandOverIsSeenGone) {
  SelfUpdateInstall install;
  install.script({kPrepared, "wait-commit", "exit 0"});
  HandoffRun result = run(install);
  ASSERT_TRUE(result.outcome) << failure(result);
  auto& prepared = std::get<PreparedUpdate>(*result.outcome);
  ASSERT_TRUE(eventually([&] {
    auto running = updater_still_running(prepared);
    return running && !*running;
  }));
  // Ended without waiting for the end of its input: nothing is left behind.
  prepared.updater.reset();
  EXPECT_EQ(children(), std::vector<std::uint32_t>{});
}

TEST(Handoff, AHolderThatExitsEndsTheInputThoughItsOtherChildRuns) {
  SelfUpdateInstall install;
  install.script({kPrepared, "wait-eof", "exit 0"});
  test::TempDir streams;
  // The holder runs the hand-over, starts a long-lived child, reports and waits for the
  // end of its own input; then it exits without releasing anything.
  auto holder = platform::start_process({MIRVAL_HANDOFF_HOLDER, {install.launcher().string()}, {}},
                                        platform::ChildSetup(platform::StreamMode::Pipe, platform::StreamMode::Pipe));
  ASSERT_TRUE(holder);
  std::string said;
  char c;
  while (holder->output.read({&c, 1}).value_or(0) == 1 && c != '\n') said += c;
  ASSERT_TRUE(said.starts_with("prepared ")) << said;
  const std::uint32_t sleeper = static_cast<std::uint32_t>(std::stoul(said.substr(9)));
  ASSERT_TRUE(eventually([&] { return recorded(install, "input COMMIT\\n"); }));
  EXPECT_FALSE(recorded(install, "eof"));
  holder->input.close();
  EXPECT_EQ(mirval::test::wait_within(holder->process), 0);
  ASSERT_TRUE(eventually([&] { return recorded(install, "eof"); }));
  EXPECT_TRUE(test::process_exists(sleeper)) << "the holder's other child should still run";
  ::kill(static_cast<pid_t>(sleeper), SIGKILL);
}

}  // namespace
}  // namespace mirval::app
