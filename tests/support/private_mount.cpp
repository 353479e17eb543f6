/*
 * Starts the current test a second time as a child under unshare and turns the child's exit status
 * into an outcome for the parent. An environment variable marks the second run, so that it goes on
 * with the test body instead of starting another. A tmpfs that cannot be mounted ends the child
 * with a reserved status, which the parent reads as a refusal, not a failure.
 */
#include "support/private_mount.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace mirval::test {
namespace {

constexpr const char* kChildMark = "MIRVAL_IN_PRIVATE_MOUNT_NAMESPACE";
// Exit status of a child whose mount was refused.
constexpr int kRefusedStatus = 77;

int run(std::vector<std::string> args, char** env) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), env) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal gets 128 plus its number, as in shells: SIGKILL (9) gives 137, which
  // is neither 0 nor kRefusedStatus.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> unshare_command() {
  // As root a new mount namespace is enough; elsewhere a user namespace maps us to root.
  if (::geteuid() == 0) return {"unshare", "-m", "--propagation", "private"};
  return {"unshare", "-Urm", "--propagation", "private"};
}

}  // namespace

RerunOutcome rerun_in_private_mount_namespace() {
  if (const char* mark = std::getenv(kChildMark); mark && std::string(mark) == "1") return RerunOutcome::InChild;

  // A trial run of "true" tells a refused unshare from a failing test, as either would end the
  // real run with a non-zero status.
  auto probe = unshare_command();
  probe.push_back("true");
  if (run(probe, environ) != 0) return RerunOutcome::Refused;

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto command = unshare_command();
  // Resolved here, because /proc/self/exe opened by unshare would name unshare itself.
  command.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  command.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildMark) + "=1");
  // Pointers are taken only once env_text is complete, as its growth could move the strings.
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  int status = run(command, env.data());
  if (status == 0) return RerunOutcome::Passed;
  if (status == kRefusedStatus) return RerunOutcome::Refused;
  ADD_FAILURE() << "the test failed inside its private mount namespace (exit status " << status << ")";
  return RerunOutcome::Failed;
}

TmpfsMount::TmpfsMount(std::filesystem::path where, std::uint64_t bytes) : where_(std::move(where)) {
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    std::fprintf(stderr, "mount of a tmpfs on %s refused: %s\n", where_.c_str(), std::strerror(errno));
    std::fflush(nullptr);
    // _Exit leaves at once, so the test framework cannot put its own status in place of this one.
    std::_Exit(kRefusedStatus);
  }
}

TmpfsMount::~TmpfsMount() { ::umount2(where_.c_str(), MNT_DETACH); }

}  // namespace mirval::test
