/*
 * Runs a small threaded proxy on the loopback address that answers CONNECT requests and pipes
 * their bytes to one fixed port. An acceptor thread takes connections and gives each its own
 * thread, which reads the request head, records it, then refuses it or joins the two sockets until
 * one side ends. The threads and the owning object share one state block. Teardown relies on
 * order: the acceptor ends first, then socket shutdowns wake the connection threads, and
 * descriptors are closed after the joins.
 */
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace mirval::test {

struct ConnectProxy::State {
  std::uint16_t forward_port = 0;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  // Guards refuse, requests, sockets and threads. The ports and the listener are set before the
  // acceptor starts, so threads read them without it.
  mutable std::mutex mutex;
  std::optional<unsigned> refuse;
  std::vector<ProxyRequest> requests;
  // Descriptors stay open until the destructor has joined the threads, so a number kept here
  // cannot be reused for another file meanwhile.
  std::vector<int> sockets;  // open connection sockets, shut down at the end
  std::vector<std::thread> threads;
  std::thread acceptor;

  void track(int fd) {
    std::lock_guard lock(mutex);
    sockets.push_back(fd);
  }
};

namespace {

// send may take part of the bytes, so it loops over the rest. MSG_NOSIGNAL turns a closed peer
// into a false result instead of a SIGPIPE that would end the test process.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Skips the request line, then gives the first header whose name matches in any letter case. The
// head must end with the "\r\n" of its last header: for "CONNECT h:1 HTTP/1.1\r\nA: b\r\n", at is
// 20, the line spans 22 to 25, and the loop stops at 26 because 28 is the size.
std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, end - at - 2);
    const std::size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return std::nullopt;
}

void relay(int a, int b) {
  char buffer[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    // Waits without a timeout; the destructor's shutdown of the sockets is what wakes an idle
    // tunnel.
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !write_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  }
}

void serve(const std::shared_ptr<ConnectProxy::State>& state, int client) {
  std::string head;
  char buffer[4096];
  // A head that reaches 16384 bytes without its blank line is dropped unanswered.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t head_end = head.find("\r\n\r\n");
  if (head_end == std::string::npos) return;
  ProxyRequest request;
  request.request_line = head.substr(0, head.find("\r\n"));
  const std::size_t first = request.request_line.find(' ');
  const std::size_t second = request.request_line.find(' ', first + 1);
  if (first != std::string::npos && second != std::string::npos) {
    // For "CONNECT host:443 HTTP/1.1" the blanks are at 7 and 16, giving the 8 characters
    // "host:443".
    request.target = request.request_line.substr(first + 1, second - first - 1);
  }
  request.authorization = header_value(std::string_view(head).substr(0, head_end + 2), "proxy-authorization");
  std::optional<unsigned> refuse;
  {
    // Recorded before any reply, so a client that has its answer finds its request in requests().
    // The status is copied to keep the lock off the socket calls.
    std::lock_guard lock(state->mutex);
    state->requests.push_back(request);
    refuse = state->refuse;
  }
  if (!request.request_line.starts_with("CONNECT ")) refuse = 405;
  if (refuse) {
    write_all(client, "HTTP/1.1 " + std::to_string(*refuse) +
                          " Refused\r\nProxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0) return;
  state->track(server);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(state->forward_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    write_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (!write_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  // Bytes the client sent after its request already belong to the tunnel.
  if (head.size() > head_end + 4 && !write_all(server, std::string_view(head).substr(head_end + 4))) return;
  relay(client, server);
  ::shutdown(server, SHUT_RDWR);
}

}  // namespace

ConnectProxy::ConnectProxy(std::uint16_t forward_port) : state_(std::make_shared<State>()) {
  state_->forward_port = forward_port;
  state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at 0, so the system picks a free one and getsockname reads it back.
  if (state_->listener < 0 || ::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listener, 64) != 0 ||
      ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("test proxy: ") + std::strerror(errno));
  }
  state_->port = ntohs(address.sin_port);
  state_->acceptor = std::thread([state = state_] {
    for (;;) {
      const int client = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
      // Checked after accept returns, since the destructor sets the flag before it wakes the
      // listener.
      if (state->stopping) {
        if (client >= 0) ::close(client);
        return;
      }
      if (client < 0) continue;
      std::lock_guard lock(state->mutex);
      state->sockets.push_back(client);
      state->threads.emplace_back([state, client] {
        serve(state, client);
        ::shutdown(client, SHUT_RDWR);
      });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  state_->stopping = true;
  ::shutdown(state_->listener, SHUT_RDWR);
  state_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    for (int fd : state_->sockets) ::shutdown(fd, SHUT_RDWR);
    // Moved out so the joins run without the mutex, which a connection thread may still need in
    // track().
    threads = std::move(state_->threads);
  }
  for (auto& thread : threads) thread.join();
  for (int fd : state_->sockets) ::close(fd);
  ::close(state_->listener);
}

std::uint16_t ConnectProxy::port() const { return state_->port; }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

// Affects requests recorded after the change; open tunnels carry on.
void ConnectProxy::refuse_with(std::optional<unsigned> status) {
  std::lock_guard lock(state_->mutex);
  state_->refuse = status;
}

std::vector<ProxyRequest> ConnectProxy::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace mirval::test
