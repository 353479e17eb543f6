// The self-update job one event per tick, the restart question, the updater that goes
// away, and the removal of the older launcher.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "launcher_fixture.h"

namespace mirval::app::test {
namespace {

using namespace std::chrono_literals;

// Drives the launcher's self-update and the removal of the older launcher with scripted services.
// For the update a test plays the worker: it sends events through the newest sender, and each 100
// ms of virtual time lets the launcher take one. UpdaterState is shared by a test and the updater
// the launcher owns, so the test can decide when that updater has ended and still see its release
// after it is destroyed. For the removal, work waits in the executor until run_all, which lets a
// test look at the launcher before and after an answer. Questions and their answer handles are
// collected in prompts_.
struct UpdaterState {
  std::expected<bool, std::string> ended = false;
  bool told_to_end = false;
  bool released = false;
};

// Its destructor sets released, so that flag tells exactly when the launcher let go of the
// prepared update. The answer of has_ended has three forms: ended, still running, or a query that
// failed.
class ScriptedUpdater final : public PreparedUpdater {
 public:
  explicit ScriptedUpdater(std::shared_ptr<UpdaterState> state) : state_(std::move(state)) {}
  ~ScriptedUpdater() override { state_->released = true; }
  std::expected<bool, std::string> has_ended() override { return state_->ended; }
  void end() override { state_->told_to_end = true; }

 private:
  std::shared_ptr<UpdaterState> state_;
};

// Keeps the arguments of both calls and answers with what the test has set. The two answers are
// separate: installation is for the check at the start, outcome for a confirmed removal.
class RecordedRetirement final : public LegacyRetirement {
 public:
  std::expected<bool, std::string> retire_legacy_launcher(const std::filesystem::path& data, bool confirmed) override {
    calls.emplace_back(data, confirmed);
    // The call is recorded before this, so a refused removal can be seen in calls too, whatever
    // outcome holds.
    if (!confirmed) return false;
    return outcome;
  }
  std::expected<bool, std::string> check_legacy_installation(const std::filesystem::path& data) override {
    checks.push_back(data);
    return installation;
  }
  std::vector<std::pair<std::filesystem::path, bool>> calls;
  std::vector<std::filesystem::path> checks;
  // True means removed, false that no suitable installation was found, and an error carries the
  // reason.
  std::expected<bool, std::string> outcome = true;
  std::expected<bool, std::string> installation = true;  // matches the verified build
};

// Drops the 11 characters that stand before the message in a log line. The log must not be empty,
// and a line shorter than that would make substr throw.
std::string last_log(const Launcher& launcher) { return launcher.operation_log.back().text.substr(11); }

class SelfUpdateTest : public LauncherTest {
 public:
  // The update owns its updater through a unique_ptr, so the event can only be moved on; the
  // caller's copy of the state pointer is what stays in the test's hands.
  SelfUpdateEvent prepared(std::string version, std::shared_ptr<UpdaterState> state) {
    return SelfUpdateEvent{SelfUpdateEvent::Prepared{PreparedUpdate{std::move(version),
                                                                   std::make_unique<ScriptedUpdater>(state)}}};
  }
  // Speaks as the worker started last, so a job must have been started before. A failed send ends
  // this method but not the test that called it.
  void send(SelfUpdateEvent event) { ASSERT_TRUE(self_update_->senders.back().send(std::move(event))); }
  // A launcher whose start found an older installation; its check waits in the executor.
  std::shared_ptr<Launcher> create_with_retirement() {
    LauncherServices with = services();
    with.retirement = retirement_;
    LauncherStart start;
    start.data_folder = data_;
    start.tray_menu = tray_;
    start.retirement_available = true;
    return Launcher::create(std::move(start), std::move(with));
  }
  // For tests that begin where the check has already answered; with the default installation the
  // removal can then be offered.
  std::shared_ptr<Launcher> build_with_retirement() {
    auto launcher = create_with_retirement();
    executor_->run_all();  // the installation's check
    return launcher;
  }
  std::shared_ptr<RecordedRetirement> retirement_ = std::make_shared<RecordedRetirement>();
};

TEST_F(SelfUpdateTest, OneEventPerTickToThePreparedUpdateAndItsQuestion) {
  auto launcher = build();
  launcher->start_self_update();
  EXPECT_EQ(launcher->status, "Подготовка обновления лаунчера. После проверки он перезапустится…");
  EXPECT_TRUE(launcher->self_update_running);
  // Compares the pointers and not the values: the worker must hold the launcher's own flag, or a
  // later cancel would never reach it.
  EXPECT_EQ(self_update_->cancel_flags.back(), launcher->cancel_flag);
  auto state = std::make_shared<UpdaterState>();
  // All three events are queued before the first tick. If a tick took more than one, the 40%
  // status would already be overwritten when it is checked.
  send(SelfUpdateEvent{SelfUpdateEvent::Progress{40}});
  send(SelfUpdateEvent{SelfUpdateEvent::Progress{100}});
  send(prepared("2.1.0", state));
  time_->advance(100ms);
  EXPECT_EQ(launcher->status, "Загрузка обновления лаунчера: 40%");
  time_->advance(100ms);
  EXPECT_EQ(launcher->status, "Загрузка обновления лаунчера: 100%");
  // The worker reported 100, but the job shows at most 99 while it still runs; 100 is left for the
  // job's end.
  EXPECT_EQ(launcher->job_percent, 99);
  launcher->toggle_pause();  // nothing for the self-update job
  EXPECT_FALSE(launcher->paused);
  time_->advance(100ms);
  EXPECT_EQ(launcher->status, "Обновление 2.1.0 готово к установке");
  EXPECT_EQ(last_log(*launcher), "Обновление 2.1.0 готово к установке");
  EXPECT_EQ(launcher->operation_log.back().level, 1);
  EXPECT_TRUE(launcher->update_prompt_open);
  EXPECT_EQ(launcher->update_prompt_version, "2.1.0");
  EXPECT_EQ(launcher->job_phase, JobPhase::Done);
  EXPECT_FALSE(launcher->self_update_running);
  // The task that polled the worker has ended with the job, so nothing is left to tick.
  EXPECT_EQ(time_->pending_timers(), 0u);

  launcher->answer_update_restart(false);
  EXPECT_EQ(launcher->status, "Обновление будет установлено при следующем выходе из лаунчера");
  EXPECT_TRUE(launcher->self_update);
  EXPECT_FALSE(state->released);
  EXPECT_EQ(launcher->invariant_violations(), std::vector<std::string>{});

  // The hourly check does not start another job while an update is prepared; the button quits.
  launcher->run_scheduled_self_update();
  // One sender is kept for each worker asked for, so a count of 1 means that no second job began.
  EXPECT_EQ(self_update_->senders.size(), 1u);
  launcher->self_update_button();
  EXPECT_EQ(window_->quits, 1);
  // Leaving through the button has also written the settings.
  EXPECT_TRUE(std::filesystem::exists(settings_path()));
}

// "Later" keeps the prepared update for the next exit; "now" saves the settings and quits,
// the update still held for the updater.
TEST_F(SelfUpdateTest, TheRestartQuestionsTwoAnswers) {
  for (const bool now : {false, true}) {
    SCOPED_TRACE(now ? "now" : "later");
    // The file is removed and the quits are counted from here, because the folder and the window
    // are shared by both rounds; otherwise the first round could decide what the second one sees.
    std::filesystem::remove(settings_path());
    const int quits = window_->quits;
    auto launcher = build();
    launcher->start_self_update();
    auto state = std::make_shared<UpdaterState>();
    send(prepared("2.1.0", state));
    time_->advance(100ms);
    ASSERT_TRUE(launcher->update_prompt_open);
    launcher->answer_update_restart(now);
    EXPECT_FALSE(launcher->update_prompt_open);
    EXPECT_TRUE(launcher->self_update);
    EXPECT_FALSE(state->released);
    EXPECT_EQ(window_->quits - quits, now ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(settings_path()), now);
    if (!now) {
      EXPECT_EQ(launcher->status, "Обновление будет установлено при следующем выходе из лаунчера");
    }
  }
}

// The three ends a job can have without a prepared update: nothing newer, a reported failure, and
// a worker that vanishes. One launcher goes through all of them, so each end must also leave it
// able to start the next job.
TEST_F(SelfUpdateTest, EndsOfTheJob) {
  struct Case {
    std::function<void(SelfUpdateTest&)> end;
    std::string status;
    int level;
    JobPhase phase;
  };
  auto launcher = build();
  for (const Case& c : std::initializer_list<Case>{
           {[](SelfUpdateTest& t) { t.send(SelfUpdateEvent{SelfUpdateEvent::UpToDate{}}); },
            "Установлена актуальная версия лаунчера", 1, JobPhase::Done},
           {[](SelfUpdateTest& t) { t.send(SelfUpdateEvent{SelfUpdateEvent::Failed{"Подпись неверна"}}); },
            "Обновление лаунчера не выполнено: Подпись неверна", 3, JobPhase::Stopped},
           {[](SelfUpdateTest& t) { t.self_update_->senders.clear(); },
            "Обновление лаунчера не выполнено: Worker обновления неожиданно завершился", 3, JobPhase::Stopped},
       }) {
    launcher->run_scheduled_self_update();
    ASSERT_TRUE(launcher->self_update_running);
    // The third case sends nothing and destroys the sender. The closed channel is then the only
    // sign the launcher gets, and it must become an error instead of an endless wait.
    c.end(*this);
    time_->advance(100ms);
    EXPECT_EQ(launcher->status, c.status);
    EXPECT_EQ(last_log(*launcher), c.status);
    EXPECT_EQ(launcher->operation_log.back().level, c.level);
    EXPECT_EQ(launcher->job_phase, c.phase);
    EXPECT_FALSE(launcher->self_update_running);
  }
}

TEST_F(SelfUpdateTest, ExitDuringTheJobLogsTheCancellationThenQuits) {
  auto launcher = build();
  launcher->start_self_update();
  // An exit during a job only raises the cancel flag and waits. The tick without an event shows
  // that the flag alone does not quit; the worker's last event does.
  launcher->request_exit();
  EXPECT_EQ(launcher->status, "Остановка операции перед закрытием…");
  EXPECT_TRUE(self_update_->cancel_flags.back()->load());
  time_->advance(100ms);
  EXPECT_EQ(window_->quits, 0);
  send(SelfUpdateEvent{SelfUpdateEvent::Failed{"Обновление отменено"}});
  time_->advance(100ms);
  EXPECT_EQ(last_log(*launcher), "Обновление лаунчера не выполнено: Обновление отменено");
  EXPECT_EQ(window_->quits, 1);
}

TEST_F(SelfUpdateTest, APreparedUpdateIsReleasedOnlyOnceItsUpdaterHasEnded) {
  auto launcher = build();
  auto first = std::make_shared<UpdaterState>();
  auto second = std::make_shared<UpdaterState>();
  launcher->start_self_update();
  // An update held already when the worker prepares another (no start gives that, as a
  // start with one held starts nothing): the newer replaces it, and the first updater is
  // told to end and kept until it has.
  launcher->self_update = PreparedUpdate{"2.0.0", std::make_unique<ScriptedUpdater>(first)};
  // The launcher now has two updaters to follow: the replaced one, which it only waits for, and
  // the new one, which is the prepared update.
  send(prepared("2.0.1", second));
  time_->advance(100ms);
  EXPECT_TRUE(first->told_to_end);
  EXPECT_FALSE(first->released);
  // The first updater still answers that it runs, so it must survive this query; being told to end
  // is not yet an end.
  launcher->check_update_helper_exit();
  EXPECT_FALSE(first->released);
  first->ended = true;
  launcher->check_update_helper_exit();
  EXPECT_TRUE(first->released);
  EXPECT_FALSE(second->released);

  // A query that fails keeps the update and shows nothing; it is asked again.
  second->ended = std::unexpected(std::string("нет доступа"));
  // Remembered because the failed query below must leave the status as it is.
  std::string status = launcher->status;
  launcher->check_update_helper_exit();
  EXPECT_FALSE(second->released);
  EXPECT_EQ(launcher->status, status);
  // This updater ends without having been told to. An update without its updater cannot be
  // installed, so the launcher drops it, closes the question and asks the player to check again.
  second->ended = true;
  launcher->check_update_helper_exit();
  EXPECT_TRUE(second->released);
  EXPECT_FALSE(launcher->self_update);
  EXPECT_FALSE(launcher->update_prompt_open);
  EXPECT_EQ(launcher->status, "Helper обновления завершился. Повторите проверку обновлений.");
  EXPECT_EQ(launcher->operation_log.back().level, 0);

  launcher->notice_migration_pending();
  EXPECT_EQ(launcher->status, "Данные Electron защищены и готовы. Перезапустите Korund для переноса");
}

// With an update prepared, a start only says so: its updater stays the only one, waiting
// for the exit.
TEST_F(SelfUpdateTest, AStartWithAnUpdatePreparedStartsNoSecondUpdater) {
  auto launcher = build();
  auto state = std::make_shared<UpdaterState>();
  launcher->start_self_update();
  send(prepared("2.1.0", state));
  time_->advance(100ms);
  launcher->answer_update_restart(false);
  // The log's size and the redraws are noted here, since the second start may change the status
  // and redraw but must not write to the log.
  const std::size_t logged = launcher->operation_log.size();
  const int redraws = window_->redraws;

  launcher->start_self_update();
  EXPECT_EQ(launcher->status, "Обновление уже готово и будет установлено при выходе");
  EXPECT_EQ(self_update_->senders.size(), 1u);
  // A worker would have been given a cancel flag, so one flag for two starts confirms that only
  // the first asked for a worker.
  EXPECT_EQ(self_update_->cancel_flags.size(), 1u);
  EXPECT_FALSE(launcher->self_update_running);
  EXPECT_EQ(launcher->job_phase, JobPhase::Done);
  EXPECT_EQ(launcher->job_percent, 100);
  EXPECT_EQ(time_->pending_timers(), 0u);  // no task follows a worker
  EXPECT_EQ(launcher->operation_log.size(), logged);
  ASSERT_TRUE(launcher->self_update);
  EXPECT_EQ(launcher->self_update->version, "2.1.0");
  EXPECT_FALSE(state->told_to_end);
  EXPECT_GT(window_->redraws, redraws);  // the status is shown
  EXPECT_EQ(launcher->invariant_violations(), std::vector<std::string>{});
}

// Sets one obstacle at a time, an open question and then a running job, and removes each before
// the next. The last call, with neither in the way, shows that the obstacles alone had held the
// check back.
TEST_F(SelfUpdateTest, TheScheduledCheckRunsOnlyUnderItsFourConditions) {
  auto launcher = build();
  launcher->update_prompt_open = true;
  launcher->update_prompt_version = "1";
  launcher->run_scheduled_self_update();
  launcher->update_prompt_open = false;
  launcher->update_prompt_version.reset();
  launcher->job_phase = JobPhase::Running;
  launcher->run_scheduled_self_update();
  launcher->job_phase = JobPhase::Idle;
  EXPECT_EQ(self_update_->senders.size(), 0u);
  launcher->run_scheduled_self_update();
  EXPECT_EQ(self_update_->senders.size(), 1u);
}

// The removal is offered only once the start's check found the installation matching the
// verified build; a mismatch is logged once as a warning and nothing is offered; an
// installation gone meanwhile is offered and logged neither.
TEST_F(SelfUpdateTest, TheOfferWaitsForTheInstallationsCheck) {
  // The installation's answer decides both other fields: true gives an offer, an error gives a log
  // line, and false gives neither.
  struct Case {
    std::expected<bool, std::string> installation;
    bool offered;
    std::optional<std::string> log;
  };
  const Case cases[] = {
      {true, true, std::nullopt},
      {std::unexpected(std::string("Установка Electron не совпадает с проверенной сборкой 1.5.5")), false,
       "Не удалось предложить удаление Electron: Установка Electron не совпадает с проверенной сборкой 1.5.5"},
      {false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    retirement_->installation = c.installation;
    // The prompts are shared by the three launchers, so an earlier round's question would spoil
    // the counts below.
    prompts_->questions.clear();
    // Made without running the executor, so that the check is still queued and the time before its
    // answer can be looked at.
    auto launcher = create_with_retirement();
    // Until the check has answered, nothing is offered.
    EXPECT_FALSE(launcher->retirement_available);
    // The start was told that a removal is available, yet asking this early must have no effect.
    launcher->show_retirement_dialog(false);
    EXPECT_TRUE(prompts_->questions.empty());
    const std::size_t logged = launcher->operation_log.size();
    const int redraws = window_->redraws;
    executor_->run_all();
    EXPECT_EQ(retirement_->checks.back(), data_);
    EXPECT_EQ(launcher->retirement_available, c.offered);
    EXPECT_EQ(launcher->operation_log.size(), logged + (c.log ? 1 : 0));
    if (c.log) {
      EXPECT_EQ(last_log(*launcher), *c.log);
      EXPECT_EQ(launcher->operation_log.back().level, 2);
    }
    // A redraw is required only where the check changed something the player can see.
    if (c.offered || c.log) {
      EXPECT_GT(window_->redraws, redraws);
    }
    launcher->show_retirement_dialog(false);
    EXPECT_EQ(prompts_->questions.size(), c.offered ? 1u : 0u);
  }
}

// The system's check behind the offer: without a recorded import there is nothing to remove,
// and nothing is offered or logged.
TEST_F(SelfUpdateTest, TheSystemCheckWithoutAnImportOffersNothing) {
  // The recording service is dropped, as this test uses the system's own; the fixture's data
  // folder has no recorded import.
  retirement_.reset();
  LauncherServices with = services();
  with.retirement = legacy_retirement();
  LauncherStart start;
  start.data_folder = data_;
  start.tray_menu = tray_;
  start.retirement_available = true;
  auto launcher = Launcher::create(std::move(start), std::move(with));
  const std::size_t logged = launcher->operation_log.size();
  executor_->run_all();
  EXPECT_FALSE(launcher->retirement_available);
  EXPECT_EQ(launcher->operation_log.size(), logged);
}

TEST_F(SelfUpdateTest, TheRetirementQuestionAndItsOutcomes) {
  auto launcher = build_with_retirement();
  // The argument chooses the detail text. False asks the player to confirm that a game start was
  // tried; true says that the game did open in the new launcher.
  launcher->show_retirement_dialog(false);
  ASSERT_EQ(prompts_->questions.size(), 1u);
  const Question& ru = prompts_->questions[0];
  EXPECT_EQ(ru.title, "Удалить старый лаунчер Electron?");
  EXPECT_EQ(ru.detail,
            "Подтвердите, если уже проверили запуск игры в новом лаунчере. Клиент игры и исходный профиль Electron "
            "сохранятся.");
  EXPECT_EQ(ru.cancel_button, "Отмена");
  EXPECT_EQ(ru.confirm_button, "Удалить");
  launcher->show_retirement_dialog(false);  // one question at a time
  EXPECT_EQ(prompts_->questions.size(), 1u);

  // Answer 0 is the cancel button and 1 the confirm button; no value means that the question is
  // closed unanswered. The removal stays available unless the service reports success or finds
  // nothing to remove.
  struct Case {
    std::optional<std::size_t> answer;
    std::expected<bool, std::string> outcome;
    std::optional<std::pair<std::string, int>> log;
    bool still_available;
  };
  std::size_t logged = launcher->operation_log.size();
  for (const Case& c : std::initializer_list<Case>{
           {0, true, std::nullopt, true},
           {std::nullopt, true, std::nullopt, true},
           {1, std::unexpected(std::string("занят")), std::pair<std::string, int>{"Не удалось удалить Electron: занят", 2},
            true},
           {1, false, std::pair<std::string, int>{"Подходящая установка Electron не найдена", 0}, false},
       }) {
    launcher->retirement_available = true;
    // In the first round the question asked above is still open, so its answer handle is used.
    // Later rounds find the handles cleared and ask anew.
    if (prompts_->answers.empty()) launcher->show_retirement_dialog(false);
    retirement_->outcome = c.outcome;
    if (c.answer) {
      prompts_->answers.back()->answer(*c.answer);
    }
    // Destroying an unanswered handle is how the window reports a closed question. It has to come
    // before run_all, or the launcher would still be waiting for an answer.
    prompts_->answers.clear();
    executor_->run_all();
    EXPECT_FALSE(launcher->retirement_dialog_open);
    if (c.log) {
      ASSERT_EQ(launcher->operation_log.size(), logged + 1);
      EXPECT_EQ(last_log(*launcher), c.log->first);
      EXPECT_EQ(launcher->operation_log.back().level, c.log->second);
      logged++;
    } else {
      EXPECT_EQ(launcher->operation_log.size(), logged);
    }
    EXPECT_EQ(launcher->retirement_available, c.still_available);
    // Read in the first round as well, so even the cancelled question has to have reached the
    // service, with confirmed false.
    EXPECT_EQ(retirement_->calls.back().first, data_);
  }
  retirement_->outcome = true;
  launcher->retirement_available = true;
  // Set before the question is asked, since the question's texts follow the language. The log line
  // checked below stays Russian.
  launcher->language = Language::English;
  launcher->show_retirement_dialog(true);
  const Question& en = prompts_->questions.back();
  EXPECT_EQ(en.title, "Remove the legacy Electron launcher?");
  EXPECT_EQ(en.detail, "The game opened in the new launcher. Removing Electron keeps the game files and the original "
                       "profile.");
  EXPECT_EQ(en.cancel_button, "Cancel");
  EXPECT_EQ(en.confirm_button, "Remove");
  prompts_->answers.back()->answer(1);
  executor_->run_all();
  EXPECT_EQ(last_log(*launcher), "Старый лаунчер Electron удалён");
  EXPECT_EQ(launcher->operation_log.back().level, 1);
  EXPECT_FALSE(launcher->retirement_available);
}

// A running self-update counts as a job. The offer must not be marked as made either, or it would
// be lost for the rest of this run.
TEST_F(SelfUpdateTest, NoRetirementQuestionDuringAJob) {
  auto launcher = build_with_retirement();
  launcher->start_self_update();
  launcher->offer_legacy_retirement();
  EXPECT_TRUE(prompts_->questions.empty());
  EXPECT_FALSE(launcher->retirement_offered);
}

}  // namespace
}  // namespace mirval::app::test

namespace mirval::app::test {
namespace {

// A desktop that shows the game's viewport window for every process it is told about.
class GameDesktop final : public platform::WindowEnumerator {
 public:
  // Reports a single visible window and reads the process id at each call, so the watch sees
  // whichever game the test named last.
  platform::IoResult<std::vector<platform::WindowInfo>> top_level_windows() override {
    platform::WindowInfo window;
    window.handle = 42;
    window.process_id = pid.load();
    window.visible = true;
    window.class_name = "UnrealWWindowsViewportWindow";
    window.client_size = std::pair{800, 600};
    return std::vector<platform::WindowInfo>{window};
  }
  // Set after the launcher has been given the desktop, because the game's process does not exist
  // before that. Atomic, so that setting it cannot clash with a watch that reads it.
  std::atomic<std::uint32_t> pid = 0;
};

// Time that moves only when the watch waits.
class WatchTime final : public launch::WatchClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_; }
  void sleep_for(std::chrono::milliseconds duration) override { now_ += duration; }

 private:
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(SelfUpdateTest, TheRemovalIsOfferedOnceAfterTheGameWindowWasSeen) {
  auto desktop = std::make_shared<GameDesktop>();
  LauncherServices with = services();
  with.retirement = retirement_;
  with.game_windows = desktop;
  with.watch_clock = std::make_shared<WatchTime>();
  LauncherStart start;
  start.data_folder = data_;
  start.tray_menu = tray_;
  start.retirement_available = true;
  auto launcher = Launcher::create(std::move(start), std::move(with));
  executor_->run_all();  // the installation's check

  // A real process, so that the launcher gets a live handle and pid. It sleeps for 60 seconds to
  // outlast the watch, and the test kills it at the end.
  auto game = platform::spawn_process({.program = "/bin/sleep", .args = {"60"}, .working_dir = "/"});
  ASSERT_TRUE(game);
  // Read before the process is moved into the launcher; afterwards this number is the test's only
  // hold on it.
  std::uint32_t pid = game->id();
  desktop->pid = pid;
  launcher->finish_game_start(launch::GameProcess{launch::GameProcess::Kind::Spawned, std::move(*game), 0},
                              std::nullopt, false);
  EXPECT_EQ(launcher->status, "Игра запущена");
  // The start only queues the watch. The question can appear no earlier than run_all, when the
  // window has been looked for.
  EXPECT_EQ(executor_->queued(), 1u);  // the watch
  executor_->run_all();
  ASSERT_EQ(prompts_->questions.size(), 1u);
  EXPECT_EQ(prompts_->questions[0].detail,
            "Окно игры открылось в новом лаунчере. При удалении Electron файлы игры и исходный профиль сохранятся.");
  // Marks that the question was asked, not how it was answered: closing it below leaves the
  // removal available, but the next start brings no new offer.
  EXPECT_TRUE(launcher->retirement_offered);
  prompts_->answers.clear();  // closed without an answer
  executor_->run_all();
  EXPECT_TRUE(launcher->retirement_available);

  // The next game start is not watched: the offer was made in this run.
  auto second = platform::spawn_process({.program = "/bin/true", .args = {}, .working_dir = "/"});
  // This process may end at once, which does not matter: the test only looks at whether a watch
  // was queued.
  ASSERT_TRUE(second);
  launcher->finish_game_start(launch::GameProcess{launch::GameProcess::Kind::Spawned, std::move(*second), 0},
                              std::nullopt, false);
  EXPECT_EQ(executor_->queued(), 0u);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST_F(SelfUpdateTest, AGameStartThatEndsAfterTheLauncherIsDroppedChangesNothing) {
  std::filesystem::path client = temp_.path() / "client";
  write_game_program(client);
  auto launcher = build();
  launcher->client_folder = client;
  launcher->client_acknowledged = true;
  // Gives the launcher a finished check of this client, so that Play goes straight to the game
  // start and queues it.
  VerifiedCheck::record(launcher->verified_check, client, "2", true, {}, 1, 0, false);
  launcher->play_account(std::nullopt);
  EXPECT_TRUE(launcher->game_start_pending);
  EXPECT_EQ(executor_->queued(), 1u);
  // The launcher goes while the start is still queued. The queued work must neither keep it alive
  // nor touch it when it runs next.
  launcher.reset();
  executor_->run_all();  // the started process is dropped with its handle
  // The start was still carried out, exactly once; only its result had no launcher to go to.
  EXPECT_EQ(game_->requests.size(), 1u);
}

}  // namespace
}  // namespace mirval::app::test
