#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace mirval::test {

using namespace std::chrono_literals;

namespace {

// Opens an X connection to the display's local socket and sends the connection set-up
// without authorization, as the toolkit's first request does. Empty when the server
// accepted it (or, with `refusal_serves`, refused it: a server that wants a cookie),
// otherwise what went wrong. A connection the server accepted is left open in `kept` when
// that is given.
std::string try_connection_setup(const std::string& number, bool refusal_serves, int* kept = nullptr) {
  const std::string path = "/tmp/.X11-unix/X" + number;
  int fd = -1;
  std::string problem;
  // The abstract name first, as the library connects: the socket file is a name in a folder
  // every server on the machine shares, which a server ending elsewhere may remove.
  for (const bool abstract : {true, false}) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) {
      problem.clear();
      break;
    }
    problem = "connect " + std::string(abstract ? "@" : "") + path + ": " + std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return problem;
  // Little-endian byte order, protocol 11.0, no authorization name or data.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  unsigned char answer = 0xff;
  pollfd readable{fd, POLLIN, 0};
  if (::write(fd, setup, sizeof setup) != static_cast<ssize_t>(sizeof setup)) {
    problem = "the set-up could not be sent";
  } else if (::poll(&readable, 1, 10'000) <= 0 || ::read(fd, &answer, 1) != 1) {
    problem = "no answer to the set-up";
  } else if (answer != 1 && !(refusal_serves && answer == 0)) {
    problem = "the set-up was refused (" + std::to_string(answer) + ")";
  } else if (answer == 1 && kept != nullptr) {
    *kept = fd;
    return problem;
  }
  ::close(fd);
  return problem;
}

}  // namespace

Xvfb::Xvfb(const XvfbOptions& options) {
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

  // What the server says, for the failure of a start that fails; the folder goes once the
  // start is decided (a running server writes on into the removed file unseen).
  const TempDir said;
  const std::string said_path = (said / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end, 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, said_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", options.screen, "-nolisten", "tcp"};
  if (!options.resets) args.push_back("-noreset");
  if (!options.auth_file.empty()) args.insert(args.end(), {"-auth", options.auth_file});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(write_end);
  if (rc != 0) {
    pid_ = -1;
    failure_ = std::string("Xvfb could not be started: ") + std::strerror(rc);
    ::close(read_end);
    return;
  }

  // The server's start (its keymap compiled, its fonts read) takes about a third of a second
  // of a processor; a test at a low priority on a core that other work keeps busy gets a
  // sliver of that core, and a start took up to a minute there. A server that ends reports
  // the end of the pipe at once.
  constexpr auto kStartLimit = 180s;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::string number;
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd waiting{read_end, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[16];
    const ssize_t n = ::read(read_end, buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(read_end);
  if (number.find('\n') == std::string::npos) {
    failure_ = "Xvfb did not report a display: " + read_file(said_path);
    return;
  }
  number.resize(number.find('\n'));
  // The server reports its number once it listens; a client it accepts proves it serves.
  // A server that resets keeps that client until the test lets it go: its leaving would
  // reset the server, which drops whoever connects while it does.
  const bool refusal_serves = !options.auth_file.empty();
  int* kept = options.resets ? &first_client_ : nullptr;
  std::string refused = try_connection_setup(number, refusal_serves, kept);
  for (int attempt = 0; !refused.empty() && attempt < 100; ++attempt) {
    std::this_thread::sleep_for(50ms);
    refused = try_connection_setup(number, refusal_serves, kept);
  }
  if (!refused.empty()) {
    failure_ = "Xvfb on :" + number + " accepts no client: " + refused;
    return;
  }
  display_ = ":" + number;
  ::setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
  let_first_client_go();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  reap_within(pid_, status);
  // A server a test killed left its lock file and socket behind: they go, unless another
  // server has taken the number since (its lock file then names it).
  if (display_.empty()) return;
  const std::string number = display_.substr(1);
  const std::string lock = "/tmp/.X" + number + "-lock";
  std::string owner = read_file(lock);
  owner.erase(0, owner.find_first_not_of(' '));
  if (std::atoi(owner.c_str()) == pid_) {
    ::unlink(("/tmp/.X11-unix/X" + number).c_str());
    ::unlink(lock.c_str());
  }
}

void Xvfb::let_first_client_go() {
  if (first_client_ >= 0) ::close(std::exchange(first_client_, -1));
}

int unused_display_number(int from) {
  for (int number = from;; ++number) {
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    if (::access(name.c_str(), F_OK) == 0) continue;
    // The abstract name is free when it can be bound; closing the socket frees it again.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool free = ::bind(probe, reinterpret_cast<const sockaddr*>(&address),
                             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
    ::close(probe);
    if (free) return number;
  }
}

}  // namespace mirval::test
