// The feed and package steps over real HTTPS: the updater's client against the loopback
// test server, trusting the test authority through SSL_CERT_FILE as keelhaul does.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/self_update/status_message.h"
#include "support/child_process.h"
#include "support/https_server/https_test_server.h"
#include "support/signing/signing.h"
#include "support/temp_dir.h"
#include "updater/package_download.h"
#include "updater/updater_http.h"

namespace mirval::updater {
namespace {

namespace fs = std::filesystem;

// The port is taken from the running server, so these URLs are built at run time instead of being
// constants.
std::string local_url(const test::HttpsTestServer& server, std::string_view path) {
  return "https://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
}

// Member order matters: package_url needs the server's port, and the feed is signed over that URL,
// so server, key, package and package_url must all be initialised before feed. The context waits
// for SetUp because it is made from the filled-in options.
struct NetworkFixture : ::testing::Test {
  test::HttpsTestServer server;
  test::TempDir dir;
  const test::SigningKey& key = test::SigningKey::shared();
  // The different ending lets the content comparison notice a lost tail, which a run of equal
  // letters would show by its length alone.
  std::string package = std::string(700'000, 'k') + "trailer";
  std::string package_url = local_url(server, "/packages/brightgate-0.2.0.exe");
  UpdateFeed feed = test::make_signed_feed(key, package, "0.2.0", package_url);
  UpdateOptions options;
  std::unique_ptr<UpdaterContext> context;

  void SetUp() override {
    ::setenv("SSL_CERT_FILE", test::TestCertificates::ca_file().c_str(), 1);
    // Environment variables belong to the whole process. A machine's proxy settings could send the
    // loopback requests elsewhere, so they are cleared, and SSL_CERT_FILE is set anew for each
    // test because one of them points it at another file.
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(proxy);
    server.add_file("/launcher-updates/latest.yml", test::latest_yml(feed));
    server.add_file("/packages/brightgate-0.2.0.exe", package);
    options.feed_url = local_url(server, "/launcher-updates/latest.yml");
    // This path is named but no file is created there; the last test relies on the launcher being
    // absent.
    options.launcher_exe = dir / "brightgate";
    options.install_dir = dir.path();
    options.current_version = "0.1.5";
    options.public_key_blob = key.public_key_blob_base64();
    context = std::make_unique<UpdaterContext>(options);
  }
  UpdaterResult<std::optional<UpdateFeed>> fetch() {
    // Copied at each call because tests change options.feed_url after the context was made from
    // the options.
    context->feed_url = options.feed_url;
    return fetch_update_feed(*context, updater_http_client_factory());
  }
  UpdaterResult<fs::path> download() {
    // Uses the fixture's own feed, so a test can call this without fetching first.
    return download_and_verify_package(*context, feed, nullptr, updater_http_client_factory());
  }
  bool install_folder_empty() { return fs::is_empty(dir.path()); }
};

TEST_F(NetworkFixture, FetchesTheFeedAndVerifiesThePackage) {
  auto offered = fetch();
  ASSERT_TRUE(offered) << offered.error().text();
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ(**offered, feed);
  auto path = download();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(test::read_file(*path), package);
  // Exactly two requests are expected, the feed before the package. The package request asks for
  // the identity encoding because the feed's size and digest describe the plain bytes.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  EXPECT_FALSE(requests[0].header("User-Agent"));
  EXPECT_FALSE(requests[0].header("Accept-Encoding"));
  EXPECT_EQ(requests[1].header("Accept-Encoding"), "identity");
}

TEST_F(NetworkFixture, FollowsThreeRedirectsButNotFourNorToPlainHttp) {
  const std::string yml = test::latest_yml(feed);
  // Each hop points to the next one, so the starting hop sets the length of the chain: starting
  // one hop earlier adds one redirect.
  for (int i = 1; i <= 4; ++i) {
    server.set_reply("/hop" + std::to_string(i) + ".yml",
                     test::Reply::redirect(local_url(server, "/hop" + std::to_string(i + 1) + ".yml")));
  }
  server.add_file("/hop4.yml", yml);
  server.add_file("/hop5.yml", yml);
  options.feed_url = local_url(server, "/hop2.yml");  // 2 → 3 → 4 → file: three redirects
  auto three = fetch();
  EXPECT_TRUE(three && three->has_value()) << (three ? "" : three.error().text());
  options.feed_url = local_url(server, "/hop1.yml");  // four redirects
  auto four = fetch();
  ASSERT_FALSE(four);
  EXPECT_NE(four.error().text().find("redirect"), std::string::npos) << four.error().text();

  // This is the first redirect of its chain, so the limit of three cannot be what refuses it; the
  // step down from HTTPS to plain HTTP has to be.
  server.set_reply("/to-http.yml", test::Reply::redirect("http://127.0.0.1:" +
                                                         std::to_string(server.plain_http_port()) + "/hop5.yml"));
  options.feed_url = local_url(server, "/to-http.yml");
  EXPECT_FALSE(fetch());
}

TEST_F(NetworkFixture, RefusesBadStatusesAndEncodings) {
  server.set_reply("/launcher-updates/latest.yml", test::Reply::with_status(404, "gone"));
  auto missing = fetch();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("404"), std::string::npos);

  struct Case {
    test::Reply reply;
    const char* error;
  };
  auto with_header = [&](std::string name, std::string value) {
    test::Reply reply;
    reply.headers.emplace_back(std::move(name), std::move(value));
    return reply;
  };
  // Announces 700,008 bytes for a package of 700,007 and drops the connection after 700,007, so
  // the declared length is one too many.
  test::Reply long_announced;
  long_announced.content_length = std::to_string(package.size() + 1);
  long_announced.drop_after = package.size();
  test::Reply chunked;
  chunked.framing = test::BodyFraming::Chunked;
  // The 206 row carries the whole package and is refused all the same: a status in the success
  // range is not enough, even with the right bytes.
  Case cases[] = {
      {with_header("Content-Encoding", "gzip"), "unexpected content encoding"},
      {test::Reply::with_status(206, package), "invalid package response"},
      {long_announced, "invalid package response"},
      {test::Reply::with_status(500), "HTTP status server error (500)"},
  };
  for (Case& c : cases) {
    server.set_reply("/packages/brightgate-0.2.0.exe", c.reply);
    auto result = download();
    ASSERT_FALSE(result) << c.error;
    // The error is compared by its beginning, which leaves room for details after it. The folder
    // must be empty after each refusal, so a failed download may leave neither a partial package
    // nor a temporary file.
    EXPECT_TRUE(result.error().text().starts_with(c.error)) << result.error().text();
    EXPECT_TRUE(install_folder_empty()) << c.error;
  }
  server.set_reply("/packages/brightgate-0.2.0.exe", chunked);  // no declared length: judged by the bytes
  auto ok = download();
  EXPECT_TRUE(ok) << ok.error().text();
}

// A routing that names its authority (the demo's) keeps trusting it where SSL_CERT_FILE names
// another file, as machines that point it at the system bundle do.
TEST_F(NetworkFixture, TheRoutingsAuthorityHoldsBesideAnotherSslCertFile) {
  ::setenv("SSL_CERT_FILE", test::TestCertificates::untrusted_chain().c_str(), 1);
  net::HttpRouting routing;
  routing.extra_ca_file = test::TestCertificates::ca_file();
  // Set by hand because this call goes around fetch(), whose client factory has no routing.
  context->feed_url = options.feed_url;
  auto routed = fetch_update_feed(*context, updater_http_client_factory(routing));
  ASSERT_TRUE(routed) << routed.error().text();
  EXPECT_TRUE(routed->has_value());
  // Without a routing authority SSL_CERT_FILE's is the one: here not the server's.
  auto unrouted = fetch();
  ASSERT_FALSE(unrouted);
  // The cause is checked as well, since an unrelated network failure would also satisfy the
  // assertion above.
  EXPECT_NE(unrouted.error().text().find("TLS certificate verification failed"), std::string::npos)
      << unrouted.error().text();
}

TEST_F(NetworkFixture, KeelhaulReportsUpToDateOverHttps) {
  UpdateFeed same = feed;
  // The signature was made for 0.2.0 and no longer fits this feed. That does not matter here: with
  // nothing newer than 0.1.5 on offer, the program finishes without checking it.
  same.version = "0.1.5";
  server.add_file("/launcher-updates/latest.yml", test::latest_yml(same));
  test::ChildProcess child(MIRVAL_KEELHAUL,
                           {"--stdio-handoff", "--feed-url", options.feed_url, "--launcher-exe",
                            options.launcher_exe.string(), "--install-dir", dir.path().string(), "--current-version",
                            "0.1.5", "--public-key-blob", options.public_key_blob, "--result-file",
                            (dir / "result.json").string()},
                           {"SSL_CERT_FILE=" + test::TestCertificates::ca_file().string()});
  // With its input closed, a child that reads from it meets the end of the stream instead of
  // waiting.
  child.close_input();
  EXPECT_EQ(child.wait(), 0) << child.read_error();
  EXPECT_EQ(child.read_remaining_output(), "{\"status\":\"up_to_date\"}\n");
  EXPECT_EQ(test::read_file(dir / "result.json"), R"({"status":"up_to_date"})");
}

TEST_F(NetworkFixture, KeelhaulDownloadsAndVerifiesWithProgress) {
  // No --result-file is passed, so the outcome is judged by standard output and the exit status; a
  // result file in this folder would also appear in the listing at the end.
  test::ChildProcess child(MIRVAL_KEELHAUL,
                           {"--stdio-handoff", "--feed-url", options.feed_url, "--launcher-exe",
                            options.launcher_exe.string(), "--install-dir", dir.path().string(), "--current-version",
                            "0.1.5", "--public-key-blob", options.public_key_blob},
                           {"SSL_CERT_FILE=" + test::TestCertificates::ca_file().string()});
  child.close_input();
  EXPECT_EQ(child.wait(), 1);
  // Just the ending is compared: how many progress lines come before it depends on how the bytes
  // arrive over the connection.
  std::string out = child.read_remaining_output();
  // The package is downloaded and verified; there is no launcher to replace in this fixture,
  // so the replacement refuses and the verified package is removed again.
  EXPECT_TRUE(out.ends_with("{\"status\":\"progress\",\"percent\":100}\n"
                            "{\"status\":\"error\",\"message\":\"existing launcher must be present\"}\n"))
      << out;
  // Only the update lock stays behind (lock files are never deleted).
  std::vector<std::string> left;
  for (const auto& item : fs::directory_iterator(dir.path())) left.push_back(item.path().filename());
  // Comparing the whole list also proves that the downloaded package is gone, and with a single
  // entry the unspecified order of directory iteration does not matter.
  EXPECT_EQ(left, std::vector<std::string>{".launcher-update.lock"});
}

}  // namespace
}  // namespace mirval::updater
