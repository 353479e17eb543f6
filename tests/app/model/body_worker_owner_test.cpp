// The article bodies' worker never outlives the launcher that started it, whatever state it
// is in: a worker stopped by a signal, which runs none of its threads, is still ended when
// its launcher is killed.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/model/body_worker.h"
#include "app/model/body_worker_protocol.h"
#include "support/child_process.h"
#include "support/event_limit.h"

namespace mirval::app::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The state letter of a process from /proc ('T' stopped), or nothing when it is gone.
std::optional<char> process_state(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return std::nullopt;
  return line[name_end + 2];
}

// The parent's process id of a process from /proc, or 0.
std::uint32_t parent_of(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return 0;
  char state = 0;
  std::uint32_t parent = 0;
  std::istringstream rest(line.substr(name_end + 1));
  rest >> state >> parent;
  return parent;
}

// The running children of `pid`.
std::vector<std::uint32_t> children_of(std::uint32_t pid) {
  std::vector<std::uint32_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto child = static_cast<std::uint32_t>(std::stoul(name));
    if (parent_of(child) == pid && mirval::test::process_runs(child)) children.push_back(child);
  }
  return children;
}

// Waits, a bounded time, until `done` holds; whether it did.
template <class Done>
bool wait_until(Clock::duration limit, Done done) {
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A launcher (the test program playing it) renders a body in its worker; the worker is then
// stopped and the launcher killed: the worker is gone within a second.
TEST(BodyWorkerOwner, AStoppedWorkerEndsWithItsKilledLauncher) {
  mirval::test::ChildProcess launcher(MIRVAL_BODY_WORKER_PATH, {"--as-launcher"});
  launcher.write_input("**x**\n");
  ASSERT_EQ(launcher.read_output_line(), "x\t0\n");
  const std::vector<std::uint32_t> workers = children_of(launcher.pid());
  ASSERT_EQ(workers.size(), 1u);
  const std::uint32_t worker = workers[0];

  ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGSTOP), 0);
  ASSERT_TRUE(wait_until(mirval::test::kEventLimit, [&] { return process_state(worker) == 'T'; }));
  launcher.signal(SIGKILL);
  const auto killed = Clock::now();
  ASSERT_TRUE(wait_until(mirval::test::kEventLimit, [&] { return launcher.ended(); }));
  EXPECT_EQ(launcher.wait(), 128 + SIGKILL);
  const bool gone = wait_until(1s + mirval::test::kLoadAllowance, [&] { return !mirval::test::process_runs(worker); });
  if (!gone) ::kill(static_cast<pid_t>(worker), SIGKILL);  // not left behind by the test either
  EXPECT_TRUE(gone) << "the stopped worker outlived its launcher";
  EXPECT_LT(Clock::now() - killed, 1s + mirval::test::kLoadAllowance);
}

// A worker whose parent is not the launcher named to it (the launcher ended before the worker
// asked to end with it) ends at once, before its first word; named rightly, it serves.
TEST(BodyWorkerOwner, AWorkerWhoseLauncherIsAlreadyGoneEndsAtOnce) {
  const struct {
    const char* name;
    std::string owner;
    std::string output;
  } cases[] = {
      {"own parent", std::to_string(::getpid()), frame(kBodyWorkerHello)},
      {"another process", std::to_string(::getppid()), ""},
      {"not a number", "launcher", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mirval::test::ChildProcess worker(MIRVAL_BODY_WORKER_PATH, {},
                                      {std::string(kBodyWorkerOwnerVariable) + "=" + c.owner});
    // Its input stays open until the hello has come: a worker whose input closes ends at
    // once, whether or not it has said hello yet.
    EXPECT_EQ(worker.read_output_bytes(frame(kBodyWorkerHello).size()), c.output);
    worker.close_input();
    ASSERT_TRUE(wait_until(mirval::test::kEventLimit, [&] { return worker.ended(); }));
    EXPECT_EQ(worker.wait(), 0);
    EXPECT_EQ(worker.read_remaining_output(), "");
  }
}

// The system ends a worker when the thread that started it ends: a worker first asked for on
// a thread that has ended since still serves the next body, asked for on another thread.
TEST(BodyWorkerOwner, AWorkerOutlivesTheThreadThatAskedForIt) {
  BodyWorker worker(BodyWorkerOptions{.program = MIRVAL_BODY_WORKER_PATH});
  std::optional<std::uint32_t> first;
  pid_t asked_on = 0;
  std::thread([&] {
    asked_on = ::gettid();
    (void)worker.render(std::nullopt, "**a**");
    EXPECT_EQ(worker.last_end(), BodyRenderEnd::Rendered);
    first = worker.process_id();
  }).join();
  ASSERT_TRUE(first);
  // Gone from the system too: whatever its end set off has been sent.
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(asked_on);
  ASSERT_TRUE(wait_until(mirval::test::kEventLimit, [&] { return !std::filesystem::exists(task); }));
  const UpdateBody body = worker.render(std::nullopt, "**b**");
  EXPECT_EQ(worker.last_end(), BodyRenderEnd::Rendered);
  ASSERT_FALSE(body.blocks.empty());
  EXPECT_EQ(body.blocks[0].text, "b");
  EXPECT_EQ(worker.process_id(), first);
}

}  // namespace
}  // namespace mirval::app::test
