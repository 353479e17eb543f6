#pragma once

// A stand-in for a session bus: one listening socket (unix, abstract or tcp) that treats
// each connection as told. `Answers` holds a client's conversation as a bus does (the
// authentication, the question about passing descriptors, the Hello's reply, and an error
// for every later call, as a bus without a tray host or an accessibility bus gives),
// `HelloOnly` answers the Hello and then no call, `HoldsTheBridge` answers the first client
// as `Answers` does and later ones too but for their "NameHasOwner" (the first call of the
// toolkit's accessibility bridge, made while a window is shown, where it then waits for the
// toolkit's call limit), `NoHello` authenticates and then never
// answers the Hello, `Slow` answers as `Answers` does but each line and message only
// `kSlowAnswer` after it came, `Silent` takes the connection and never says a word, `Closes` hangs up
// at once, and `Full` never takes a connection and has its listen queue filled before the
// first client comes (a stopped bus after many connects). Each records when every question of
// its last conversation came and when it answered it, so that a test can tell what pace of
// answers a client saw; a peer told to may hang up a while after a question it leaves
// unanswered.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirval::test {

class BusPeer {
 public:
  enum class Kind { Answers, HelloOnly, HoldsTheBridge, NoHello, Slow, Silent, Closes, Full };
  static constexpr std::chrono::milliseconds kSlowAnswer{2'000};
  using Clock = std::chrono::steady_clock;

  // One question of a client's (an authentication line, the Hello, a call) as the peer saw
  // it: when it had the whole of it, and, if it answered, the moment before it sent the
  // answer (so that no client can have read the answer before it).
  struct Exchange {
    Clock::time_point asked;
    std::optional<Clock::time_point> answered;
  };

  BusPeer(Kind kind, const sockaddr* address, socklen_t size, int family);
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  // On a unix socket at `name`, a path or (when `abstract`) a name in the abstract space.
  static std::unique_ptr<BusPeer> unix_socket(Kind kind, const std::string& name, bool abstract = false);
  // On a loopback tcp port of the system's choosing.
  static std::unique_ptr<BusPeer> loopback_tcp(Kind kind);

  // The first line the last answered client wrote, and whether its Hello was one (a method
  // call of "Hello" on the bus's own object, interface and name).
  std::string first_line() const;
  bool hello_called() const;
  // The member names of the calls after the Hello, of every client, in the order they came.
  std::vector<std::string> calls() const;
  // Whether a client sent a call before the one it sent last had its answer (the bus had
  // more to read as soon as it had read one).
  bool calls_overlapped() const;
  std::size_t connections() const;
  // The exchanges of the last connection, in order.
  std::vector<Exchange> exchanges() const;
  // From here on, a question left unanswered ends its connection `after` it came.
  void hang_up_when_silent_for(std::chrono::milliseconds after);
  int port() const;  // of a tcp listener

 private:
  Kind kind_;
  int listener_ = -1;
  void converse(int client, std::size_t conversation);
  void serve_calls(int client, std::size_t conversation);
  void answer_after_a_while() const;
  std::size_t asked(std::size_t conversation);
  void answered(std::size_t conversation, std::size_t exchange);
  void leave_unanswered(int client) const;

  std::thread thread_;
  std::vector<std::thread> conversations_;  // of the accept thread only, until it is joined
  mutable std::mutex mutex_;
  std::vector<int> clients_;  // kept open until the end, as a stopped bus keeps them
  std::size_t hung_up_ = 0;   // the connections a peer that hangs up took
  std::vector<std::string> calls_;
  std::string first_line_;
  bool hello_called_ = false;
  bool calls_overlapped_ = false;
  std::vector<std::vector<Exchange>> exchanges_;  // of each connection, in the order they came
  std::optional<std::chrono::milliseconds> hang_up_after_;
};

}  // namespace mirval::test
