// The whole self-update with the real updater program: a loopback HTTPS feed and a signed
// package, a test parent that answers "prepared" with "COMMIT" and then closes its end as
// an exiting launcher does, and the fake launcher as the old and the new launcher.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

  // Serves a signed 2.0.0 release of a new launcher at the feed's usual place.
  void serve_release() {
    auto package = install.make_package("2.0.0");
    package_digest = package.second;
    const std::string bytes = read_file(package.first);
    fs::remove(package.first);
    auto feed = make_signed_feed(SigningKey::shared(), bytes, "2.0.0",
                                 "https://127.0.0.1:" + std::to_string(server.port()) + "/launcher-updates/brightgate-2.0.0");
    server.add_file("/launcher-updates/latest.yml", latest_yml(feed));
    server.add_file("/launcher-updates/brightgate-2.0.0", bytes);
  }

  // The updater as the launcher starts it, reading the feed at `feed_path`.
  std::unique_ptr<ChildProcess> start_updater(std::string_view mode, std::vector<std::string> extra_env = {},
                                              std::string_view feed_path = "/launcher-updates/latest.yml") {
    auto env = install.env(mode);
    env.push_back("SSL_CERT_FILE=" + TestCertificates::ca_file().string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    set_environment(env);
    return std::make_unique<ChildProcess>(
        install.keelhaul(),
        std::vector<std::string>{"--feed-url", "https://127.0.0.1:" + std::to_string(server.port()) + std::string(feed_path),
                                 "--launcher-exe", install.exe().string(), "--install-dir", install.folder().string(),
                                 "--current-version", "1.0.0", "--public-key-blob",
                                 SigningKey::shared().public_key_blob_base64(), "--stdio-handoff", "--result-file",
                                 result_file().string()});
  }

  // Reads the updater's status lines up to "prepared", which it answers with "COMMIT" as the
  // launcher does, keeping its end open for the rest of its session (true); false at another
  // final line.
  static bool commit_when_prepared(ChildProcess& keelhaul, std::vector<std::string>& lines) {
    for (;;) {
      std::string line = keelhaul.read_output_line();
      if (line.empty()) return false;
      lines.push_back(line);
      if (line.starts_with("{\"status\":\"prepared\"")) {
        keelhaul.write_input("COMMIT\n");
        return true;
      }
      if (!line.starts_with("{\"status\":\"progress\"")) return false;
    }
  }

  // Serves a signed 2.0.0 release of a new launcher and runs the updater as the launcher
  // would, committing as soon as the update is prepared.
  Outcome run_update(std::string_view mode, std::vector<std::string> extra_env = {}) {
    serve_release();
    auto started = start_updater(mode, std::move(extra_env));
    ChildProcess& keelhaul = *started;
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


// What an updater leaves beside the launcher while it works: its package file and its
// attempt folder (with the staged candidate).
std::vector<std::string> update_leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".launcher-update-") && name != ".launcher-update.lock") names.push_back(name);
    if (name.starts_with(".update-attempt-")) {
      for (const auto& inner : fs::directory_iterator(entry.path())) names.push_back(name + "/" + inner.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether the leftovers are those of one prepared update: a package file and a candidate.
bool one_prepared_update(const std::vector<std::string>& names) {
  return names.size() == 2 && names[0].starts_with(".launcher-update-") && names[0].ends_with(".tmp") &&
         names[1].starts_with(".update-attempt-") && names[1].ends_with("/candidate.exe");
}

// The run of the updater that follows one that was ended while it held a prepared update.
enum class NextRun { Recover, Launch, Update };

struct EndedUpdater {
  int signal;
  NextRun next;
};

class KeelhaulLeftovers : public KeelhaulUpdate, public ::testing::WithParamInterface<EndedUpdater> {};

// An updater ended (killed, or told to end at logout) while it holds a prepared update leaves
// its package file and its attempt folder; the next run of the updater, in any mode, removes
// them, and the installed launcher is untouched.
TEST_P(KeelhaulLeftovers, TheNextRunRemovesWhatAnEndedUpdaterLeft) {
  serve_release();
  auto first = start_updater("ack");
  std::vector<std::string> lines;
  ASSERT_TRUE(commit_when_prepared(*first, lines)) << (lines.empty() ? "" : lines.back());
  ASSERT_TRUE(one_prepared_update(update_leftovers(install.folder()))) << ::testing::PrintToString(update_leftovers(install.folder()));
  first->signal(GetParam().signal);
  EXPECT_EQ(first->wait(), 128 + GetParam().signal);
  ASSERT_TRUE(one_prepared_update(update_leftovers(install.folder())));

  switch (GetParam().next) {
    case NextRun::Recover: {
      const RunResult run = run_program(install.keelhaul(), {"--recover"}, install.env());
      EXPECT_EQ(run.status, 0) << run.error;
      break;
    }
    case NextRun::Launch: {
      const RunResult run = run_program(install.keelhaul(), {"--launch"}, install.env());
      EXPECT_EQ(run.status, 0) << run.error;
      EXPECT_TRUE(wait_until([&] { return install.starts().size() == 1; }, kEventLimit));
      break;
    }
    case NextRun::Update: {
      // The launcher's next check, which finds it up to date.
      server.add_file("/launcher-updates/current.yml", "version: 1.0.0\n");
      auto next = start_updater("ack", {}, "/launcher-updates/current.yml");
      EXPECT_EQ(next->read_output_line(), "{\"status\":\"up_to_date\"}\n");
      EXPECT_EQ(next->wait(), 0);
      break;
    }
  }
  EXPECT_EQ(update_leftovers(install.folder()), std::vector<std::string>{});
  EXPECT_EQ(install.file_digest(install.exe()), install.old_digest());
}

std::string ended_updater_name(const ::testing::TestParamInfo<EndedUpdater>& info) {
  static const char* const next[] = {"Recover", "Launch", "Update"};
  const char* ended = info.param.signal == SIGKILL ? "Kill" : info.param.signal == SIGTERM ? "Term" : "Hup";
  return std::string(ended) + "Then" + next[static_cast<int>(info.param.next)];
}

INSTANTIATE_TEST_SUITE_P(Ends, KeelhaulLeftovers,
                         ::testing::Values(EndedUpdater{SIGKILL, NextRun::Recover}, EndedUpdater{SIGKILL, NextRun::Launch},
                                           EndedUpdater{SIGKILL, NextRun::Update}, EndedUpdater{SIGTERM, NextRun::Recover},
                                           EndedUpdater{SIGHUP, NextRun::Update}),
                         ended_updater_name);

// The clean-up at the start of a run takes only the names an updater gives its package file:
// ".launcher-update-", 32 lower-case hexadecimal digits, ".tmp". A player's file beside the
// launcher that merely looks like one stays, whatever in its name is off.
TEST_F(KeelhaulUpdate, TheCleanUpRemovesOnlyPackageFileNames) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Name {
    std::string name;
    bool removed;
  };
  const std::vector<Name> names = {
      {".launcher-update-" + id + ".tmp", true},
      {".launcher-update-ffffffffffffffffffffffffffffffff.tmp", true},
      {".launcher-update-0123456789abcdef0123456789abcdeg.tmp", false},     // a letter past f
      {".launcher-update-0123456789ABCDEF0123456789abcdef.tmp", false},     // upper case
      {".launcher-update-my save of the 14th do not touch.tmp", false},     // as long, but words
      {".launcher-update-" + id.substr(1) + ".tmp", false},                 // 31 digits
      {".launcher-update-" + id + "0.tmp", false},                          // 33 digits
      {".launcher-update-01234567-89ab-cdef-0123-456789abcdef.tmp", false},  // the hyphenated form
      {".launcher-update-" + id + ".tmp.bak", false},
      {".launcher-update-" + id, false},
      {"launcher-update-" + id + ".tmp", false},
  };
  for (const Name& n : names) write_file(install.folder() / n.name, "a player's file");
  // A folder of the package's name is no package file either.
  fs::create_directory(install.folder() / (".launcher-update-" + std::string(32, 'a') + ".tmp"));

  const RunResult run = run_program(install.keelhaul(), {"--recover"}, install.env());
  EXPECT_EQ(run.status, 0) << run.error;
  for (const Name& n : names) {
    EXPECT_EQ(fs::exists(install.folder() / n.name), !n.removed) << n.name;
  }
  EXPECT_TRUE(fs::is_directory(install.folder() / (".launcher-update-" + std::string(32, 'a') + ".tmp")));
}

// A recovery record that the recovery refuses (its backup is not the launcher it names) stays
// for whoever sorts it out, and so does the attempt folder with the candidate it names; an
// ended updater's package file goes all the same.
TEST_F(KeelhaulUpdate, ARefusedRecoveryKeepsItsAttemptFolder) {
  serve_release();
  auto first = start_updater("ack");
  std::vector<std::string> lines;
  ASSERT_TRUE(commit_when_prepared(*first, lines));
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(), 128 + SIGKILL);
  const std::vector<std::string> left = update_leftovers(install.folder());
  ASSERT_TRUE(one_prepared_update(left)) << ::testing::PrintToString(left);
  const std::string attempt = left[1].substr(std::string_view(".update-attempt-").size(), 32);
  write_file(install.exe().string() + ".update-recovery.json",
             "{\"version\":1,\"attempt\":\"" + attempt + "\",\"original\":\"" + install.old_digest() +
                 "\",\"candidate\":\"" + package_digest + "\",\"phase\":\"AwaitingStartup\"}");
  write_file(install.exe().string() + ".rollback", "not the launcher the record names");

  const RunResult run = run_program(install.keelhaul(), {"--recover"}, install.env());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.error, "rollback backup differs from the recovery record\n");
  EXPECT_EQ(update_leftovers(install.folder()), std::vector<std::string>{left[1]});
  EXPECT_TRUE(fs::exists(install.exe().string() + ".update-recovery.json"));
}

// While an updater holds a prepared update, the starts of other updaters (the recover mode,
// and a check) leave its package file and attempt folder alone: it then installs its update.
TEST_F(KeelhaulUpdate, ARunningUpdatersFilesSurviveOtherUpdatersStarts) {
  serve_release();
  auto first = start_updater("ack");
  std::vector<std::string> lines;
  ASSERT_TRUE(commit_when_prepared(*first, lines));
  const std::vector<std::string> held = update_leftovers(install.folder());
  ASSERT_TRUE(one_prepared_update(held)) << ::testing::PrintToString(held);

  const RunResult recover = run_program(install.keelhaul(), {"--recover"}, install.env());
  EXPECT_EQ(recover.status, 1);
  EXPECT_NE(recover.error.find("another updater is replacing this launcher"), std::string::npos) << recover.error;
  server.add_file("/launcher-updates/current.yml", "version: 1.0.0\n");
  {
    auto check = start_updater("ack", {}, "/launcher-updates/current.yml");
    EXPECT_EQ(check->read_output_line(), "{\"status\":\"up_to_date\"}\n");
    EXPECT_EQ(check->wait(), 0);
  }
  EXPECT_EQ(update_leftovers(install.folder()), held);

  first->close_input();  // the launcher exits
  EXPECT_EQ(first->wait(), 0) << first->read_error();
  EXPECT_EQ(read_file(result_file()), "{\"status\":\"completed\",\"version\":\"2.0.0\"}");
  EXPECT_EQ(install.file_digest(install.exe()), package_digest);
  EXPECT_EQ(update_leftovers(install.folder()), std::vector<std::string>{});
}

// An updater still downloading its package holds no update lock yet: its package file is
// held all the same, and the start of another updater (which takes the lock) leaves it.
TEST_F(KeelhaulUpdate, APackageBeingDownloadedSurvivesAnotherUpdatersStart) {
  serve_release();
  Reply stalled;
  stalled.stall_after = 16;
  stalled.stall = 10s;
  server.queue("/launcher-updates/brightgate-2.0.0", stalled);
  auto first = start_updater("ack");
  const auto packages = [&] {
    std::vector<std::string> names = update_leftovers(install.folder());
    std::erase_if(names, [](const std::string& name) { return !name.starts_with(".launcher-update-"); });
    return names;
  };
  ASSERT_TRUE(wait_until([&] { return packages().size() == 1 || first->ended(); }, kEventLimit));
  const std::vector<std::string> downloading = packages();
  ASSERT_EQ(downloading.size(), 1u);

  const RunResult recover = run_program(install.keelhaul(), {"--recover"}, install.env());
  EXPECT_EQ(recover.status, 0) << recover.error;
  EXPECT_EQ(packages(), downloading);

  std::vector<std::string> lines;
  ASSERT_TRUE(commit_when_prepared(*first, lines)) << (lines.empty() ? "" : lines.back());
  first->close_input();
  EXPECT_EQ(first->wait(), 0) << first->read_error();
  EXPECT_EQ(read_file(result_file()), "{\"status\":\"completed\",\"version\":\"2.0.0\"}");
}

}  // namespace
}  // namespace mirval::test
