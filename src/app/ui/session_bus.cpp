#include "app/ui/session_bus.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/common/hex_digest.h"

namespace mirval::ui {
namespace {

using Clock = std::chrono::steady_clock;

// An address list's entries name a transport and its "key=value" options, with bytes
// outside a small set written as "%XX".
struct BusAddress {
  std::string transport;
  std::vector<std::pair<std::string, std::string>> options;

  std::optional<std::string> option(std::string_view key) const {
    for (const auto& [name, value] : options) {
      if (name == key) return value;
    }
    return std::nullopt;
  }
};

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit_value(text[i + 1]);
    const int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::vector<BusAddress> parse_addresses(std::string_view list) {
  std::vector<BusAddress> addresses;
  while (!list.empty()) {
    const std::size_t end = list.find(';');
    const std::string_view entry = list.substr(0, end);
    list.remove_prefix(end == std::string_view::npos ? list.size() : end + 1);
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    BusAddress address{std::string(entry.substr(0, colon)), {}};
    bool valid = true;
    for (std::string_view rest = entry.substr(colon + 1); valid && !rest.empty();) {
      const std::size_t comma = rest.find(',');
      const std::string_view pair = rest.substr(0, comma);
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
      const std::size_t equals = pair.find('=');
      std::optional<std::string> value = equals == std::string_view::npos ? std::nullopt : unescape(pair.substr(equals + 1));
      if (!value) {
        valid = false;
        break;
      }
      address.options.emplace_back(std::string(pair.substr(0, equals)), std::move(*value));
    }
    if (valid) addresses.push_back(std::move(address));
  }
  return addresses;
}

int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  pollfd waiter{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&waiter, 1, milliseconds_left(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// A non-blocking connect within the deadline: the connected socket, or -1.
int connect_within(const sockaddr* address, socklen_t size, int family, Clock::time_point deadline) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, address, size) == 0) return fd;
  if (errno == EINPROGRESS || errno == EAGAIN) {
    int error = 0;
    socklen_t length = sizeof error;
    if (wait_ready(fd, POLLOUT, deadline) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
        error == 0) {
      return fd;
    }
  }
  ::close(fd);
  return -1;
}

int connect_unix(const BusAddress& address, Clock::time_point deadline) {
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  const std::optional<std::string> path = address.option("path");
  const std::optional<std::string> abstract = address.option("abstract");
  const std::string& name = path ? *path : abstract ? *abstract : std::string();
  if ((!path && !abstract) || name.size() + 1 > sizeof target.sun_path) return -1;
  const std::size_t offset = path ? 0 : 1;  // an abstract name begins with a zero byte
  std::memcpy(target.sun_path + offset, name.data(), name.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (path ? 1 : 0));
  return connect_within(reinterpret_cast<const sockaddr*>(&target), size, AF_UNIX, deadline);
}

// Sends the authentication request a client begins with and waits for any answer.
SessionBusAnswer ask(int fd, Clock::time_point deadline) {
  // The credentials byte, then EXTERNAL with the user id's decimal digits in hexadecimal.
  std::string request(1, '\0');
  request += "AUTH EXTERNAL ";
  for (const char digit : std::to_string(::getuid())) request += fmt::format("{:02x}", static_cast<unsigned>(digit));
  request += "\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return SessionBusAnswer::Silent;
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return SessionBusAnswer::NotAsked;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return SessionBusAnswer::Silent;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n > 0) return SessionBusAnswer::Answered;
    // A closed connection is an answer too: the toolkit's connection fails at once.
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) return SessionBusAnswer::NotAsked;
  }
}

}  // namespace

std::chrono::milliseconds session_bus_limit() {
  std::chrono::milliseconds limit{5'000};
#ifdef MIRVAL_TEST_HOOKS
  if (const char* test_limit = std::getenv("MIRVAL_TEST_BUS_LIMIT_MS")) {
    limit = std::chrono::milliseconds(std::atol(test_limit));
  }
#endif
  return limit;
}

SessionBusAnswer ask_session_bus(std::string_view addresses, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (const BusAddress& address : parse_addresses(addresses)) {
    int fd = -1;
    if (address.transport == "unix") {
      fd = connect_unix(address, deadline);
    } else if (address.transport == "tcp") {
      // Only numeric addresses: a name lookup is a wait of its own that nothing could bound.
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
      addrinfo* found = nullptr;
      const std::optional<std::string> port = address.option("port");
      const std::string host = address.option("host").value_or("127.0.0.1");
      if (port && ::getaddrinfo(host.c_str(), port->c_str(), &hints, &found) == 0) {
        fd = connect_within(found->ai_addr, found->ai_addrlen, found->ai_family, deadline);
        ::freeaddrinfo(found);
      }
    } else {
      return SessionBusAnswer::NotAsked;  // the toolkit would try this kind here: not ours to ask
    }
    if (fd < 0) {
      if (milliseconds_left(deadline) == 0) return SessionBusAnswer::Silent;
      continue;  // as a client does, the next address
    }
    const SessionBusAnswer answer = ask(fd, deadline);
    ::close(fd);
    return answer;
  }
  return SessionBusAnswer::NotAsked;
}

bool avoid_silent_session_bus(std::chrono::milliseconds limit) {
  std::string addresses;
  if (const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS"); set != nullptr && *set != '\0') {
    addresses = set;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    struct stat status {};
    const std::string socket = std::string(runtime) + "/bus";
    if (::stat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
    addresses = "unix:path=" + socket;
  } else {
    return false;
  }
  if (ask_session_bus(addresses, limit) != SessionBusAnswer::Silent) return false;
  // An address of no known kind: the toolkit's connection fails as soon as it is tried.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "silent-bus:", 1);
  return true;
}

}  // namespace mirval::ui
