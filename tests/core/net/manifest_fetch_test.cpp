/*
 * Checks the blocking fetch of a text document over HTTPS: what it returns, and the exact error
 * text for the ways it can fail. The fixture's fetch passes one shared client and one shared
 * cancel flag, so a test steers the outcome through the replies it scripts or by raising the flag.
 * An answer has to pass the status check, the size cap and the UTF-8 check; a request that gets no
 * answer is reported as the URL followed by the network error title.
 */
#include "core/net/manifest_fetch.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/net/service_hosts.h"
#include "support/https_server/https_test_server.h"

namespace mirval::net {
namespace {

using namespace std::chrono_literals;
using test::BodyFraming;
using test::HttpsTestServer;
using test::Reply;

class ManifestFetchTest : public ::testing::Test {
 protected:
  std::expected<std::string, std::string> fetch(const std::string& url) {
    return fetch_manifest_blocking(http, url, cancel);
  }

  HttpsTestServer server;
  // Must stay declared after server: members are initialised in declaration order, and this one
  // takes the server's routing.
  HttpClient http = *build_blocking_http_client(server.routing());
  std::atomic<bool> cancel{false};
};

TEST_F(ManifestFetchTest, FetchesBothDocumentsFromTheServiceHost) {
  server.add_file(std::string(manifest_path), "<manifest>файлы</manifest>");
  server.add_file(std::string(servers_path), "<servers/>");
  EXPECT_EQ(fetch(service_url(manifest_path)), "<manifest>файлы</manifest>");
  EXPECT_EQ(fetch(service_url(servers_path)), "<servers/>");
  EXPECT_EQ(service_url(manifest_path), fmt::format("https://{}/client/manifest.xml", service_web_host()));
}

TEST_F(ManifestFetchTest, CapsTheBodyAt32MiB) {
  const std::string exact(manifest_size_cap, 'a');
  server.add_file("/exact", exact);
  server.add_file("/over", exact + "a");
  // value_or gives a failure the size 6, so a refused body shows up as a wrong size.
  EXPECT_EQ(fetch(server.url("/exact")).value_or("failed").size(), manifest_size_cap);
  EXPECT_EQ(fetch(server.url("/over")), std::unexpected(std::string("Манифест превышает 32 MiB")));

  // Without a length the chunk that crosses the cap fails; exactly the cap still passes.
  Reply chunked;
  chunked.framing = BodyFraming::Chunked;
  server.set_reply("/over", chunked);
  server.set_reply("/exact", chunked);
  EXPECT_EQ(fetch(server.url("/over")), std::unexpected(std::string("Манифест превышает 32 MiB")));
  EXPECT_EQ(fetch(server.url("/exact")).value_or("failed").size(), manifest_size_cap);

  // An announced length above the cap fails before any byte is read: this server would
  // never send one.
  server.add_file("/huge", "tiny");
  Reply lying;
  // One byte above the cap, while the file itself has four bytes: the refusal can rest on the
  // header alone.
  lying.content_length = std::to_string(manifest_size_cap + 1);
  lying.stall_after = 0;
  lying.stall = 60s;
  server.set_reply("/huge", lying);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(server.url("/huge")), std::unexpected(std::string("Манифест превышает 32 MiB")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(ManifestFetchTest, NamesTheUrlAndStatusOfAFailedAnswer) {
  EXPECT_EQ(fetch(server.url("/missing.xml")),
            std::unexpected(std::string("https://svc.test/missing.xml: HTTP 404 Not Found")));
  // One queued 503 and no file at this path: a second attempt would get 404, so the expected text
  // also shows that the fetch does not retry.
  server.queue_statuses("/busy", {503});
  EXPECT_EQ(fetch(server.url("/busy")), std::unexpected(std::string("https://svc.test/busy: HTTP 503 Service Unavailable")));
}

TEST_F(ManifestFetchTest, ReportsRequestFailuresThroughTheClassifier) {
  // /r0 leads through /r1, /r2 and /r3 to /r4, four redirects and one more than allowed. Once the
  // reply of /r3 is cleared, that path serves its file and the same start arrives after three.
  for (int hop = 0; hop < 4; ++hop) server.set_reply(fmt::format("/r{}", hop), Reply::redirect(fmt::format("/r{}", hop + 1)));
  server.add_file("/r4", "four redirects away");
  server.add_file("/r3", "three redirects away");
  EXPECT_EQ(fetch(server.url("/r0")),
            std::unexpected(std::string("Ошибка получения https://svc.test/r0: Ошибка сети: too many redirects (more than 3)")));
  server.clear_replies("/r3");
  EXPECT_EQ(fetch(server.url("/r0")), "three redirects away");

  const std::string refused = fmt::format("https://127.0.0.1:{}/m.xml", HttpsTestServer::closed_port());
  EXPECT_EQ(fetch(refused),
            std::unexpected(fmt::format("Ошибка получения {}: Сервер обновлений временно недоступен.", refused)));

  const std::string plain = fmt::format("http://svc.test:{}/m.xml", server.plain_http_port());
  EXPECT_EQ(fetch(plain), std::unexpected(fmt::format("Ошибка получения {}: Ошибка сети: only HTTPS addresses may be requested", plain)));
  // Four requests, /r0 to /r3, in each of the two chains; /r4 is not reached, and the closed port
  // and the plain address add none.
  EXPECT_EQ(server.requests().size(), 8u);  // none on the plain port
  for (const auto& request : server.requests()) EXPECT_TRUE(request.tls);
}

TEST_F(ManifestFetchTest, StopsAtTheCancelFlag) {
  server.add_file("/m.xml", std::string(200'000, 'm'));
  cancel = true;
  EXPECT_EQ(fetch(server.url("/m.xml")), std::unexpected(std::string("Проверка отменена")));
  EXPECT_EQ(server.request_count("/m.xml"), 0u);

  // Raised while the body streams in: the next read does not happen.
  cancel = false;
  Reply drip;
  drip.drip_bytes = 1'000;
  drip.drip_interval = 300ms;  // a minute for the whole body
  server.set_reply("/m.xml", drip);
  // Atomic because the time is read below before the join. It is stored ahead of the flag, so a
  // fetch that ended through the flag finds it set.
  std::atomic<std::chrono::steady_clock::time_point> raised{};
  std::thread canceller([&] {
    while (server.request_count("/m.xml") == 0) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    raised = std::chrono::steady_clock::now();
    cancel = true;
  });
  EXPECT_EQ(fetch(server.url("/m.xml")), std::unexpected(std::string("Проверка отменена")));
  // Measured from the cancel, not from the start: connecting may take long on a loaded
  // machine. Reading the rest of the body would take most of a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - raised.load(), 30s);
  canceller.join();
}

TEST_F(ManifestFetchTest, RefusesABodyThatIsNotUtf8) {
  // \xC3 opens a two-byte sequence but \x28 cannot continue it; in the next document \xD0 opens
  // one and the text ends there.
  server.add_file("/bad.xml", std::string("<m>\xC3\x28</m>"));
  server.add_file("/cut.xml", std::string("<m>\xD0"));
  EXPECT_EQ(fetch(server.url("/bad.xml")), std::unexpected(std::string("the document is not valid UTF-8")));
  EXPECT_EQ(fetch(server.url("/cut.xml")), std::unexpected(std::string("the document is not valid UTF-8")));
}

}  // namespace
}  // namespace mirval::net
