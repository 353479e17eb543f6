#include "app/demo_routing.h"
#include "app/demo_update_catch_up.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace mirval::app {
namespace {

TEST(DemoRouting, ReadsRoutesAndTheCertificateAuthority) {
  auto routing = parse_demo_routing(
      R"({"connect_to": ["game.example:443:127.0.0.1:8443", "old.example:443:127.0.0.1:9443"],)"
      R"( "ca_file": "/tmp/test-ca.pem"})");
  ASSERT_TRUE(routing) << routing.error();
  EXPECT_EQ(routing->connect_to,
            (std::vector<std::string>{"game.example:443:127.0.0.1:8443", "old.example:443:127.0.0.1:9443"}));
  EXPECT_EQ(routing->extra_ca_file, "/tmp/test-ca.pem");
}

TEST(DemoRouting, RefusesWhatIsNotARoutingFile) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"([])", "the routing is not an object"},
      {R"({"connect_to": [], "ca_file": "a", "proxy": "b"})", "unknown field \"proxy\""},
      {R"({"connect_to": []})", "ca_file"},
      {R"({"connect_to": [], "ca_file": ""})", "\"ca_file\" is empty"},
      {R"({"connect_to": "a:1:b:2", "ca_file": "a"})", "\"connect_to\" is not an array"},
      {R"({"connect_to": ["a:1:b"], "ca_file": "a"})", "entry 1 is not"},
      {R"({"connect_to": ["a:1:b:2", "a:1::2"], "ca_file": "a"})", "entry 2 is not"},
      {R"({"connect_to": ["a:1:b:2:3"], "ca_file": "a"})", "entry 1 is not"},
      {R"({"connect_to": ["a:1:b c:2"], "ca_file": "a"})", "entry 1 is not"},
      {R"({"connect_to": [7], "ca_file": "a"})", "entry 1 is not"},
      {R"({"ca_file": "a", "ca_file": "b", "connect_to": []})", "duplicate key"},
  };
  for (const auto& c : cases) {
    auto routing = parse_demo_routing(c.text);
    ASSERT_FALSE(routing) << c.text;
    EXPECT_NE(routing.error().find(c.error), std::string::npos) << c.text << " gave " << routing.error();
  }
}

#if !MIRVAL_DEMO_ROUTING
// Release builds and CI are built without the demo option: a routing file changes nothing.
TEST(DemoRouting, AProductBuildNeverReadsTheFile) {
  test::TempDir data;
  std::ofstream(data.path() / kDemoRoutingFileName)
      << R"({"connect_to": ["game.example:443:127.0.0.1:8443"], "ca_file": "/tmp/ca.pem"})";
  const net::HttpRouting routing = program_http_routing(data.path());
  EXPECT_TRUE(routing.connect_to.empty());
  EXPECT_TRUE(routing.extra_ca_file.empty());
}
#endif

// The demo's self-update check after its repair: asked for once, when the first check job
// has ended and no self-update check ran while the demo looked (the scheduled one met the
// job); the demo is settled once that check has ended too. Each row is a run of looks: "-" no
// job, "J" the check job, "U" the self-update job; the steps are W(ait), R(un the check) and
// S(ettled).
TEST(DemoUpdateCatchUp, RunsTheCheckOnceAfterARepairTheScheduledCheckMet) {
  struct Case {
    const char* looks;
    const char* steps;
  };
  const std::vector<Case> cases = {
      {"--JJJ-U-", "WWWWWRWS"},  // the repair outlasted the scheduled check: the demo runs it
      {"-JJ-UU-", "WWWRWWS"},
      {"JUUJJ-", "WWWWWS"},      // the scheduled check ran during the repair: nothing more
      {"JJ-JJ-", "WWRWWS"},      // whatever job follows the ask is waited for
      {"J-", "WR"},              // the asked check has not shown yet: no settling before it
      {"----", "WWWW"},          // no check job at all: nothing
      {"JU--", "WWSS"},          // settled stays settled
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.looks);
    DemoUpdateCatchUp catch_up;
    std::string steps;
    for (const char look : std::string(c.looks)) {
      switch (catch_up.observe(look != '-', look == 'U')) {
        case DemoUpdateCatchUp::Step::Wait: steps += 'W'; break;
        case DemoUpdateCatchUp::Step::RunCheck: steps += 'R'; break;
        case DemoUpdateCatchUp::Step::Settled: steps += 'S'; break;
      }
    }
    EXPECT_EQ(steps, c.steps);
  }
}

}  // namespace
}  // namespace mirval::app
