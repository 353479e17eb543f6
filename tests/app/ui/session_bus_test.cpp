// Asking the session bus before the toolkit connects: real sockets that answer the first
// line, take it and stay silent, or close at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/ui/session_bus.h"
#include "support/bus_peer.h"
#include "support/temp_dir.h"

namespace mirval::ui {
namespace {

using namespace std::chrono_literals;

using test::BusPeer;
using Peer = BusPeer::Kind;

TEST(SessionBus, AsksEachAddressAsAClientTriesThem) {
  test::TempDir dir;
  const std::string answers = (dir / "answers").string();
  const std::string silent = (dir / "silent").string();
  const std::string closes = (dir / "closes").string();
  const std::string dashed = (dir / "a-b").string();  // written "a%2db" in the address
  const std::string abstract = "mirval-bus-test-" + std::to_string(::getpid());
  auto answering = BusPeer::unix_socket(Peer::Answers, answers);
  auto silence = BusPeer::unix_socket(Peer::Silent, silent);
  auto closing = BusPeer::unix_socket(Peer::Closes, closes);
  auto dashed_peer = BusPeer::unix_socket(Peer::Answers, dashed);
  auto abstract_peer = BusPeer::unix_socket(Peer::Answers, abstract, true);

  auto tcp_silence = BusPeer::loopback_tcp(Peer::Silent);
  const std::string tcp_port = std::to_string(tcp_silence->port());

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
