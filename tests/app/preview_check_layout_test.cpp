// The layout self-check of the preview in the real brightgate: every main-window page, in
// each home job state, both window sizes and both languages, keeps running with its checks
// on every frame until it is terminated, and then ends with 0; a scripted run through a
// page switch, a dialog, a language switch and a resize holds on every frame; and the real
// views' checks stop a broken layout with the exact message of the broken promise.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "support/child_process.h"
#include "support/preview_run.h"
#include "support/temp_dir.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

struct Ended {
  int code = -1;
  std::string out;
  std::string err;
};

Ended run(const fs::path& program, const Args& args, const fs::path& local) {
  test::ChildProcess child(program, args, {"LOCALAPPDATA=" + local.string(), "QT_QPA_PLATFORM=offscreen"});
  child.close_input();
  Ended result;
  result.code = child.wait();
  result.out = child.read_remaining_output();
  result.err = child.read_error();
  return result;
}

// The settings file of a launcher in that language, otherwise as a first start leaves it.
void write_language(const fs::path& local, bool english) {
  fs::create_directories(local / "MIRVAL-Korund-Prototype");
  test::write_file(local / "MIRVAL-Korund-Prototype" / "settings.json",
                   std::string(R"({"version":1,"client":"","client_acknowledged":false,"server":"2","online":false,)") +
                       R"("manifest":"","overlay":"","check_on_startup":true,"auto_download":true,)" +
                       R"("accounts_form_collapsed":false,"language":")" + (english ? "en" : "ru") + R"("})");
}

// (page options, compact, English)
using Case = std::tuple<Args, bool, bool>;

class PreviewCheckLayout : public ::testing::TestWithParam<Case> {};

TEST_P(PreviewCheckLayout, RunsCheckedUntilTerminatedAndEndsWithZero) {
  const auto& [page, compact, english] = GetParam();
  test::TempDir local;
  write_language(local.path(), english);
  Args args{"--ui-preview", "--ui-preview-check-layout"};
  args.insert(args.end(), page.begin(), page.end());
  if (compact) args.push_back("--ui-preview-compact");
  const test::PreviewEnd end = test::run_preview_until_painted(
      MIRVAL_BRIGHTGATE, args, {"LOCALAPPDATA=" + local.path().string(), "QT_QPA_PLATFORM=offscreen"});
  EXPECT_EQ(end.painted, std::vector<std::string>{"done"}) << end.err;
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_EQ(end.err, "");
}

const std::vector<Args> kPages = {
    {"--ui-preview-page=home"},
    {"--ui-preview-page=home", "--ui-preview-update=running"},
    {"--ui-preview-page=home", "--ui-preview-update=paused"},
    {"--ui-preview-page=home", "--ui-preview-update=cancelling"},
    {"--ui-preview-page=game-updates"},
    {"--ui-preview-page=settings"},
    {"--ui-preview-page=settings-log"},
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const auto& [page, compact, english] = info.param;
  std::string name;
  for (const std::string& arg : page) {
    for (char c : arg.substr(arg.find('=') + 1)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    name += '_';
  }
  return name + (compact ? "compact_" : "regular_") + (english ? "en" : "ru");
}

INSTANTIATE_TEST_SUITE_P(Pages, PreviewCheckLayout,
                         ::testing::Combine(::testing::ValuesIn(kPages), ::testing::Bool(), ::testing::Bool()),
                         case_name);

// The check-layout preview goes on checking after its first frames: through the rail's page
// switches, a dialog, both language switches and resizes, every frame holds, the window
// still runs after the last step and SIGTERM ends it with 0.
TEST(PreviewCheckLayoutScript, EveryFrameHoldsThroughPagesADialogLanguagesAndResizes) {
  for (const bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "regular");
    test::TempDir local;
    write_language(local.path(), false);
    Args args{"--ui-preview", "--ui-preview-check-layout"};
    if (compact) args.push_back("--ui-preview-compact");
    const std::string steps =
        "page:settings,size:1280x760,language:en,page:game-updates,page:accounts,dialog:new-account,"
        "size:860x600,language:ru,page:home";
    const test::PreviewEnd end = test::run_preview_until_painted(
        MIRVAL_BRIGHTGATE, args, {"LOCALAPPDATA=" + local.path().string(), "QT_QPA_PLATFORM=offscreen"}, steps);
    const std::vector<std::string> painted = {"page:settings", "size:1280x760", "language:en",
                                              "page:game-updates", "page:accounts", "dialog:new-account",
                                              "size:860x600", "language:ru", "page:home", "done"};
    EXPECT_EQ(end.painted, painted) << end.err;
    EXPECT_EQ(end.code, 0) << end.err;
    EXPECT_EQ(end.err, "");
  }
}

// A layout that breaks only after the first frames still stops the run, at the frame it
// breaks: the steps before it were painted and checked, the broken one ends the process
// with 101 and the message of the broken promise.
TEST(PreviewCheckLayoutScript, ALayoutBrokenAfterTheFirstFramesStopsTheRunAtThatFrame) {
  test::TempDir local;
  write_language(local.path(), false);
  const test::PreviewEnd end = test::run_preview_until_painted(
      MIRVAL_BRIGHTGATE, {"--ui-preview", "--ui-preview-check-layout", "--ui-preview-page=settings"},
      {"LOCALAPPDATA=" + local.path().string(), "QT_QPA_PLATFORM=offscreen"},
      "size:1280x760,page:home,gap:client-actions:12,language:en,gap:client-actions:20,page:settings");
  const std::vector<std::string> painted = {"size:1280x760", "page:home", "gap:client-actions:12", "language:en"};
  EXPECT_EQ(end.painted, painted) << end.err;
  EXPECT_EQ(end.code, 101) << end.err;
  const std::string message =
      "assertion failed: (bounds[1].origin.x - bounds[0].right() - px(12.)).abs() <= px(1.)\n  at ";
  EXPECT_TRUE(end.err.starts_with(message)) << end.err;
}

// The home page's action row with a 20 px gap: its check stops the window at the first
// paint with the promise's message and source position; without the option it runs and
// quits after that paint.
TEST(BrokenHomeLayout, StopsWithTheMessageOfTheBrokenPromiseOnlyInCheckLayoutMode) {
  test::TempDir local;
  for (bool compact : {false, true}) {
    Args args{"--ui-preview", "--ui-preview-check-layout"};
    if (compact) args.push_back("--ui-preview-compact");
    const Ended broken = run(MIRVAL_BROKEN_HOME_LAYOUT, args, local.path());
    EXPECT_EQ(broken.code, 101) << broken.err;
    const std::string message =
        "assertion failed: (bounds[1].origin.x - bounds[0].right() - px(12.)).abs() <= px(1.)\n  at ";
    EXPECT_EQ(broken.err.substr(0, message.size()), message) << broken.err;
    EXPECT_NE(broken.err.find("checks.cpp:"), std::string::npos) << broken.err;
  }
  const Ended plain = run(MIRVAL_BROKEN_HOME_LAYOUT, {"--ui-preview"}, local.path());
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
}

}  // namespace
}  // namespace mirval
