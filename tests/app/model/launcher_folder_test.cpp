// Choosing the game folder on real folders: the picker, validation, the choice that waits
// and its confirmation.

#include <gtest/gtest.h>

#include "launcher_fixture.h"

namespace mirval::app::test {
namespace {

class FolderTest : public LauncherTest {
 public:
  void pick(Launcher& launcher, FolderChoice choice) {
    launcher.pick_game_folder();
    ASSERT_FALSE(prompts_->pickers.empty());
    prompts_->pickers.back()->answer(std::move(choice));
  }
  static FolderChoice chosen(std::filesystem::path path) {
    return FolderChoice{FolderChoice::Kind::Chosen, {std::move(path), "/other"}};
  }
};

TEST_F(FolderTest, AnEmptyFolderIsTakenAtOnceSavedAndChecked) {
  auto launcher = build();
  std::filesystem::path folder = temp_.path() / "Игра";
  std::filesystem::create_directories(folder);
  pick(*launcher, chosen(folder));
  EXPECT_EQ(prompts_->picker_prompts.back(), "Выберите путь для проверки");
  EXPECT_TRUE(launcher->folder_check_busy);
  executor_->run_all();
  EXPECT_FALSE(launcher->folder_check_busy);
  EXPECT_EQ(launcher->client_folder, std::filesystem::canonical(folder));
  EXPECT_TRUE(launcher->client_acknowledged);
  EXPECT_EQ(launcher->pending_folder, std::nullopt);
  EXPECT_NE(settings_on_disk().find("Игра"), std::string::npos);
  EXPECT_NE(settings_on_disk().find(R"("client_acknowledged":true)"), std::string::npos) << settings_on_disk();
  ASSERT_EQ(check_jobs_->started.size(), 1u);
  EXPECT_TRUE(check_jobs_->started[0].repair);  // "Download automatically" is on
  EXPECT_TRUE(check_jobs_->started[0].full_verify);
  EXPECT_EQ(check_jobs_->started[0].mode.kind, 2);
}

TEST_F(FolderTest, AFolderWithEntriesWaitsForTheConfirmationAndCancelKeepsThePreviousOne) {
  auto launcher = build();
  launcher->client_folder = temp_.path() / "old";
  launcher->client_acknowledged = true;
  std::filesystem::path folder = temp_.path() / "full";
  mirval::test::write_file(folder / "x.txt", "x");
  pick(*launcher, chosen(folder));
  executor_->run_all();
  EXPECT_EQ(launcher->pending_folder, std::filesystem::canonical(folder));
  EXPECT_TRUE(launcher->pending_folder_not_empty);
  EXPECT_EQ(check_jobs_->started.size(), 0u);
  launcher->play_account(std::nullopt);  // waits for the confirmation
  EXPECT_EQ(check_jobs_->started.size(), 0u);
  launcher->cancel_game_folder();
  EXPECT_EQ(launcher->client_folder, temp_.path() / "old");
  EXPECT_TRUE(launcher->client_acknowledged);

  pick(*launcher, chosen(folder));
  executor_->run_all();
  launcher->auto_download = false;
  launcher->previous_server = 1;
  launcher->confirm_game_folder();
  EXPECT_EQ(launcher->client_folder, std::filesystem::canonical(folder));
  EXPECT_EQ(launcher->previous_server, std::nullopt);
  ASSERT_EQ(check_jobs_->started.size(), 1u);
  EXPECT_FALSE(check_jobs_->started[0].repair);
  // A new choice during the job: its confirmation does nothing, the choice stays.
  launcher->pending_folder = temp_.path();
  launcher->confirm_game_folder();
  EXPECT_EQ(launcher->pending_folder, temp_.path());
}

TEST_F(FolderTest, RefusedFoldersAndPickerFailures) {
  auto launcher = build();
  mirval::test::write_file(temp_.path() / "file", "x");
  struct Case {
    FolderChoice choice;
    std::string status;
  };
  for (const Case& c : std::initializer_list<Case>{
           {chosen("/"), "Папка не выбрана: Нельзя выбрать корень диска как папку игры"},
           {chosen(temp_.path() / "file"), "Папка не выбрана: Выберите папку, а не файл"},
           {FolderChoice{FolderChoice::Kind::Failed, {}}, "Не удалось открыть диалог выбора"},
           {FolderChoice{FolderChoice::Kind::Cancelled, {}}, "unchanged"},
       }) {
    launcher->status = "unchanged";
    pick(*launcher, c.choice);
    executor_->run_all();
    EXPECT_EQ(launcher->status, c.status);
    EXPECT_EQ(launcher->client_folder, std::nullopt);
    EXPECT_EQ(launcher->pending_folder, std::nullopt);
  }
  // A picker that goes away without an answer failed.
  launcher->status.clear();
  launcher->pick_game_folder();
  prompts_->pickers.clear();
  EXPECT_EQ(launcher->status, "Не удалось открыть диалог выбора");
  EXPECT_TRUE(launcher->operation_log.empty());
  launcher->language = Language::English;
  launcher->pick_game_folder();
  EXPECT_EQ(prompts_->picker_prompts.back(), "Select a path to check");
}

TEST_F(FolderTest, AResultDuringAJobIsDroppedWithoutARedraw) {
  auto launcher = build();
  launcher->client_folder = temp_.path();
  launcher->client_acknowledged = true;
  std::filesystem::path folder = temp_.path() / "new";
  std::filesystem::create_directories(folder);
  launcher->check_game_folder_choice(folder, true);
  launcher->check_game_folder_choice(temp_.path(), true);  // ignored while validating
  EXPECT_EQ(executor_->queued(), 1u);
  launcher->start_check_job(true, true, CheckMode{});
  int redraws = window_->redraws;
  executor_->run_all();
  EXPECT_EQ(window_->redraws, redraws);
  EXPECT_FALSE(launcher->folder_check_busy);
  EXPECT_EQ(launcher->pending_folder, std::nullopt);
  // A picker answer during the job is dropped too.
  launcher->apply_game_folder_choice(FolderChoice{});
  EXPECT_EQ(launcher->status, "Чтение манифестов…");
}

TEST_F(FolderTest, ANeverConfirmedFolderAlwaysWaitsAndAPlayValidatesIt) {
  auto launcher = build();
  std::filesystem::path folder = temp_.path() / "empty";
  std::filesystem::create_directories(folder);
  launcher->client_folder = folder;
  launcher->play_account(std::nullopt);
  EXPECT_TRUE(launcher->folder_check_busy);
  executor_->run_all();
  EXPECT_EQ(launcher->pending_folder, std::filesystem::canonical(folder));
  EXPECT_FALSE(launcher->client_acknowledged);
  // The game start refuses a folder that waits.
  auto prepared = launcher->prepare_game_launch(folder, "2", std::nullopt);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "Подтвердите папку клиента");
}

}  // namespace
}  // namespace mirval::app::test
