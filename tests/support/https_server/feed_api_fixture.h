#pragma once

// The game-updates API on the loopback HTTPS server: pages by server, language and cursor,
// changeable while a test runs, besides any reply queued on the API path.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/https_server/https_test_server.h"

namespace mirval::test {

inline constexpr const char* kFeedApiPath = "/api/v1/launcher/game-updates";

struct FeedApiRequest {
  std::string server_id;
  std::string locale;
  std::optional<std::string> cursor;  // decoded
  std::string target;
  std::string accept;
  std::string user_agent;
  std::string host;
  std::chrono::steady_clock::time_point at;
};

class FeedApiFixture {
 public:
  explicit FeedApiFixture(HttpsTestServer& server);

  // The answer for a server, language and cursor (none: the first page); a body alone is
  // served as 200. Requests nobody scripted get 404.
  void set_page(std::string server_id, std::string locale, std::optional<std::string> cursor, std::string body);
  void set_reply(std::string server_id, std::string locale, std::optional<std::string> cursor, Reply reply);

  std::vector<FeedApiRequest> requests() const;
  std::size_t request_count() const;

 private:
  using Key = std::tuple<std::string, std::string, std::optional<std::string>>;
  struct Shared {
    mutable std::mutex mutex;
    std::map<Key, Reply> replies;
    std::vector<FeedApiRequest> requests;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Decodes a form-urlencoded text ("+" is a blank).
std::string form_decode(std::string_view text);

}  // namespace mirval::test
