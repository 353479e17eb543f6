#pragma once

// A stand-in for a session bus: one listening socket (unix, abstract or tcp) that treats
// each connection as told. `Answers` replies to the client's first line as a bus does,
// `Silent` takes the connection and never says a word, `Closes` hangs up at once.

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirval::test {

class BusPeer {
 public:
  enum class Kind { Answers, Silent, Closes };

  BusPeer(Kind kind, const sockaddr* address, socklen_t size, int family);
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // On a unix socket at `name`, a path or (when `abstract`) a name in the abstract space.
  static std::unique_ptr<BusPeer> unix_socket(Kind kind, const std::string& name, bool abstract = false);
  // On a loopback tcp port of the system's choosing.
  static std::unique_ptr<BusPeer> loopback_tcp(Kind kind);

  // The first line the last answered client wrote.
  std::string first_line() const;
  std::size_t connections() const;
  int port() const;  // of a tcp listener

 private:
  Kind kind_;
  int listener_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<int> clients_;
  std::string first_line_;
};

}  // namespace mirval::test
