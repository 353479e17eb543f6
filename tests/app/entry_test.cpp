#include "app/entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace mirval::app {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string kNonce32 = "0123456789abcdefABCDEF0123456789";
const std::string kNonce64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

using MigrationOutcome = std::expected<std::optional<std::string>, std::string>;

// Fakes of every outside service, recording what run_main asked of them.
struct Fakes {
  std::vector<MigrationOutcome> migration_outcomes;  // one per call, the last repeated
  std::expected<bool, std::string> probe = false;
  std::expected<void, std::string> receiver;

  std::vector<std::string> received;
  std::vector<fs::path> migrations;
  std::vector<fs::path> probes;
  std::vector<std::chrono::milliseconds> sleeps;
  std::optional<StartupInputs> inputs;

  EntryServices services() {
    EntryServices s;
    s.receive_migration = [this](const std::string& nonce) {
      received.push_back(nonce);
      return receiver;
    };
    s.run_migration = [this](const fs::path& data) {
      migrations.push_back(data);
      return migration_outcomes.at(std::min(migrations.size(), migration_outcomes.size()) - 1);
    };
    s.probe_retirement = [this](const fs::path& data) {
      probes.push_back(data);
      return probe;
    };
    s.sleep = [this](std::chrono::milliseconds pause) {
      // The retry runs on this thread after the pause: nothing else happens meanwhile.
      EXPECT_EQ(migrations.size(), 1u);
      sleeps.push_back(pause);
    };
    s.run_loop = [this](StartupInputs given) -> std::expected<void, std::string> {
      EXPECT_TRUE(given.instance_lock.held());
      inputs.emplace(std::move(given));
      return {};
    };
    return s;
  }
};

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("LOCALAPPDATA", local.path().c_str(), 1); }
  fs::path data() const { return local / "MIRVAL-Korund-Prototype"; }

  test::TempDir local;
  Fakes fakes;
};

TEST_F(EntryTest, APlainStartRunsTheMigrationAndProbeAndHandsOverTheInputs) {
  fakes.migration_outcomes = {std::optional<std::string>("Аккаунты перенесены")};
  fakes.probe = true;
  test::write_file(data() / "activate", "activate");  // left by an earlier run
  auto ran = run_main(Args{"brightgate", "--unknown", "--handshake-file"}, fakes.services());
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(fakes.inputs);
  EXPECT_EQ(fakes.inputs->data_folder, data());
  EXPECT_EQ(fakes.inputs->startup_notice, "Аккаунты перенесены");
  EXPECT_FALSE(fakes.inputs->handshake);
  EXPECT_EQ(fakes.inputs->preview, UiPreviewOptions{});
  EXPECT_TRUE(fakes.inputs->retirement_offered);
  EXPECT_FALSE(fakes.inputs->ui_preview);
  EXPECT_EQ(fakes.migrations, std::vector<fs::path>{data()});
  EXPECT_EQ(fakes.probes, std::vector<fs::path>{data()});
  EXPECT_TRUE(fakes.received.empty());
  EXPECT_FALSE(fs::exists(data() / "activate"));
}

// A second start waits, in pauses, for the running launcher to take its signal: it leaves
// without a word once the signal is taken, and says so when the first ends without taking
// it or does not take it within the bound.
TEST_F(EntryTest, ASecondStartSaysWhenTheRunningLauncherDoesNotTakeItsSignal) {
  enum class First { TakesTheSignal, Ends, NeverAnswers };
  struct Case {
    First first;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {First::TakesTheSignal, std::nullopt},
      {First::Ends, "Запущенный лаунчер закрылся, не открыв окно; запустите его ещё раз"},
      {First::NeverAnswers, "Лаунчер уже запускается, но пока не отвечает"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    fs::create_directories(data());
    std::optional<InstanceLock> running(*acquire_single_instance(data() / "instance.lock"));
    std::chrono::milliseconds waited{};
    EntryServices services = fakes.services();
    services.sleep = [&](std::chrono::milliseconds pause) {
      EXPECT_TRUE(fs::exists(data() / "activate"));  // written before the first pause
      waited += pause;
      if (waited < std::chrono::seconds(3)) return;
      if (c.first == First::TakesTheSignal) fs::remove(data() / "activate");
      if (c.first == First::Ends) running.reset();
    };
    auto ran = run_main(Args{"brightgate"}, services);
    EXPECT_EQ(ran ? std::nullopt : std::optional<std::string>(ran.error()), c.error);
    EXPECT_EQ(waited, c.first == First::NeverAnswers ? kActivationWait : std::chrono::milliseconds(3'000));
    EXPECT_FALSE(fakes.inputs);
    EXPECT_TRUE(fakes.migrations.empty());
    fs::remove(data() / "activate");
  }
}

TEST_F(EntryTest, NoMigrationInPreviewOrWithAHandshake) {
  const std::vector<Args> cases = {
      {"brightgate", "--ui-preview", "--electron-transition"},
      {"brightgate", "--handshake-file=/a/ready.json", "--handshake-nonce=" + kNonce32},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(args[1]);
    Fakes run;
    run.migration_outcomes = {std::optional<std::string>("never")};
    ASSERT_TRUE(run_main(args, run.services()));
    ASSERT_TRUE(run.inputs);
    EXPECT_TRUE(run.migrations.empty());
    EXPECT_FALSE(run.inputs->startup_notice);
    EXPECT_EQ(run.probes.size(), 1u);  // the probe itself says false in preview mode
  }
}

TEST_F(EntryTest, TheMigrationIsRetriedOnceAfterTwoSecondsOnlyForAnOpenOldLauncherDuringATransition) {
  const std::string open(kCloseOldLauncher);
  struct Case {
    std::string name;
    Args args;
    std::vector<MigrationOutcome> outcomes;
    std::size_t calls;
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases = {
      {"retried, then done", {"bg", "--electron-transition"},
       {std::unexpected(open), std::optional<std::string>()}, 2, std::nullopt},
      {"retried, still open", {"bg", "--electron-transition"}, {std::unexpected(open)}, 2, open},
      {"retried, other notice", {"bg", "--electron-transition"},
       {std::unexpected(open), std::optional<std::string>("Перенесено")}, 2, "Перенесено"},
      {"no transition flag", {"bg"}, {std::unexpected(open)}, 1, open},
      {"flag not exact", {"bg", "--electron-transition=1"}, {std::unexpected(open)}, 1, open},
      {"other error", {"bg", "--electron-transition"}, {std::unexpected(open + ".")}, 1, open + "."},
      {"a notice is no error", {"bg", "--electron-transition"}, {std::optional<std::string>(open)}, 1, open},
      {"nothing", {"bg"}, {std::optional<std::string>()}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes run;
    run.migration_outcomes = c.outcomes;
    ASSERT_TRUE(run_main(c.args, run.services()));
    EXPECT_EQ(run.migrations.size(), c.calls);
    EXPECT_EQ(run.sleeps, std::vector<std::chrono::milliseconds>(c.calls - 1, std::chrono::seconds(2)));
    ASSERT_TRUE(run.inputs);
    EXPECT_EQ(run.inputs->startup_notice, c.notice);
  }
}

TEST_F(EntryTest, AProbeErrorCountsAsFalse) {
  fakes.migration_outcomes = {std::optional<std::string>()};
  fakes.probe = std::unexpected(std::string("нет доступа"));
  ASSERT_TRUE(run_main(Args{"bg"}, fakes.services()));
  ASSERT_TRUE(fakes.inputs);
  EXPECT_FALSE(fakes.inputs->retirement_offered);
}

TEST_F(EntryTest, TheOptionsReachTheRunLoop) {
  auto ran = run_main(Args{"bg", "--ui-preview", "--ui-preview-page=settings-log", "--ui-preview-compact",
                           "--handshake-nonce=" + std::string("ABCDEF0123456789ABCDEF0123456789"),
                           "--handshake-file=/u/.update-attempt-1/ready.json"},
                      fakes.services());
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_TRUE(fakes.inputs && fakes.inputs->handshake);
  EXPECT_EQ(fakes.inputs->handshake->file, "/u/.update-attempt-1/ready.json");
  EXPECT_EQ(fakes.inputs->handshake->nonce, "ABCDEF0123456789ABCDEF0123456789");
  EXPECT_EQ(fakes.inputs->preview.page, LauncherPage::Settings);
  EXPECT_TRUE(fakes.inputs->preview.show_log && fakes.inputs->preview.compact);
  EXPECT_TRUE(fakes.inputs->ui_preview);  // the window cannot read it from the toolkit's arguments

  fakes.inputs.reset();  // releases the instance lock
  Fakes empty_path;
  ASSERT_TRUE(run_main(Args{"bg", "--handshake-file=", "--handshake-nonce=" + kNonce32}, empty_path.services()));
  ASSERT_TRUE(empty_path.inputs && empty_path.inputs->handshake);
  EXPECT_EQ(empty_path.inputs->handshake->file, "");  // checked when the acknowledgement is written
}

TEST_F(EntryTest, AReceiverCallOnlyReceives) {
  auto ran = run_main(Args{"bg", "--legacy-migration-receive=" + kNonce64}, fakes.services());
  EXPECT_TRUE(ran);
  EXPECT_EQ(fakes.received, std::vector<std::string>{kNonce64});
  EXPECT_FALSE(fakes.inputs);
  EXPECT_FALSE(fs::exists(data()));  // the receiver finds its data folder itself

  Fakes failing;
  failing.receiver = std::unexpected(std::string("Не удалось прочитать перенос"));
  EXPECT_EQ(run_main(Args{"bg", "--legacy-migration-receive=" + kNonce64}, failing.services()).error(),
            "Не удалось прочитать перенос");
  EXPECT_FALSE(failing.inputs);
}

TEST(LegacyMigrationRequest, TheReceiverArgumentRule) {
  const std::string option = "--legacy-migration-receive=";
  const std::string bad = "Некорректный запрос переноса";
  struct Case {
    Args args;
    std::expected<std::optional<std::string>, std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"bg"}, std::nullopt},
      {{"bg", "--ui-preview", "--legacy-migration-receive"}, std::nullopt},
      {{"bg", "--Legacy-migration-receive=" + kNonce64}, std::nullopt},
      {{"bg", option + kNonce64}, kNonce64},
      {{"bg", option + kNonce64.substr(1)}, std::unexpected(bad)},
      {{"bg", option + kNonce64 + "0"}, std::unexpected(bad)},
      {{"bg", option + "g" + kNonce64.substr(1)}, std::unexpected(bad)},
      {{"bg", option}, std::unexpected(bad)},
      {{"bg", option + kNonce64, "x"}, std::unexpected(bad)},
      {{"bg", "x", option + kNonce64}, std::unexpected(bad)},
      {{"bg", option + kNonce64, option + kNonce64}, std::unexpected(bad)},
      {{option + kNonce64, option + kNonce64}, std::unexpected(bad)},  // the program path counts too
      {{"bg", option + "Привет"}, std::unexpected(bad)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(legacy_migration_request(c.args), c.expected);
  }
}

TEST(ErrorLine, QuotesTheText) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"LOCALAPPDATA missing", R"("LOCALAPPDATA missing")"},
      {"", R"("")"},
      {"Некорректный запрос переноса", R"("Некорректный запрос переноса")"},
      {R"(a "b" c\d)", R"("a \"b\" c\\d")"},
      {"'single'", R"("'single'")"},
      {"line\nnext\r\tend", R"("line\nnext\r\tend")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"esc\x1b del\x7f", R"("esc\u{1b} del\u{7f}")"},
      {"c1 \xc2\x85 nbsp \xc2\xa0", "\"c1 \\u{85} nbsp \xc2\xa0\""},
      {"bad \xff\xc3 end", R"("bad \xff\xc3 end")"},
      {"emoji \xf0\x9f\x99\x82", "\"emoji \xf0\x9f\x99\x82\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted_text(c.text), c.quoted);
  }
  EXPECT_EQ(error_line("LOCALAPPDATA missing"), "Error: \"LOCALAPPDATA missing\"\n");
}

}  // namespace
}  // namespace mirval::app
