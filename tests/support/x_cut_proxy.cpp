/*
 * Stands between X clients and a real X server on a display number of its own, and can vanish at a
 * chosen request as a killed server would. One thread polls every socket, cuts the client's bytes
 * into whole requests, counts and logs each, asks the test's callback about it, and only then
 * forwards it; the server's bytes pass through uncut. The test's calls reach that thread through
 * fields under a mutex and a pipe that wakes its poll. Whatever ends the loop, the thread closes
 * its sockets and removes the lock file.
 */
#include "support/x_cut_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace mirval::test {

namespace {

constexpr std::uint8_t kInternAtom = 16;

// Builds a Linux abstract socket address: the name follows a zero byte and has no terminator, so
// `size` must count exactly its bytes. For /tmp/.X11-unix/X600 that is 2 + 1 + 19 = 22.
sockaddr_un abstract_address(const std::string& path, socklen_t& size) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, path.data(), path.size());
  size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return address;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer a
    // false result rather than a SIGPIPE that ends the test.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Bytes 01 02 read as 0x0201 when `little`, else as 0x0102.
std::uint16_t card16(const char* at, bool little) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return static_cast<std::uint16_t>(little ? b[0] | b[1] << 8 : b[0] << 8 | b[1]);
}

std::uint32_t card32_at(const char* at, bool little) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return little ? std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24
                : std::uint32_t{b[3]} | std::uint32_t{b[2]} << 8 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[0]} << 24;
}

// X pads variable data to four bytes: 5 becomes 8, and 8 stays 8.
constexpr std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The length of the whole unit at the front of `pending` (a connection's set-up, or a
// request), or 0 while it is not all there.
std::size_t unit_length(std::string_view pending, bool set_up, bool little) {
  if (!set_up) {
    if (pending.size() < 12) return 0;
    // The first byte of a set-up names the client's byte order, so it is read here rather than
    // taken from the connection.
    const bool l = pending[0] == 'l';
    // Twelve fixed bytes, then the authorisation name and data: an 18-byte name and 16 bytes of
    // data make 12 + 20 + 16 = 48.
    const std::size_t length = 12 + padded(card16(&pending[6], l)) + padded(card16(&pending[8], l));
    return pending.size() >= length ? length : 0;
  }
  if (pending.size() < 4) return 0;
  std::size_t length = std::size_t{card16(&pending[2], little)} * 4;
  if (length == 0) {  // a big request: its length follows, in words
    if (pending.size() < 8) return 0;
    // The floor of 8 covers the header just read and keeps a stated length of zero from being
    // taken for an incomplete request.
    length = std::max<std::size_t>(std::size_t{card32_at(&pending[4], little)} * 4, 8);
  }
  return pending.size() >= length ? length : 0;
}

struct Connection {
  int client = -1;
  int server = -1;
  std::size_t number = 0;
  bool set_up = false;
  bool little = true;
  std::string pending;  // from the client, not yet a whole request

};

}  // namespace

// Reads in the client's byte order, and gives 0 when the four bytes would run past the end of the
// request.
std::uint32_t XRequest::card32(std::size_t offset) const {
  return offset + 4 <= bytes.size() ? card32_at(bytes.data() + offset, little_endian) : 0;
}

std::string_view XRequest::atom_name() const {
  if (setup || opcode != kInternAtom || bytes.size() < 8) return {};
  // The name's length stands at byte 4 and the name at byte 8; the length is cut to the bytes the
  // request really has.
  const std::size_t length = card16(bytes.data() + 4, little_endian);
  return bytes.substr(8, std::min(length, bytes.size() - 8));
}

struct XCutProxy::State {
  std::string server_path;
  std::string display;
  std::string failure;
  std::string lock_file;
  int listener = -1;
  int wake[2] = {-1, -1};
  std::thread thread;

  // Guards the fields from `at` to `log`, which the test's thread and the proxy's thread share.
  // The connections below belong to the proxy's thread alone.
  mutable std::mutex mutex;
  std::function<bool(const XRequest&)> at;
  bool die_now = false;
  bool dead = false;
  std::size_t count = 0;
  std::string log;

  std::vector<Connection> connections;
  std::size_t connected = 0;

  void close_connection(Connection& c) {
    for (int* fd : {&c.client, &c.server}) {
      if (*fd >= 0) {
        ::shutdown(*fd, SHUT_RDWR);
        ::close(*fd);
        *fd = -1;
      }
    }
  }

  // Every connection and the listening socket closed, as a killed server leaves them.
  void die_here() {
    for (Connection& c : connections) close_connection(c);
    connections.clear();
    if (listener >= 0) ::close(std::exchange(listener, -1));
    if (!lock_file.empty()) ::unlink(lock_file.c_str());
    // Marked dead last, so a test that sees `dead()` finds the sockets closed and the lock file
    // gone.
    const std::lock_guard lock(mutex);
    dead = true;
  }

  void accept_one() {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t size = 0;
    const sockaddr_un address = abstract_address(server_path, size);
    // With no server to reach, the client is hung up on and the proxy goes on serving the others.
    if (::connect(server, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    Connection c;
    c.client = client;
    c.server = server;
    // Counted over the proxy's whole life, so a number is not reused when an earlier connection is
    // erased.
    c.number = connected++;
    connections.push_back(std::move(c));
  }

  // Passes the client's whole requests on; false when the display is to die at one of them.
  bool from_client(Connection& c) {
    char buffer[65536];
    const ssize_t n = ::read(c.client, buffer, sizeof buffer);
    if (n <= 0) {
      // The pair is closed but stays in the list, because `run` is still walking it by index.
      close_connection(c);
      return true;
    }
    c.pending.append(buffer, static_cast<std::size_t>(n));
    // One read may hold several requests and a piece of another. `sent` marks the end of those
    // forwarded, and the rest waits in `pending` for more bytes.
    std::size_t sent = 0;
    for (;;) {
      const std::size_t length = unit_length(std::string_view(c.pending).substr(sent), c.set_up, c.little);
      if (length == 0) break;
      XRequest request;
      request.connection = c.number;
      request.setup = !c.set_up;
      request.bytes = std::string_view(c.pending).substr(sent, length);
      request.little_endian = c.set_up ? c.little : c.pending[sent] == 'l';
      request.opcode = request.setup ? 0 : static_cast<std::uint8_t>(c.pending[sent]);
      {
        const std::lock_guard lock(mutex);
        // The index runs over all connections together and counts set-ups too.
        request.index = count++;
        // A line reads connection, index, opcode and, for an atom request, the name: "0 3 16
        // WM_STATE". It is written before the callback decides, so the request the display dies at
        // is the log's last line.
        log += fmt::format("{} {} {}{}\n", request.connection, request.index, request.setup ? "setup" : std::to_string(request.opcode),
                           request.atom_name().empty() ? "" : " " + std::string(request.atom_name()));
        // The fatal request is never forwarded, though those before it were. The callback runs
        // with the mutex held, so it must not call the proxy's own methods that lock it, such as
        // `die()` or `requests()`.
        if (at && at(request)) return false;
      }
      if (request.setup) {
        c.set_up = true;
        c.little = request.little_endian;
      }
      if (!write_all(c.server, c.pending.data() + sent, length)) {
        close_connection(c);
        return true;
      }
      sent += length;
    }
    c.pending.erase(0, sent);
    return true;
  }

  void from_server(Connection& c) {
    char buffer[65536];
    const ssize_t n = ::read(c.server, buffer, sizeof buffer);
    if (n <= 0 || !write_all(c.client, buffer, static_cast<std::size_t>(n))) close_connection(c);
  }

  void run() {
    for (;;) {
      {
        const std::lock_guard lock(mutex);
        if (die_now) break;
      }
      // Rebuilt each round: the pipe, the listener, then two entries per connection, so connection
      // k has its client at 2k + 2 and its server at 2k + 3.
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
      for (const Connection& c : connections) {
        fds.push_back({c.client, POLLIN, 0});
        fds.push_back({c.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The byte is left unread; whoever writes it sets `die_now` first, so the check at the top
      // ends the loop.
      if (fds[0].revents != 0) continue;  // asked to die, or to end
      if (fds[1].revents & POLLIN) accept_one();
      bool lives = true;
      // Bounded by `fds`, not by the list: a connection accepted just now has no entry yet and is
      // served from the next round.
      for (std::size_t i = 0; lives && i + 2 < fds.size(); i += 2) {
        Connection& c = connections[i / 2];
        if (c.client >= 0 && fds[i + 2].revents != 0) lives = from_client(c);
        // Tested again because `from_client` may just have closed both ends.
        if (lives && c.server >= 0 && fds[i + 3].revents != 0) from_server(c);
      }
      if (!lives) break;
      // Erased only after the walk, so the indexes above still matched `fds`.
      std::erase_if(connections, [](const Connection& c) { return c.client < 0; });
    }
    die_here();
  }
};

XCutProxy::XCutProxy(const std::string& server_display) : state_(std::make_shared<State>()) {
  State& s = *state_;
  // Expects a colon and a number: ":5" leads to /tmp/.X11-unix/X5.
  s.server_path = "/tmp/.X11-unix/X" + server_display.substr(1);
  if (::pipe2(s.wake, O_CLOEXEC) != 0) {
    s.failure = "pipe failed";
    return;
  }
  // A display number of its own: its lock file made first, as an X server makes it, so that
  // a server starting meanwhile takes another.
  for (int number = 600; number < 1600 && s.listener < 0; ++number) {
    const std::string lock = fmt::format("/tmp/.X{}-lock", number);
    // O_EXCL lets just one process create the file, so creating it claims the number; on failure
    // the next number is tried.
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (fd < 0) continue;
    // The process id is right-aligned in ten columns as X servers write it: 1234 becomes six
    // blanks, 1234 and a newline.
    const std::string owner = fmt::format("{:10}\n", ::getpid());
    (void)::write(fd, owner.data(), owner.size());
    ::close(fd);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t size = 0;
    const sockaddr_un address = abstract_address(fmt::format("/tmp/.X11-unix/X{}", number), size);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), size) != 0 || ::listen(listener, 16) != 0) {
      ::close(listener);
      ::unlink(lock.c_str());
      continue;
    }
    s.listener = listener;
    s.lock_file = lock;
    s.display = fmt::format(":{}", number);
  }
  if (s.listener < 0) {
    s.failure = "no display number was free";
    return;
  }
  // The thread keeps a reference into `state_`, which holds because the destructor joins it first.
  s.thread = std::thread([&s] { s.run(); });
}

XCutProxy::~XCutProxy() {
  State& s = *state_;
  if (s.thread.joinable()) {
    {
      const std::lock_guard lock(s.mutex);
      // The flag goes before the byte, or the thread could wake, find nothing to do and carry on.
      s.die_now = true;
    }
    (void)::write(s.wake[1], "x", 1);
    s.thread.join();
  } else if (s.listener >= 0) {
    ::close(s.listener);
  }
  for (int fd : s.wake) {
    if (fd >= 0) ::close(fd);
  }
}

const std::string& XCutProxy::display() const { return state_->display; }
const std::string& XCutProxy::failure() const { return state_->failure; }

// May be called while clients are connected; it applies to requests not yet judged and replaces
// any earlier callback.
void XCutProxy::die_at(std::function<bool(const XRequest&)> at) {
  const std::lock_guard lock(state_->mutex);
  state_->at = std::move(at);
}

// Only asks for the end and returns at once; `dead()` tells when it has happened.
void XCutProxy::die() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->die_now = true;
  }
  (void)::write(state_->wake[1], "x", 1);
}

bool XCutProxy::dead() const {
  const std::lock_guard lock(state_->mutex);
  return state_->dead;
}

std::size_t XCutProxy::requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->count;
}

std::string XCutProxy::log() const {
  const std::lock_guard lock(state_->mutex);
  return state_->log;
}

}  // namespace mirval::test
