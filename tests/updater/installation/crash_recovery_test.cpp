// The updater killed at each step of the replacement, then the next run: whatever the
// point, the launcher path ends up holding a launcher that starts, either the old one or
// the confirmed new one, and a new launcher still on trial dies with its updater.

#include <signal.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "platform/file_lock.h"
#include "updater/installation/installation_fixture.h"
#include "updater/launcher_layout.h"
#include "updater/update_lock.h"

namespace mirval::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool attempt_folder_left(const Installation& install) {
  for (const auto& entry : fs::directory_iterator(install.folder())) {
    if (entry.path().filename().string().starts_with(".update-attempt-")) return true;
  }
  return false;
}

void kill_all_launchers(const Installation& install) {
  for (const auto& start : install.starts()) ::kill(start.pid, SIGKILL);
  for (const auto& start : install.starts()) {
    EXPECT_TRUE(wait_until([&] { return !process_runs(start.pid); }, kEventLimit));
  }
}

struct CrashCase {
  const char* point;     // a kill point, or "killed.waiting": killed from outside while the
                         // new launcher has not acknowledged
  bool keeps_new;        // recovery keeps the new launcher (it confirmed its start)
  bool candidate_ran;    // the new launcher was started before the crash
  bool candidate_lives;  // ... and survives the crash (released)
  bool folder_left;      // no record yet: the replacement's own recovery leaves the attempt
                         // folder (the start of an updater's run removes it)
};

const CrashCase kCrashCases[] = {
    {"replace.partial_candidate", false, false, false, true},
    {"replace.candidate_staged", false, false, false, true},
    {"replace.snapshot_taken", false, false, false, true},
    {"replace.record_published", false, false, false, false},
    {"replace.backup_in_place", false, false, false, false},
    {"replace.swapped", false, false, false, false},
    {"killed.waiting", false, true, false, false},
    {"replace.acknowledged", false, true, false, false},
    {"replace.confirmed", true, true, false, false},
    {"replace.released", true, true, true, false},
};

class CrashMatrix : public ::testing::TestWithParam<CrashCase> {
 protected:
  // Runs the replacement, killed at the case's point.
  std::string crash(const std::pair<fs::path, std::string>& package) {
    const std::vector<std::string> args{install.exe().string(), package.first.string(), package.second};
    const bool from_outside = GetParam().point == std::string_view("killed.waiting");
    auto env = install.env(from_outside ? "no-ack" : "ack");
    env.push_back(std::string("MIRVAL_KILL_POINT=") + GetParam().point);
    TempDir streams;
    auto driver = spawn_program(streams, MIRVAL_REPLACE_DRIVER, args, env);
    if (from_outside) {
      EXPECT_TRUE(wait_until([&] { return !install.starts().empty(); }, kEventLimit));
      ::kill(driver.pid, SIGKILL);
    }
    auto run = wait_program(driver);
    EXPECT_EQ(run.status, 128 + SIGKILL) << run.output;

    const CrashCase& c = GetParam();
    auto starts = install.starts();
    EXPECT_EQ(starts.size(), c.candidate_ran ? 1u : 0u);
    if (c.candidate_ran && !starts.empty()) {
      if (c.candidate_lives) {
        EXPECT_TRUE(process_runs(starts[0].pid));
      } else {
        // The job closed with the updater: the candidate goes too.
        EXPECT_TRUE(wait_until([&] { return !process_runs(starts[0].pid); }, kEventLimit)) << "candidate survived";
      }
    }
    // Never a half state: the launcher path holds the old or the new launcher.
    std::string installed = install.file_digest(install.exe());
    EXPECT_TRUE(installed == install.old_digest() || installed == package.second);
    return installed;
  }

  void expect_settled(const std::string& expected) {
    EXPECT_EQ(install.file_digest(install.exe()), expected);
    EXPECT_FALSE(fs::exists(install.exe().string() + ".rollback"));
    EXPECT_FALSE(fs::exists(install.exe().string() + ".update-recovery.json"));
  }

  Installation install;
};

TEST_P(CrashMatrix, RecoverModeSettlesOnAWorkingLauncher) {
  const CrashCase& c = GetParam();
  auto package = install.make_package();
  crash(package);
  kill_all_launchers(install);

  auto recovered = run_program(install.keelhaul(), {"--recover"}, install.env());
  ASSERT_EQ(recovered.status, 0) << recovered.error;
  const std::string expected = c.keeps_new ? package.second : install.old_digest();
  expect_settled(expected);
  if (c.keeps_new) {
    EXPECT_EQ(install.file_digest(install.exe().string() + ".previous"), install.old_digest());
  }
  // Whatever the point, nothing of the attempt stays: a folder without a record is what an
  // ended updater left, and the recover run removes it.
  EXPECT_FALSE(attempt_folder_left(install));

  // The launcher left in place starts.
  std::size_t before = install.starts().size();
  auto launched = run_program(install.keelhaul(), {"--launch"}, install.env());
  ASSERT_EQ(launched.status, 0) << launched.error;
  ASSERT_TRUE(wait_until([&] { return install.starts().size() == before + 1; }, kEventLimit));
  EXPECT_EQ(install.starts().back().sha256, expected);
  EXPECT_EQ(install.starts().back().args, "");
}

TEST_P(CrashMatrix, NextUpdateFinishesOrUndoesFirst) {
  auto package = install.make_package();
  crash(package);
  kill_all_launchers(install);

  auto run = run_program(MIRVAL_REPLACE_DRIVER, {install.exe().string(), package.first.string(), package.second},
                         install.env("ack"));
  // After a confirmed attempt the run first finishes it, then installs the same launcher
  // once more over itself; otherwise it undoes the attempt and installs anew.
  ASSERT_EQ(run.status, 0) << run.output;
  expect_settled(package.second);
  EXPECT_FALSE(attempt_folder_left(install) && !GetParam().folder_left);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CrashMatrix, ::testing::ValuesIn(kCrashCases), [](const auto& info) {
  std::string name = info.param.point;
  return name.substr(name.find('.') + 1);
});

class ModesTest : public ::testing::Test {
 protected:
  fs::path data_folder() const { return install.local_app_data() / "MIRVAL-Korund-Prototype"; }
  Installation install;
};

TEST_F(ModesTest, RecoverWithNothingToDoSucceeds) {
  auto run = run_program(install.keelhaul(), {"--recover"}, install.env());
  EXPECT_EQ(run.status, 0) << run.error;
  EXPECT_EQ(install.file_digest(install.exe()), install.old_digest());
}

TEST_F(ModesTest, LaunchPassesTheElectronTransitionOnly) {
  for (bool transition : {false, true}) {
    std::vector<std::string> args{"--launch"};
    if (transition) args.push_back("--electron-transition");
    auto run = run_program(install.keelhaul(), args, install.env());
    ASSERT_EQ(run.status, 0) << run.error;
  }
  ASSERT_TRUE(wait_until([&] { return install.starts().size() == 2; }, kEventLimit));
  std::multiset<std::string> args;
  for (const auto& start : install.starts()) args.insert(start.args);
  EXPECT_EQ(args, (std::multiset<std::string>{"", "--electron-transition"}));
}

TEST_F(ModesTest, LaunchWithoutALauncherFails) {
  fs::remove(install.exe());
  auto run = run_program(install.keelhaul(), {"--launch"}, install.env());
  EXPECT_EQ(run.status, 1);
  // Printed once: the error box has no counterpart on this system.
  EXPECT_EQ(run.error, "installed launcher is missing\n");
}

TEST_F(ModesTest, LaunchDuringAnotherUpdateActivatesTheRunningLauncher) {
  auto layout = updater::resolve_launcher_layout(install.exe());
  ASSERT_TRUE(layout);
  auto update_lock = updater::lock_launcher_update(*layout);  // another updater at work
  ASSERT_TRUE(update_lock);
  fs::create_directories(data_folder());

  // No launcher runs: the instance lock is free.
  test::write_file(data_folder() / "instance.lock", "");
  auto refused = run_program(install.keelhaul(), {"--launch"}, install.env());
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.error.starts_with("another updater is replacing this launcher: ")) << refused.error;
  EXPECT_FALSE(fs::exists(data_folder() / "activate"));

  // A launcher runs and holds its instance lock.
  auto instance = platform::FileLock::try_acquire(data_folder() / "instance.lock");
  ASSERT_TRUE(instance && instance->first == platform::FileLock::Outcome::Acquired);
  auto run = run_program(install.keelhaul(), {"--launch"}, install.env());
  EXPECT_EQ(run.status, 0) << run.error;
  EXPECT_EQ(read_file(data_folder() / "activate"), "activate");
  EXPECT_TRUE(install.starts().empty());
  // A recovery waits for nobody: it fails at once.
  auto recover = run_program(install.keelhaul(), {"--recover"}, install.env());
  EXPECT_EQ(recover.status, 1);
  EXPECT_TRUE(recover.error.starts_with("another updater is replacing this launcher: ")) << recover.error;
}

}  // namespace
}  // namespace mirval::test
