// The update mode from end to end inside one process: the entry with its real feed,
// download and reporting steps, a scripted HTTPS stand-in and pipes for its streams.
#include "updater/updater_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/signing/signing.h"
#include "support/small_stack.h"
#include "support/temp_dir.h"
#include "updater/local_http.h"

namespace mirval::updater {
namespace {

namespace fs = std::filesystem;

const char kFeedUrl[] = "https://updates.example/launcher-updates/latest.yml";
const char kPackageUrl[] = "https://updates.example/brightgate-0.2.0.exe";

// A test adjusts the fields and then calls run(). SetUp has already stored the feed's text among
// the scripted answers by then, so a later change to feed has no effect until that answer is
// stored again.
struct EntryFixture : ::testing::Test {
  test::TempDir dir;
  test::LocalHttp http;
  const test::SigningKey& key = test::SigningKey::shared();
  std::string package = std::string(500'000, 'p');
  UpdateFeed feed = test::make_signed_feed(key, package, "0.2.0", kPackageUrl);
  int replaced = 0;
  bool replacement_fails = false;
  std::string feed_url = kFeedUrl;
  bool small_stack = false;  // the entry runs on a thread with a Windows thread's stack

  void SetUp() override {
    http.answers[kFeedUrl] = {.body = test::latest_yml(feed)};
    // 500,000 bytes in pieces of 100,000 give five steps of 20 percent each; the expected progress
    // lines depend on both numbers.
    http.answers[kPackageUrl] = {.body = package, .chunk = 100'000};
  }

  std::vector<std::string> args(bool handoff) {
    std::vector<std::string> a = {"--feed-url",        feed_url,
                                  "--launcher-exe",    (dir / "brightgate").string(),
                                  "--install-dir",     dir.path().string(),
                                  "--current-version", "0.1.5",
                                  "--public-key-blob", key.public_key_blob_base64(),
                                  "--result-file",     (dir / "result.json").string()};
    if (handoff) a.push_back("--stdio-handoff");
    return a;
  }

  // Runs the entry; gives its exit code and everything it wrote to standard output.
  std::pair<int, std::string> run(bool handoff) {
    // The pipe is read after the entry has returned, so everything the entry writes must fit in
    // the pipe's buffer. Longer output would block its write with nobody reading.
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    UpdaterEnvironment environment;
    environment.streams = {-1, out[1]};
    environment.make_http_client = http.factory();
    environment.replace_launcher = [this](const ReplacementRequest& request) -> UpdaterResult<void> {
      ++replaced;
      // The content is compared inside the replacement step because the package file is gone once
      // the entry returns.
      EXPECT_EQ(test::read_file(request.package_path), package);
      if (replacement_fails) return fail("launcher is busy; close it before updating");
      return {};
    };
    auto a = args(handoff);
    int code = -1;
    if (small_stack) {
      mirval::test::run_on_small_stack([&] { code = run_updater_main(a, environment); });
    } else {
      code = run_updater_main(a, environment);
    }
    ::close(out[1]);
    // The write end has to be closed before this loop: while it is open, read() would wait for
    // more data instead of returning 0 at the end.
    std::string written;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) written.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    return {code, written};
  }
  bool no_package_left() {
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      // The dash at the end of the prefix matters: the lock file ".launcher-update.lock" may stay
      // in the folder and must not count as a package.
      if (entry.path().filename().string().starts_with(".launcher-update-")) return false;
    }
    return true;
  }
};

TEST_F(EntryFixture, CompletedUpdateWritesProgressAndTheResultFileButNoFinalLine) {
  auto [code, out] = run(true);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out,
            "{\"status\":\"progress\",\"percent\":20}\n{\"status\":\"progress\",\"percent\":40}\n"
            "{\"status\":\"progress\",\"percent\":60}\n{\"status\":\"progress\",\"percent\":80}\n"
            "{\"status\":\"progress\",\"percent\":100}\n");
  EXPECT_EQ(test::read_file(dir / "result.json"), R"({"status":"completed","version":"0.2.0"})");
  EXPECT_EQ(replaced, 1);
  EXPECT_TRUE(no_package_left());
}

TEST_F(EntryFixture, NothingNewerIsOneLineAndTheSameResult) {
  // Changing the version after signing leaves a signature that no longer fits, yet the run
  // succeeds: an offer equal to the current version ends it before the signature is checked.
  feed.version = "0.1.5";
  http.answers[kFeedUrl] = {.body = test::latest_yml(feed)};
  auto [code, out] = run(true);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "{\"status\":\"up_to_date\"}\n");
  EXPECT_EQ(test::read_file(dir / "result.json"), R"({"status":"up_to_date"})");

  auto [text_code, text] = run(false);
  EXPECT_EQ(text_code, 0);
  EXPECT_EQ(text, "UpToDate\n");
}

// A JSON feed nested past the reader's bound is the updater's error, also on a small stack.
TEST_F(EntryFixture, ADeeplyNestedJsonFeedIsTheUpdatersError) {
  const char json_url[] = "https://updates.example/launcher-updates/latest.json";
  http.answers[json_url] = {.body = R"({"version":"0.2.0","x":)" + mirval::test::deeply_nested_json(200'000) + "}"};
  feed_url = json_url;
  // With 200,000 levels, a reader that recursed through them all would exhaust this stack. The run
  // has to end with the error of the 128-level bound instead, before any replacement.
  small_stack = true;
  auto [code, written] = run(true);
  EXPECT_EQ(code, 1);
  const std::string line = R"({"status":"error","message":"JSON nested deeper than 128 levels"})";
  EXPECT_EQ(written, line + "\n");
  EXPECT_EQ(test::read_file(dir / "result.json"), line);
  EXPECT_EQ(replaced, 0);
}

TEST_F(EntryFixture, FailedReplacementRemovesThePackageAndReportsTheError) {
  replacement_fails = true;
  auto [code, out] = run(false);
  EXPECT_EQ(code, 1);
  // Without the handoff flag, standard output gets plain text and no progress lines, while the
  // result file holds JSON in either mode.
  EXPECT_EQ(out, "Error { message: \"launcher is busy; close it before updating\" }\n");
  EXPECT_EQ(test::read_file(dir / "result.json"),
            R"({"status":"error","message":"launcher is busy; close it before updating"})");
  EXPECT_TRUE(no_package_left());
}

TEST_F(EntryFixture, ErrorTextsAreCutToAThousandCharacters) {
  std::string long_text;
  // This letter takes two bytes in UTF-8, so 1,200 letters are 2,400 bytes and the 1,000 that
  // remain are the first 2,000 bytes. The limit counts characters, not bytes.
  for (int i = 0; i < 1200; ++i) long_text += "я";
  EXPECT_EQ(status_error_text(long_text), long_text.substr(0, 2000));
  // A byte that is not valid UTF-8 becomes U+FFFD, the bytes EF BF BD. The literals are split
  // because the 'b' would otherwise be read as one more hex digit of the escape.
  EXPECT_EQ(status_error_text("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(status_error_text(std::string(1000, 'x') + "y"), std::string(1000, 'x'));
}

}  // namespace
}  // namespace mirval::updater
