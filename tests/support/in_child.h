#pragma once

// Runs a piece of a test in a forked child whose standard error is a pipe: for a rule that
// ends the process, or that writes on standard error, which the test then reads.

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace mirval::test {

// Runs `body` in a child whose standard error is a pipe; gives what it wrote and its status.
template <class Body>
std::pair<std::string, int> in_child(Body body) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {"pipe failed", -1};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_ends[1], STDERR_FILENO);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    body();
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string written;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) written.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {written, status};
}

}  // namespace mirval::test
