// The layout self-check of the preview in the real brightgate: every main-window page, in
// each home job state, both window sizes and both languages, ends with 0 after its checks
// ran on the painted page; and the real views' checks stop a broken layout with the exact
// message of the broken promise.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "support/child_process.h"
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

TEST_P(PreviewCheckLayout, EndsWithZeroAfterThePageIsChecked) {
  const auto& [page, compact, english] = GetParam();
  test::TempDir local;
  write_language(local.path(), english);
  Args args{"--ui-preview", "--ui-preview-check-layout"};
  args.insert(args.end(), page.begin(), page.end());
  if (compact) args.push_back("--ui-preview-compact");
  const Ended result = run(MIRVAL_BRIGHTGATE, args, local.path());
  EXPECT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.err, "");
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
