// Runs the real keelhaul program and checks what it prints, writes and exits with.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/self_update/status_message.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;

const std::string kUsage =
    "keelhaul --feed-url URL --launcher-exe PATH --install-dir DIR --current-version VER --public-key-blob BASE64 "
    "[--stdio-handoff] [--result-file PATH]\n";

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome run_keelhaul(const std::vector<std::string>& args) {
  test::ChildProcess child(MIRVAL_KEELHAUL, args);
  child.close_input();
  int code = child.wait();
  return {code, child.read_remaining_output(), child.read_error()};
}

std::vector<std::string> full_args(const test::TempDir& dir, std::string feed_url = "https://127.0.0.1:9/latest.yml") {
  return {"--feed-url", std::move(feed_url), "--launcher-exe", (dir / "brightgate").string(), "--install-dir",
          dir.path().string(), "--current-version", "0.1.5", "--public-key-blob", "a2V5",
          "--result-file", (dir / "self-update-result.json").string()};
}

TEST(KeelhaulCommandLine, HelpWinsWhereverItStands) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--feed-url", "-h"}, {"--bogus", "--stdio-handoff", "--help"}}) {
    Outcome run = run_keelhaul(args);
    EXPECT_EQ(run.code, 0) << args[0];
    EXPECT_EQ(run.out, kUsage);
  }
}

TEST(KeelhaulCommandLine, RejectsBadCommandLinesWithoutAResultFile) {
  test::TempDir dir;
  auto base = full_args(dir);
  auto without = [&](std::string_view option) {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < base.size(); i += 2) {
      if (base[i] != option) args.insert(args.end(), {base[i], base[i + 1]});
    }
    return args;
  };
  auto with = [&](std::vector<std::string> extra) {
    auto args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "missing --feed-url"},
      {without("--feed-url"), "missing --feed-url"},
      {without("--install-dir"), "missing --install-dir"},
      {without("--public-key-blob"), "missing --public-key-blob"},
      {with({"--verbose"}), "unknown argument"},
      {with({"--stdio"}), "unknown argument"},
      {with({"--feed-url", "https://x/latest.yml"}), "duplicate argument"},
      {with({"--result-file"}), "missing argument value"},
      {with({"--result-file", ""}), "missing argument value"},
      {with({"--result-file", "--x"}), "missing argument value"},
      {{"--feed-url", "--launcher-exe", "x"}, "missing argument value"},
      {{"--recover-me"}, "unknown argument"},
  };
  for (const Case& c : cases) {
    Outcome run = run_keelhaul(c.args);
    EXPECT_EQ(run.code, 1) << c.message;
    EXPECT_EQ(run.out, "Error { message: \"" + c.message + "\" }\n");
    EXPECT_FALSE(fs::exists(dir / "self-update-result.json")) << c.message;

    auto handoff = c.args;
    handoff.insert(handoff.begin(), "--stdio-handoff");
    Outcome line = run_keelhaul(handoff);
    EXPECT_EQ(line.code, 1);
    EXPECT_EQ(line.out, "{\"status\":\"error\",\"message\":\"" + c.message + "\"}\n");
  }
  Outcome twice = run_keelhaul(with({"--stdio-handoff", "--stdio-handoff"}));
  EXPECT_EQ(twice.out, "{\"status\":\"error\",\"message\":\"duplicate handoff flag\"}\n");
}

TEST(KeelhaulCommandLine, AcceptsADashAsAValueAndRefusesPlainHttpFeeds) {
  test::TempDir dir;
  auto args = full_args(dir, "http://127.0.0.1:9/launcher-updates/latest.yml");
  args[7] = "-";  // --current-version -
  args.push_back("--stdio-handoff");
  Outcome run = run_keelhaul(args);
  EXPECT_EQ(run.code, 1);
  const std::string expected = R"({"status":"error","message":"HTTPS URL without credentials required"})";
  EXPECT_EQ(run.out, expected + "\n");
  EXPECT_EQ(test::read_file(dir / "self-update-result.json"), expected);
}

// Both modes print a failure once, as its text and a line feed on standard error: the
// launch mode's error box has no counterpart here, so nothing repeats it.
TEST(KeelhaulCommandLine, RecoverAndLaunchTakeNoOtherArguments) {
  const std::vector<std::string> cases[] = {
      {"--recover", "--help"},
      {"--recover", "x"},
      {"--launch", "--electron-transition", "x"},
      {"--launch", "--help"},
  };
  for (const std::vector<std::string>& args : cases) {
    Outcome run = run_keelhaul(args);
    EXPECT_EQ(run.code, 1) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_EQ(run.err, "invalid startup arguments\n") << args[0];
  }
}

TEST(KeelhaulCommandLine, SurvivesALauncherThatHasGone) {
  test::TempDir dir;
  auto args = full_args(dir, "http://127.0.0.1:9/latest.yml");
  args.push_back("--stdio-handoff");
  test::ChildProcess child(MIRVAL_KEELHAUL, args);
  child.close_output();
  child.close_input();
  EXPECT_EQ(child.wait(), 1);  // not 128 + SIGPIPE
  EXPECT_TRUE(fs::exists(dir / "self-update-result.json"));
}

}  // namespace
}  // namespace mirval
