#include "platform/captured_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace mirval::platform {
namespace {

// Closes its descriptor on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// This process's environment with `edits` set over it.
std::vector<std::string> edited_environment(const EnvironmentEdits& edits) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::ranges::any_of(edits, [&](const auto& edit) { return edit.first == name; });
    if (!replaced) env.emplace_back(text);
  }
  for (const auto& [name, value] : edits) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

IoResult<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   std::size_t cap, const EnvironmentEdits& environment) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  Fd err_read{err_pipe[0]}, err_write{err_pipe[1]};

  std::vector<std::string> argv_store{program.string()};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_store) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.fd, 2);
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the program is never looked up on the search path.
  std::vector<std::string> env_store = edited_environment(environment);
  std::vector<char*> env;
  for (std::string& entry : env_store) env.push_back(entry.data());
  env.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(os_error(spawned));
  out_write.close();
  err_write.close();

  CapturedRun run;
  pollfd fds[2] = {{out_read.fd, POLLIN, 0}, {err_read.fd, POLLIN, 0}};
  std::string* sinks[2] = {&run.output, &run.error};
  int open_streams = 2;
  char buffer[65536];
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // the child is still reaped below
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      std::string& sink = *sinks[i];
      const std::size_t room = cap + 1 > sink.size() ? cap + 1 - sink.size() : 0;
      sink.append(buffer, std::min(room, static_cast<std::size_t>(got)));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace mirval::platform
