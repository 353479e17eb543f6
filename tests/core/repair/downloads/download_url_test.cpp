#include "core/repair/downloads/download_url.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace mirval {
namespace {

// What a row expects besides an address to request.
constexpr std::string_view kRefused = "refused by the host rule";
constexpr std::string_view kMalformed = "not an address";

struct Row {
  std::string_view url;
  std::string_view expected;  // the address to request, kRefused or kMalformed
  std::string_view service = "svc.test";
};

// Addresses are read as browsers read them, so every row here is what a browser's address
// parser gives for the manifest's text; the host rule then sees only the parsed form.
TEST(DownloadUrl, AddressesAreReadAsBrowsersReadThem) {
  const Row rows[] = {
      // What manifests hold and a strict reader refused.
      {"https://svc.test/client/files/a b.txt", "https://svc.test/client/files/a%20b.txt"},
      {"https://svc.test/client/files/файл.txt", "https://svc.test/client/files/%D1%84%D0%B0%D0%B9%D0%BB.txt"},
      {"https://svc.test\\client\\files\\a.txt", "https://svc.test/client/files/a.txt"},
      {"https://svc.test/a|b", "https://svc.test/a|b"},
      {"https://svc.test/a{b}", "https://svc.test/a%7Bb%7D"},
      {" \t https://svc.test/a \r\n ", "https://svc.test/a"},
      {"https://%73vc.test/a", "https://svc.test/a"},
      {"https://svc%2Etest/a", "https://svc.test/a"},
      // Tabs and newlines anywhere are dropped; other bytes the path may not hold are escaped.
      {"ht\ttps://sv\nc.test/a\r/b", "https://svc.test/a/b"},
      {"https://svc.test/a^`\"<>%", "https://svc.test/a%5E%60%22%3C%3E%"},
      {"https://svc.test/a%2fb%zz", "https://svc.test/a%2fb%zz"},
      {"https://svc.test/\x01\x7F\xFF", "https://svc.test/%01%7F%EF%BF%BD"},
      // Case: scheme and host fold, the path does not.
      {"HTTPS://SVC.Test/A/B", "https://svc.test/A/B"},
      {"https://ｓｖｃ.test/a", "https://svc.test/a"},
      // Any run of slashes after the scheme, or none.
      {"https:svc.test/a", "https://svc.test/a"},
      {"https:/\\/svc.test/a", "https://svc.test/a"},
      {"https:///a", kRefused},
      // Dot segments, written plainly or escaped, never climb above the root.
      {"https://svc.test/a/../../../b", "https://svc.test/b"},
      {"https://svc.test/client/%2e%2e/%2E./.%2e/x", "https://svc.test/x"},
      {"https://svc.test/a/./b/.", "https://svc.test/a/b/"},
      {"https://svc.test/a/b/..", "https://svc.test/a/"},
      {"https://svc.test/a/%2e?q", "https://svc.test/a/?q"},
      {"https://svc.test/a/...", "https://svc.test/a/..."},
      {"https://svc.test", "https://svc.test/"},
      {"https://svc.test?q", "https://svc.test/?q"},
      // Ports: the scheme's own is dropped in any spelling, others are kept.
      {"https://svc.test:443/a", "https://svc.test/a"},
      {"https://svc.test:0443/a", "https://svc.test/a"},
      {"https://svc.test:/a", "https://svc.test/a"},
      {"https://svc.test:8443", "https://svc.test:8443/"},
      {"https://svc.test:65535/", "https://svc.test:65535/"},
      {"https://svc.test:65536/", kMalformed},
      {"https://svc.test:99999999999999999999/", kMalformed},
      {"https://svc.test:8x/", kMalformed},
      {"https://svc.test: 8/", kMalformed},
      // Query and fragment keep their own escapes.
      {"https://svc.test/a?b c'd\"#e f`", "https://svc.test/a?b%20c%27d%22#e%20f%60"},
      {"https://svc.test/a?ф#ф", "https://svc.test/a?%D1%84#%D1%84"},
      {"https://svc.test/a#b#c?d", "https://svc.test/a#b#c?d"},
      // Hosts a browser refuses, decoded escapes included.
      {"https://", kMalformed},
      {"https://?a", kMalformed},
      {"https://:443/a", kMalformed},
      {"https://@/a", kMalformed},
      {"https://u@/a", kMalformed},
      {"https://sv c.test/", kMalformed},
      {"https://svc.test%2F.evil/a", kMalformed},
      {"https://svc.test%00/a", kMalformed},
      {"https://svc.te%st/", kMalformed},
      {"https://svc.te%25st/", kMalformed},
      {"https://sv|c.test/", kMalformed},
      {"https://svc^.test/", kMalformed},
      {"https://svc%FF.test/", kMalformed},
      {"https://svc.test.1/", kMalformed},
      {"https://svc.0x/", kMalformed},
      {"https://xn--a-ecp.test/", kMalformed},
      // A host that only looks like the service's is another host.
      {"https://svc.test./a", kRefused},
      {"https://ѕvc.test/a", kRefused},
      {"https://svc.test.evil/a", kRefused},
      // User names and passwords, empty ones dropped as browsers drop them.
      {"https://@svc.test/a", "https://svc.test/a"},
      {"https://:@svc.test/a", "https://svc.test/a"},
      {"https://u@svc.test/a", kRefused},
      {"https://:p@svc.test/a", kRefused},
      {"https://a@b@svc.test/a", kRefused},
      {"https://svc.test@other.test/a", kRefused},
      {"https://other.test\\@svc.test/a", kRefused},
      // Other schemes are refused, not misread.
      {"http://svc.test/a", kRefused},
      {"wss://svc.test/a", kRefused},
      {"file:///svc.test/a", kRefused},
      {"mailto:u@svc.test", kRefused},
      {"svc.test/a", kMalformed},
      {"//svc.test/a", kMalformed},
      {"1https://svc.test/a", kMalformed},
      {"https//svc.test/a", kMalformed},
      {"", kMalformed},
      {" \t\n", kMalformed},
      // The former host's addresses move only once their path is read.
      {"https://old.svc.test\\client\\files\\a.bin", "https://svc.test/client/files/a.bin"},
      {"https://old.svc.test/client/files/./a b", "https://svc.test/client/files/a%20b"},
      {"https://OLD.svc.test:0443/client/files/a", "https://svc.test/client/files/a"},
      {"https://old.svc.test/client/files/../a.bin", kRefused},
      {"https://old.svc.test/client/%66iles/a.bin", kRefused},
      {"https://:@old.svc.test/client/files/a.bin", "https://svc.test/client/files/a.bin"},
      // Names outside ASCII are mapped to their ASCII form.
      {"https://Пример.РФ/a", "https://xn--e1afmkfd.xn--p1ai/a", "xn--e1afmkfd.xn--p1ai"},
      {"https://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.xn--P1AI/", "https://xn--e1afmkfd.xn--p1ai/",
       "xn--e1afmkfd.xn--p1ai"},
      // IPv4 in every number form a browser reads.
      {"https://127.0.0.1/a", "https://127.0.0.1/a", "127.0.0.1"},
      {"https://0x7f.1/a", "https://127.0.0.1/a", "127.0.0.1"},
      {"https://2130706433/a", "https://127.0.0.1/a", "127.0.0.1"},
      {"https://0177.0.0.01./a", "https://127.0.0.1/a", "127.0.0.1"},
      {"https://127.0.1/a", "https://127.0.0.1/a", "127.0.0.1"},
      {"https://%31%32%37.0.0.1/a", "https://127.0.0.1/a", "127.0.0.1"},
      {"https://0x/a", "https://0.0.0.0/a", "0.0.0.0"},
      {"https://256.0.0.1/", kMalformed, "127.0.0.1"},
      {"https://127.0.0.256/", kMalformed, "127.0.0.1"},
      {"https://127.0.65536/", kMalformed, "127.0.0.1"},
      {"https://4294967296/", kMalformed, "127.0.0.1"},
      {"https://0x100000000/", kMalformed, "127.0.0.1"},
      {"https://1.2.3.4.5/", kMalformed, "127.0.0.1"},
      {"https://09.0.0.1/", kMalformed, "127.0.0.1"},
      {"https://127..0.1/", kMalformed, "127.0.0.1"},
      // IPv6, written back in its shortest form.
      {"https://[0:0::1]/a", "https://[::1]/a", "[::1]"},
      {"https://[0:0:0:0:0:0:0:1]:443/a", "https://[::1]/a", "[::1]"},
      {"https://[::1]:8443/a", "https://[::1]:8443/a", "[::1]"},
      {"https://[1:0:0:2::3:0]/", "https://[1::2:0:0:3:0]/", "[1::2:0:0:3:0]"},
      {"https://[1:0:0:0:0:2:0:0]/", "https://[1::2:0:0]/", "[1::2:0:0]"},
      {"https://[1:2:3:4:5:6:7:0]/", "https://[1:2:3:4:5:6:7:0]/", "[1:2:3:4:5:6:7:0]"},
      {"https://[::FFFF:127.0.0.1]/", "https://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
      {"https://[::]/", "https://[::]/", "[::]"},
      {"https://[::1/", kMalformed, "[::1]"},
      {"https://[::1]x/", kMalformed, "[::1]"},
      {"https://[::1::]/", kMalformed, "[::1]"},
      {"https://[1:2:3:4:5:6:7:8:9]/", kMalformed, "[::1]"},
      {"https://[1:2:3:4:5:6:7]/", kMalformed, "[::1]"},
      {"https://[12345::]/", kMalformed, "[::1]"},
      {"https://[1:]/", kMalformed, "[::1]"},
      {"https://[::1.2.3]/", kMalformed, "[::1]"},
      {"https://[::1.2.3.04]/", kMalformed, "[::1]"},
      {"https://[::1.2.3.4.5]/", kMalformed, "[::1]"},
      {"https://[1:2:3:4:5:6:7:1.2.3.4]/", kMalformed, "[::1]"},
      {"https://[%3A%3A1]/", kMalformed, "[::1]"},
  };
  for (const Row& row : rows) {
    const DownloadHosts hosts{std::string(row.service), "old.svc.test"};
    const std::string refusal = "Загрузка разрешена только с HTTPS " + hosts.service;
    auto result = allowed_download_url(row.url, hosts);
    if (row.expected == kMalformed) {
      ASSERT_FALSE(result) << row.url << " -> " << *result;
      EXPECT_TRUE(result.error().starts_with("Некорректный URL: ")) << row.url << " -> " << result.error();
    } else if (row.expected == kRefused) {
      EXPECT_EQ(result ? *result : result.error(), refusal) << row.url;
    } else {
      EXPECT_EQ(result ? *result : result.error(), row.expected) << row.url;
    }
  }
}

// Addresses stitched from the pieces manifests and attackers write. Whatever is accepted is a
// plain HTTPS address on the service's host that a browser reads back unchanged: no blank,
// control or byte outside ASCII, no user, and a path without backslashes or dot segments.
TEST(DownloadUrl, WhatIsAcceptedIsACleanAddressOnTheServiceHost) {
  const DownloadHosts hosts{"svc.test", "old.svc.test"};
  const std::vector<std::string_view> schemes = {"https:",   "HTTPS:",  "http:", "https",
                                                 "htt\tps:", " https:", "wss:",  ""};
  const std::vector<std::string_view> slashes = {"//", "", "/", "\\", "/\\/", "\n//"};
  const std::vector<std::string_view> userinfo = {"", "", "", "@", ":@", "u@", ":p@", "u:p@", "a@b@", "%40@"};
  const std::vector<std::string_view> host_names = {
      "svc.test", "SVC.TEST", "%73vc.test", "old.svc.test", "svc.test.",   "other.test", "svc%2etest", "ｓｖｃ.test",
      "[::1]",    "127.1",    "",           "sv c.test",    "svc.test%2f", "0x7f.1",     "xn--a.test"};
  const std::vector<std::string_view> ports = {"", "", ":443", ":0443", ":", ":8443", ":65536", ":x"};
  const std::vector<std::string_view> path_starts = {"/", "/", "/", "\\", "?", "#", ""};
  const std::vector<std::string_view> pieces = {"/",   "\\", "client", "files", "..", ".", "%2e",  "%2E%2e", ".%2e",
                                                "a b", "ф",  "{",      "}",     "|",  "%", "%zz",  "?",      "#",
                                                "\t",  "'",  "\"",     "<",     "^",  "`", "\x01", "\xFF",   " "};
  std::mt19937 random(75);
  const auto pick = [&random](const std::vector<std::string_view>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  int accepted = 0;
  for (int round = 0; round < 20'000; ++round) {
    std::string url = std::string(pick(schemes)) + std::string(pick(slashes)) + std::string(pick(userinfo)) +
                      std::string(pick(host_names)) + std::string(pick(ports)) + std::string(pick(path_starts));
    for (int n = std::uniform_int_distribution<int>(0, 8)(random); n > 0; --n) url += pick(pieces);
    auto result = allowed_download_url(url, hosts);
    if (!result) continue;
    ++accepted;
    const std::string& out = *result;
    ASSERT_TRUE(out.starts_with("https://svc.test/") || out.starts_with("https://svc.test:")) << url << " -> " << out;
    for (unsigned char c : out) ASSERT_TRUE(c > 0x20 && c < 0x7F) << url << " -> " << out;
    const std::string path = out.substr(0, out.find_first_of("?#"));
    ASSERT_EQ(path.find('\\'), std::string::npos) << url << " -> " << out;
    for (std::string_view dots : {"/../", "/./", "/%2e/", "/%2e%2e/", "/.%2e/", "/%2e./"}) {
      ASSERT_EQ((path + "/").find(dots), std::string::npos) << url << " -> " << out;
    }
    auto again = allowed_download_url(out, hosts);
    ASSERT_TRUE(again) << url << " -> " << out << " -> " << again.error();
    ASSERT_EQ(*again, out) << url;
  }
  // A generator that only ever met refusals would prove nothing about what is let through.
  EXPECT_GT(accepted, 1'000);
}

}  // namespace
}  // namespace mirval
