// A name lookup that hangs, preloaded into real processes: the check job on the command line
// (demo_check) fetching its manifest, and keelhaul fetching its feed and its package. The
// connect limit counts the lookup, and a cancel ends the run without waiting for it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/net/service_hosts.h"
#include "support/event_limit.h"
#include "support/child_process.h"
#include "support/https_server/https_test_server.h"
#include "support/preload.h"
#include "support/signing/signing.h"
#include "support/temp_dir.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kSlowHost = "slow-lookup.test";
constexpr auto kLookup = 30s;
// What a loaded machine (and the sanitizers) may add to a limit: the start of the process,
// the job's set-up and the report of the failure. A limit that missed the lookup shows as
// its 30 s.
constexpr auto kSlack = test::kLoadAllowance;

double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

struct Command {
  std::string name;
  fs::path program;
  std::vector<std::string> args;
  int signal;          // how the run is cancelled: the check takes SIGINT, keelhaul is ended
  int cancelled_code;  // the exit code of a cancelled run
  std::string failure;  // in the output of a run whose connect limit passed
};

class SlowLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(proxy);
    fs::create_directories(dir / "client");
    server.add_file("/launcher-updates/latest.yml", test::latest_yml(feed));
  }

  std::vector<Command> commands() const {
    const std::vector<std::string> keelhaul_common = {
        "--stdio-handoff", "--launcher-exe", (dir / "brightgate").string(), "--install-dir", dir.path().string(),
        "--current-version", "0.1.5", "--public-key-blob", key.public_key_blob_base64()};
    auto keelhaul = [&](std::string feed_url) {
      std::vector<std::string> args = keelhaul_common;
      args.insert(args.end(), {"--feed-url", std::move(feed_url)});
      return args;
    };
    const std::string connect_to = std::string(net::service_web_host()) + ":443:" + std::string(kSlowHost) + ":443";
    return {
        {"check's manifest", MIRVAL_DEMO_CHECK, {(dir / "client").string(), "--connect-to", connect_to}, SIGINT,
         130, "Превышено время ожидания ответа от сервера"},
        {"keelhaul's feed", MIRVAL_KEELHAUL, keelhaul("https://" + std::string(kSlowHost) + "/latest.yml"), SIGTERM,
         128 + SIGTERM, R"({"status":"error","message":"connection timed out"})"},
        {"keelhaul's package", MIRVAL_KEELHAUL,
         keelhaul("https://127.0.0.1:" + std::to_string(server.port()) + "/launcher-updates/latest.yml"), SIGTERM,
         128 + SIGTERM, R"({"status":"error","message":"connection timed out"})"},
    };
  }

  // The child's environment: the slow lookup preloaded, and the connect limit when given.
  std::vector<std::string> environment(std::optional<milliseconds> connect_limit) const {
    std::vector<std::string> env = {
        test::preload_entry(MIRVAL_SLOW_LOOKUP_LIBRARY),
        "MIRVAL_SLOW_LOOKUP_HOST=" + std::string(kSlowHost),
        "MIRVAL_SLOW_LOOKUP_MS=" + std::to_string(milliseconds(kLookup).count()),
        "MIRVAL_SLOW_LOOKUP_MARK=" + mark().string(),
        "LOCALAPPDATA=" + (dir / "local").string(),
        "SSL_CERT_FILE=" + test::TestCertificates::ca_file().string(),
    };
    if (connect_limit) env.push_back("MIRVAL_TEST_CONNECT_LIMIT_MS=" + std::to_string(connect_limit->count()));
    return env;
  }

  fs::path mark() const { return dir / "lookup-began"; }

  // Waits until the slow lookup has begun (or the child has ended).
  bool lookup_began(test::ChildProcess& child) {
    const auto deadline = Clock::now() + 60s;
    while (!fs::exists(mark())) {
      if (child.ended() || Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  test::TempDir dir;
  test::HttpsTestServer server;
  const test::SigningKey& key = test::SigningKey::shared();
  updater::UpdateFeed feed = test::make_signed_feed(
      key, std::string(4096, 'p'), "0.2.0",
      "https://" + std::string(kSlowHost) + ":" + std::to_string(server.port()) + "/packages/brightgate-0.2.0.exe");
};

// With a lookup that takes 30 s, each request fails once its connect limit has passed.
TEST_F(SlowLookup, TheConnectLimitCountsTheLookup) {
  constexpr milliseconds kLimit = 1500ms;
  for (const Command& command : commands()) {
    SCOPED_TRACE(command.name);
    fs::remove(mark());
    const auto started = Clock::now();
    test::ChildProcess child(command.program, command.args, environment(kLimit));
    child.close_input();
    const int code = child.wait();
    const auto took = Clock::now() - started;
    const std::string out = child.read_remaining_output();
    EXPECT_EQ(code, 1) << out << child.read_error();
    EXPECT_TRUE(fs::exists(mark())) << "the slow name was never looked up";
    EXPECT_NE(out.find(command.failure), std::string::npos) << out;
    EXPECT_GE(took, kLimit);
    EXPECT_LT(took, kLimit + kSlack) << seconds(took) << " s";
  }
}

// A cancel while the name is being looked up ends the run within a second.
TEST_F(SlowLookup, ACancelDuringTheLookupEndsTheRunWithinASecond) {
  for (const Command& command : commands()) {
    SCOPED_TRACE(command.name);
    fs::remove(mark());
    test::ChildProcess child(command.program, command.args, environment(std::nullopt));
    child.close_input();
    ASSERT_TRUE(lookup_began(child)) << child.read_error();
    std::this_thread::sleep_for(300ms);  // well inside the lookup
    const auto signalled = Clock::now();
    child.signal(command.signal);
    const int code = child.wait();
    const auto took = Clock::now() - signalled;
    EXPECT_EQ(code, command.cancelled_code) << child.read_remaining_output() << child.read_error();
    EXPECT_LT(took, 1s + kSlack) << seconds(took) << " s";  // a missed cancel waits out the 30 s
  }
}

// The product's own connect limit of 10 s holds against the 30 s lookup.
TEST_F(SlowLookup, TheRealConnectLimitOfTenSecondsHolds) {
  const Command check = commands().front();
  const auto started = Clock::now();
  test::ChildProcess child(check.program, check.args, environment(std::nullopt));
  child.close_input();
  const int code = child.wait();
  const auto took = Clock::now() - started;
  const std::string out = child.read_remaining_output();
  EXPECT_EQ(code, 1) << out << child.read_error();
  EXPECT_NE(out.find(check.failure), std::string::npos) << out;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 10s + kSlack) << seconds(took) << " s";
}

}  // namespace
}  // namespace mirval
