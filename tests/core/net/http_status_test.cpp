/*
 * Pins the wording and the set of HTTP status codes that the status text functions know, so that a
 * code added, dropped or reworded shows up here.
 */
#include "core/net/http_status.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace mirval::net {
namespace {

TEST(HttpStatusTest, NamesTheRegisteredCodesInTheirFixedWording) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(413), "413 Payload Too Large");
  EXPECT_EQ(http_status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(http_status_text(418), "418 I'm a teapot");
  EXPECT_EQ(http_status_text(203), "203 Non Authoritative Information");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(416), "416 Range Not Satisfiable");
  // 306 lies in a gap between known codes. An unknown code keeps its number in front of the
  // placeholder, and 0 is no special case.
  EXPECT_EQ(http_status_text(306), "306 <unknown status code>");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http_status_text(0), "0 <unknown status code>");
}

TEST(HttpStatusTest, KnowsExactlyTheListedCodes) {
  std::vector<unsigned> listed;
  for (unsigned code = 100; code <= 103; ++code) listed.push_back(code);
  for (unsigned code = 200; code <= 208; ++code) listed.push_back(code);
  listed.push_back(226);
  for (unsigned code = 300; code <= 305; ++code) listed.push_back(code);
  listed.insert(listed.end(), {307, 308});
  for (unsigned code = 400; code <= 418; ++code) listed.push_back(code);
  for (unsigned code = 421; code <= 426; ++code) listed.push_back(code);
  listed.insert(listed.end(), {428, 429, 431, 451});
  for (unsigned code = 500; code <= 508; ++code) listed.push_back(code);
  listed.insert(listed.end(), {510, 511});
  for (unsigned code = 0; code < 1000; ++code) {
    const bool known = http_reason_phrase(static_cast<std::uint16_t>(code)) != "<unknown status code>";
    // Compares in both directions: a listed code without a phrase fails, and so does an unlisted
    // code with one. 427, for example, lies between listed codes and must give the placeholder.
    EXPECT_EQ(known, std::ranges::find(listed, code) != listed.end()) << code;
  }
}

}  // namespace
}  // namespace mirval::net
