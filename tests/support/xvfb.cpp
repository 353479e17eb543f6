#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace mirval::test {

Xvfb::Xvfb() {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  // Keep both ends clear of descriptor 3, where the server writes its display number.
  const int read_end = ::fcntl(raw[0], F_DUPFD_CLOEXEC, 10);
  const int write_end = ::fcntl(raw[1], F_DUPFD_CLOEXEC, 10);
  ::close(raw[0]);
  ::close(raw[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end, 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", nullptr};
  const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(write_end);
  if (rc != 0) {
    pid_ = -1;
    failure_ = std::string("Xvfb could not be started: ") + std::strerror(rc);
    ::close(read_end);
    return;
  }

  std::string number;
  pollfd waiting{read_end, POLLIN, 0};
  while (number.find('\n') == std::string::npos && ::poll(&waiting, 1, 30'000) > 0) {
    char buffer[16];
    const ssize_t n = ::read(read_end, buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(read_end);
  if (number.find('\n') == std::string::npos) {
    failure_ = "Xvfb did not report a display";
    return;
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  ::setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace mirval::test
