// External links: the link rule, and the real opener with a stand-in "xdg-open" on PATH.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/model/links.h"
#include "core/net/service_hosts.h"
#include "launcher_fixture.h"

namespace mirval::app::test {
namespace {

using namespace std::chrono_literals;

// Tests external links in two halves: a table feeds check_link directly, and LinksTest drives
// open_external_link on a whole launcher. The refusal test puts a recording opener into the
// services to see what reaches it; the others leave the opener alone and place a shell script
// named xdg-open first on PATH. They write the script, open a link, move the clock until no timer
// is pending, then read the status and the log. PATH belongs to the whole process, so it is saved
// before each of these tests and put back after.
TEST(CheckLink, Table) {
  const std::string refused = "Недопустимая ссылка";
  std::string longest = "https://a/" + std::string(2048 - 10, 'x');
  struct Case {
    std::string text;
    std::string result;
  };
  // The result is either the accepted link or the error's text, so one comparison serves both. The
  // first row shows that white space at the ends, U+3000 included, is cut off before the link is
  // judged.
  std::vector<Case> cases{
      {" \t https://mirval.example/forum\u3000\n", "https://mirval.example/forum"},
      {"https://a b", refused},
      {"HTTPS://mirval.example", refused},
      {"Http://mirval.example", refused},
      {"ftp://mirval.example", refused},
      {"http://", "http://"},
      {"https://", "https://"},
      {longest, longest},
      {longest + "x", refused},
      {"https://пример.рф", refused},
      {"https://a/%D0%BF", "https://a/%D0%BF"},
      {"https://a/!#$%&'()*+,-./:;=?@[]_~", "https://a/!#$%&'()*+,-./:;=?@[]_~"},
  };
  // The character stands before a "b" and not at the end: a trailing space would be trimmed, and
  // the link would pass.
  for (char c : std::string("\"<>\\^`{}| \x01\x7f")) cases.push_back({std::string("https://a/") + c + "b", refused});
  for (const Case& c : cases) {
    auto checked = check_link(c.text);
    EXPECT_EQ(checked ? *checked : checked.error(), c.result) << c.text;
  }
  EXPECT_EQ(fixed_link_url(FixedLink::Forum), "https://" + std::string(net::service_web_host()) + "/forum");
  EXPECT_TRUE(check_link(fixed_link_url(FixedLink::Rating)));
}

// Fails at once after noting the link, so a test needs no channel and sees the launcher's error
// within the same call.
class RecordingOpener final : public LinkOpener {
 public:
  std::expected<ChannelReceiver<LinkResult>, std::string> open(std::string link) override {
    opened.push_back(std::move(link));
    return std::unexpected(std::string("Не удалось открыть ссылку в браузере: нет потоков"));
  }
  std::vector<std::string> opened;
};

class LinksTest : public LauncherTest {
 public:
  void SetUp() override {
    LauncherTest::SetUp();
    // An unset PATH gives a null pointer, which a std::string must not be built from; it is kept
    // as empty.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    stub_dir_ = temp_.path() / "bin";
    record_ = temp_.path() / "args.txt";
    std::filesystem::create_directories(stub_dir_);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    LauncherTest::TearDown();
  }
  void stub_exiting_with(int code, const std::string& before_exit = "") {
    mirval::test::write_file(stub_dir_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record_.string() +
                                                         "'\n" + before_exit + "\nexit " + std::to_string(code) + "\n");
    // The script needs the execute bit to be run. PATH is then built from the saved value, so
    // repeated calls do not pile up folders, and sh's own tools are still found.
    std::filesystem::permissions(stub_dir_ / "xdg-open", std::filesystem::perms::owner_all);
    ::setenv("PATH", (stub_dir_.string() + ":" + old_path_).c_str(), 1);
  }
  // Moves the clock until the opener's answer has been applied.
  void until_answered() {
    // The clock is virtual but the script is a real process, so each round also sleeps a real
    // millisecond. Any other pending timer would keep this loop going.
    while (time_->pending_timers() > 0) {
      time_->advance(100ms);
      std::this_thread::sleep_for(1ms);
    }
  }

  std::string old_path_;
  std::filesystem::path stub_dir_;
  std::filesystem::path record_;
};

TEST_F(LinksTest, ARefusedLinkIsAnErrorAndTheOpenerIsNotAsked) {
  auto opener = std::make_shared<RecordingOpener>();
  LauncherServices with = services();
  with.links = opener;
  LauncherStart start;
  start.data_folder = data_;
  start.tray_menu = tray_;
  auto launcher = Launcher::create(std::move(start), std::move(with));
  launcher->open_external_link("javascript:alert(1)");
  EXPECT_EQ(launcher->status, "Недопустимая ссылка");
  EXPECT_EQ(launcher->operation_log.back().level, 3);
  EXPECT_TRUE(opener->opened.empty());
  launcher->open_external_link(" https://a/ ");
  EXPECT_EQ(opener->opened, std::vector<std::string>{"https://a/"});
  EXPECT_EQ(launcher->status, "Не удалось открыть ссылку в браузере: нет потоков");
}

TEST_F(LinksTest, XdgOpenGetsTheLinkAsOneArgumentAndASuccessLeavesNoTrace) {
  stub_exiting_with(0);
  auto launcher = build();
  launcher->status = "before";
  // The link is full of shell syntax; recorded unchanged and with a count of 1, it was neither
  // split nor expanded on its way.
  launcher->open_external_link("https://a/x;touch$IFS'pwned'&y=$(id)");
  until_answered();
  EXPECT_EQ(mirval::test::read_file(record_), "1\nhttps://a/x;touch$IFS'pwned'&y=$(id)\n");
  EXPECT_EQ(launcher->status, "before");
  EXPECT_TRUE(launcher->operation_log.empty());
}

// The browser an opener starts may keep its standard error open long after the opener has
// ended: the answer comes with the opener's end.
TEST_F(LinksTest, TheAnswerDoesNotWaitForTheBrowserTheOpenerStarted) {
  const std::filesystem::path browser = temp_.path() / "browser.pid";
  // The background sleep inherits the script's standard error and holds it open for 600 seconds,
  // while the script itself ends at once. Its pid is written before that end, so the test can kill
  // it afterwards.
  stub_exiting_with(0, "sleep 600 & echo $! > '" + browser.string() + "'");
  auto launcher = build();
  launcher->status = "before";
  launcher->open_external_link("https://a/");
  until_answered();
  EXPECT_EQ(launcher->status, "before");
  EXPECT_TRUE(launcher->operation_log.empty());
  ::kill(std::stoi(mirval::test::read_file(browser)), SIGKILL);
}

TEST_F(LinksTest, FailuresOfTheOpener) {
  // The opener's cause: the first line it wrote to standard error, else its exit code.
  const struct {
    int code;
    std::string script;
    std::string status;
  } cases[] = {
      {3, "", "Не удалось открыть ссылку в браузере: xdg-open завершился с кодом 3"},
      {4, "printf '\\n  xdg-open: no method available for opening https://a/  \\nsecond\\n' >&2",
       "Не удалось открыть ссылку в браузере: xdg-open: no method available for opening https://a/"},
      {5, "head -c 200000 /dev/zero | tr '\\0' x >&2", "Не удалось открыть ссылку в браузере: " + std::string(4096, 'x')},
  };
  auto launcher = build();
  // Code 4 shows that an empty first line is skipped and the spaces around the next are trimmed.
  // Code 5 writes 200000 bytes, more than a Linux pipe holds by default, and keeps 4096 of them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    stub_exiting_with(c.code, c.script);
    launcher->open_external_link("https://a/");
    until_answered();
    EXPECT_EQ(launcher->status, c.status);
    EXPECT_EQ(launcher->operation_log.back().level, 3);
  }

  ::setenv("PATH", stub_dir_.string().c_str(), 1);
  // PATH now names the script's folder alone, so no installed xdg-open can step in and the start
  // itself fails.
  std::filesystem::remove(stub_dir_ / "xdg-open");
  launcher->open_external_link("https://a/");
  until_answered();
  EXPECT_EQ(launcher->status, "Не удалось открыть ссылку в браузере: No such file or directory");
}

}  // namespace
}  // namespace mirval::app::test
