#include "support/stopped_holder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "support/child_process.h"
#include "support/event_limit.h"

extern char** environ;

namespace mirval::test {

namespace {

// The locks a holder is to take, one path a line.
constexpr char kHoldLocksVariable[] = "MIRVAL_TEST_HOLD_LOCKS";

// The holder's side: the test program, started again by `StoppedHolder` with the paths in its
// environment, takes the locks and stops before any test runs, and ends once killed, or with
// the test that started it.
[[maybe_unused]] const bool kStartedAsHolder = [] {
  const char* paths = std::getenv(kHoldLocksVariable);
  if (paths == nullptr) return false;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(4);
  std::string_view rest(paths);
  while (!rest.empty()) {
    const std::string path(rest.substr(0, rest.find('\n')));
    rest.remove_prefix(std::min(rest.size(), path.size() + 1));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &request) != 0) ::_exit(3);
  }
  ::raise(SIGSTOP);
  ::_exit(0);
}();

}  // namespace

StoppedHolder::StoppedHolder(const std::filesystem::path& lock)
    : StoppedHolder(std::vector<std::filesystem::path>{lock}) {}

// Spawned, not forked: a fork write-protects every page of the test's process, and a window
// there would take a fault on each page it next writes, a cost no second launcher puts on it.
StoppedHolder::StoppedHolder(const std::vector<std::filesystem::path>& locks) {
  std::string paths;
  for (const std::filesystem::path& lock : locks) paths += lock.string() + '\n';
  std::vector<std::string> environment{std::string(kHoldLocksVariable) + "=" + paths};
  for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  char* argv[] = {program.data(), nullptr};
  const int spawned = ::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data());
  EXPECT_EQ(spawned, 0) << "the holder could not start";
  if (spawned != 0) {
    pid_ = -1;
    return;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  pid_t seen = 0;
  while ((seen = ::waitpid(pid_, &status, WNOHANG | WUNTRACED)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stopped_ = seen == pid_ && WIFSTOPPED(status);
  EXPECT_TRUE(stopped_) << "the holder did not take the locks: " << status;
  // A holder that ended was collected already.
  if (seen == pid_ && !WIFSTOPPED(status)) pid_ = -1;
}

StoppedHolder::~StoppedHolder() { end(); }

void StoppedHolder::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  EXPECT_TRUE(reap_within(pid_, status));
  pid_ = -1;
}

}  // namespace mirval::test
