// The demo web host's news, read by the launcher's real feed service through the demo
// routing: both languages' pages, paging, and the article published later arriving by push.

#include <signal.h>

#include "../app/feed/feed_service_fixture.h"

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tools/demo_feed.h"

namespace mirval::feed::test {
namespace {

class DemoHostFeed : public FeedServiceTest {
 protected:
  void SetUp() override {
    FeedServiceTest::SetUp();
    host_ = std::make_unique<mirval::test::ChildProcess>(
        MIRVAL_DEMO_HOST,
        std::vector<std::string>{"serve", (folder_ / "site").string(), MIRVAL_DEMO_CERTS "/server.pem",
                                 MIRVAL_DEMO_CERTS "/server.key", (folder_ / "port").string(), "--publish-after",
                                 "0.5"});
    // "Демо-хост HOST слушает на 127.0.0.1:PORT", once it accepts connections.
    const std::string line = host_->read_output_line();
    ASSERT_NE(line.find("127.0.0.1:"), std::string::npos) << line << host_->read_error();
    port_ = line.substr(line.rfind(':') + 1);
    while (!port_.empty() && port_.back() == '\n') port_.pop_back();
  }
  void TearDown() override {
    services_.clear();
    host_->signal(SIGTERM);
    EXPECT_EQ(host_->wait(), 0) << host_->read_error();
  }

  FeedServiceOptions demo_options(bool server_one, Language language) {
    FeedServiceOptions o = options(server_one, language);
    o.routing.connect_to = {fmt::format("{}:443:127.0.0.1:{}", net::service_web_host(), port_)};
    o.routing.extra_ca_file = MIRVAL_DEMO_CERTS "/test-ca.pem";
    return o;
  }

  mirval::test::TempDir folder_;
  std::unique_ptr<mirval::test::ChildProcess> host_;
  std::string port_;
};

TEST_F(DemoHostFeed, BothLanguagesPageAndTheLateArticleArrivesByPush) {
  FeedService& ru = start(demo_options(true, Language::Russian));
  FirstPage first = next<FirstPage>(ru);
  ASSERT_EQ(first.entries.size(), 3u);
  EXPECT_EQ(first.entries[0].title, "Осенний сезон: новые подземелья");
  EXPECT_EQ(first.entries[0].content_locale, ContentLocale::Ru);
  EXPECT_NE(first.entries[0].body.find("## "), std::string::npos);
  EXPECT_NE(first.entries[0].body.find("/wiki/items/"), std::string::npos);
  ASSERT_TRUE(first.next_cursor.has_value());

  // The article is published after the subscription and announced on the channel; while
  // subscribed the service does not poll, so only the push brings it.
  EXPECT_TRUE(next<RealtimeChanged>(ru).subscribed);
  for (;;) {
    FirstPage pushed = next<FirstPage>(ru);
    if (HasFailure()) return;
    EXPECT_TRUE(pushed.reset);
    ASSERT_FALSE(pushed.entries.empty());
    if (pushed.entries[0].title == demo::kLateArticleTitleRu) {
      first = std::move(pushed);
      break;
    }
  }

  // Paging to the end.
  std::size_t total = first.entries.size();
  std::optional<std::string> cursor = first.next_cursor;
  while (cursor) {
    ASSERT_TRUE(ru.try_send_command(*cursor));
    NextPage page = next<NextPage>(ru);
    total += page.entries.size();
    cursor = page.next_cursor;
  }
  EXPECT_EQ(total, 9u);

  FeedService& en = start(demo_options(true, Language::English));
  FirstPage english = next<FirstPage>(en);
  ASSERT_EQ(english.entries.size(), 4u);
  EXPECT_EQ(english.entries[0].title, demo::kLateArticleTitleEn);
  EXPECT_EQ(english.entries[1].title, "Autumn season: new dungeons");
  EXPECT_EQ(english.entries[1].content_locale, ContentLocale::En);

  FeedService& three = start(demo_options(false, Language::Russian));
  FirstPage server_three = next<FirstPage>(three);
  ASSERT_FALSE(server_three.entries.empty());
  EXPECT_EQ(server_three.entries[0].server_id, 3u);
  EXPECT_TRUE(server_three.next_cursor.has_value());
}

}  // namespace
}  // namespace mirval::feed::test
