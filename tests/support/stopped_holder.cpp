#include "support/stopped_holder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/child_process.h"
#include "support/event_limit.h"

namespace mirval::test {

StoppedHolder::StoppedHolder(const std::filesystem::path& lock)
    : StoppedHolder(std::vector<std::filesystem::path>{lock}) {}

StoppedHolder::StoppedHolder(const std::vector<std::filesystem::path>& locks) {
  // Made before the fork: the child may only make calls that are safe after one.
  std::vector<std::string> paths;
  for (const std::filesystem::path& lock : locks) paths.push_back(lock.string());
  pid_ = ::fork();
  if (pid_ == 0) {
    for (const std::string& path : paths) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      struct flock request {};
      request.l_type = F_WRLCK;
      request.l_whence = SEEK_SET;
      if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &request) != 0) ::_exit(3);
    }
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  EXPECT_GT(pid_, 0) << "fork failed";
  if (pid_ <= 0) return;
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
