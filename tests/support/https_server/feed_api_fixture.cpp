/*
 * Answers the API path from a table of scripted replies. The handler decodes the query, records
 * the request and looks up its server, language and cursor, all on the server's connection
 * threads. It shares the table and the record with the fixture through a shared pointer, so it
 * stays usable after the fixture is gone, and one mutex guards both against tests that change
 * pages meanwhile.
 */
#include "support/https_server/feed_api_fixture.h"

namespace mirval::test {

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      // Two characters must follow the "%": "a%2Fb" gives "a/b", while "a%2" is copied as it
      // stands.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

FeedApiFixture::FeedApiFixture(HttpsTestServer& server) {
  server.set_handler(kFeedApiPath, [shared = shared_](const RequestRecord& record) {
    FeedApiRequest request;
    request.target = record.target;
    request.accept = record.header("accept").value_or("");
    request.user_agent = record.header("user-agent").value_or("");
    request.host = record.header("host").value_or("");
    request.at = std::chrono::steady_clock::now();
    const std::size_t query = record.target.find('?');
    std::string_view rest = query == std::string::npos ? std::string_view() : std::string_view(record.target).substr(query + 1);
    while (!rest.empty()) {
      // Pairs are split before they are decoded, so an escaped "&" or "=" stays part of its value.
      const std::size_t amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      const std::size_t eq = pair.find('=');
      const std::string name = form_decode(pair.substr(0, eq));
      const std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      if (name == "server_id") request.server_id = value;
      if (name == "locale") request.locale = value;
      // Set only when the query names it: "cursor=" asks for an empty cursor, a key other than the
      // first page's.
      if (name == "cursor") request.cursor = value;
    }
    std::lock_guard lock(shared->mutex);
    shared->requests.push_back(request);
    auto it = shared->replies.find(Key{request.server_id, request.locale, request.cursor});
    if (it == shared->replies.end()) return Reply::with_status(404, "no such page");
    return it->second;
  });
}

void FeedApiFixture::set_page(std::string server_id, std::string locale, std::optional<std::string> cursor,
                              std::string body) {
  set_reply(std::move(server_id), std::move(locale), std::move(cursor), Reply::with_status(200, std::move(body)));
}

void FeedApiFixture::set_reply(std::string server_id, std::string locale, std::optional<std::string> cursor, Reply reply) {
  std::lock_guard lock(shared_->mutex);
  // Replaces an earlier reply for the same key; requests do not use a reply up.
  shared_->replies[Key{std::move(server_id), std::move(locale), std::move(cursor)}] = std::move(reply);
}

std::vector<FeedApiRequest> FeedApiFixture::requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

std::size_t FeedApiFixture::request_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests.size();
}

}  // namespace mirval::test
