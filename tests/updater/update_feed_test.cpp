#include "updater/update_feed.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/signing/signing.h"
#include "updater/updater_context.h"
#include "updater/local_http.h"

namespace mirval::updater {
namespace {

UpdateFeed sample_feed() {
  return UpdateFeed{"0.1.6", "x86_64-pc-windows-msvc", "https://updates.example/brightgate.exe", 1234,
                    std::string(64, 'a'), "a2V5|c2ln"};
}

const char kYamlRecord[] =
    "korundLauncher:\n  version: 0.1.6\n  architecture: x86_64-pc-windows-msvc\n"
    "  url: https://updates.example/brightgate.exe\n  size: 1234\n"
    "  hash: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n  signature: a2V5|c2ln\n";

TEST(RequireHttpsUrl, AcceptsOnlyHttpsWithoutCredentials) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://updates.example/launcher-updates/latest.yml", true},
      {"HTTPS://updates.example/latest.yml", true},
      {"https://updates.example:8443/x?y=1#z", true},
      {"http://updates.example/latest.yml", false},
      {"ftp://updates.example/latest.yml", false},
      {"https://user@updates.example/latest.yml", false},
      {"https://user:secret@updates.example/latest.yml", false},
      {"https://:secret@updates.example/latest.yml", false},
  };
  for (const Case& c : cases) {
    auto result = require_https_url(c.url);
    EXPECT_EQ(result.has_value(), c.ok) << c.url;
    if (!result && std::string_view(c.url).starts_with("h")) {
      EXPECT_EQ(result.error().text(), "HTTPS URL without credentials required") << c.url;
    }
  }
  auto garbage = require_https_url("not a url at all");
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().text(), "HTTPS URL without credentials required");
}

TEST(SharedManifest, ReadsTheRecordOrNothing) {
  auto full = parse_shared_manifest(std::string("version: 3.0.1\nfiles: []\n") + kYamlRecord);
  ASSERT_TRUE(full) << full.error().text();
  ASSERT_TRUE(full->has_value());
  EXPECT_EQ(**full, sample_feed());

  auto with_bom = parse_shared_manifest(std::string("\xEF\xBB\xBFversion: 1\n") + kYamlRecord);
  ASSERT_TRUE(with_bom && with_bom->has_value());

  for (const char* nothing : {"version: 1.0.0\n", "version: 1.0.0\nkorundLauncher: null\n", "version: 1\nkorundLauncher:\n"}) {
    auto result = parse_shared_manifest(nothing);
    ASSERT_TRUE(result) << nothing << result.error().text();
    EXPECT_FALSE(result->has_value()) << nothing;
  }
}

TEST(SharedManifest, RefusesBrokenDocuments) {
  const std::string record = kYamlRecord;
  const std::string cases[] = {
      "",                                                        // no document
      "version: 1\n---\nversion: 2\n",                           // two documents
      "just a scalar\n",                                         // top level not a mapping
      record,                                                    // "version" missing
      "version: {a: 1}\n" + record,                              // "version" a mapping
      "version: [1]\n" + record,                                 // "version" a sequence
      "version: 1\nversion: 2\n" + record,                       // duplicate top-level key
      "version: 1\n" + record + "  size: 1234\n",                // duplicate record key
      "version: 1\nkorundLauncher: 5\n",                         // record neither null nor mapping
      "version: 1\nkorundLauncher:\n  version: 0.1.6\n",         // record incomplete
      "version: 1\n" + std::string(kYamlRecord).replace(record.find("1234"), 4, "'1234'"),  // quoted size
      "version: 1\n" + std::string(kYamlRecord).replace(record.find("1234"), 4, "-1"),      // negative size
      "version: 1\n" + std::string(kYamlRecord).replace(record.find("1234"), 4, "18446744073709551616"),
      "version: 1\n" + std::string(kYamlRecord).replace(record.find("1234"), 4, "0x10"),
      "version: 1\n" + std::string(kYamlRecord).replace(record.find("a2V5|c2ln"), 9, "[x]"),  // text not scalar
      "version: 1\nkey: [unclosed\n",                            // not YAML
  };
  for (const std::string& body : cases) {
    auto result = parse_shared_manifest(body);
    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().message(), "invalid shared update manifest") << body;
    ASSERT_NE(result.error().cause(), nullptr);
  }
  auto big = parse_shared_manifest(std::string(kMaxFeedBytes + 1, '#'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "update manifest exceeds limit");
}

// `l0: &l0 [x, x, ...]`, `l1: &l1 [*l0, *l0, ...]`, ...: each level ten times the one before.
std::string alias_fan_out(int levels) {
  std::string body = "version: 1\n";
  for (int level = 0; level < levels; ++level) {
    std::string item = level == 0 ? "x" : "*l" + std::to_string(level - 1);
    body += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + item;
    for (int i = 1; i < 10; ++i) body += "," + item;
    body += "]\n";
  }
  return body;
}

// An alias whose anchor holds `nodes` nodes: a sequence and its items.
std::string alias_of_nodes(int nodes) {
  std::string items = "x";
  for (int i = 2; i < nodes; ++i) items += ",x";
  return "version: 1\nbig: &b [" + items + "]\nagain: *b\n";
}

long proc_status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return -1;
}

std::chrono::microseconds thread_cpu_time() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

TEST(SharedManifest, HostileInputsFailFastInLittleMemory) {
  std::string deep = "version: 1\nkey: ";
  for (int i = 0; i < 100'000; ++i) deep += "[";
  const std::string cases[] = {
      "version: 1\nkorundLauncher: &a [*a]\n",  // an alias inside its own anchor
      "version: 1\nkorundLauncher: &a {k: [x, *a]}\n",
      ",a",
      "\"a\",\"b\"",
      "---\n,\n",
      "version: 1\n---\n,",
      alias_fan_out(9),
      alias_fan_out(40),
      "version: 1\nkorundLauncher: *nowhere\n",  // an alias before any anchor
      deep,
  };
  for (const std::string& body : cases) {
    // The peak resident size, reset here, shows what reading the input took.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long resident_before = proc_status_kib("VmRSS:");
    const auto cpu_before = thread_cpu_time();
    auto result = parse_shared_manifest(body);
    const auto cpu = thread_cpu_time() - cpu_before;
    const long peak_growth = proc_status_kib("VmHWM:") - resident_before;

    ASSERT_FALSE(result) << body;
    EXPECT_EQ(result.error().message(), "invalid shared update manifest") << body;
    ASSERT_NE(result.error().cause(), nullptr) << body;
    EXPECT_LT(cpu, std::chrono::milliseconds(100)) << body.substr(0, 60);
    EXPECT_LT(peak_growth, 4096) << body.substr(0, 60);  // KiB
  }
  auto self = parse_shared_manifest("version: 1\nkorundLauncher: &a [*a]\n");
  EXPECT_NE(self.error().cause()->message().find("*a"), std::string::npos) << self.error().text();
  auto fan_out = parse_shared_manifest(alias_fan_out(9));
  EXPECT_NE(fan_out.error().cause()->message().find("alias *l3 "), std::string::npos) << fan_out.error().text();
}

TEST(SharedManifest, ReadsAliasesWithinTheirBounds) {
  // Scalars, a record and keys reached through aliases read as the nodes they name.
  const std::string shared =
      "files:\n  - &arch x86_64-pc-windows-msvc\n  - &size 1234\n"
      "release: &record\n  version: &v 0.1.6\n  architecture: *arch\n  url: https://updates.example/brightgate.exe\n"
      "  size: *size\n  hash: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n  signature: a2V5|c2ln\n";
  for (const std::string& body : {shared + "version: *v\nkorundLauncher: *record\n",
                                  shared + "? &key version\n: 1\nkorundLauncher: *record\n"}) {
    auto result = parse_shared_manifest(body);
    ASSERT_TRUE(result) << body << result.error().text();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, sample_feed());
  }
  // An anchor named again inside its own node: the alias after it names the inner node.
  auto renamed = parse_shared_manifest("list: &a [&a 2, *a]\nversion: *a\n");
  ASSERT_TRUE(renamed) << renamed.error().text();

  const std::string refused[] = {
      shared + "version: 1\nkorundLauncher: *v\n",                     // a scalar is no record
      shared + "version: 1\nkorundLauncher: {<<: *record}\n",          // no merge keys: fields missing
      "? &key version\n: 1\n*key : 2\n",                               // an aliased key repeats a key
      alias_of_nodes(10'001),                                        // too many nodes behind one alias
  };
  for (const std::string& body : refused) {
    auto result = parse_shared_manifest(body);
    ASSERT_FALSE(result) << body.substr(0, 200);
    EXPECT_EQ(result.error().message(), "invalid shared update manifest");
  }
  EXPECT_TRUE(parse_shared_manifest(alias_of_nodes(10'000)));

  // Nesting: 499 levels counting the top level read, one more does not.
  for (int levels : {499, 500}) {
    std::string body = "version: 1\nkey: " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "\n";
    EXPECT_EQ(parse_shared_manifest(body).has_value(), levels == 499) << levels;
  }
}

TEST(UpdateFeedJson, ReadsStrictly) {
  const std::string good = test::feed_json(sample_feed());
  auto parsed = parse_update_feed_json(good);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, sample_feed());
  EXPECT_TRUE(parse_update_feed_json(" \n" + good.substr(0, good.size() - 1) + ",\"extra\":{\"a\":[1,null]}}\r\n\t"));

  auto replace = [&](std::string_view from, std::string_view to) {
    std::string body = good;
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  struct Case {
    std::string body;
    std::string mentions;
  };
  const Case cases[] = {
      {replace(",\"signature\":\"a2V5|c2ln\"", ""), "signature"},
      {replace("\"size\":1234", "\"size\":1234,\"size\":1"), "size"},
      {replace("\"size\":1234", "\"size\":\"1234\""), "size"},
      {replace("\"size\":1234", "\"size\":-1"), "size"},
      {replace("\"size\":1234", "\"size\":12.5"), "size"},
      {replace("\"size\":1234", "\"size\":18446744073709551616"), ""},
      {replace("\"version\":\"0.1.6\"", "\"version\":16"), "version"},
      {good + "x", ""},
      {good + good, ""},
      {"\xEF\xBB\xBF" + good, ""},
      {"[]", ""},
  };
  for (const Case& c : cases) {
    auto result = parse_update_feed_json(c.body);
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().cause(), nullptr);
    EXPECT_NE(result.error().text().find(c.mentions), std::string::npos) << result.error().text();
  }
}

TEST(EvaluateUpdateFeed, JudgesVersionsAndRecord) {
  struct Case {
    const char* current;
    const char* offered;
    int expect;  // 1 newer, 0 not newer, -1 error
    const char* error;
  };
  const Case cases[] = {
      {"0.1.5", "0.1.6", 1, ""},
      {"0.1.5", "0.1.5", 0, ""},
      {"0.1.5", "0.1.4", 0, ""},
      {"0.1.5", "0.1.5+build.7", 0, ""},
      {"0.1.5", "0.1.6-beta.1", -1, "prerelease channel mismatch"},
      {"0.1.6-beta.1", "0.1.6-beta.2", 1, ""},
      {"0.1.6-beta.2", "0.1.6-rc.1", 1, ""},
      {"0.1.6-beta.2", "0.1.6-beta.1", 0, ""},
      {"0.1.6-beta.1", "0.1.6", 1, ""},
      {"0.1.6-beta.1", "0.1.7-beta.1", -1, "prerelease channel mismatch"},
      {"0.1.6", "0.1.6-rc.1", -1, "prerelease channel mismatch"},
      {"0.1", "0.1.6", -1, "invalid semantic version \"0.1\""},
      {"0.1.5", "v0.1.6", -1, "invalid semantic version \"v0.1.6\""},
  };
  for (const Case& c : cases) {
    UpdateFeed feed = sample_feed();
    feed.version = c.offered;
    auto result = evaluate_update_feed(c.current, feed);
    if (c.expect < 0) {
      ASSERT_FALSE(result) << c.current << " " << c.offered;
      EXPECT_TRUE(result.error().text().starts_with(c.error)) << result.error().text();
    } else {
      ASSERT_TRUE(result) << c.current << " " << c.offered << ": " << result.error().text();
      EXPECT_EQ(*result, c.expect == 1) << c.current << " " << c.offered;
    }
  }
}

TEST(EvaluateUpdateFeed, ChecksTheRecordInOrder) {
  struct Case {
    void (*edit)(UpdateFeed&);
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {[](UpdateFeed& f) { f.size = 0; }, "invalid package size or SHA-256"},
      {[](UpdateFeed& f) { f.size = 1; }, ""},
      {[](UpdateFeed& f) { f.size = 134'217'728; }, ""},
      {[](UpdateFeed& f) { f.size = 134'217'729; }, "invalid package size or SHA-256"},
      {[](UpdateFeed& f) { f.hash = std::string(63, 'a'); }, "invalid package size or SHA-256"},
      {[](UpdateFeed& f) { f.hash = std::string(65, 'a'); }, "invalid package size or SHA-256"},
      {[](UpdateFeed& f) { f.hash = std::string(63, 'a') + "A"; }, "invalid package size or SHA-256"},
      {[](UpdateFeed& f) { f.hash = std::string(63, 'a') + "g"; }, "invalid package size or SHA-256"},
      {[](UpdateFeed& f) { f.architecture = "aarch64-pc-windows-msvc"; }, "incompatible update architecture"},
      {[](UpdateFeed& f) { f.architecture = "X86_64-PC-WINDOWS-MSVC"; }, "incompatible update architecture"},
      {[](UpdateFeed& f) { f.url = "http://updates.example/b.exe"; }, "HTTPS URL without credentials required"},
      {[](UpdateFeed& f) {
         f.url = "http://updates.example/b.exe";
         f.architecture = "i686-pc-windows-msvc";
       },
       "incompatible update architecture"},
      {[](UpdateFeed& f) {
         f.url = "http://updates.example/b.exe";
         f.size = 0;
       },
       "HTTPS URL without credentials required"},
  };
  for (const Case& c : cases) {
    UpdateFeed feed = sample_feed();
    c.edit(feed);
    auto result = evaluate_update_feed("0.1.5", feed);
    if (*c.error) {
      ASSERT_FALSE(result) << c.error;
      EXPECT_EQ(result.error().text(), c.error);
    } else {
      EXPECT_TRUE(result) << result.error().text();
    }
  }
}

struct FetchFixture : ::testing::Test {
  UpdateOptions options{.feed_url = "https://updates.example/launcher-updates/latest.yml",
                        .launcher_exe = "/nowhere/brightgate",
                        .install_dir = "/nowhere",
                        .current_version = "0.1.5",
                        .public_key_blob = "a2V5",
                        .result_file = std::nullopt,
                        .stdio_handoff = false};
  test::LocalHttp http;

  UpdaterResult<std::optional<UpdateFeed>> fetch() {
    UpdaterContext context(options);
    return fetch_update_feed(context, http.factory());
  }
};

TEST_F(FetchFixture, ChoosesTheFormByThePathAndJudgesTheRecord) {
  const std::string yaml = std::string("version: 2\n") + kYamlRecord;
  const std::string json = test::feed_json(sample_feed());
  http.answers[options.feed_url] = {.body = yaml};
  http.answers["https://updates.example/latest.yml?x=1.json"] = {.body = yaml};
  http.answers["https://updates.example/latest.YML"] = {.body = yaml};
  http.answers["https://updates.example/feed.json"] = {.body = json};
  http.answers["https://updates.example/feed"] = {.body = json, .chunk = 3};

  for (const char* url : {"https://updates.example/launcher-updates/latest.yml",
                          "https://updates.example/latest.yml?x=1.json", "https://updates.example/feed.json",
                          "https://updates.example/feed"}) {
    options.feed_url = url;
    auto result = fetch();
    ASSERT_TRUE(result) << url << ": " << result.error().text();
    ASSERT_TRUE(result->has_value()) << url;
    EXPECT_EQ(**result, sample_feed());
  }
  options.feed_url = "https://updates.example/latest.YML";  // upper case: read as JSON
  EXPECT_FALSE(fetch());

  options.feed_url = "https://updates.example/feed";
  options.current_version = "0.1.6";
  auto same = fetch();
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_value());
  EXPECT_TRUE(http.requests.back().headers.empty());  // nothing beyond the client's defaults
}

TEST_F(FetchFixture, RefusesPlainHttpBeforeAnyRequest) {
  for (const char* url : {"http://updates.example/latest.yml", "https://user@updates.example/latest.yml"}) {
    options.feed_url = url;
    http.answers[url] = {.body = "version: 1\n"};
    auto result = fetch();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "HTTPS URL without credentials required");
  }
  EXPECT_TRUE(http.requests.empty());
}

TEST_F(FetchFixture, EnforcesTheBodyLimitAndStatus) {
  std::string exact = "version: 1\n";
  exact.resize(kMaxFeedBytes, '#');  // a YAML comment fills it to the limit
  http.answers[options.feed_url] = {.body = exact, .chunk = 65536};
  auto ok = fetch();
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_FALSE(ok->has_value());

  http.answers[options.feed_url] = {.body = exact + "#", .chunk = 65536};
  auto big = fetch();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "update feed exceeds limit");

  for (int status : {400, 404, 500, 599}) {
    http.answers[options.feed_url] = {.head = {status, std::nullopt, std::nullopt}, .body = "version: 1\n"};
    auto failed = fetch();
    ASSERT_FALSE(failed) << status;
    EXPECT_NE(failed.error().text().find(std::to_string(status)), std::string::npos);
    EXPECT_NE(failed.error().text().find(options.feed_url), std::string::npos);
  }
  http.answers[options.feed_url] = {.head = {204, std::nullopt, std::nullopt}, .body = "version: 1\n"};
  EXPECT_TRUE(fetch());  // any status below 400 is read
}

}  // namespace
}  // namespace mirval::updater
