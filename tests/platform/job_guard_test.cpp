#include "platform/job_guard.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/event_limit.h"
#include "support/signal_state.h"
#include "support/temp_dir.h"

namespace mirval::platform {
namespace {

using namespace std::chrono_literals;

// How long a test waits for a process to end or to write what it was asked to: reached
// only when that never happens, never because the machine is busy.
constexpr auto kEventLimit = 120s;

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (test::process_runs(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

JobStart shell(std::string script) { return JobStart{"/bin/sh", {"-c", std::move(script)}, "/"}; }

TEST(JobGuard, ReleasedChildRunsOnByItself) {
  auto job = JobProcess::start(JobStart{"/bin/sleep", {"30"}, "/"});
  ASSERT_TRUE(job);
  pid_t pid = static_cast<pid_t>(job->pid());
  ASSERT_TRUE(job->release());
  EXPECT_FALSE(job->is_valid());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(test::process_runs(pid));
  ::kill(pid, SIGKILL);
}

TEST(JobGuard, ClosingTheJobKillsTheChildAndItsGroup) {
  test::TempDir dir;
  pid_t pid = 0;
  {
    auto job = JobProcess::start(shell("sleep 30 & echo $! > '" + (dir / "grandchild").string() + "'; wait"));
    ASSERT_TRUE(job);
    pid = static_cast<pid_t>(job->pid());
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (test::read_file(dir / "grandchild").empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(gone_within(pid, kEventLimit));
  pid_t grandchild = static_cast<pid_t>(std::stol(test::read_file(dir / "grandchild")));
  EXPECT_TRUE(gone_within(grandchild, kEventLimit));
}

// A child whose end the system holds back after the kill (killed inside a flush to a busy
// disk; here a tracer holds it): closing the job still kills the whole group at once, holds
// its caller no longer than its bound, and the child is collected once the system lets it go.
TEST(JobGuard, ClosingTheJobIsNotHeldByAChildTheSystemHolds) {
  constexpr auto kCollectBound = 2s;  // a closed job's child is collected within 2 s, else later
  test::TempDir dir;
  auto job = JobProcess::start(shell("sleep 30 & echo $! > '" + (dir / "grandchild").string() + "'; wait"));
  ASSERT_TRUE(job);
  const pid_t pid = static_cast<pid_t>(job->pid());
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  while (test::read_file(dir / "grandchild").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const pid_t grandchild = static_cast<pid_t>(std::stol(test::read_file(dir / "grandchild")));
  // Held far longer than the close may take, so that a close that waits for the end shows.
  test::ExitHolder holder(pid, kCollectBound + test::kLoadAllowance + 30s);
  ASSERT_TRUE(holder.holding()) << "the test needs ptrace";

  const auto closing = std::chrono::steady_clock::now();
  *job = JobProcess{};
  const auto took = std::chrono::steady_clock::now() - closing;
  EXPECT_LT(took, kCollectBound + test::kLoadAllowance)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(gone_within(grandchild, kEventLimit)) << "the group was not killed";
  EXPECT_TRUE(gone_within(pid, kEventLimit)) << "the child was not killed";
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid))) << "its end was not held";

  holder.let_go();
  EXPECT_TRUE(test::collected_within(pid)) << "the child stays a zombie";
}

TEST(JobGuard, TerminateAndExitStatus) {
  auto job = JobProcess::start(JobStart{"/bin/sleep", {"30"}, "/"});
  ASSERT_TRUE(job);
  EXPECT_EQ(*job->poll_exit(), std::nullopt);
  ASSERT_TRUE(job->terminate());
  EXPECT_EQ(*job->wait_exit(kEventLimit), 128 + SIGKILL);

  auto exits = JobProcess::start(shell("exit 3"));
  ASSERT_TRUE(exits);
  EXPECT_EQ(*exits->wait_exit(kEventLimit), 3);

  auto missing = JobProcess::start(JobStart{"/nonexistent/program", {}, "/"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(JobGuard, ChildDiesWithItsOwnerEvenByKill) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    auto job = JobProcess::start(JobStart{"/bin/sleep", {"30"}, "/"});
    std::int32_t pid = job ? static_cast<std::int32_t>(job->pid()) : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  std::int32_t pid = 0;
  ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(report[0]);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::process_runs(pid));
  ::kill(owner, SIGKILL);
  int status = 0;
  mirval::test::reap_within(owner, status);
  EXPECT_TRUE(gone_within(pid, kEventLimit));
}

TEST(JobGuard, ChildrenInheritNoDescriptorOfOurs) {
  // A pipe end that is not even close-on-exec: the child must not keep it open.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto job = JobProcess::start(JobStart{"/bin/sleep", {"30"}, "/"});
  ASSERT_TRUE(job);
  ASSERT_TRUE(spawn_detached(JobStart{"/bin/sleep", {"1"}, "/"}));
  ::close(fds[1]);
  char byte;
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);  // end of file at once: nobody else holds the write end
  ::close(fds[0]);
}

// Both forked starts give the program every signal at its default action and none blocked,
// whatever this process ignores or blocks.
TEST(JobGuard, ProgramsStartWithDefaultSignalsAndAnEmptyMask) {
  test::TempDir dir;
  const auto report = [&](const char* name) {
    const std::string out = (dir / name).string();
    // grep reads its own state, inherited through the shell: the shell's own state is no
    // witness, since a shell may block every signal for a moment around each fork.
    return shell("grep -E '^Sig(Blk|Ign)' /proc/self/status > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'");
  };
  std::optional<IoResult<JobProcess>> job;
  std::optional<IoResult<void>> detached;
  {
    test::InheritableSignalState unusual;
    job.emplace(JobProcess::start(report("job")));
    detached.emplace(spawn_detached(report("detached")));
  }
  ASSERT_TRUE(*job);
  ASSERT_TRUE(*detached);
  for (const char* name : {"job", "detached"}) {
    SCOPED_TRACE(name);
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (!std::filesystem::exists(dir / name) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(test::read_file(dir / name), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  }
}

}  // namespace
}  // namespace mirval::platform
