#include "support/bus_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace mirval::test {

BusPeer::BusPeer(Kind kind, const sockaddr* address, socklen_t size, int family) : kind_(kind) {
  listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener_, address, size) != 0 || ::listen(listener_, 16) != 0) {
    ADD_FAILURE() << "bus listener: " << std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] {
    for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      if (kind_ == Kind::Closes) {
        ::close(client);
        continue;
      }
      if (kind_ == Kind::Answers) {
        std::string line;
        char byte = 0;
        while (!line.ends_with("\r\n") && ::read(client, &byte, 1) == 1) line += byte;
        {
          const std::lock_guard lock(mutex_);
          first_line_ = line;
        }
        const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
        (void)::write(client, ok.data(), ok.size());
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
