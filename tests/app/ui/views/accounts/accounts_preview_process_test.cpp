// The real brightgate in the check-layout preview of the accounts page and of each of its
// dialogs, in both window sizes: every layout check attached to what the preview shows must
// hold on every frame, so the run goes on until SIGTERM ends it with 0. A broken promise
// would end it with 101 and the check's message instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/account_operations.h"
#include "support/child_process.h"
#include "support/preview_run.h"
#include "support/temp_dir.h"

namespace mirval {
namespace {

struct Preview {
  const char* name;
  std::vector<std::string> args;
  // A store with more rows than fit and more lists than the tab strip shows at once.
  bool filled = false;
};

void PrintTo(const Preview& preview, std::ostream* out) { *out << preview.name; }

void fill_store(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(accounts::add_tab(folder, "Список номер " + std::to_string(i)));
    const accounts::AccountForm form{"player" + std::to_string(i), "pw", "2", i % 2 == 0 ? "raid" : "", "main"};
    ASSERT_TRUE(accounts::save_account(folder, std::nullopt, form));
  }
}

// Each case runs as its own process, so the launcher takes its data folder from this
// process's environment.
class AccountsPreview : public ::testing::TestWithParam<Preview> {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", local.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (local / "config").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (GetParam().filled) fill_store(data / "accounts");
  }

  // The preview of the accounts page with this case's options, after `first`.
  std::vector<std::string> arguments(std::vector<std::string> first, bool compact) const {
    first.insert(first.end(), GetParam().args.begin(), GetParam().args.end());
    if (compact) first.emplace_back("--ui-preview-compact");
    return first;
  }

  test::TempDir local;
  const std::filesystem::path data = local / "MIRVAL-Korund-Prototype";
};

TEST_P(AccountsPreview, EveryAttachedCheckHoldsInBothSizes) {
  for (const bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "regular");
    const std::vector<std::string> args =
        arguments({"--ui-preview", "--ui-preview-check-layout", "--ui-preview-page=accounts"}, compact);
    const test::PreviewEnd end = test::run_preview_until_painted(MIRVAL_BRIGHTGATE, args, {});
    EXPECT_EQ(end.painted, std::vector<std::string>{"done"}) << end.err;
    EXPECT_EQ(end.code, 0) << end.err;
    EXPECT_EQ(end.err, "");
  }
}

// Whether some process holds a lock on the file, asked without taking it.
bool lock_held(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// The same previews without the self-check: the window is shown with the page and its
// dialog, and the run goes on until SIGTERM ends it the way the window's close does.
TEST_P(AccountsPreview, ThePlainPreviewShowsAndEndsOnTermination) {
  for (const bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "regular");
    test::ChildProcess launcher(MIRVAL_BRIGHTGATE, arguments({"--ui-preview", "--ui-preview-page=accounts"}, compact));
    launcher.close_input();
    // The instance lock is taken before the window is built and shown; a signal that comes
    // before the run loop waits for it, so the window is shown first either way.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!lock_held(data / "instance.lock") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    launcher.signal(SIGTERM);
    const int code = launcher.wait();
    EXPECT_EQ(code, 0) << launcher.read_error();
  }
}

INSTANTIATE_TEST_SUITE_P(, AccountsPreview,
                         ::testing::Values(Preview{"page", {}}, Preview{"filled", {}, true},
                                           Preview{"filledlistmenu", {"--ui-preview-dialog=list-menu"}, true}, Preview{"newlist", {"--ui-preview-dialog=new-list"}},
                                           Preview{"server", {"--ui-preview-dialog=server"}},
                                           Preview{"help", {"--ui-preview-dialog=help"}},
                                           Preview{"editor", {"--ui-preview-dialog=editor"}},
                                           Preview{"listmenu", {"--ui-preview-dialog=list-menu"}},
                                           Preview{"servermenu", {"--ui-preview-dialog=server-menu"}}),
                         [](const ::testing::TestParamInfo<Preview>& info) { return std::string(info.param.name); });

TEST(AccountsFieldCheck, ASqueezedInputStopsOnlyTheCheckLayoutPreview) {
  const std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen"};
  {
    test::ChildProcess checked(MIRVAL_BROKEN_LAYOUT, {"squeezed-field", "--ui-preview", "--ui-preview-check-layout"}, env);
    checked.close_input();
    EXPECT_EQ(checked.wait(), 101);
    const std::string err = checked.read_error();
    EXPECT_TRUE(err.starts_with("Input was squeezed: 200 x 20\n  at ")) << err;
    EXPECT_NE(err.find("checks.cpp:"), std::string::npos) << err;
  }
  {
    test::ChildProcess plain(MIRVAL_BROKEN_LAYOUT, {"squeezed-field", "--ui-preview"}, env);
    plain.close_input();
    EXPECT_EQ(plain.wait(), 0);
    EXPECT_EQ(plain.read_error(), "");
  }
}

}  // namespace
}  // namespace mirval
