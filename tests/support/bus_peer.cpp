#include "support/bus_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace mirval::test {

namespace {

// Reads up to and including "\r\n"; empty when the client hung up first.
std::string read_line(int client) {
  std::string line;
  char byte = 0;
  while (!line.ends_with("\r\n") && ::read(client, &byte, 1) == 1) line += byte;
  return line.ends_with("\r\n") ? line : std::string();
}

bool read_exactly(int client, std::string& out, std::size_t size) {
  out.resize(size);
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ::read(client, out.data() + got, size - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
  return value;
}

// One little-endian method call as read: its serial and header fields by code.
struct Call {
  std::uint32_t serial = 0;
  std::vector<std::pair<int, std::string>> fields;  // path, interface, member, destination, signature
  std::string member() const {
    for (const auto& [code, value] : fields) {
      if (code == 3) return value;
    }
    return {};
  }
};

// Reads one little-endian method call; nothing when the client hung up or wrote something
// else.
std::optional<Call> read_call(int client) {
  std::string fixed;
  if (!read_exactly(client, fixed, 16) || fixed[0] != 'l' || fixed[1] != 1 || fixed[3] != 1) return std::nullopt;
  const std::uint32_t body = u32_at(fixed, 4);
  const std::uint32_t fields_size = u32_at(fixed, 12);
  if (fields_size > 4096 || body > 4096) return std::nullopt;
  std::string fields;
  if (!read_exactly(client, fields, (fields_size + 7) / 8 * 8 + body)) return std::nullopt;
  Call call{u32_at(fixed, 8), {}};
  // Fields start at offset 16 of the message, so the field array's own offsets align alike.
  for (std::size_t at = 0; at + 4 <= fields_size;) {
    const int code = fields[at];
    const char type = fields[at + 2];
    if (fields[at + 1] != 1 || fields[at + 3] != 0) return std::nullopt;
    at += 4;
    if (type == 'g') {
      const std::size_t size = static_cast<unsigned char>(fields[at]);
      if (at + 1 + size + 1 > fields_size) return std::nullopt;
      call.fields.emplace_back(code, fields.substr(at + 1, size));
      at += 1 + size + 1;
    } else if (type == 's' || type == 'o') {
      const std::uint32_t size = u32_at(fields, at);
      if (at + 4 + size + 1 > fields_size || fields[at + 4 + size] != '\0') return std::nullopt;
      call.fields.emplace_back(code, fields.substr(at + 4, size));
      at += 4 + size + 1;
    } else {
      return std::nullopt;
    }
    at = (at + 7) / 8 * 8;
  }
  std::sort(call.fields.begin(), call.fields.end());
  return call;
}

// Whether the call is the bus's Hello: "Hello" on the bus's own object, interface and name.
bool is_hello(const Call& call) {
  const std::vector<std::pair<int, std::string>> hello = {
      {1, "/org/freedesktop/DBus"}, {2, "org.freedesktop.DBus"}, {3, "Hello"}, {6, "org.freedesktop.DBus"}};
  return call.fields == hello;
}

// Writes what a client is owed; a client that has hung up (the launcher gives up on a bus
// at its limit) must not end the test with SIGPIPE.
void send_quietly(int client, std::string_view data) {
  (void)::send(client, data.data(), data.size(), MSG_NOSIGNAL);
}

void append_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xff);
}

// A reply from the bus to the call with `serial`: a method return with the string `text`
// (the Hello's reply, the client's unique name), or an error of `text`'s name.
std::string reply_to(std::uint32_t serial, bool error, std::string_view text) {
  std::string fields;
  const auto string_field = [&fields](char code, std::string_view value) {
    while (fields.size() % 8 != 0) fields += '\0';
    fields += std::string{code, 1, 's', 0};
    append_u32(fields, static_cast<std::uint32_t>(value.size()));
    fields += value;
    fields += '\0';
  };
  fields += std::string{5, 1, 'u', 0};
  append_u32(fields, serial);
  string_field(7, "org.freedesktop.DBus");  // the sender
  std::string body;
  if (error) {
    string_field(4, text);
  } else {
    while (fields.size() % 8 != 0) fields += '\0';
    fields += std::string{8, 1, 'g', 0, 1, 's', 0};
    append_u32(body, static_cast<std::uint32_t>(text.size()));
    body += text;
    body += '\0';
  }
  std::string message{'l', static_cast<char>(error ? 3 : 2), 0, 1};
  append_u32(message, static_cast<std::uint32_t>(body.size()));
  append_u32(message, serial + 1000);
  append_u32(message, static_cast<std::uint32_t>(fields.size()));  // without the padding after it
  message += fields;
  while (message.size() % 8 != 0) message += '\0';
  return message + body;
}

}  // namespace

BusPeer::BusPeer(Kind kind, const sockaddr* address, socklen_t size, int family) : kind_(kind) {
  listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener_, address, size) != 0 || ::listen(listener_, kind == Kind::Full ? 0 : 16) != 0) {
    ADD_FAILURE() << "bus listener: " << std::strerror(errno);
    return;
  }
  if (kind == Kind::Full) {
    // Connects of its own until the queue takes no more; never accepted.
    for (;;) {
      const int filler = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(filler, address, size) != 0) {
        const int error = errno;
        ::close(filler);
        if (error != EAGAIN) ADD_FAILURE() << "filling the bus's queue: " << std::strerror(error);
        break;
      }
      clients_.push_back(filler);
    }
    return;
  }
  thread_ = std::thread([this] {
    for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      if (kind_ == Kind::Closes) {
        ::close(client);
        const std::lock_guard lock(mutex_);
        ++hung_up_;
        continue;
      }
      {
        const std::lock_guard lock(mutex_);
        clients_.push_back(client);
      }
      if (kind_ != Kind::Silent) {
        // Each conversation on a thread of its own: a client may keep its connection open.
        std::size_t conversation = 0;
        {
          const std::lock_guard lock(mutex_);
          conversation = exchanges_.size();
          exchanges_.emplace_back();
        }
        conversations_.emplace_back([this, client, conversation] { converse(client, conversation); });
      }
    }
  });
}

// The authentication, the question about passing descriptors and, but for `NoHello`, the
// calls that follow it.
void BusPeer::converse(int client, std::size_t conversation) {
  const std::string line = read_line(client);
  {
    const std::lock_guard lock(mutex_);
    first_line_ = line;
  }
  if (line.empty()) return;  // hung up before a word
  const std::size_t authentication = asked(conversation);
  answer_after_a_while();
  answered(conversation, authentication);
  send_quietly(client, "OK 0123456789abcdef0123456789abcdef\r\n");
  for (std::string next; !(next = read_line(client)).empty();) {
    if (next == "NEGOTIATE_UNIX_FD\r\n") {
      const std::size_t question = asked(conversation);
      answer_after_a_while();
      answered(conversation, question);
      send_quietly(client, "AGREE_UNIX_FD\r\n");
    } else if (next == "BEGIN\r\n") {
      if (kind_ != Kind::NoHello) {
        serve_calls(client, conversation);
      } else {
        // The Hello that comes with it is read (or not) and never answered.
        asked(conversation);
        leave_unanswered(client);
      }
      break;
    }
  }
}

void BusPeer::serve_calls(int client, std::size_t conversation) {
  const bool first = conversation == 0;
  const std::optional<Call> hello = read_call(client);
  const bool called = hello && is_hello(*hello);
  if (called) {
    const std::size_t question = asked(conversation);
    answer_after_a_while();
    answered(conversation, question);
    send_quietly(client, reply_to(hello->serial, false, ":1." + std::to_string(client)));
  }
  {
    const std::lock_guard lock(mutex_);
    hello_called_ = called;
  }
  if (!called) return;
  // Every later call: answered as a bus without tray host or accessibility bus answers, or
  // recorded and never answered. Read until the client hangs up or the peer ends.
  for (std::optional<Call> call; (call = read_call(client));) {
    // A client that waits for each answer has sent nothing more yet.
    char next = 0;
    const bool more = ::recv(client, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    {
      const std::lock_guard lock(mutex_);
      calls_.push_back(call->member());
      calls_overlapped_ = calls_overlapped_ || more;
    }
    const std::size_t question = asked(conversation);
    const bool held = kind_ == Kind::HelloOnly ||
                      (kind_ == Kind::HoldsTheBridge && !first && call->member() == "NameHasOwner");
    if (held) {
      leave_unanswered(client);
      continue;
    }
    answer_after_a_while();
    answered(conversation, question);
    send_quietly(client, reply_to(call->serial, true, "org.freedesktop.DBus.Error.NameHasNoOwner"));
  }
}

std::size_t BusPeer::asked(std::size_t conversation) {
  const std::lock_guard lock(mutex_);
  exchanges_[conversation].push_back({Clock::now(), std::nullopt});
  return exchanges_[conversation].size() - 1;
}

void BusPeer::answered(std::size_t conversation, std::size_t exchange) {
  const std::lock_guard lock(mutex_);
  exchanges_[conversation][exchange].answered = Clock::now();
}

void BusPeer::leave_unanswered(int client) const {
  std::optional<std::chrono::milliseconds> after;
  {
    const std::lock_guard lock(mutex_);
    after = hang_up_after_;
  }
  if (!after) return;
  std::this_thread::sleep_for(*after);
  ::shutdown(client, SHUT_RDWR);
}

std::vector<BusPeer::Exchange> BusPeer::exchanges() const {
  const std::lock_guard lock(mutex_);
  return exchanges_.empty() ? std::vector<Exchange>{} : exchanges_.back();
}

void BusPeer::hang_up_when_silent_for(std::chrono::milliseconds after) {
  const std::lock_guard lock(mutex_);
  hang_up_after_ = after;
}

BusPeer::~BusPeer() {
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  // Conversations still reading end with their clients' connections.
  for (const int client : clients_) ::shutdown(client, SHUT_RDWR);
  for (std::thread& conversation : conversations_) conversation.join();
  ::close(listener_);
  for (const int client : clients_) ::close(client);
}

std::unique_ptr<BusPeer> BusPeer::unix_socket(Kind kind, const std::string& name, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(),
              std::min(name.size(), sizeof(address.sun_path) - 1 - (abstract ? 1 : 0)));
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + name.size());
  return std::make_unique<BusPeer>(kind, reinterpret_cast<const sockaddr*>(&address), size, AF_UNIX);
}

std::unique_ptr<BusPeer> BusPeer::loopback_tcp(Kind kind) {
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return std::make_unique<BusPeer>(kind, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback, AF_INET);
}

std::string BusPeer::first_line() const {
  const std::lock_guard lock(mutex_);
  return first_line_;
}

std::vector<std::string> BusPeer::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

bool BusPeer::calls_overlapped() const {
  const std::lock_guard lock(mutex_);
  return calls_overlapped_;
}

void BusPeer::answer_after_a_while() const {
  if (kind_ == Kind::Slow) std::this_thread::sleep_for(kSlowAnswer);
}

bool BusPeer::hello_called() const {
  const std::lock_guard lock(mutex_);
  return hello_called_;
}

std::size_t BusPeer::connections() const {
  const std::lock_guard lock(mutex_);
  return clients_.size() + hung_up_;
}

int BusPeer::port() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

}  // namespace mirval::test
