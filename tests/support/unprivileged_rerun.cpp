/*
 * Repeats the current test as an ordinary user when the process runs as root. It forks, drops
 * groups and ids in the child, and executes the test program again with a filter naming just this
 * test. The parent waits and turns the child's exit status into a result of its own test.
 */
#include "support/unprivileged_rerun.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace mirval::test {
namespace {

// Set in the child's environment so that a rerun does not start another.
constexpr const char* kChildMark = "MIRVAL_UNPRIVILEGED_RERUN";
// Exit status of a child that kept its privileges.
constexpr int kNotDroppedStatus = 126;

}  // namespace

void rerun_unprivileged_when_superuser() {
  if (::geteuid() != 0 || std::getenv(kChildMark) != nullptr) return;
  // Must be called while a test is running, since there is no current test otherwise.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<std::string> args = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                   std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildMark) + "=1");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  const pid_t child = ::fork();
  if (child == 0) {
    const auto id = static_cast<uid_t>(kUnprivilegedId);
    // The groups go before the user id: once that is given up, the process may no longer change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0 || ::geteuid() != id) {
      ::_exit(kNotDroppedStatus);
    }
    ::execve(argv[0], argv.data(), env.data());
    ::_exit(127);
  }
  // A failed ASSERT returns from this function only; the calling test goes on.
  ASSERT_GT(child, 0) << "fork: " << std::strerror(errno);
  int status = 0;
  // A signal may interrupt the wait, which is then repeated.
  while (::waitpid(child, &status, 0) < 0) {
    ASSERT_EQ(errno, EINTR) << "waitpid: " << std::strerror(errno);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged rerun ended by signal " << WTERMSIG(status);
  ASSERT_NE(WEXITSTATUS(status), kNotDroppedStatus) << "the rerun could not become user " << kUnprivilegedId;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed when run as user " << kUnprivilegedId << " (its output above)";
}

}  // namespace mirval::test
