#include "app/ui/x_display.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <thread>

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

// The connection setup request without authorization: byte order, protocol 11.0, empty
// name and data. A server that wants a cookie says so (a refusal), which is an answer.
constexpr char kSetupRequest[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The first exchange on a connected socket.
DisplayAnswer first_exchange(int fd, ProbeClock::time_point deadline) {
  std::string_view request(kSetupRequest, sizeof kSetupRequest);
  while (!request.empty()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return DisplayAnswer::Silent;
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return DisplayAnswer::Refused;
    if (n > 0) request.remove_prefix(static_cast<std::size_t>(n));
  }
  // Any first byte, or a hang-up: the library's connection goes on or fails at once.
  return wait_ready(fd, POLLIN, deadline) ? DisplayAnswer::Answered : DisplayAnswer::Silent;
}

DisplayAnswer ask_connected(const BoundedConnection& connection, ProbeClock::time_point deadline) {
  if (connection.fd < 0) return connection.still_waiting ? DisplayAnswer::Silent : DisplayAnswer::Refused;
  const DisplayAnswer answer = first_exchange(connection.fd, deadline);
  ::close(connection.fd);
  return answer;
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

DisplayAnswer ask_tcp(const std::string& host, int port, ProbeClock::time_point deadline) {
  const std::shared_ptr<Addresses> found = look_up(host, port, deadline);
  if (!found) return DisplayAnswer::Silent;
  // A name that leads nowhere: the library fails at once, as it would.
  if (found->list == nullptr) return DisplayAnswer::Refused;
  // Each address in turn, as the library tries them, while they refuse at once.
  DisplayAnswer answer = DisplayAnswer::Refused;
  for (const addrinfo* address = found->list; address != nullptr && answer == DisplayAnswer::Refused;
       address = address->ai_next) {
    answer = ask_connected(ui::connect_within(address->ai_addr, address->ai_addrlen, address->ai_family, deadline), deadline);
  }
  return answer;
}

}  // namespace

DisplayAnswer ask_display(std::string_view display, std::chrono::milliseconds limit) {
  const ProbeClock::time_point deadline = ProbeClock::now() + limit;
  const std::optional<DisplayName> name = parse_display(display);
  // Not a display name: the library refuses it at once.
  if (!name) return DisplayAnswer::Refused;
  if (name->protocol == "unix" || (name->protocol.empty() && (name->host.empty() || name->host == "unix"))) {
    const std::string path = fmt::format("/tmp/.X11-unix/X{}", name->number);
    // The abstract socket first; the file only where that name is not there at all.
    const BoundedConnection abstract = connect_local(path, true, deadline);
    if (abstract.fd >= 0 || abstract.still_waiting) return ask_connected(abstract, deadline);
    return ask_connected(connect_local(path, false, deadline), deadline);
  }
  if (!name->protocol.empty() && name->protocol != "tcp" && name->protocol != "inet" && name->protocol != "inet6") {
    return DisplayAnswer::Silent;
  }
  // A host name is looked up within the same bound, so a display on another machine (or a
  // forwarded one on "localhost") is asked as the library would reach it.
  return ask_tcp(name->host, 6000 + name->number, deadline);
}

namespace {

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

std::expected<void, std::string> check_x_display(std::chrono::milliseconds limit) {
  // The toolkit, finding no display, would abort the process in its own words.
  if (toolkit_left_without_display()) {
    return std::unexpected(std::string("Дисплей не задан: окно лаунчера открыть нельзя"));
  }
  if (!toolkit_uses_x_display()) return {};
  const std::string display = std::getenv("DISPLAY");
  switch (ask_display(display, limit)) {
    case DisplayAnswer::Answered:
      return {};
    case DisplayAnswer::Silent:
      return std::unexpected(fmt::format("Дисплей {} не отвечает: окно лаунчера открыть нельзя", display));
    case DisplayAnswer::Refused:
      // The toolkit would fail at once there and, with no other platform to take, abort the
      // process in its own words, the instance lock still held until the system frees it.
      if (toolkit_has_further_platform()) return {};
      return std::unexpected(fmt::format("Дисплей {} недоступен: окно лаунчера открыть нельзя", display));
  }
  return {};
}

}  // namespace mirval::ui
