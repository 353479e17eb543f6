// The real brightgate in the check-layout preview of the accounts page and of each of its
// dialogs, in both window sizes: every layout check attached to what the preview shows must
// hold on every frame, so the run goes on until SIGTERM ends it with 0. A broken promise
// would end it with 101 and the check's message instead.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts/account_operations.h"
#include "core/accounts/accounts_storage.h"
#include "support/child_process.h"
#include "support/event_limit.h"
#include "support/preview_run.h"
#include "support/stopped_holder.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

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

// Every file of the folder and its bytes.
std::map<std::string, std::string> files_of(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = test::read_file(entry.path());
  }
  return files;
}

// The lines the preview script has painted so far.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The account store of the data folder in `local` (which LOCALAPPDATA names from now on, the
// store's secrets sealed with a key of the user's folders there, as the launcher reads them),
// with an account of each login, and the preview steps that star each account.
void store_accounts(const std::filesystem::path& local, const std::vector<std::string>& logins, std::string& stars) {
  ::setenv("LOCALAPPDATA", local.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (local / "config").c_str(), 1);
  const std::filesystem::path store = local / "MIRVAL-Korund-Prototype" / "accounts";
  std::filesystem::create_directories(store);
  for (const std::string& login : logins) {
    ASSERT_TRUE(accounts::save_account(store, std::nullopt, {login, "pw", "2", "", "main"}));
  }
  const auto stored = accounts::load_accounts_store(store);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  ASSERT_EQ(stored->accounts.size(), logins.size());
  for (const auto& account : stored->accounts) stars += ",star:" + account.id;
}

// Whether the preview script of `launcher` has painted `line` into `file` (false once the
// launcher has ended without it, or at the event limit).
bool painted_line(test::ChildProcess& launcher, const std::filesystem::path& file, const std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + test::kEventLimit;
  while (std::chrono::steady_clock::now() < deadline && !launcher.ended()) {
    if (std::ranges::count(lines_of(file), line) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// SIGTERM keeps its 2.5 s end with the player's changes waiting on a store another process
// holds for good: the wait for the store is given up in time, each change is named on standard
// error by its login and action, exactly once and in the order asked, and the store is left as
// it was, every file byte for byte. So too when the change on the store's worker cannot come
// back before the end (a store slow to answer, or a process that gets too little of a
// processor): the end names it as it cuts the process short, still first.
TEST(AccountsTermination, ChangesWaitingOnAHeldStoreAreNamedWithinTheEndBound) {
  using namespace std::chrono_literals;
  constexpr auto kPromisedEnd = 2500ms;
  struct Case {
    const char* name;
    std::string before_stars;
  };
  const std::vector<Case> cases = {
      {"a store held for good", ""},
      {"the change on the worker still waits for the store at the end", ",slow-store:4000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir local;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string stars;
    store_accounts(local.path(), {"archer", "bard", "cleric"}, stars);
    const std::filesystem::path store = local / "MIRVAL-Korund-Prototype" / "accounts";
    // The stars are asked in the order the store lists its accounts.
    const auto before = accounts::load_accounts_store(store);
    ASSERT_TRUE(before.has_value()) << before.error();
    const auto files_before = files_of(store);

    const std::filesystem::path painted = local / "painted";
    const std::filesystem::path held = local / "held";
    const std::vector<std::string> env = {
        "MIRVAL_TEST_PREVIEW_PAINTED=" + painted.string(),
        // The three stars are asked once the store is read and then held by another process.
        "MIRVAL_TEST_PREVIEW_STEPS=shows:login=cleric,await:" + held.string() + c.before_stars + stars,
        // The sanitizer's leak check at exit is no part of the end measured.
        test::without_leak_check()};
    test::ChildProcess launcher(MIRVAL_BRIGHTGATE, {"--ui-preview", "--ui-preview-page=accounts"}, env);
    launcher.close_input();
    ASSERT_TRUE(painted_line(launcher, painted, "shows:login=cleric")) << launcher.read_error();
    test::StoppedHolder holder(store / std::string(accounts::kLockFileName));
    std::ofstream(held.string()) << "held\n";
    ASSERT_TRUE(painted_line(launcher, painted, "done")) << launcher.read_error();

    const auto sent = std::chrono::steady_clock::now();
    launcher.signal(SIGTERM);
    const int code = launcher.wait();
    const auto took = std::chrono::steady_clock::now() - sent;
    const std::string err = launcher.read_error();
    holder.end();
    EXPECT_EQ(code, 0) << err;
    EXPECT_LT(took, kPromisedEnd + test::kLoadAllowance);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::printf("%s: SIGTERM ended the launcher after %lld ms\n", c.name, static_cast<long long>(ms));
    if (c.before_stars.empty()) ::testing::Test::RecordProperty("held_store_sigterm_end_ms", static_cast<int>(ms));
    // Each named once, in the order the stars were asked.
    std::size_t named_before = 0;
    for (const auto& account : before->accounts) {
      const std::string words = "Звезда для «" + account.login + "» не сохранена: аккаунты заняты другим процессом\n";
      std::size_t named = 0;
      for (std::size_t at = err.find(words); at != std::string::npos; at = err.find(words, at + 1)) ++named;
      EXPECT_EQ(named, 1u) << words << err;
      const std::size_t at = err.find(words);
      EXPECT_TRUE(at == std::string::npos || at >= named_before) << "named out of the order asked: " << words << err;
      if (at != std::string::npos) named_before = at;
    }
    EXPECT_EQ(files_of(store), files_before);
    const auto after = accounts::load_accounts_store(store);
    ASSERT_TRUE(after.has_value()) << after.error();
    ASSERT_EQ(after->accounts.size(), 3u);
    for (const auto& account : after->accounts) EXPECT_FALSE(account.favorite) << account.login;
  }
}

// How many times `words` stands in `text`.
std::size_t count_of(const std::string& text, const std::string& words) {
  std::size_t found = 0;
  for (std::size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++found;
  return found;
}

// Every end the process can see gives the player's account changes the end's bound: SIGTERM,
// SIGHUP (the terminal or the session hung up) and the X display lost under the window. With
// two stars waiting on a store slowed past that bound, each star lands or is named on standard
// error exactly once, the process is gone within the 2.5 s the end promises, and it exits as
// that end does: 0 for a signal, 1 with the display's words for a lost display, never by a
// signal. A store that comes free as the display is lost lets both land within the bound.
TEST(AccountsTermination, EveryEndTheProcessSeesLandsOrNamesEachWaitingChange) {
  using namespace std::chrono_literals;
  constexpr auto kPromisedEnd = 2500ms;
  enum class End { Signal, DisplayLost };
  struct Case {
    const char* name;
    End end;
    int signal;
    // Whether the store is held by another process until the end, rather than slowed.
    bool freed_at_the_end;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", End::Signal, SIGTERM, false},
      {"SIGHUP", End::Signal, SIGHUP, false},
      {"the X server killed", End::DisplayLost, 0, false},
      {"the X server killed as the store comes free", End::DisplayLost, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir local;
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    std::optional<test::Xvfb> server(std::in_place);
    ASSERT_TRUE(server->running()) << server->failure();
    std::string stars;
    store_accounts(local.path(), {"archer", "bard"}, stars);
    const std::filesystem::path store = local / "MIRVAL-Korund-Prototype" / "accounts";

    const std::filesystem::path painted = local / "painted";
    const std::filesystem::path held = local / "held";
    const std::string slowed = c.freed_at_the_end ? ",await:" + held.string() : ",slow-store:3000";
    const std::vector<std::string> env = {
        "MIRVAL_TEST_PREVIEW_PAINTED=" + painted.string(),
        "MIRVAL_TEST_PREVIEW_STEPS=shows:login=bard" + slowed + stars, test::without_leak_check()};
    test::ChildProcess launcher(MIRVAL_BRIGHTGATE, {"--ui-preview", "--ui-preview-page=accounts"}, env);
    launcher.close_input();
    ASSERT_TRUE(painted_line(launcher, painted, "shows:login=bard")) << launcher.read_error();
    std::optional<test::StoppedHolder> holder;
    if (c.freed_at_the_end) {
      holder.emplace(store / std::string(accounts::kLockFileName));
      std::ofstream(held.string()) << "held\n";
    }
    ASSERT_TRUE(painted_line(launcher, painted, "done")) << launcher.read_error();

    const auto sent = std::chrono::steady_clock::now();
    if (c.end == End::Signal) {
      launcher.signal(c.signal);
    } else {
      ::kill(server->pid(), SIGKILL);
    }
    if (holder) holder->end();
    const int code = launcher.wait();
    const auto took = std::chrono::steady_clock::now() - sent;
    const std::string err = launcher.read_error();
    const std::string display = server->display();
    server.reset();
    EXPECT_EQ(code, c.end == End::Signal ? 0 : 1) << err;
    EXPECT_LT(took, kPromisedEnd + test::kLoadAllowance);
    std::printf("%s: ended after %lld ms\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    const auto after = accounts::load_accounts_store(store);
    ASSERT_TRUE(after.has_value()) << after.error();
    std::string rest = err;
    for (const auto& account : after->accounts) {
      const std::string words = "Звезда для «" + account.login + "» не сохранена: аккаунты заняты другим процессом\n";
      EXPECT_EQ(count_of(err, words), account.favorite ? 0u : 1u) << account.login << "\n" << err;
      if (c.freed_at_the_end) {
        EXPECT_TRUE(account.favorite) << account.login << "\n" << err;
      }
      if (const auto at = rest.find(words); at != std::string::npos) rest.erase(at, words.size());
    }
    // Nothing else is said, but the display's words at the end of a lost display.
    EXPECT_EQ(rest, c.end == End::Signal ? std::string()
                                          : "Error: \"Дисплей " + display + " потерян: окно лаунчера закрыто\"\n")
        << err;
    EXPECT_TRUE(err.ends_with(rest)) << err;
  }
}

// SIGTERM on a store held for good is an orderly end, not only a cut: the wait for the store is
// given up in time for the launcher itself to refuse the waiting star, which reaches the
// player's operation log by its name as well as standard error, and the process comes to its
// own end with 0.
TEST(AccountsTermination, ARefusalAtTheSignalledEndReachesTheLog) {
  test::TempDir local;
  ::setenv("LOCALAPPDATA", local.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (local / "config").c_str(), 1);
  const std::filesystem::path store = local / "MIRVAL-Korund-Prototype" / "accounts";
  auto saved = accounts::save_account(store, std::nullopt, {"archer", "pw", "2", "", "main"});
  ASSERT_TRUE(saved) << saved.error();
  const std::filesystem::path painted = local / "painted";
  const std::filesystem::path held = local / "held";
  const std::filesystem::path log = local / "operation.log";
  test::ChildProcess launcher(
      MIRVAL_BRIGHTGATE, {"--ui-preview", "--ui-preview-page=accounts"},
      {"QT_QPA_PLATFORM=offscreen", "MIRVAL_TEST_PREVIEW_PAINTED=" + painted.string(),
       "MIRVAL_TEST_OPERATION_LOG=" + log.string(),
       "MIRVAL_TEST_PREVIEW_STEPS=shows:login=archer,await:" + held.string() + ",star:" + saved->accounts[0].id,
       test::without_leak_check()});
  launcher.close_input();
  ASSERT_TRUE(painted_line(launcher, painted, "shows:login=archer")) << launcher.read_error();
  test::StoppedHolder holder(store / std::string(accounts::kLockFileName));
  std::ofstream(held.string()) << "held\n";
  ASSERT_TRUE(painted_line(launcher, painted, "done")) << launcher.read_error();
  launcher.signal(SIGTERM);
  const int code = launcher.wait();
  const std::string err = launcher.read_error();
  const std::string words = "Звезда для «archer» не сохранена: аккаунты заняты другим процессом";
  EXPECT_EQ(code, 0) << err;
  const auto named = [&](const std::vector<std::string>& lines) {
    return std::ranges::count_if(lines, [&](const std::string& line) { return line.ends_with(words); });
  };
  std::vector<std::string> err_lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) err_lines.push_back(line);
  EXPECT_EQ(named(err_lines), 1) << err;
  EXPECT_EQ(named(lines_of(log)), 1) << err;
}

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
