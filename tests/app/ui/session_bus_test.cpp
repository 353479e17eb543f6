// Asking the session bus before the toolkit connects: real sockets that answer the first
// line, take it and stay silent, or close at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/ui/session_bus.h"
#include "support/temp_dir.h"

namespace mirval::ui {
namespace {

using namespace std::chrono_literals;

enum class Peer { Answers, Silent, Closes };

// One listening socket that treats each connection as `peer` says; "answers" replies to the
// first line as a bus does.
class BusPeer {
 public:
  BusPeer(Peer peer, sockaddr* address, socklen_t size, int family) : peer_(peer) {
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, address, size) != 0 || ::listen(listener_, 4) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] {
      for (int client; (client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        if (peer_ == Peer::Closes) {
          ::close(client);
          continue;
        }
        if (peer_ == Peer::Answers) {
          std::string line;
          char byte = 0;
          while (!line.ends_with("\r\n") && ::read(client, &byte, 1) == 1) line += byte;
          const std::lock_guard lock(mutex_);
          first_line_ = line;
          const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
          (void)::write(client, ok.data(), ok.size());
        }
        clients_.push_back(client);
      }
    });
  }
  ~BusPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    for (const int client : clients_) ::close(client);
  }
  std::string first_line() const {
    const std::lock_guard lock(mutex_);
    return first_line_;
  }
  int port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

 private:
  Peer peer_;
  int listener_ = -1;
  std::thread thread_;
  std::vector<int> clients_;
  mutable std::mutex mutex_;
  std::string first_line_;
};

std::unique_ptr<BusPeer> unix_peer(Peer peer, const std::string& name, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + name.size());
  return std::make_unique<BusPeer>(peer, reinterpret_cast<sockaddr*>(&address), size, AF_UNIX);
}

TEST(SessionBus, AsksEachAddressAsAClientTriesThem) {
  test::TempDir dir;
  const std::string answers = (dir / "answers").string();
  const std::string silent = (dir / "silent").string();
  const std::string closes = (dir / "closes").string();
  const std::string dashed = (dir / "a-b").string();  // written "a%2db" in the address
  const std::string abstract = "mirval-bus-test-" + std::to_string(::getpid());
  auto answering = unix_peer(Peer::Answers, answers, false);
  auto silence = unix_peer(Peer::Silent, silent, false);
  auto closing = unix_peer(Peer::Closes, closes, false);
  auto dashed_peer = unix_peer(Peer::Answers, dashed, false);
  auto abstract_peer = unix_peer(Peer::Answers, abstract, true);

  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  BusPeer tcp_silence(Peer::Silent, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback, AF_INET);
  const std::string tcp_port = std::to_string(tcp_silence.port());

  struct Case {
    std::string addresses;
    SessionBusAnswer answer;
  };
  const std::string escaped = (dir / "a%2db").string();
  const std::vector<Case> cases = {
      {"unix:path=" + answers + ",guid=0123", SessionBusAnswer::Answered},
      {"unix:path=" + silent, SessionBusAnswer::Silent},
      {"unix:path=" + closes, SessionBusAnswer::NotAsked},
      {"unix:path=" + (dir / "missing").string() + ";unix:path=" + answers, SessionBusAnswer::Answered},
      {"unix:path=" + (dir / "missing").string() + ";unix:path=" + silent, SessionBusAnswer::Silent},
      {"unix:path=" + escaped, SessionBusAnswer::Answered},
      {"unix:abstract=" + abstract, SessionBusAnswer::Answered},
      {"tcp:host=127.0.0.1,port=" + tcp_port + ",family=ipv4", SessionBusAnswer::Silent},
      {"tcp:host=localhost,port=" + tcp_port, SessionBusAnswer::NotAsked},  // no lookup of its own
      {"autolaunch:", SessionBusAnswer::NotAsked},
      {"unix:path=" + (dir / "missing").string(), SessionBusAnswer::NotAsked},
      {"unix:path=%zz", SessionBusAnswer::NotAsked},
      {"", SessionBusAnswer::NotAsked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addresses);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ask_session_bus(c.addresses, 500ms), c.answer);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.answer == SessionBusAnswer::Silent ? 500ms : 0ms);
    EXPECT_LT(took, 5s);
  }
  // The first line is the one every client sends: the credentials byte and EXTERNAL with the
  // user id's digits in hexadecimal.
  std::string uid_hex;
  for (const char digit : std::to_string(::getuid())) uid_hex += fmt::format("{:02x}", static_cast<unsigned>(digit));
  EXPECT_EQ(answering->first_line(), std::string(1, '\0') + "AUTH EXTERNAL " + uid_hex + "\r\n");
}

}  // namespace
}  // namespace mirval::ui
