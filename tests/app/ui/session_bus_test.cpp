// Asking the session bus before the toolkit connects: real sockets that hold the whole
// conversation, answer the Hello and then no call, authenticate and then fall silent, take
// the connection and stay silent, close at once, or never take it (a full listen queue).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/ui/session_bus.h"
#include "support/bus_peer.h"
#include "support/child_process.h"
#include "support/probe_limit.h"
#include "support/scoped_variables.h"
#include "support/temp_dir.h"

namespace mirval::ui {
namespace {

using namespace std::chrono_literals;

using test::BusPeer;
using Peer = BusPeer::Kind;

// The exchanges of a client's conversation up to the toolkit's first calls: the
// authentication, the question about passing descriptors (on a unix socket), the Hello, and
// then the tray icon's and the bridge's six calls on the session bus, or the bridge's one
// registration on the accessibility bus.
std::size_t exchanges(bool unix_socket, BusRole role) {
  return 1 + (unix_socket ? 1 : 0) + 1 + (role == BusRole::Session ? 6 : 1);
}

// The probe's rule, seen from the bus's side: each exchange waits for its answer, and a bus
// is given up before the limit only once its slowest answer so far, taken for every exchange
// still to come, would carry the sum past the limit. The probe saw each answer take no longer
// than from the bus's answer before (or the start) to its next question (or the probe's
// return); an early end is the rule's only where even those longest answers let it.
test::EarlyEnd by_the_pace_of(const BusPeer& peer, std::size_t exchanges) {
  return [&peer, exchanges](std::chrono::steady_clock::time_point started,
                            std::chrono::steady_clock::time_point returned, std::chrono::milliseconds limit) {
    const std::vector<BusPeer::Exchange> seen = peer.exchanges();
    if (seen.empty() || seen.size() >= exchanges) return false;
    std::chrono::steady_clock::duration slowest{};
    for (std::size_t i = 0; i < seen.size(); ++i) {
      if (!seen[i].answered) return false;  // a question asked is waited for to the end
      const auto since = i == 0 ? started : *seen[i - 1].answered;
      const auto until = i + 1 < seen.size() ? seen[i + 1].asked : returned;
      slowest = std::max(slowest, until - since);
    }
    const auto left = static_cast<std::chrono::steady_clock::rep>(exchanges - seen.size());
    return returned + slowest * left > started + limit;
  };
}

TEST(SessionBus, AsksEachAddressAsAClientTriesThem) {
  test::TempDir dir;
  const std::string answers = (dir / "answers").string();
  const std::string silent = (dir / "silent").string();
  const std::string no_hello = (dir / "no-hello").string();
  const std::string hello_only = (dir / "hello-only").string();
  const std::string full = (dir / "full").string();
  const std::string closes = (dir / "closes").string();
  const std::string dashed = (dir / "a-b").string();  // written "a%2db" in the address
  const std::string abstract = "mirval-bus-test-" + std::to_string(::getpid());
  auto answering = BusPeer::unix_socket(Peer::Answers, answers);
  auto silence = BusPeer::unix_socket(Peer::Silent, silent);
  auto no_hello_peer = BusPeer::unix_socket(Peer::NoHello, no_hello);
  auto hello_only_peer = BusPeer::unix_socket(Peer::HelloOnly, hello_only);
  auto full_peer = BusPeer::unix_socket(Peer::Full, full);
  auto closing = BusPeer::unix_socket(Peer::Closes, closes);
  auto dashed_peer = BusPeer::unix_socket(Peer::Answers, dashed);
  auto abstract_peer = BusPeer::unix_socket(Peer::Answers, abstract, true);

  auto tcp_silence = BusPeer::loopback_tcp(Peer::Silent);
  const std::string tcp_port = std::to_string(tcp_silence->port());
  auto tcp_answers = BusPeer::loopback_tcp(Peer::Answers);
  auto tcp_no_hello = BusPeer::loopback_tcp(Peer::NoHello);
  auto tcp_hello_only = BusPeer::loopback_tcp(Peer::HelloOnly);

  struct Case {
    std::string addresses;
    SessionBusAnswer answer;
    bool waits = false;  // whether the answer takes the whole limit
    BusRole role = BusRole::Session;
    const BusPeer* paced = nullptr;  // the bus whose slow answers may end the wait sooner
  };
  const std::string missing = "unix:path=" + (dir / "missing").string();
  const std::vector<Case> cases = {
      {"unix:path=" + answers + ",guid=0123", SessionBusAnswer::Answered},
      {"unix:path=" + silent, SessionBusAnswer::Silent, true},
      {"unix:path=" + no_hello, SessionBusAnswer::Silent, true, BusRole::Session, no_hello_peer.get()},
      // The Hello answered and then none of the toolkit's first calls: the tray icon and the
      // window would each wait for them, and the accessibility bridge for its registration.
      {"unix:path=" + hello_only, SessionBusAnswer::Silent, true, BusRole::Session, hello_only_peer.get()},
      {"tcp:host=127.0.0.1,port=" + std::to_string(tcp_hello_only->port()), SessionBusAnswer::Silent, true,
       BusRole::Session, tcp_hello_only.get()},
      {"unix:path=" + hello_only, SessionBusAnswer::Silent, true, BusRole::Accessibility, hello_only_peer.get()},
      {"unix:path=" + full, SessionBusAnswer::Silent, true},
      // A client's connect waits in the full queue and never comes to the next address.
      {"unix:path=" + full + ";unix:path=" + answers, SessionBusAnswer::Silent, true},
      {"unix:path=" + closes, SessionBusAnswer::Refused},
      {missing + ";unix:path=" + answers, SessionBusAnswer::Answered},
      {missing + ";unix:path=" + silent, SessionBusAnswer::Silent, true},
      {"unix:path=" + (dir / "a%2db").string(), SessionBusAnswer::Answered},
      {"unix:abstract=" + abstract, SessionBusAnswer::Answered},
      {"tcp:host=127.0.0.1,port=" + std::to_string(tcp_answers->port()) + ",family=ipv4", SessionBusAnswer::Answered},
      {"tcp:host=127.0.0.1,port=" + tcp_port, SessionBusAnswer::Silent, true},
      {"tcp:host=127.0.0.1,port=" + std::to_string(tcp_no_hello->port()), SessionBusAnswer::Silent, true,
       BusRole::Session, tcp_no_hello.get()},
      // Kinds and host names the toolkit would try with no bound of ours: silent at once.
      {"tcp:host=localhost,port=" + tcp_port, SessionBusAnswer::Silent},
      {"tcp:port=" + tcp_port, SessionBusAnswer::Silent},  // the library's default host is a name
      {"unixexec:path=/bin/cat", SessionBusAnswer::Silent},
      {missing + ";nonce-tcp:host=127.0.0.1,port=" + tcp_port, SessionBusAnswer::Silent},
      {"autolaunch:", SessionBusAnswer::Silent},
      {"unix:path=" + answers + ";unixexec:path=/bin/cat", SessionBusAnswer::Answered},
      {missing, SessionBusAnswer::Refused},
      {"tcp:host=127.0.0.1", SessionBusAnswer::Refused},  // no port: refused at once
      {"unix:path=%zz", SessionBusAnswer::Refused},
      {"", SessionBusAnswer::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addresses);
    const bool unix_socket = c.addresses.starts_with("unix:");
    test::ask_within_probe_limit(
        c.waits, [&](std::chrono::milliseconds limit) { EXPECT_EQ(ask_session_bus(c.addresses, limit, c.role), c.answer); },
        c.paced ? by_the_pace_of(*c.paced, exchanges(unix_socket, c.role)) : test::EarlyEnd());
  }
  // The first line is the one every client sends: the credentials byte and EXTERNAL with the
  // user id's digits in hexadecimal; the Hello that followed was a well-formed one.
  std::string uid_hex;
  for (const char digit : std::to_string(::getuid())) uid_hex += fmt::format("{:02x}", static_cast<unsigned>(digit));
  EXPECT_EQ(answering->first_line(), std::string(1, '\0') + "AUTH EXTERNAL " + uid_hex + "\r\n");
  EXPECT_TRUE(answering->hello_called());
  EXPECT_TRUE(tcp_answers->hello_called());
  // The toolkit's first calls were asked after the Hello, the tray icon's, then the bridge's,
  // each once the one before had its answer: a bus that answers none is asked the first only
  // (or none, where its answers before were slow enough to give it up first).
  const std::vector<std::string> first_calls = {"Introspect", "GetNameOwner", "Get", "NameHasOwner", "Get", "Get"};
  EXPECT_EQ(tcp_answers->calls(), first_calls);
  EXPECT_FALSE(tcp_answers->calls_overlapped());
  const std::vector<std::string> unanswered_calls = tcp_hello_only->calls();
  EXPECT_LE(unanswered_calls.size(), 1u);
  EXPECT_EQ(unanswered_calls, std::vector<std::string>(first_calls.begin(), first_calls.begin() + unanswered_calls.size()));
}

// A bus that answers everything, each answer after 2 s: the toolkit would wait for its
// exchanges one after another, far past the start's limit of 5 s in all. The probe makes
// them the same way and gives the bus up as soon as the answers so far show that the rest
// cannot fit, before the limit and before any of the toolkit's calls; a bus that answers at
// once is asked them all, one after another. The same on the accessibility bus.
TEST(SessionBus, JudgesABusByTheSumOfItsAnswersOneAfterAnother) {
  test::TempDir dir;
  for (const BusRole role : {BusRole::Session, BusRole::Accessibility}) {
    SCOPED_TRACE(role == BusRole::Session ? "session bus" : "accessibility bus");
    const auto slow = BusPeer::unix_socket(Peer::Slow, (dir / "slow").string());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ask_session_bus("unix:path=" + (dir / "slow").string(), 5s, role), SessionBusAnswer::Silent);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, BusPeer::kSlowAnswer);
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(slow->hello_called());
    EXPECT_EQ(slow->calls(), std::vector<std::string>{});

    const auto answering = BusPeer::unix_socket(Peer::Answers, (dir / "answers").string());
    EXPECT_EQ(ask_session_bus("unix:path=" + (dir / "answers").string(), 20s, role), SessionBusAnswer::Answered);
    EXPECT_EQ(answering->calls().size(), role == BusRole::Session ? 6u : 1u);
    EXPECT_FALSE(answering->calls_overlapped());
    std::filesystem::remove(dir / "slow");
    std::filesystem::remove(dir / "answers");
  }
}

// A real bus, where the system has one to start: the conversation, the question about
// passing descriptors and the Hello included, is the one it expects.
TEST(SessionBus, ARealBusAnswers) {
  const std::filesystem::path daemon = "/usr/bin/dbus-daemon";
  if (!std::filesystem::exists(daemon)) GTEST_SKIP() << "no dbus-daemon on this system";
  test::TempDir dir;
  test::ChildProcess bus(daemon,
                         {"--session", "--nofork", "--print-address", "--address=unix:path=" + (dir / "bus").string()});
  std::string address = bus.read_output_line();  // printed once it listens
  while (address.ends_with('\n')) address.pop_back();
  ASSERT_FALSE(address.empty()) << bus.read_error();
  EXPECT_EQ(ask_session_bus(address, 20s), SessionBusAnswer::Answered);
}

// The variables the toolkit's library reads, put back as they were with the test.
struct BusVariables : test::UnsetVariables {
  BusVariables() : UnsetVariables({"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "AT_SPI_BUS_ADDRESS"}) {}
};

// The start asks the buses the toolkit would use, wherever their addresses come from, and
// names every bus that did not answer unusable, the one the library would start included.
TEST(SessionBus, NamesEveryUnansweredBusUnusable) {
  test::TempDir dir;
  const std::filesystem::path runtime = dir / "run,time;%";  // written escaped in an address
  std::filesystem::create_directory(runtime);
  const std::string answers = "unix:path=" + (dir / "answers").string();
  const std::string no_hello = "unix:path=" + (dir / "no-hello").string();
  auto answering = BusPeer::unix_socket(Peer::Answers, (dir / "answers").string());
  auto no_hello_peer = BusPeer::unix_socket(Peer::NoHello, (dir / "no-hello").string());
  const std::string hello_only = "unix:path=" + (dir / "hello-only").string();
  auto hello_only_peer = BusPeer::unix_socket(Peer::HelloOnly, (dir / "hello-only").string());
  // Beside a bus that answers, whose limit they share: silent a while, then hanging up, so
  // that the limit can be one that a loaded machine cannot reach by slowness alone.
  const std::string no_hello_hangs_up = "unix:path=" + (dir / "no-hello-hangs-up").string();
  const std::string hello_only_hangs_up = "unix:path=" + (dir / "hello-only-hangs-up").string();
  auto no_hello_hanging_up = BusPeer::unix_socket(Peer::NoHello, (dir / "no-hello-hangs-up").string());
  auto hello_only_hanging_up = BusPeer::unix_socket(Peer::HelloOnly, (dir / "hello-only-hangs-up").string());
  for (BusPeer* peer : {no_hello_hanging_up.get(), hello_only_hanging_up.get()}) peer->hang_up_when_silent_for(300ms);
  struct Case {
    std::optional<std::string> address;
    std::optional<Peer> runtime_bus;  // a bus at "$XDG_RUNTIME_DIR/bus"
    bool avoided;
    std::optional<std::string> accessibility = std::nullopt;  // AT_SPI_BUS_ADDRESS
    bool accessibility_avoided = false;
  };
  const std::vector<Case> cases = {
      {answers, std::nullopt, false},
      {no_hello, Peer::Answers, true},
      {hello_only, Peer::Answers, true},
      {std::nullopt, Peer::HelloOnly, true},
      {"unixexec:path=/bin/cat", Peer::Answers, true},
      {std::nullopt, Peer::Answers, false},
      {"", Peer::Answers, false},  // an empty variable names no bus
      {std::nullopt, Peer::NoHello, true},
      {std::nullopt, Peer::Closes, true},
      {std::nullopt, std::nullopt, true},  // the library would start a bus of its own
      {answers, std::nullopt, false, answers, false},
      {answers, std::nullopt, false, no_hello_hangs_up, true},
      {answers, std::nullopt, false, hello_only_hangs_up, true},  // where the bridge waits for its registration
      {no_hello, std::nullopt, true, "tcp:host=localhost,port=1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address.value_or("(unset)") + (c.runtime_bus ? " with a runtime bus" : "") + ", " +
                 c.accessibility.value_or("(unset)"));
    const BusVariables variables;
    if (c.address) ::setenv("DBUS_SESSION_BUS_ADDRESS", c.address->c_str(), 1);
    if (c.accessibility) ::setenv("AT_SPI_BUS_ADDRESS", c.accessibility->c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    std::unique_ptr<BusPeer> runtime_bus;
    if (c.runtime_bus) runtime_bus = BusPeer::unix_socket(*c.runtime_bus, (runtime / "bus").string());
    // Where a bus answers, a limit that a loaded machine cannot reach by slowness alone.
    const bool avoided = c.avoided || c.accessibility_avoided;
    EXPECT_EQ(avoid_unanswered_session_bus(c.avoided ? 500ms : 20s), avoided);
    const auto expect_variable = [](const char* name, const std::optional<std::string>& before, bool named_unusable) {
      const char* after = std::getenv(name);
      if (named_unusable) {
        ASSERT_NE(after, nullptr) << name;
        EXPECT_NE(std::optional<std::string>(after), before) << name;
        // Of no kind a client knows or the start would ask: refused at once, not waited for.
        EXPECT_EQ(ask_session_bus(after, 500ms), SessionBusAnswer::Silent) << name;
      } else {
        EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, before) << name;
      }
    };
    expect_variable("DBUS_SESSION_BUS_ADDRESS", c.address, c.avoided);
    expect_variable("AT_SPI_BUS_ADDRESS", c.accessibility, c.accessibility_avoided);
    runtime_bus.reset();
    std::filesystem::remove(runtime / "bus");
  }
}

}  // namespace
}  // namespace mirval::ui
