/*
 * Starts a child with both output streams on pipes, drains them in one poll loop until each ends
 * or fails, then closes the pipes and waits for the exit status.
 */
#include "platform/captured_run.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "platform/process.h"

namespace mirval::platform {

IoResult<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   std::size_t cap, const std::vector<EnvironmentEdit>& environment) {
  ChildSetup setup(StreamMode::Null, StreamMode::Pipe, StreamMode::Pipe);
  setup.environment = environment;
  auto started = start_process({program, args, {}}, setup);
  if (!started) return std::unexpected(started.error());

  CapturedRun run;
  PipeEnd* ends[2] = {&started->output, &started->error};
  std::string* sinks[2] = {&run.output, &run.error};
  pollfd fds[2] = {{ends[0]->fd(), POLLIN, 0}, {ends[1]->fd(), POLLIN, 0}};
  int open_streams = 2;
  char buffer[65536];
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // the child is still reaped below
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto got = ends[i]->read(buffer);
      if (!got || *got == 0) {
        // poll ignores a negative descriptor, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      std::string& sink = *sinks[i];
      // With a cap of 10 and 8 bytes kept, room is 3; at 11 it is 0 and later bytes are read but
      // dropped. The extra byte shows that the cap was exceeded.
      const std::size_t room = cap + 1 > sink.size() ? cap + 1 - sink.size() : 0;
      sink.append(buffer, std::min(room, *got));
    }
  }
  ends[0]->close();
  ends[1]->close();
  auto status = started->process.wait();
  if (!status) return std::unexpected(status.error());
  run.exit_status = *status;
  return run;
}

}  // namespace mirval::platform
