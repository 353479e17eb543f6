#include "app/ui/x_display.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/ui/bounded_connect.h"

namespace mirval::ui {
namespace {

// A DISPLAY value taken apart as the toolkit's library takes it: "[protocol/][host]:n[.s]".
struct DisplayName {
  std::string protocol;
  std::string host;
  int number = 0;
};

std::optional<DisplayName> parse_display(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  DisplayName name;
  std::string_view host = text.substr(0, colon);
  if (const std::size_t slash = host.find('/'); slash != std::string_view::npos) {
    name.protocol = std::string(host.substr(0, slash));
    host.remove_prefix(slash + 1);
  }
  name.host = std::string(host);
  std::string_view rest = text.substr(colon + 1);
  if (const std::size_t dot = rest.find('.'); dot != std::string_view::npos) {
    const std::string_view screen = rest.substr(dot + 1);
    if (screen.empty() || screen.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, dot);
  }
  if (rest.empty() || rest.size() > 5 || rest.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  name.number = std::atoi(std::string(rest).c_str());
  return name;
}

// The authorization the toolkit's library sends: the best entry of the authority file for
// the display's address and number, as libXau chooses it (the first matching entry of the
// most preferred protocol; the library prefers "XDM-AUTHORIZATION-1" to
// "MIT-MAGIC-COOKIE-1"). Only a cookie can be sent here; where the library would send an
// XDM authorization, the check's answer says nothing of the library's, and `as_library` is
// false.
struct Authorization {
  std::string name;
  std::string data;
  bool as_library = true;
};

constexpr std::uint16_t kFamilyInternet = 0;
constexpr std::uint16_t kFamilyInternet6 = 6;
constexpr std::uint16_t kFamilyLocal = 256;
constexpr std::uint16_t kFamilyWild = 65535;
constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";
constexpr std::string_view kXdmName = "XDM-AUTHORIZATION-1";

std::string authority_file() {
  // Set but empty names no file, as for the library.
  if (const char* named = std::getenv("XAUTHORITY")) return named;
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) + "/.Xauthority" : std::string();
}

// The address the library looks the display up by: for a local socket or the loopback
// address, this host's name; otherwise the peer's address.
std::optional<std::pair<std::uint16_t, std::string>> authority_address(int fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return std::nullopt;
  std::uint16_t family = kFamilyLocal;
  std::string address;
  if (peer.ss_family == AF_INET6) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&ip)) {
      address.assign(reinterpret_cast<const char*>(ip.s6_addr) + 12, 4);
    } else if (!IN6_IS_ADDR_LOOPBACK(&ip)) {
      family = kFamilyInternet6;
      address.assign(reinterpret_cast<const char*>(ip.s6_addr), 16);
    }
  } else if (peer.ss_family == AF_INET) {
    address.assign(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr), 4);
  } else if (peer.ss_family != AF_UNIX) {
    return std::nullopt;
  }
  if (address.size() == 4 && address != std::string("\x7f\0\0\x01", 4)) family = kFamilyInternet;
  if (family == kFamilyLocal) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
    address = host;
  }
  return std::pair{family, address};
}

Authorization authorization_for(int fd, int number) {
  const auto address = authority_address(fd);
  if (!address) return {};
  std::ifstream file(authority_file(), std::ios::binary);
  const auto read_u16 = [&file](std::uint16_t& value) {
    unsigned char bytes[2];
    if (!file.read(reinterpret_cast<char*>(bytes), 2)) return false;
    value = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    return true;
  };
  const auto read_text = [&](std::string& text) {
    std::uint16_t length = 0;
    if (!read_u16(length)) return false;
    text.resize(length);
    return length == 0 || static_cast<bool>(file.read(text.data(), length));
  };
  const std::string wanted_number = std::to_string(number);
  std::uint16_t family = 0;
  std::string entry_address, entry_number, name, data;
  std::optional<Authorization> cookie;
  while (read_u16(family) && read_text(entry_address) && read_text(entry_number) && read_text(name) && read_text(data)) {
    const bool matches = (family == kFamilyWild || (family == address->first && entry_address == address->second)) &&
                         (entry_number.empty() || entry_number == wanted_number);
    if (!matches) continue;
    if (name == kXdmName) return {{}, {}, false};
    if (name == kCookieName && !cookie) cookie = Authorization{name, data};
  }
  return cookie.value_or(Authorization{});
}

// The connection setup request: byte order, protocol 11.0, the authorization's name and data
// each padded to four bytes.
std::string setup_request(const Authorization& authorization) {
  const auto padded = [](std::string text) {
    text.resize((text.size() + 3) / 4 * 4, '\0');
    return text;
  };
  const auto u16 = [](std::size_t value) {
    return std::string{static_cast<char>(value & 0xff), static_cast<char>(value >> 8 & 0xff)};
  };
  return std::string("l\0", 2) + u16(11) + u16(0) + u16(authorization.name.size()) + u16(authorization.data.size()) +
         std::string(2, '\0') + padded(authorization.name) + padded(authorization.data);
}

// What one connection's first exchange came to.
enum class Exchange { Accepted, Denied, Dropped, Silent };

// The first exchange on a connected socket: the setup request, and the status byte of the
// answer's header (1 success, 0 failed, 2 more authentication wanted).
Exchange first_exchange(int fd, const std::string& request, ProbeClock::time_point deadline) {
  std::string_view rest(request);
  while (!rest.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return Exchange::Silent;
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return Exchange::Dropped;
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return Exchange::Silent;
    unsigned char status = 0;
    const ssize_t n = ::recv(fd, &status, 1, 0);
    if (n == 1) return status == 1 ? Exchange::Accepted : Exchange::Denied;
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) return Exchange::Dropped;
  }
}

struct Asked {
  Exchange exchange = Exchange::Dropped;
  DisplayConnection connection;
};

Asked ask_connected(const BoundedConnection& connection, int number, ProbeClock::time_point deadline) {
  if (connection.fd < 0) return {connection.still_waiting ? Exchange::Silent : Exchange::Dropped, {}};
  DisplayConnection held(connection.fd);
  const Authorization authorization = authorization_for(connection.fd, number);
  Exchange exchange = first_exchange(connection.fd, setup_request(authorization), deadline);
  // A refusal of what the library would not have sent says nothing of the library's chance.
  if (exchange == Exchange::Denied && !authorization.as_library) {
    return {Exchange::Accepted, {}};
  }
  if (exchange != Exchange::Accepted) held.close();
  return {exchange, std::move(held)};
}

BoundedConnection connect_local(const std::string& path, bool abstract, ProbeClock::time_point deadline) {
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;  // an abstract name begins with a zero byte
  std::memcpy(target.sun_path + offset, path.data(), path.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  return ui::connect_within(reinterpret_cast<const sockaddr*>(&target), size, AF_UNIX, deadline);
}

// The addresses of a host, looked up on a thread of its own: a resolver that does not answer
// must not hold the start past its bound. A lookup still running at the deadline is left to
// finish by itself (its result is dropped) and the display counts as not answering.
struct Addresses {
  addrinfo* list = nullptr;
  Addresses() = default;
  Addresses(const Addresses&) = delete;
  Addresses& operator=(const Addresses&) = delete;
  ~Addresses() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

std::shared_ptr<Addresses> look_up(const std::string& host, int port, ProbeClock::time_point deadline) {
  auto promise = std::make_shared<std::promise<std::shared_ptr<Addresses>>>();
  std::future<std::shared_ptr<Addresses>> found = promise->get_future();
  std::thread([promise, host, port] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    auto addresses = std::make_shared<Addresses>();
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses->list) != 0) addresses->list = nullptr;
    promise->set_value(std::move(addresses));
  }).detach();
  if (found.wait_until(deadline) != std::future_status::ready) return nullptr;
  return found.get();
}

Asked ask_tcp(const std::string& host, int number, ProbeClock::time_point deadline) {
  const std::shared_ptr<Addresses> found = look_up(host, 6000 + number, deadline);
  if (!found) return {Exchange::Silent, {}};
  // A name that leads nowhere: the library fails at once, as it would.
  if (found->list == nullptr) return {};
  // Each address in turn, as the library tries them, while they refuse at once.
  Asked asked;
  for (const addrinfo* address = found->list; address != nullptr && asked.exchange == Exchange::Dropped;
       address = address->ai_next) {
    asked = ask_connected(ui::connect_within(address->ai_addr, address->ai_addrlen, address->ai_family, deadline), number,
                          deadline);
  }
  return asked;
}

Asked ask_once(const DisplayName& name, ProbeClock::time_point deadline) {
  if (name.protocol == "unix" || (name.protocol.empty() && (name.host.empty() || name.host == "unix"))) {
    const std::string path = fmt::format("/tmp/.X11-unix/X{}", name.number);
    // The abstract socket first; the file only where that name is not there at all.
    const BoundedConnection abstract = connect_local(path, true, deadline);
    if (abstract.fd >= 0 || abstract.still_waiting) return ask_connected(abstract, name.number, deadline);
    return ask_connected(connect_local(path, false, deadline), name.number, deadline);
  }
  if (!name.protocol.empty() && name.protocol != "tcp" && name.protocol != "inet" && name.protocol != "inet6") {
    return {Exchange::Silent, {}};
  }
  // A host name is looked up within the same bound, so a display on another machine (or a
  // forwarded one on "localhost") is asked as the library would reach it.
  return ask_tcp(name.host, name.number, deadline);
}

}  // namespace

DisplayConnection& DisplayConnection::operator=(DisplayConnection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void DisplayConnection::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

DisplayReply ask_display(std::string_view display, std::chrono::milliseconds limit) {
  const ProbeClock::time_point deadline = ProbeClock::now() + limit;
  const std::optional<DisplayName> name = parse_display(display);
  // Not a display name: the library refuses it at once.
  if (!name) return {};
  // A server resetting as its last client left drops a connection it took just then, and
  // serves the next one once it has reset: a dropped connection is tried once more.
  Asked asked = ask_once(*name, deadline);
  if (asked.exchange == Exchange::Dropped) asked = ask_once(*name, deadline);
  switch (asked.exchange) {
    case Exchange::Accepted:
      return {DisplayAnswer::Answered, std::move(asked.connection)};
    case Exchange::Denied:
      return {DisplayAnswer::Denied, {}};
    case Exchange::Silent:
      return {DisplayAnswer::Silent, {}};
    case Exchange::Dropped:
      break;
  }
  return {};
}

namespace {

constexpr const char* kNoDisplayWords = "Дисплей не задан: окно лаунчера открыть нельзя";

std::string unavailable_words(std::string_view display) {
  return fmt::format("Дисплей {} недоступен: окно лаунчера открыть нельзя", display);
}

std::string_view variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

// The platform the toolkit is told to take first (QT_QPA_PLATFORM: the first of a list,
// without its options); empty when the choice is left to it.
std::string_view chosen_platform() {
  const std::string_view platform = variable("QT_QPA_PLATFORM");
  return platform.substr(0, platform.find_first_of(";:"));
}

// Whether the toolkit's platform list names a further platform after the display's, which it
// takes when it cannot connect to the display ("xcb;offscreen").
bool toolkit_has_further_platform() { return variable("QT_QPA_PLATFORM").find(';') != std::string_view::npos; }

// Whether the toolkit is left only the X display while nothing names a display it could
// take: no DISPLAY, and, with the platform left to it, no Wayland display either.
bool toolkit_left_without_display() {
  const std::string_view platform = chosen_platform();
  if (!platform.empty() && (platform != "xcb" || toolkit_has_further_platform())) return false;
  return variable("DISPLAY").empty() && (!platform.empty() || variable("WAYLAND_DISPLAY").empty());
}

}  // namespace

bool toolkit_uses_x_display() {
  const std::string_view platform = chosen_platform();
  return (platform.empty() || platform == "xcb") && !variable("DISPLAY").empty();
}

std::expected<DisplayConnection, std::string> check_x_display(std::chrono::milliseconds limit) {
  // The toolkit, finding no display, would abort the process in its own words.
  if (toolkit_left_without_display()) {
    return std::unexpected(std::string(kNoDisplayWords));
  }
  if (!toolkit_uses_x_display()) return DisplayConnection{};
  const std::string display = std::getenv("DISPLAY");
  DisplayReply reply = ask_display(display, limit);
  switch (reply.answer) {
    case DisplayAnswer::Answered:
      return std::move(reply.connection);
    case DisplayAnswer::Denied:
      // The toolkit's connection would be refused the same way.
      if (toolkit_has_further_platform()) return DisplayConnection{};
      return std::unexpected(fmt::format("Дисплей {} отказал лаунчеру в доступе: окно лаунчера открыть нельзя", display));
    case DisplayAnswer::Silent:
      return std::unexpected(fmt::format("Дисплей {} не отвечает: окно лаунчера открыть нельзя", display));
    case DisplayAnswer::Refused:
      // The toolkit would fail at once there and, with no other platform to take, abort the
      // process in its own words, the instance lock still held until the system frees it.
      if (toolkit_has_further_platform()) return DisplayConnection{};
      return std::unexpected(unavailable_words(display));
  }
  return DisplayConnection{};
}

std::string unopened_display_words() {
  const std::string_view x_display = variable("DISPLAY");
  const std::string_view wayland_display = variable("WAYLAND_DISPLAY");
  if (!wayland_display.empty() && (chosen_platform().starts_with("wayland") || x_display.empty())) {
    return unavailable_words(wayland_display);
  }
  if (!x_display.empty()) return unavailable_words(x_display);
  return kNoDisplayWords;
}

}  // namespace mirval::ui
