#include "updater/replace_launcher.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"
#include "platform/job_guard.h"
#include "platform/kill_point.h"
#include "updater/installation/installation_fixture.h"

namespace mirval::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The transaction run in this process: the candidate is a child of the test, and it
// inherits the installation's environment from it.
ReplaceLauncherInputs inputs_for(const test::Installation& install, const std::pair<fs::path, std::string>& package) {
  ReplaceLauncherInputs in;
  in.launcher_exe = install.exe();
  in.package_path = package.first;
  in.expected_digest = package.second;
  in.acknowledgement_limit = 10s;
  in.busy_limit = 2s;
  return in;
}

bool attempt_folder_left(const test::Installation& install) {
  for (const auto& entry : fs::directory_iterator(install.folder())) {
    if (entry.path().filename().string().starts_with(".update-attempt-")) return true;
  }
  return false;
}

// The old launcher is back, byte for byte, with nothing of the attempt left.
void expect_old_launcher_restored(const test::Installation& install) {
  EXPECT_EQ(install.file_digest(install.exe()), install.old_digest());
  EXPECT_FALSE(fs::exists(install.exe().string() + ".rollback"));
  EXPECT_FALSE(fs::exists(install.exe().string() + ".update-recovery.json"));
  EXPECT_FALSE(attempt_folder_left(install));
}

class ReplaceTest : public ::testing::Test {
 protected:
  void use_mode(std::string_view mode) { test::set_environment(install.env(mode)); }
  ReplaceLauncherInputs inputs(const std::pair<fs::path, std::string>& package) { return inputs_for(install, package); }
  bool attempt_folder_left() const { return updater::attempt_folder_left(install); }
  void expect_old_launcher_restored() { updater::expect_old_launcher_restored(install); }

  test::Installation install;
};

TEST_F(ReplaceTest, ConfirmedLauncherRunsOnAndTheOldOneBecomesPrevious) {
  use_mode("ack");
  test::write_file(install.exe().string() + ".previous", "an older launcher");
  auto package = install.make_package();
  auto result = replace_launcher(inputs(package));
  ASSERT_TRUE(result) << result.error().text();

  EXPECT_EQ(install.file_digest(install.exe()), package.second);
  EXPECT_EQ(install.file_digest(install.exe().string() + ".previous"), install.old_digest());
  EXPECT_FALSE(fs::exists(install.exe().string() + ".rollback"));
  EXPECT_FALSE(fs::exists(install.exe().string() + ".update-recovery.json"));
  EXPECT_FALSE(attempt_folder_left());
  EXPECT_TRUE(fs::exists(install.folder() / ".launcher-update.lock"));
  EXPECT_TRUE(fs::exists(package.first));  // the install step deletes the package

  auto starts = install.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].sha256, package.second);
  EXPECT_NE(starts[0].args.find("--handshake-file=" + (install.folder() / ".update-attempt-").string()),
            std::string::npos);
  EXPECT_NE(starts[0].args.find("/ready.json --handshake-nonce="), std::string::npos);
  // Released: it runs on by itself.
  EXPECT_TRUE(test::process_runs(starts[0].pid));
}

TEST_F(ReplaceTest, AcknowledgementWrittenInTwoStepsIsAccepted) {
  use_mode("two-step");
  auto result = replace_launcher(inputs(install.make_package()));
  ASSERT_TRUE(result) << result.error().text();
}

struct RejectionCase {
  const char* mode;
  const char* cause;
};

class RejectedCandidate : public ReplaceTest, public ::testing::WithParamInterface<RejectionCase> {};

TEST_P(RejectedCandidate, OldLauncherComesBackByteForByte) {
  use_mode(GetParam().mode);
  auto in = inputs(install.make_package());
  // A short wait where the wait running out is the case; the others end on what the
  // candidate does, so they keep the full limit however slowly the candidate starts.
  if (GetParam().mode == std::string_view("no-ack")) in.acknowledgement_limit = 1500ms;
  auto result = replace_launcher(in);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().has_candidate_rejected());
  EXPECT_EQ(result.error().text(), std::string("candidate rejected; previous launcher restored: ") + GetParam().cause);
  expect_old_launcher_restored();
  // The candidate is gone. One that never acknowledges is stopped when the wait runs out,
  // which on a loaded machine can come before it wrote its start line.
  auto starts = install.starts();
  if (GetParam().mode == std::string_view("no-ack") && starts.empty()) return;
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(test::ended(starts[0].pid));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RejectedCandidate,
    ::testing::Values(RejectionCase{"no-ack", "startup acknowledgement timeout"},
                      RejectionCase{"exit:3", "new launcher exited before acknowledgement: 3"},
                      // A launcher whose acknowledgement failed ends with 1; no code before
                      // an accepted acknowledgement counts as a start, 0 included.
                      RejectionCase{"exit:0", "new launcher exited before acknowledgement: 0"},
                      RejectionCase{"exit:1", "new launcher exited before acknowledgement: 1"},
                      RejectionCase{"wrong-nonce", "foreign or stale acknowledgement"},
                      RejectionCase{"wrong-pid", "foreign or stale acknowledgement"},
                      RejectionCase{"wrong-path", "foreign or stale acknowledgement"}),
    [](const auto& info) {
      std::string name = info.param.mode;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// The candidate leaves as soon as the updater has read its acknowledgement, inside the
// wait that follows: the updater's wait is held at the moment it accepted the file until
// the stand-in has gone, however late a loaded machine wakes it.
TEST(ReplaceLauncher, CandidateThatLeavesRightAfterItsAcknowledgementIsRejected) {
  test::Installation install;
  test::set_environment(install.env("ack-exit"));
  bool held = false;
  platform::fault::set_race_hook([&](std::string_view point) {
    if (point != "acknowledgement-accepted") return;
    auto starts = install.starts();
    ASSERT_EQ(starts.size(), 1u);
    const auto deadline = std::chrono::steady_clock::now() + test::kEventLimit;
    while (test::process_runs(starts[0].pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    held = !test::process_runs(starts[0].pid);
  });
  auto result = replace_launcher(inputs_for(install, install.make_package()));
  platform::fault::set_race_hook({});
  ASSERT_FALSE(result) << "the candidate that left was kept";
  EXPECT_TRUE(result.error().has_candidate_rejected());
  // When the updater's first read caught the file half written, the stand-in left on it
  // and the exit is seen before the acknowledgement.
  const std::string prefix = "candidate rejected; previous launcher restored: ";
  EXPECT_TRUE(result.error().text() == prefix + "new launcher exited immediately after acknowledgement" ||
              result.error().text() == prefix + "new launcher exited before acknowledgement: 0")
      << result.error().text();
  if (result.error().text() == prefix + "new launcher exited immediately after acknowledgement") {
    EXPECT_TRUE(held) << "the stand-in left only after the settle check";
  }
  expect_old_launcher_restored(install);
  auto starts = install.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(test::ended(starts[0].pid));
}

// A rejected candidate whose end the system holds back after the kill (killed inside a
// flush to a busy disk): the reap's wait fails as it would for such a candidate, or the end is
// held for real (a tracer holds it), and either way the old launcher comes back, without
// waiting for the end, and the candidate is collected once the system lets it go.
enum class HeldEnd { WaitFails, EndHeld };

class SlowReap : public ReplaceTest, public ::testing::WithParamInterface<HeldEnd> {};

TEST_P(SlowReap, ACandidateSlowToBeCollectedStillGivesTheOldLauncherBack) {
  // The reap waits at most 5 s for the candidate's exit, and its job at most 2 s to collect it.
  constexpr auto kReapBound = 5s;
  constexpr auto kCollectBound = 2s;
  use_mode("wrong-pid");
  platform::fault::clear();
  if (GetParam() == HeldEnd::WaitFails) platform::fault::inject(platform::fault::Op::Reap, ETIMEDOUT);
  std::optional<test::ExitHolder> holder;
  std::optional<std::chrono::steady_clock::time_point> reaping;
  platform::fault::set_race_hook([&](std::string_view point) {
    if (point != "candidate-reap") return;
    if (GetParam() == HeldEnd::EndHeld) {
      auto starts = install.starts();
      ASSERT_EQ(starts.size(), 1u);
      // Held far longer than the rollback may take, so that a rollback that waits shows.
      holder.emplace(starts[0].pid, kReapBound + kCollectBound + test::kLoadAllowance + 60s);
      EXPECT_TRUE(holder->holding()) << "the test needs ptrace";
    }
    reaping = std::chrono::steady_clock::now();
  });
  auto result = replace_launcher(inputs(install.make_package()));
  const auto ended_at = std::chrono::steady_clock::now();
  const int reaps = platform::fault::calls(platform::fault::Op::Reap);
  platform::fault::set_race_hook({});
  platform::fault::clear();
  EXPECT_EQ(reaps, 1) << "the reap's wait was not reached";
  ASSERT_TRUE(reaping) << "the candidate was not reaped";
  // The reap's own wait and the job's, never the end itself.
  EXPECT_LT(ended_at - *reaping, kReapBound + kCollectBound + test::kLoadAllowance);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().has_candidate_rejected()) << result.error().text();
  EXPECT_EQ(result.error().text(), "candidate rejected; previous launcher restored: foreign or stale acknowledgement");
  expect_old_launcher_restored();
  auto starts = install.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(test::ended(starts[0].pid));
  if (holder) {
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(starts[0].pid))) << "its end was not held";
    holder->let_go();
  }
  EXPECT_TRUE(test::collected_within(starts[0].pid)) << "the candidate stays a zombie";
}

INSTANTIATE_TEST_SUITE_P(ReplaceTest, SlowReap, ::testing::Values(HeldEnd::WaitFails, HeldEnd::EndHeld),
                         [](const auto& info) { return info.param == HeldEnd::WaitFails ? "wait_fails" : "end_held"; });

TEST_F(ReplaceTest, ConfirmationThatCannotBeRecordedRestoresTheOldLauncher) {
  use_mode("ack");
  // The first publication (awaiting start-up) goes through, the confirmed one fails.
  platform::fault::inject(platform::fault::Op::Rename, EIO, 2, ".update-recovery.json");
  auto result = replace_launcher(inputs(install.make_package()));
  platform::fault::clear();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().has_candidate_rejected());
  EXPECT_TRUE(result.error().text().starts_with(
      "candidate rejected; previous launcher restored: cannot publish launcher recovery record: "))
      << result.error().text();
  expect_old_launcher_restored();
  auto starts = install.starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(test::ended(starts[0].pid));
}

TEST_F(ReplaceTest, ChangedPackageIsRefusedBeforeAnythingIsTouched) {
  use_mode("ack");
  auto package = install.make_package();
  package.second = std::string(64, '0');
  auto result = replace_launcher(inputs(package));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "package changed after verification");
  EXPECT_EQ(install.file_digest(install.exe()), install.old_digest());
  EXPECT_FALSE(fs::exists(install.exe().string() + ".update-recovery.json"));
  EXPECT_TRUE(install.starts().empty());
}

TEST_F(ReplaceTest, CandidateSizeLimitIsExact) {
  use_mode("ack");
  fs::path package = install.folder() / "big.tmp";
  for (std::uint64_t size : {kMaxCandidateBytes, kMaxCandidateBytes + 1}) {
    { std::ofstream(package, std::ios::trunc); }
    fs::resize_file(package, size);  // sparse: zeros without using the disk
    auto in = inputs({package, std::string(64, '0')});
    auto result = replace_launcher(in);
    ASSERT_FALSE(result);
    // Exactly the limit passes the copy and fails only on its digest.
    EXPECT_EQ(result.error().text(),
              size == kMaxCandidateBytes ? "package changed after verification" : "candidate exceeds size limit");
  }
  EXPECT_TRUE(attempt_folder_left());
  EXPECT_EQ(install.file_digest(install.exe()), install.old_digest());
}

TEST_F(ReplaceTest, RunningLauncherKeepsTheUpdateOut) {
  use_mode("ack");
  // The old launcher runs and holds its executable, as a running program does.
  auto running = test::run_program("/bin/sh", {"-c", "\"$0\" >/dev/null 2>&1 & echo $!", install.exe().string()}, install.env());
  pid_t pid = static_cast<pid_t>(std::stol(running.output));
  ASSERT_TRUE(test::wait_until([&] { return install.starts().size() == 1; }, test::kEventLimit));
  auto in = inputs(install.make_package());
  in.busy_limit = 300ms;
  auto result = replace_launcher(in);
  ::kill(pid, SIGKILL);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("launcher is busy; close it before updating: "))
      << result.error().text();
  EXPECT_EQ(install.file_digest(install.exe()), install.old_digest());
  EXPECT_FALSE(fs::exists(install.exe().string() + ".update-recovery.json"));
  EXPECT_FALSE(fs::exists(install.exe().string() + ".rollback"));
  EXPECT_TRUE(attempt_folder_left());
}

TEST_F(ReplaceTest, WithoutCommitNothingIsReplacedAndNoAttemptFolderStays) {
  use_mode("ack");
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  auto in = inputs(install.make_package());
  in.stdio_handoff = true;
  in.version = "2.0.0";
  in.streams = HandoffStreams{input[0], output[1]};
  in.commit_timeout = 300ms;
  auto result = replace_launcher(in);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("parent did not authorize replacement: parent commit timeout"))
      << result.error().text();
  EXPECT_FALSE(attempt_folder_left());
  EXPECT_EQ(install.file_digest(install.exe()), install.old_digest());
  char line[128] = {};
  ASSERT_GT(::read(output[0], line, sizeof line - 1), 0);
  EXPECT_EQ(std::string(line), "{\"status\":\"prepared\",\"version\":\"2.0.0\"}\n");
  for (int fd : {input[1], output[0], output[1]}) ::close(fd);
}

TEST_F(ReplaceTest, MissingLauncherIsRefused) {
  fs::remove(install.exe());
  auto result = replace_launcher(inputs(install.make_package()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "existing launcher must be present");
}

TEST(RollbackFailure, NamesTheStartErrorAndTheRetainedOriginal) {
  UpdaterError start("startup acknowledgement timeout");
  EXPECT_FALSE(describe_rollback_failure({}, "/x/brightgate.rollback", start));
  UpdaterResult<void> rollback = fail("cannot restore the previous launcher", UpdaterError("disk gone"));
  auto described = describe_rollback_failure(rollback, "/x/brightgate.rollback", start);
  ASSERT_TRUE(described);
  EXPECT_EQ(described->text(),
            "startup acknowledgement timeout; ROLLBACK FAILED; original retained at /x/brightgate.rollback: "
            "cannot restore the previous launcher: disk gone");
  EXPECT_FALSE(described->has_candidate_rejected());
}

}  // namespace
}  // namespace mirval::updater
