// Asking the X display before the toolkit connects: a real X server, and sockets that take
// the connection and never answer, hang up at once, or are not there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ui/x_display.h"
#include "support/bus_peer.h"
#include "support/child_process.h"
#include "support/event_limit.h"
#include "support/preload.h"
#include "support/probe_limit.h"
#include "support/scoped_variables.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace mirval::ui {
namespace {

using namespace std::chrono_literals;

using test::BusPeer;
using Peer = BusPeer::Kind;

// The display at a loopback port (6000 + its number).
std::string tcp_display(const std::string& host, const BusPeer& peer) {
  return host + ":" + std::to_string(peer.port() - 6000);
}

TEST(XDisplay, AsksTheDisplayAsTheToolkitsLibraryConnects) {
  const test::Xvfb server;
  ASSERT_TRUE(server.running()) << server.failure();
  const std::string number = server.display().substr(server.display().rfind(':') + 1);
  const int silent_number = test::unused_display_number(700 + ::getpid() % 200);
  const auto silent = BusPeer::unix_socket(Peer::Silent, "/tmp/.X11-unix/X" + std::to_string(silent_number), true);
  const auto tcp_silent = BusPeer::loopback_tcp(Peer::Silent);
  const auto tcp_closes = BusPeer::loopback_tcp(Peer::Closes);
  ASSERT_GT(tcp_silent->port(), 6000);
  ASSERT_GT(tcp_closes->port(), 6000);

  struct Case {
    std::string display;
    DisplayAnswer answer;
    bool waits = false;  // whether the answer takes the whole limit
  };
  const std::vector<Case> cases = {
      {":" + number, DisplayAnswer::Answered},
      {":" + number + ".0", DisplayAnswer::Answered},
      {"unix:" + number, DisplayAnswer::Answered},
      {"unix/:" + number, DisplayAnswer::Answered},
      {":" + std::to_string(silent_number), DisplayAnswer::Silent, true},
      {":" + std::to_string(silent_number) + ".0", DisplayAnswer::Silent, true},
      {tcp_display("127.0.0.1", *tcp_silent), DisplayAnswer::Silent, true},
      {tcp_display("tcp/127.0.0.1", *tcp_silent), DisplayAnswer::Silent, true},
      {tcp_display("localhost", *tcp_silent), DisplayAnswer::Silent, true},
      // A hang-up before any answer, again on the second try: the library's connection
      // fails at once.
      {tcp_display("127.0.0.1", *tcp_closes), DisplayAnswer::Refused},
      // Nothing there, or no display name at all: the library fails at once too.
      {":" + std::to_string(test::unused_display_number(silent_number + 1)), DisplayAnswer::Refused},
      {"", DisplayAnswer::Refused},
      {"garbage", DisplayAnswer::Refused},
      {":x", DisplayAnswer::Refused},
      {":0.", DisplayAnswer::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    test::ask_within_probe_limit(c.waits, [&](std::chrono::milliseconds limit) {
      const DisplayReply reply = ask_display(c.display, limit);
      EXPECT_EQ(reply.answer, c.answer);
      EXPECT_EQ(reply.connection.open(), c.answer == DisplayAnswer::Answered);
    });
  }
  // A peer counts a connection once its thread has taken it, which a loaded machine may let
  // happen after the client has moved on.
  const auto taken = [](const BusPeer& peer) {
    const auto deadline = std::chrono::steady_clock::now() + test::kEventLimit;
    while (peer.connections() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return peer.connections();
  };
  EXPECT_EQ(taken(*silent), 2u);
  EXPECT_EQ(taken(*tcp_closes), 2u);  // a connection dropped unanswered is tried once more
}

// One entry of an authority file, as the session's tools write it: family, address, display
// number, the authorization's name and its data, each length first (two bytes, high first).
struct AuthorityEntry {
  std::uint16_t family;
  std::string address;
  std::string number;
  std::string name;
  std::string data;
};

constexpr std::uint16_t kFamilyLocal = 256;

void write_authority(const std::filesystem::path& file, const std::vector<AuthorityEntry>& entries) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const auto u16 = [&out](std::size_t value) {
    out.put(static_cast<char>(value >> 8 & 0xff));
    out.put(static_cast<char>(value & 0xff));
  };
  for (const AuthorityEntry& entry : entries) {
    u16(entry.family);
    for (const std::string* text : {&entry.address, &entry.number, &entry.name, &entry.data}) {
      u16(text->size());
      out << *text;
    }
  }
}

// A server that wants a cookie: the check sends the cookie the library would send, and its
// refusal says the launcher has no access. Where the library would send an
// "XDM-AUTHORIZATION-1" instead (it prefers that to a cookie, wherever the entry stands in the
// file), the check cannot send the same, and a refusal of what it could send says nothing of
// the library's chance: the display counts as answering, with no connection held, and the
// toolkit's own connection decides.
TEST(XDisplay, SendsTheAuthorizationTheLibraryWouldAndTrustsNoRefusalOfAnother) {
  const test::TempDir auth;
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string cookie(16, '\x5a');
  const std::string wrong(16, '\x33');
  const std::string xdm_key(16, '\x77');
  write_authority(auth / "server", {{kFamilyLocal, host, "0", "MIT-MAGIC-COOKIE-1", cookie}});
  const test::Xvfb server({.auth_file = (auth / "server").string()});
  ASSERT_TRUE(server.running()) << server.failure();
  const std::string number = server.display().substr(server.display().rfind(':') + 1);
  const std::string other_number = std::to_string(std::stoi(number) + 1);
  const auto entry = [&](const std::string& name, const std::string& data, const std::string& on = {}) {
    return AuthorityEntry{kFamilyLocal, host, on.empty() ? number : on, name, data};
  };

  struct Case {
    const char* what;
    std::vector<AuthorityEntry> entries;
    DisplayAnswer answer;
    bool held;  // whether the check holds the connection it was served on
  };
  const std::vector<Case> cases = {
      {"the server's cookie", {entry("MIT-MAGIC-COOKIE-1", cookie)}, DisplayAnswer::Answered, true},
      {"another cookie", {entry("MIT-MAGIC-COOKIE-1", wrong)}, DisplayAnswer::Denied, false},
      {"no entry", {}, DisplayAnswer::Denied, false},
      {"an XDM entry, then another cookie",
       {entry("XDM-AUTHORIZATION-1", xdm_key), entry("MIT-MAGIC-COOKIE-1", wrong)},
       DisplayAnswer::Answered,
       false},
      {"another cookie, then an XDM entry",
       {entry("MIT-MAGIC-COOKIE-1", wrong), entry("XDM-AUTHORIZATION-1", xdm_key)},
       DisplayAnswer::Answered,
       false},
      {"an XDM entry alone", {entry("XDM-AUTHORIZATION-1", xdm_key)}, DisplayAnswer::Answered, false},
      {"an XDM entry for another display, then another cookie",
       {entry("XDM-AUTHORIZATION-1", xdm_key, other_number), entry("MIT-MAGIC-COOKIE-1", wrong)},
       DisplayAnswer::Denied,
       false},
  };
  test::ScopedVariables variables;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_authority(auth / "client", c.entries);
    variables.set("XAUTHORITY", (auth / "client").string());
    test::ask_within_probe_limit(false, [&](std::chrono::milliseconds limit) {
      const DisplayReply reply = ask_display(server.display(), limit);
      EXPECT_EQ(reply.answer, c.answer);
      EXPECT_EQ(reply.connection.open(), c.held);
    });
  }
}

// A display on a host whose name the resolver never answers for: the lookup is bounded by
// the same limit, and the display is silent at it. The lookup is the system's own, held for
// that one name by a library preloaded into a copy of this test.
TEST(XDisplay, LooksUpAHostNameWithinTheSameLimit) {
  if (const char* host = std::getenv("MIRVAL_SLOW_LOOKUP_HOST")) {
    test::ask_within_probe_limit(true, [&](std::chrono::milliseconds limit) {
      EXPECT_EQ(ask_display(std::string(host) + ":0", limit).answer, DisplayAnswer::Silent);
    });
    return;
  }
  const test::TempDir dir;
  const std::filesystem::path began = dir / "lookup-began";
  test::ChildProcess copy(std::filesystem::read_symlink("/proc/self/exe"),
                          {"--gtest_filter=XDisplay.LooksUpAHostNameWithinTheSameLimit"},
                          {test::preload_entry(MIRVAL_SLOW_LOOKUP_LIBRARY), "MIRVAL_SLOW_LOOKUP_HOST=display.stalls.invalid",
                           "MIRVAL_SLOW_LOOKUP_MS=60000", "MIRVAL_SLOW_LOOKUP_MARK=" + began.string()});
  const int code = copy.wait();
  EXPECT_EQ(code, 0) << copy.read_remaining_output() << copy.read_error();
  EXPECT_TRUE(std::filesystem::exists(began)) << "the host name was not looked up";
}

// Only a display the toolkit will connect to is asked; a silent one ends the start with
// words that name it, and so does one that refuses the connection, where the toolkit would
// abort, unless the toolkit has a further platform to take.
TEST(XDisplay, TheStartEndsOnASilentOrRefusingDisplayTheToolkitWillUse) {
  const int number = test::unused_display_number(700 + ::getpid() % 200);
  const auto silent = BusPeer::unix_socket(Peer::Silent, "/tmp/.X11-unix/X" + std::to_string(number), true);
  const std::string display = ":" + std::to_string(number);
  const std::string refusing = ":" + std::to_string(test::unused_display_number(number + 1));
  const std::string silent_words = "Дисплей " + display + " не отвечает: окно лаунчера открыть нельзя";
  const std::string refused_words = "Дисплей " + refusing + " недоступен: окно лаунчера открыть нельзя";
  const std::string no_display_words = "Дисплей не задан: окно лаунчера открыть нельзя";
  struct Case {
    std::optional<std::string> platform;
    std::optional<std::string> display;
    std::string words;  // empty: the start goes on
  };
  const std::vector<Case> cases = {
      {std::nullopt, display, silent_words},
      {"", display, silent_words},
      {"xcb", display, silent_words},
      {"xcb:no-shm", display, silent_words},
      {"xcb;offscreen", display, silent_words},
      {"offscreen", display, ""},
      {"wayland;xcb", display, ""},
      // No display named: the toolkit would abort; the start ends in words, unless the
      // toolkit has another platform to take.
      {std::nullopt, std::nullopt, no_display_words},
      {"", "", no_display_words},
      {"xcb", std::nullopt, no_display_words},
      {"xcb:no-shm", "", no_display_words},
      {"xcb;offscreen", std::nullopt, ""},
      {"offscreen", std::nullopt, ""},
      {std::nullopt, refusing, refused_words},
      {"xcb", refusing, refused_words},
      {"xcb:no-shm", refusing, refused_words},
      {"xcb", "garbage", "Дисплей garbage недоступен: окно лаунчера открыть нельзя"},
      {"xcb;offscreen", refusing, ""},  // the toolkit takes the next platform
      {"offscreen", refusing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform.value_or("(unset)") + ", " + c.display.value_or("(unset)"));
    const test::UnsetVariables variables{"DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY"};
    if (c.platform) ::setenv("QT_QPA_PLATFORM", c.platform->c_str(), 1);
    if (c.display) ::setenv("DISPLAY", c.display->c_str(), 1);
    const auto checked = check_x_display(300ms);
    EXPECT_EQ(checked.has_value(), c.words.empty());
    if (!checked) {
      EXPECT_EQ(checked.error(), c.words);
    }
  }
}

}  // namespace
}  // namespace mirval::ui
