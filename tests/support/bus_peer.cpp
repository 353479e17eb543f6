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

// Reads one little-endian message and tells whether it is the bus's Hello: a method call
// whose path, destination, interface and member header fields are the bus's own.
bool read_hello(int client) {
  std::string fixed;
  if (!read_exactly(client, fixed, 16) || fixed[0] != 'l' || fixed[1] != 1 || fixed[3] != 1) return false;
  const std::uint32_t body = u32_at(fixed, 4);
  const std::uint32_t fields_size = u32_at(fixed, 12);
  if (fields_size > 4096 || body > 4096) return false;
  std::string fields;
  if (!read_exactly(client, fields, (fields_size + 7) / 8 * 8 + body)) return false;
  std::vector<std::pair<int, std::string>> found;
  for (std::size_t at = 0; at + 8 <= fields_size;) {
    const int code = fields[at];
    if (fields[at + 1] != 1 || (fields[at + 2] != 's' && fields[at + 2] != 'o') || fields[at + 3] != 0) return false;
    const std::uint32_t size = u32_at(fields, at + 4);
    if (at + 8 + size + 1 > fields_size || fields[at + 8 + size] != '\0') return false;
    found.emplace_back(code, fields.substr(at + 8, size));
    at = (at + 8 + size + 1 + 7) / 8 * 8;
  }
  std::sort(found.begin(), found.end());
  const std::vector<std::pair<int, std::string>> hello = {
      {1, "/org/freedesktop/DBus"}, {2, "org.freedesktop.DBus"}, {3, "Hello"}, {6, "org.freedesktop.DBus"}};
  return found == hello;
}

// Writes what a client is owed; a client that has hung up (the launcher gives up on a bus
// at its limit) must not end the test with SIGPIPE.
void send_quietly(int client, std::string_view data) {
  (void)::send(client, data.data(), data.size(), MSG_NOSIGNAL);
}

// The reply to the call with serial 1: a method return with its reply-serial field alone.
std::string hello_reply() {
  std::string reply{'l', 2, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0};
  reply += std::string{5, 1, 'u', 0, 1, 0, 0, 0};
  return reply;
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
        continue;
      }
      if (kind_ == Kind::Answers || kind_ == Kind::NoHello) {
        const std::string line = read_line(client);
        {
          const std::lock_guard lock(mutex_);
          first_line_ = line;
        }
        const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
        send_quietly(client, ok);
        for (std::string next; !(next = read_line(client)).empty();) {
          if (next == "NEGOTIATE_UNIX_FD\r\n") {
            send_quietly(client, "AGREE_UNIX_FD\r\n");
          } else if (next == "BEGIN\r\n") {
            if (kind_ == Kind::NoHello) break;  // from here on, never a word
            const bool hello = read_hello(client);
            if (hello) send_quietly(client, hello_reply());
            const std::lock_guard lock(mutex_);
            hello_called_ = hello;
            break;
          }
        }
      }
      const std::lock_guard lock(mutex_);
      clients_.push_back(client);
    }
  });
}

BusPeer::~BusPeer() {
  ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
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

bool BusPeer::hello_called() const {
  const std::lock_guard lock(mutex_);
  return hello_called_;
}

std::size_t BusPeer::connections() const {
  const std::lock_guard lock(mutex_);
  return clients_.size();
}

int BusPeer::port() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

}  // namespace mirval::test
