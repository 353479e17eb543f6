#include "platform/process_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>

namespace mirval::platform {
namespace {

// The first bytes of a file of the process file system (whose files report no size).
IoResult<std::string> read_proc_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_os_error());
  std::array<char, 1024> buffer{};
  ssize_t got = 0;
  do {
    got = ::read(fd, buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  const int read_error = errno;
  ::close(fd);
  if (got < 0) return std::unexpected(os_error(read_error));
  return std::string(buffer.data(), static_cast<std::size_t>(got));
}

// Field 22 of "/proc/<id>/stat", the start time in clock ticks since boot. The fields after
// the program's name, which may hold blanks and parentheses, are counted from its last ')'.
std::optional<std::string> start_ticks(std::string_view stat) {
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(name_end + 1);
  for (int field = 3; field <= 22; ++field) {
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (field == 22) {
      const std::string_view ticks = rest.substr(0, end);
      if (ticks.empty() || ticks.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      return std::string(ticks);
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace

IoResult<ProcessIdentity> process_identity(std::uint32_t id) {
  if (id == 0) return std::unexpected(os_error(ENOENT));
  const std::string stat_path = "/proc/" + std::to_string(id) + "/stat";
  auto stat = read_proc_file(stat_path.c_str());
  if (!stat) return std::unexpected(stat.error().code == ESRCH ? os_error(ENOENT) : stat.error());
  auto ticks = start_ticks(*stat);
  if (!ticks) return std::unexpected(custom_error(ErrorKind::InvalidData, "unreadable process status"));
  auto boot = read_proc_file("/proc/sys/kernel/random/boot_id");
  if (!boot) return std::unexpected(boot.error());
  std::string boot_id = *boot;
  while (!boot_id.empty() && (boot_id.back() == '\n' || boot_id.back() == ' ')) boot_id.pop_back();
  if (boot_id.empty() || boot_id.find_first_of(" \n") != std::string::npos) {
    return std::unexpected(custom_error(ErrorKind::InvalidData, "unreadable boot identifier"));
  }
  return ProcessIdentity{id, boot_id + ":" + *ticks};
}

IoResult<EndedProcess> end_process(const ProcessIdentity& identity, std::chrono::milliseconds limit) {
  if (identity.id == 0) return EndedProcess::Gone;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(identity.id), 0));
  if (pidfd < 0) {
    if (errno == ESRCH) return EndedProcess::Gone;
    return std::unexpected(last_os_error());
  }
  // The handle names the process that had the id when it was opened. Compared now, a match
  // can only be that same process: the recorded one started before the handle was opened,
  // and no two processes hold one id at once.
  auto current = process_identity(identity.id);
  if (!current || *current != identity) {
    ::close(pidfd);
    if (!current && current.error().kind != ErrorKind::NotFound) return std::unexpected(current.error());
    return EndedProcess::Gone;
  }
  if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    const IoError error = last_os_error();
    ::close(pidfd);
    return std::unexpected(error);
  }
  // The handle becomes readable once the process has ended.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd polled{pidfd, POLLIN, 0};
    const int ready = ::poll(&polled, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) break;
    if (ready == 0) {
      ::close(pidfd);
      return EndedProcess::StillRunning;
    }
    if (errno != EINTR) {
      const IoError error = last_os_error();
      ::close(pidfd);
      return std::unexpected(error);
    }
  }
  ::close(pidfd);
  return EndedProcess::Ended;
}

}  // namespace mirval::platform
