// The client against a web host we did not write (nginx), side by side with the loopback
// test server serving the same folder: both must hand out the same bytes and agree on
// entity tags, ranges and If-Range.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/net/http_client.h"
#include "core/net/manifest_fetch.h"
#include "support/https_server/https_test_server.h"
#include "support/https_server/nginx_server.h"
#include "support/temp_dir.h"

namespace mirval::net {
namespace {

// Fills byte i with the low eight bits of i * 31 + seed + i / 509. The last term breaks the repeat
// every 256 bytes, so a body shifted by 256 no longer matches: with seed 1, byte 509 is 165
// instead of 164.
std::string site_pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 31 + seed + i / 509) & 0xff);
  return text;
}

// A failed read drops what arrived before it and returns only the error; a count of 0 is the end
// of the body. The buffer holds 100,000 bytes, so big.dat needs at least 30 reads.
std::expected<std::string, std::string> read_site_body(HttpResponse& response) {
  std::string body;
  std::vector<std::byte> buffer(100'000);
  for (;;) {
    auto n = response.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return body;
    body.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

struct Site {
  const char* name;
  std::string base_url;  // "https://svc.test"
  HttpClient client;
};

// Both sites are held to the same tree and the same expectations, so two that pass agree with each
// other. A failed ASSERT leaves only this function, and the other site is still checked.
void check_site(const Site& site, const std::map<std::string, std::string>& tree) {
  SCOPED_TRACE(site.name);
  std::atomic<bool> cancel{false};
  EXPECT_EQ(fetch_manifest_blocking(site.client, site.base_url + "/client/manifest.xml", cancel),
            tree.at("client/manifest.xml"));
  EXPECT_EQ(fetch_manifest_blocking(site.client, site.base_url + "/client/nothing.xml", cancel),
            std::unexpected(site.base_url + "/client/nothing.xml: HTTP 404 Not Found"));

  for (const auto& [path, content] : tree) {
    auto response = site.client.get(site.base_url + "/" + path);
    ASSERT_TRUE(response.has_value()) << path << ": " << response.error();
    EXPECT_EQ(response->status(), 200) << path;
    EXPECT_EQ(response->content_length(), content.size()) << path;
    EXPECT_EQ(read_site_body(*response), content) << path;
  }

  const std::string& big = tree.at("client/files/system/big.dat");
  const std::string url = site.base_url + "/client/files/system/big.dat";
  auto first = site.client.get(url);
  ASSERT_TRUE(first.has_value());
  // A missing header becomes an empty string and fails the next check, as does a weak tag, which
  // begins with W/. If-Range needs a strong one for the 206 below.
  const std::string etag(first->header("ETag").value_or(""));
  ASSERT_TRUE(etag.starts_with('"')) << "a strong tag: " << etag;

  struct RangeCase {
    std::string range;
    std::string if_range;
    unsigned status;
    std::string content_range;
    std::string body;
  };
  const std::string size = std::to_string(big.size());
  // For 3,000,000 bytes the first case expects "bytes 1000-2999999/3000000" and 2,999,000 bytes of
  // body. A tag that does not match turns the range off, and the whole file comes with 200. A
  // range that starts at the size itself starts one past the last byte, hence 416.
  const RangeCase cases[] = {
      {"bytes=1000-", etag, 206, fmt::format("bytes 1000-{}/{}", big.size() - 1, size), big.substr(1000)},
      {"bytes=1000-", "\"another\"", 200, "", big},
      {"bytes=" + size + "-", etag, 416, "bytes */" + size, ""},
  };
  for (const RangeCase& c : cases) {
    auto response = site.client.get(HttpRequest{.url = url, .headers = {{"Range", c.range}, {"If-Range", c.if_range}}});
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status(), c.status) << c.range << " " << c.if_range;
    EXPECT_EQ(std::string(response->header("Content-Range").value_or("")), c.content_range);
    auto body = read_site_body(*response);
    // With a 416 each server may send an error text of its own, so that body is read but not
    // compared.
    if (c.status != 416) {
      EXPECT_EQ(body, c.body) << c.range << " " << c.if_range;
    }
  }
}

TEST(NginxTest, ServesTheSameTreeAsTheTestServer) {
  if (test::NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed (tools/setup.sh installs it)";
  test::TempDir root;
  const std::map<std::string, std::string> tree = {
      {"client/manifest.xml", "<manifest version=\"1\">клиент</manifest>"},
      {"client/files/servers.xml", "<servers/>"},
      {"client/files/system/l2.exe", site_pattern(70'000, 1)},
      {"client/files/system/big.dat", site_pattern(3'000'000, 2)},
      {"client/files/empty.txt", ""},
  };
  for (const auto& [path, content] : tree) test::write_file(root / path, content);

  test::NginxServer nginx(root.path());
  test::HttpsTestServer ours;
  ours.serve_folder(root.path());
  check_site(Site{"nginx", "https://svc.test", *build_blocking_http_client(nginx.routing())}, tree);
  check_site(Site{"loopback test server", "https://svc.test", *build_blocking_http_client(ours.routing())}, tree);
}

}  // namespace
}  // namespace mirval::net
