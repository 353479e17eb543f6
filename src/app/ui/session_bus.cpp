#include "app/ui/session_bus.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/ui/bounded_connect.h"
#include "core/common/hex_digest.h"

namespace mirval::ui {
namespace {

using Clock = ProbeClock;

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

// Bytes other than these are written as "%XX" in an address.
std::string escape(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view("-_/.\\*").find(c) != std::string_view::npos;
    out += plain ? std::string(1, c) : fmt::format("%{:02x}", static_cast<unsigned char>(c));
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

// A connection to one address: its socket, or why there is none (`Refused` when the address
// fails at once, so that a client goes on to the next; `Silent` when it still waits).
struct Connection {
  int fd = -1;
  SessionBusAnswer failure = SessionBusAnswer::Refused;
};

Connection connect_bounded(const sockaddr* address, socklen_t size, int family, Clock::time_point deadline) {
  const BoundedConnection connection = ui::connect_within(address, size, family, deadline);
  return {connection.fd, connection.still_waiting ? SessionBusAnswer::Silent : SessionBusAnswer::Refused};
}

Connection connect_unix(const BusAddress& address, Clock::time_point deadline) {
  sockaddr_un target{};
  target.sun_family = AF_UNIX;
  const std::optional<std::string> path = address.option("path");
  const std::optional<std::string> abstract = address.option("abstract");
  const std::string& name = path ? *path : abstract ? *abstract : std::string();
  if ((!path && !abstract) || name.size() + 1 > sizeof target.sun_path) return {};
  const std::size_t offset = path ? 0 : 1;  // an abstract name begins with a zero byte
  std::memcpy(target.sun_path + offset, name.data(), name.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (path ? 1 : 0));
  return connect_bounded(reinterpret_cast<const sockaddr*>(&target), size, AF_UNIX, deadline);
}

Connection connect_tcp(const BusAddress& address, Clock::time_point deadline) {
  const std::optional<std::string> port = address.option("port");
  if (!port) return {};  // the library refuses such an address at once
  // Only numeric addresses: a name lookup (the library's own default host is "localhost")
  // is a wait of its own that nothing here could bound.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string host = address.option("host").value_or("localhost");
  if (::getaddrinfo(host.c_str(), port->c_str(), &hints, &found) != 0) return {-1, SessionBusAnswer::Silent};
  Connection connection = connect_bounded(found->ai_addr, found->ai_addrlen, found->ai_family, deadline);
  ::freeaddrinfo(found);
  return connection;
}

// A message as the bus sent it, with what the probe reads of it.
struct BusMessage {
  char type = 0;
  std::optional<std::uint32_t> reply_serial;
};

// One side of the conversation a client holds with a bus up to its first calls, every
// wait within the deadline.
class Conversation {
 public:
  Conversation(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  SessionBusAnswer send(std::string_view bytes) {
    while (!bytes.empty()) {
      if (!wait_ready(fd_, POLLOUT, deadline_)) return SessionBusAnswer::Silent;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EINTR && errno != EAGAIN) return SessionBusAnswer::Refused;
      if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return SessionBusAnswer::Answered;
  }

  // The next line of the authentication, without its "\r\n".
  SessionBusAnswer read_line(std::string& line) {
    std::size_t end;
    while ((end = received_.find("\r\n")) == std::string::npos) {
      if (received_.size() > kMaxLine) return SessionBusAnswer::Refused;  // no bus says that much unasked
      if (const SessionBusAnswer step = receive(); step != SessionBusAnswer::Answered) return step;
    }
    line = received_.substr(0, end);
    received_.erase(0, end + 2);
    return SessionBusAnswer::Answered;
  }

  // The next message: its fixed header (byte order, type, flags, version, body length,
  // serial, length of the header fields), the fields padded to eight bytes, the body.
  SessionBusAnswer read_message(BusMessage& message) {
    std::string bytes;
    if (const SessionBusAnswer step = read(16, bytes); step != SessionBusAnswer::Answered) return step;
    const bool little = bytes[0] == 'l';
    if ((!little && bytes[0] != 'B') || bytes[3] != 1) return SessionBusAnswer::Refused;
    const std::uint32_t body = u32_at(bytes, 4, little);
    const std::uint32_t fields = u32_at(bytes, 12, little);
    if (body > kMaxMessage || fields > kMaxMessage) return SessionBusAnswer::Refused;
    const std::size_t fields_end = 16 + fields;
    std::string rest;
    if (const SessionBusAnswer step = read((fields_end + 7) / 8 * 8 - 16 + body, rest); step != SessionBusAnswer::Answered) {
      return step;
    }
    bytes += rest;
    message = BusMessage{bytes[1], std::nullopt};
    // Each field: a code, its value's signature, the value; the reply serial is a "u".
    for (std::size_t at = 16; at + 4 <= fields_end;) {
      const char code = bytes[at];
      const std::size_t signature = static_cast<unsigned char>(bytes[at + 1]);
      if (signature != 1 || at + 4 > fields_end) return SessionBusAnswer::Refused;
      const char type = bytes[at + 2];
      at += 4;
      std::size_t size = 0;
      switch (type) {
        case 'u':
        case 'h':
          at = (at + 3) / 4 * 4;
          size = 4;
          if (at + 4 <= fields_end && code == kReplySerial) message.reply_serial = u32_at(bytes, at, little);
          break;
        case 's':
        case 'o':
          at = (at + 3) / 4 * 4;
          if (at + 4 > fields_end) return SessionBusAnswer::Refused;
          size = 4 + std::size_t{u32_at(bytes, at, little)} + 1;
          break;
        case 'g': size = 1 + static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) + 1; break;
        default: return SessionBusAnswer::Refused;  // no header field of another type
      }
      if (at + size > fields_end) return SessionBusAnswer::Refused;
      at = (at + size + 7) / 8 * 8;
    }
    return SessionBusAnswer::Answered;
  }

 private:
  static std::uint32_t u32_at(const std::string& bytes, std::size_t at, bool little) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto byte = static_cast<unsigned char>(bytes[at + (little ? 3 - i : i)]);
      value = value << 8 | byte;
    }
    return value;
  }

  // The next `size` bytes the bus says.
  SessionBusAnswer read(std::size_t size, std::string& out) {
    while (received_.size() < size) {
      if (const SessionBusAnswer step = receive(); step != SessionBusAnswer::Answered) return step;
    }
    out = received_.substr(0, size);
    received_.erase(0, size);
    return SessionBusAnswer::Answered;
  }

  // Takes what the bus has said so far, waiting for it up to the deadline.
  SessionBusAnswer receive() {
    if (!wait_ready(fd_, POLLIN, deadline_)) return SessionBusAnswer::Silent;
    char bytes[4096];
    const ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
    if (n > 0) received_.append(bytes, static_cast<std::size_t>(n));
    // A closed connection is an answer too: the toolkit's connection fails at once.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return SessionBusAnswer::Refused;
    return SessionBusAnswer::Answered;
  }

  static constexpr std::size_t kMaxLine = 16'384;
  static constexpr std::uint32_t kMaxMessage = 1u << 24;
  static constexpr char kReplySerial = 5;
  int fd_;
  Clock::time_point deadline_;
  std::string received_;
};

void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xff);
}

// A method call the probe makes, with string arguments only.
struct BusCall {
  std::string_view destination;
  std::string_view path;
  std::string_view interface;
  std::string_view member;
  std::vector<std::string_view> arguments;
};

constexpr std::string_view kBus = "org.freedesktop.DBus";
constexpr std::string_view kBusPath = "/org/freedesktop/DBus";
constexpr std::string_view kProperties = "org.freedesktop.DBus.Properties";
constexpr std::string_view kTrayWatcher = "org.kde.StatusNotifierWatcher";
constexpr std::string_view kAccessibility = "org.a11y.Bus";

// The bus's Hello, the first call of every client.
const BusCall kHello{kBus, kBusPath, kBus, "Hello", {}};

// The calls the toolkit makes first on the session bus, each waited for on the interface
// thread up to its own limit of 25 s: for the tray icon, the host watcher's description, its
// owner and whether a host is registered; for the accessibility bridge when the window is
// shown, whether the accessibility bus's launcher runs, and its two states.
const std::vector<BusCall>& toolkit_first_calls() {
  static const std::vector<BusCall> calls = {
      {kTrayWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Introspectable", "Introspect", {}},
      {kBus, kBusPath, kBus, "GetNameOwner", {kTrayWatcher}},
      {kTrayWatcher, "/StatusNotifierWatcher", kProperties, "Get", {kTrayWatcher, "IsStatusNotifierHostRegistered"}},
      {kBus, kBusPath, kBus, "NameHasOwner", {kAccessibility}},
      {kAccessibility, "/org/a11y/bus", kProperties, "Get", {"org.a11y.Status", "ScreenReaderEnabled"}},
      {kAccessibility, "/org/a11y/bus", kProperties, "Get", {"org.a11y.Status", "IsEnabled"}},
  };
  return calls;
}

// On the accessibility bus the bridge, once connected, registers the application with the
// accessibility registry and waits for that answer on the interface thread. The probe asks
// the registry something harmless in its place (a ping, which registers nothing and starts
// no registry that is not running), which takes the bus the same way.
const std::vector<BusCall>& bridge_first_calls() {
  static const std::vector<BusCall> calls = {
      {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", "org.freedesktop.DBus.Peer", "Ping", {}},
  };
  return calls;
}

// A little-endian method call; its header fields each a (code, variant) structure aligned
// to eight bytes. A call to a name other than the bus's own does not start a service that
// is not running (the daemon answers at once that none owns the name).
std::string method_call(const BusCall& call, std::uint32_t serial) {
  constexpr std::size_t kFieldsStart = 16;  // after the fixed twelve bytes and the array's length
  std::string fields;
  const auto pad = [](std::string& bytes, std::size_t start, std::size_t alignment) {
    while ((start + bytes.size()) % alignment != 0) bytes += '\0';
  };
  const auto field = [&](char code, char type, std::string_view value) {
    pad(fields, kFieldsStart, 8);
    fields += code;
    fields += '\1';
    fields += type;
    fields += '\0';
    if (type == 'g') {
      fields += static_cast<char>(value.size());
    } else {
      pad(fields, kFieldsStart, 4);
      append_u32(fields, static_cast<std::uint32_t>(value.size()));
    }
    fields += value;
    fields += '\0';
  };
  field(1, 'o', call.path);
  field(6, 's', call.destination);
  field(2, 's', call.interface);
  field(3, 's', call.member);
  std::string body;
  if (!call.arguments.empty()) {
    field(8, 'g', std::string(call.arguments.size(), 's'));
    for (const std::string_view argument : call.arguments) {
      pad(body, 0, 4);
      append_u32(body, static_cast<std::uint32_t>(argument.size()));
      body += argument;
      body += '\0';
    }
  }
  constexpr char kNoAutoStart = 2;
  std::string message{'l', '\1', call.destination == kBus ? '\0' : kNoAutoStart, '\1'};  // a method call, protocol 1
  append_u32(message, static_cast<std::uint32_t>(body.size()));
  append_u32(message, serial);
  append_u32(message, static_cast<std::uint32_t>(fields.size()));
  message += fields;
  while (message.size() % 8 != 0) message += '\0';
  return message + body;
}

// The toolkit's library holds the conversation one exchange after another, and the toolkit
// waits for each of its calls before it makes the next: what a bus costs it is the sum of
// its answers. Each exchange is made the same way here, and the bus is judged by that sum:
// once the slowest answer so far, taken for every exchange still to come, would carry the
// sum past the deadline, the bus is as good as silent already.
class Pace {
 public:
  Pace(std::size_t exchanges, Clock::time_point deadline) : left_(exchanges), deadline_(deadline) {}

  // Whether the exchanges left can still end by the deadline; from here the next one runs.
  bool next() {
    sent_ = Clock::now();
    return sent_ + slowest_ * static_cast<Clock::rep>(left_) <= deadline_;
  }
  void answered() {
    slowest_ = std::max(slowest_, Clock::now() - sent_);
    if (left_ > 0) --left_;
  }

 private:
  std::size_t left_;
  Clock::time_point deadline_;
  Clock::time_point sent_{};
  Clock::duration slowest_{};
};

// Holds the conversation the toolkit's library holds before its first call: the
// authentication (with the question about passing descriptors, which it asks on a unix
// socket) and the Hello; then `calls`, each sent once the one before has its answer.
// Answered only once the Hello's reply and an answer to every call (a reply or an error)
// have come.
SessionBusAnswer ask(int fd, bool unix_socket, std::span<const BusCall> calls, Clock::time_point deadline) {
  Conversation bus(fd, deadline);
  Pace pace((unix_socket ? 3 : 2) + calls.size(), deadline);
  // The credentials byte, then EXTERNAL with the user id's decimal digits in hexadecimal.
  std::string request(1, '\0');
  request += "AUTH EXTERNAL ";
  for (const char digit : std::to_string(::getuid())) request += fmt::format("{:02x}", static_cast<unsigned>(digit));
  request += "\r\n";
  // One line sent and the line that answers it.
  const auto line_exchange = [&bus, &pace](const std::string& sent, std::string& line) {
    if (!pace.next()) return SessionBusAnswer::Silent;
    SessionBusAnswer step = bus.send(sent);
    if (step == SessionBusAnswer::Answered) step = bus.read_line(line);
    if (step == SessionBusAnswer::Answered) pace.answered();
    return step;
  };
  std::string line;
  if (const SessionBusAnswer step = line_exchange(request, line); step != SessionBusAnswer::Answered) return step;
  // Any other answer ("REJECTED", "ERROR") sends the library on through mechanisms and
  // exchanges that cannot be asked here.
  if (!line.starts_with("OK ")) return SessionBusAnswer::Refused;
  if (unix_socket) {
    if (const SessionBusAnswer step = line_exchange("NEGOTIATE_UNIX_FD\r\n", line); step != SessionBusAnswer::Answered) {
      return step;
    }
  }
  constexpr char kMethodReturn = 2;
  constexpr char kError = 3;
  // Sends one call and waits for its answer (a reply or an error), passing over the bus's
  // signals and anything else it says in between.
  const auto call_exchange = [&bus, &pace](const std::string& sent, std::uint32_t serial, bool& returned) {
    if (!pace.next()) return SessionBusAnswer::Silent;
    SessionBusAnswer step = bus.send(sent);
    for (;;) {
      if (step != SessionBusAnswer::Answered) return step;
      BusMessage message;
      step = bus.read_message(message);
      if (step != SessionBusAnswer::Answered) return step;
      if ((message.type == kMethodReturn || message.type == kError) && message.reply_serial == serial) {
        returned = message.type == kMethodReturn;
        pace.answered();
        return SessionBusAnswer::Answered;
      }
    }
  };
  bool returned = false;
  if (const SessionBusAnswer step = call_exchange("BEGIN\r\n" + method_call(kHello, 1), 1, returned);
      step != SessionBusAnswer::Answered) {
    return step;
  }
  // A refused Hello fails the library's connection at once.
  if (!returned) return SessionBusAnswer::Refused;
  std::uint32_t serial = 1;
  for (const BusCall& call : calls) {
    ++serial;
    if (const SessionBusAnswer step = call_exchange(method_call(call, serial), serial, returned);
        step != SessionBusAnswer::Answered) {
      return step;
    }
  }
  return SessionBusAnswer::Answered;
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

SessionBusAnswer ask_session_bus(std::string_view addresses, std::chrono::milliseconds limit, BusRole role) {
  const Clock::time_point deadline = Clock::now() + limit;
  const std::span<const BusCall> calls =
      role == BusRole::Session ? std::span<const BusCall>(toolkit_first_calls()) : std::span<const BusCall>(bridge_first_calls());
  for (const BusAddress& address : parse_addresses(addresses)) {
    const bool unix_socket = address.transport == "unix";
    Connection connection;
    if (unix_socket) {
      connection = connect_unix(address, deadline);
    } else if (address.transport == "tcp") {
      connection = connect_tcp(address, deadline);
    } else {
      // The toolkit would try this kind here ("unixexec:", "autolaunch:", "nonce-tcp:" ...),
      // and nothing here can bound what it does: as good as silent.
      return SessionBusAnswer::Silent;
    }
    if (connection.fd < 0) {
      if (connection.failure == SessionBusAnswer::Silent || milliseconds_left(deadline) == 0) {
        return SessionBusAnswer::Silent;
      }
      continue;  // as a client does, the next address
    }
    const SessionBusAnswer answer = ask(connection.fd, unix_socket, calls, deadline);
    ::close(connection.fd);
    return answer;
  }
  return SessionBusAnswer::Refused;
}

namespace {

// The addresses the toolkit's library would use.
std::string session_bus_addresses() {
  if (const char* set = std::getenv("DBUS_SESSION_BUS_ADDRESS"); set != nullptr && *set != '\0') return set;
  // The session's own bus, where the library finds one of this user's; else it starts one.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    struct stat status {};
    const std::string socket = std::string(runtime) + "/bus";
    if (::stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_uid == ::getuid()) {
      return "unix:path=" + escape(socket);
    }
  }
  return "autolaunch:";
}

}  // namespace

bool avoid_unanswered_session_bus(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  // Unless the bus at `addresses` answers, `variable` names an address of no known kind: the
  // toolkit's connection there fails as soon as it is tried.
  const auto avoid_unanswered = [deadline](const char* variable, const std::string& addresses, BusRole role) {
    const std::chrono::milliseconds left{milliseconds_left(deadline)};
    if (ask_session_bus(addresses, left, role) == SessionBusAnswer::Answered) return false;
    ::setenv(variable, "unanswered-bus:", 1);
    return true;
  };
  bool avoided = avoid_unanswered("DBUS_SESSION_BUS_ADDRESS", session_bus_addresses(), BusRole::Session);
  // Where a variable names the accessibility bus, the toolkit's bridge connects there at once.
  if (const char* accessibility = std::getenv("AT_SPI_BUS_ADDRESS"); accessibility != nullptr && *accessibility != '\0') {
    avoided = avoid_unanswered("AT_SPI_BUS_ADDRESS", accessibility, BusRole::Accessibility) || avoided;
  }
  return avoided;
}

}  // namespace mirval::ui
