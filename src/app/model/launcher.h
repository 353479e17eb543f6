#pragma once

// The launcher's central state: one instance for the life of the program, on the
// user-interface thread. The views read its fields; every user action, tray entry, key
// binding and background result changes it through one of its operations. Work on other
// threads never touches it: it reports back through tasks that hold a weak reference and
// apply their result on the user-interface thread, and a result that arrives after the
// launcher is gone is dropped.
//
// The operations live in files by concern: construction (launcher.cpp), the operation log
// and progress (launcher_log.cpp), language and settings (launcher_settings.cpp), the
// tray menu (launcher_tray.cpp), the view state (launcher_view.cpp), the feed
// (launcher_feed.cpp) and the tasks that report back (launcher_tasks.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/model/feed.h"
#include "app/model/inputs.h"
#include "app/model/jobs.h"
#include "app/model/keys.h"
#include "app/model/legacy.h"
#include "app/model/links.h"
#include "app/model/prompts.h"
#include "app/model/self_update_client.h"
#include "app/model/services.h"
#include "app/model/settings_access.h"
#include "app/model/store_queue.h"
#include "app/model/tray_menu.h"
#include "app/model/ui_state.h"
#include "core/accounts/account_operations.h"
#include "core/accounts/accounts_storage.h"
#include "core/accounts/accounts_store.h"
#include "core/client_files/safe_path.h"
#include "core/launch/game_start.h"
#include "core/launch/game_window_watch.h"
#include "core/launch/language.h"
#include "core/repair/check_job.h"
#include "core/repair/verified_check.h"

namespace mirval::app {

using launch::Language;

// The phase of the last background job (the check-and-repair job or the self-update job).
enum class JobPhase : std::uint8_t { Idle = 0, Running = 1, Stopped = 2, Done = 3 };

// The Play that waits for the running check job.
struct PendingPlay {
  struct None {};
  struct WithoutAccount {};
  struct Account {
    std::string id;
  };
  std::variant<None, WithoutAccount, Account> value;

  bool waits() const { return !std::holds_alternative<None>(value); }
};

// One line of the operation log: "[hh:mm:ss] message", the message as produced (Russian).
struct LogEntry {
  std::string text;
  std::uint8_t level = 0;  // 0 information, 1 success, 2 warning, 3 error
};

inline constexpr std::size_t kOperationLogLimit = 500;

// The start waits this long for a store another process holds (a save of thousands of
// accounts holds it for a few hundred milliseconds); a store still busy is then tried again
// at every poll, without waiting, until it is read.
inline constexpr std::chrono::milliseconds kStartStoreLockWait{500};
inline constexpr std::chrono::milliseconds kUnreadStorePoll{250};

// Everything outside the model that the launcher uses. `Launcher::create` fills an empty one
// with a service that does nothing (headless.h); the check-job and game start are real.
struct LauncherServices {
  std::shared_ptr<Clock> clock = system_clock();
  std::shared_ptr<Timers> timers;
  std::shared_ptr<BackgroundExecutor> executor;
  // Where the account store's work runs, one piece at a time; inline when none is given.
  std::shared_ptr<BackgroundExecutor> store_worker;
  std::shared_ptr<WindowServices> window;
  std::shared_ptr<GameFeedStarter> feed;
  std::shared_ptr<SelfUpdateClient> self_update;
  std::shared_ptr<LegacyRetirement> retirement = no_legacy_retirement();
  std::shared_ptr<CheckJobStarter> check_jobs = system_check_jobs();
  std::shared_ptr<GameStarter> game = system_game_starter();
  std::shared_ptr<Prompts> prompts;
  std::shared_ptr<LinkOpener> links;
  std::shared_ptr<Clipboard> clipboard;
  // What the watch over a started game looks at, and its time.
  std::shared_ptr<platform::WindowEnumerator> game_windows;
  std::shared_ptr<launch::WatchClock> watch_clock;
};

// A game start that passed its checks: the request and the stored account the relaunch
// pause matched.
struct PreparedStart {
  launch::GameLaunchRequest request;
  std::optional<std::string> account_id;
};

// Where an Enter came from.
enum class EnterSource : std::uint8_t { Editor, ListName, Search };

// What a check run was started for, kept by the task that follows it.
struct CheckRun {
  std::filesystem::path root;
  std::string profile;
  CheckMode mode;
};

// What the application start-up hands to the launcher.
struct LauncherStart {
  UiPreviewOptions preview;
  // "--ui-preview" was given: nothing is started at start-up.
  bool ui_preview = false;
  bool retirement_available = false;
  std::filesystem::path data_folder;
  std::shared_ptr<TrayMenu> tray_menu;
  // The outcome of the start-up migration, for the status line and the log.
  std::optional<std::string> startup_notice;
};

class Launcher {
 public:
  // Builds the launcher: settings and account store with their fallbacks, view state,
  // start-up notice, input placeholders and tray texts, the previous self-update's notice
  // and the feed subscription.
  static std::shared_ptr<Launcher> create(LauncherStart start, LauncherServices services);

  // Raises the running job's cancel flag before anything is released; writes nothing.
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // --- View state and inputs ---
  UiState ui;
  std::string current_list = std::string(accounts::kMainTabId);
  std::shared_ptr<TextInput> login_input = std::make_shared<TextInput>();
  std::shared_ptr<TextInput> password_input = std::make_shared<TextInput>(true);
  std::shared_ptr<TextInput> comment_input = std::make_shared<TextInput>();
  std::shared_ptr<TextInput> search_input = std::make_shared<TextInput>();
  std::shared_ptr<TextInput> list_name_input = std::make_shared<TextInput>();
  std::shared_ptr<ScrollHandle> accounts_scroll = std::make_shared<ScrollHandle>();
  std::shared_ptr<ScrollHandle> log_scroll = std::make_shared<ScrollHandle>();
  std::optional<std::string> hotkey_capture;
  // The text input that has the keys: the one the player put them into (a click in it, Tab,
  // Ctrl+F, a dialog that opens with it); none while the keys go to the window itself, where
  // the bound keys work. The window shows this choice and no window event changes it.
  const TextInput* keys_input = nullptr;

  // --- Settings in force ---
  std::size_t server = 0;  // 0 is server "2", 1 is "1", 2 is "26"
  std::optional<std::filesystem::path> client_folder;
  bool client_acknowledged = false;
  std::optional<std::filesystem::path> manifest_path;
  std::optional<std::filesystem::path> overlay_path;
  bool online = true;
  bool check_on_startup = true;
  bool auto_download = true;
  bool accounts_form_collapsed = false;
  Language language = Language::Russian;
  std::optional<std::filesystem::path> pending_folder;
  bool pending_folder_not_empty = false;
  std::optional<std::size_t> previous_server;  // a server switch waits for its check

  // --- Data ---
  std::string status;
  // The status line as the home page shows it: a pending account-damage notice over `status`;
  // while an end waits for the account store, that wait.
  const std::string& status_line() const;
  // Whether an end waits for the account store's changes to land or be refused: every page
  // with a line of words says so ("Сохраняем аккаунты…").
  bool saving_before_exit() const { return saving_before_exit_; }
  accounts::AccountsStore accounts = accounts::new_accounts_store();
  // Whether the store has not been read yet: another process held it at start. Until it is
  // read, `accounts` is the default store, which shows nothing of the store on disk.
  bool accounts_unread() const { return accounts_unread_; }
  // Whether a change of the store waits to land (queued, or on the store's worker): any, or
  // one of a kind ("favorite", "editor", "list", ...), of one account when one is named.
  bool store_change_pending() const { return store_queue_->pending(); }
  bool store_change_pending_of(std::string_view kind, std::string_view account_id = {}) const {
    return store_queue_->pending_of(kind, account_id);
  }
  // Whether a save from the editor that is open now waits to land: its inputs take no edit
  // until it has, so that what lands is what the player sees.
  bool editor_save_waits() const { return !ui.editor_closed && store_queue_->save_pending_from(ui.editor_opening); }
  // The account `id` as the changes still on their way will leave it: absent when the store
  // holds no such account or a delete of it waits.
  std::optional<accounts::StoredAccount> account_as_pending(std::string_view id) const;
  // Whether the open editor's account has a change on its way asked before this opening: the
  // form shows the account as that change will leave it, and says so.
  bool editor_shows_waiting_change() const;
  std::deque<LogEntry> operation_log;
  // Lines appended since start, so that a view can tell which lines are new and which
  // were dropped: the first line of the log is line number log_appended - size.
  std::uint64_t log_appended = 0;
  FeedState feed;
  std::shared_ptr<TrayMenu> tray_menu;

  // --- Background jobs ---
  JobPhase job_phase = JobPhase::Idle;
  std::uint8_t job_percent = 0;
  SharedFlag cancel_flag = new_flag();
  SharedFlag pause_flag = new_flag();
  bool paused = false;
  bool self_update_running = false;
  bool exit_after_stop = false;
  std::optional<VerifiedCheck> verified_check;
  PendingPlay pending_play;
  bool game_start_pending = false;
  bool folder_check_busy = false;
  // The running job is a preview's update state: nothing works behind it and nothing will
  // ever report its end, so an exit request cannot wait for one.
  bool job_without_worker = false;

  // --- Self-update and the older launcher ---
  std::optional<PreparedUpdate> self_update;
  bool update_prompt_open = false;
  std::optional<std::string> update_prompt_version;
  // Set once the start's check found the older installation matching its verified build:
  // the removal is offered only where it can succeed.
  bool retirement_available = false;
  bool retirement_offered = false;
  bool retirement_dialog_open = false;

  // "--ui-preview" was given at start.
  bool ui_preview = false;

  bool job_running() const { return job_phase == JobPhase::Running; }
  // The stored id of the selected server.
  std::string_view server_id() const { return server_id_of(server); }
  const LauncherServices& services() const { return services_; }
  std::weak_ptr<Launcher> weak() { return weak_self_; }

  // The rules of the record that no operation may break; empty when they all hold.
  std::vector<std::string> invariant_violations() const;

  // --- Operation log and progress ---
  // Appends "[hh:mm:ss] message" (local time) at `level`, keeps the newest 500 entries and
  // scrolls the log view to its end at the next layout. No redraw.
  void append_log(std::uint8_t level, std::string message);
  // A check job's progress: percent capped at 99, status "{done}/{total}: {label}".
  void set_progress(std::uint64_t done, std::uint64_t total, std::string_view label, std::uint8_t percent);
  // The log tab's buttons. Clear leaves the one line that says so. Copy puts the shown lines,
  // joined by line feeds, on the clipboard and says so only when the clipboard reads back
  // exactly that text. Both do nothing on an empty log; both redraw.
  void clear_operation_log();
  void copy_operation_log();

  // --- Language and settings ---
  // Stores the language in "settings.json" (read afresh from the file) and switches to it;
  // on failure the status and the log say why and the language stays.
  void set_language(Language next);
  // The placeholders of the five inputs, the toolkit's locale and the tray texts in the
  // current language. No redraw.
  void apply_input_placeholders();
  // Writes the settings in force to "settings.json"; a failure shows in the status line.
  void save_settings();
  // The settings page's two start-up switches: each flips and saves, unless a job runs.
  void toggle_check_on_startup();
  void toggle_auto_download();
  // The settings in force as the settings file holds them.
  LauncherSettings settings_in_force() const;

  // --- Tray menu ---
  // Adopts a saved account store (keeping the in-memory launch times) and rebuilds the
  // tray's account items.
  void refresh_tray_menu(accounts::AccountsStore next);

  // --- View state ---
  void set_page(LauncherPage page);

  // --- Feed ---
  // Subscribes the feed for the selected server and language unless the running
  // subscription already is for them.
  void subscribe_game_feed();
  // Applies one event of the subscription's service for `feed_server`, then redraws.
  void apply_feed_event(unsigned feed_server, feed::FeedEvent event);
  // Asks the service for the page after the list (`next`) or for a reload from the first.
  void request_feed_page(bool next);
  // The player sees the feed: the toast goes, the held-back list is released, every
  // article of the list is marked read and the list returns to its top.
  void mark_visible_feed_read();
  // Shows the Game updates page from the rail, the tray or the toast, and marks it read.
  void open_game_updates();
  // The toast's close button.
  void close_feed_toast();
  // The Game updates page is shown and nothing covers it or waits to end the program.
  bool feed_in_view() const;
  // Unread articles of the list; 0 without a subscription.
  std::uint64_t feed_unread_count() const;

  // --- Play and game start ---
  // A Play with an account id, or without one.
  void play_account(std::optional<std::string> account);
  void launch_game(std::optional<std::string> account);
  std::expected<PreparedStart, std::string> prepare_game_launch(
      const std::filesystem::path& folder, std::string_view server_id,
      std::optional<std::pair<std::string, std::string>> credentials);
  void finish_game_start(std::expected<launch::GameProcess, std::string> outcome,
                         std::optional<std::string> account_id, bool had_account);
  // Settles a remembered Play and a pending server switch; `proceed` only after a clean run.
  void resume_pending_play(bool proceed);
  void persist_current_server();

  // --- Check job ---
  void start_check_job(bool repair, bool full_verify, CheckMode mode);
  std::optional<CheckMode> pick_check_mode(const std::filesystem::path& client_folder) const;
  void stop_job();
  // The end the player asks for (the window's close, the tray's or the menu's exit): once the
  // running job has stopped and every change of the account store has landed or been
  // refused, the application quits.
  void request_exit();
  // The end a signal asks for, bounded: the same, but the wait for a store another process
  // holds is given up once `store_wait` has passed, and what did not land is refused.
  void request_exit_within(std::chrono::milliseconds store_wait);
  // The end without the window (its display lost): the account changes still waiting go on
  // as at every end, each refusal told on standard error too; with `give_up`, the wait for a
  // store another process holds is given up and what did not land is refused.
  void end_store_changes(bool give_up);
  // The home page's pause button.
  void toggle_pause();
  // Follows a check run over its channel: every 100 ms, every waiting event.
  void follow_check_job(CheckJobHandle job, CheckRun run);
  // One pass over the check job's channel; false once the task is over.
  bool pump_check_job(CheckEventReceiver& events, const CheckRun& run);
  void finish_check(const CheckSummary& summary, const CheckRun& run, std::optional<std::string> language_error);
  // What start-up starts: the check, or the folder's confirmation.
  void start_startup_check();
  // The preview's job states: cancel-client, close-self-update, then the update state.
  void apply_preview_states(const UiPreviewOptions& preview);

  // --- Game folder ---
  // The folder picker of the play, update and change-folder buttons.
  void pick_game_folder();
  void apply_game_folder_choice(FolderChoice choice);
  void check_game_folder_choice(std::filesystem::path folder, bool auto_confirm);
  void apply_folder_prompt_result(std::expected<ValidatedFolder, std::string> result, bool auto_confirm);
  void confirm_game_folder();
  void cancel_game_folder();

  // --- Self-update and the older launcher ---
  void start_self_update();
  // The settings page's self-update button.
  void self_update_button();
  // One pass over the self-update channel: at most one event; false once the task is over.
  bool pump_self_update_job(SelfUpdateReceiver& events);
  void answer_update_restart(bool restart_now);
  void run_scheduled_self_update();
  // Asks a prepared update's updater whether it has ended; releases the update once it has.
  void check_update_helper_exit();
  void notice_migration_pending();
  // Checks, off the interface thread, the older installation the start found against its
  // verified build; only a match makes the removal available, a mismatch is logged.
  void check_legacy_installation();
  void show_retirement_dialog(bool after_game_window);
  void offer_legacy_retirement();
  void apply_legacy_removal_result(bool confirmed, std::expected<bool, std::string> outcome);

  // --- Accounts ---
  void toggle_favorite(const std::string& account_id);
  void move_account_to_list(const std::string& account_id, const std::string& list_id);
  void delete_account(const std::string& account_id);
  void create_list();
  void save_account_from_editor();
  void select_account(const std::string& account_id);
  void remove_key_binding(const std::string& account_id);
  // Only a switch to server "2" (index 0) is carried out.
  void switch_server(std::size_t target);
  // Enter in one of the accounts page's inputs.
  void submit_enter(EnterSource source);
  void delete_list(const std::string& list_id);
  void toggle_list_shortcut(const std::string& account_id, const std::string& list_id, bool add);
  // The editor for a new account, emptied, with the login input focused.
  void open_new_account_editor();
  // The editor for a stored account, filled from it, with the password input focused.
  void open_account_editor(const std::string& account_id);
  // Stores the server of `index` as the default of new accounts.
  void choose_default_server(std::size_t index);

  // --- Keys ---
  void begin_hotkey_capture(const std::string& account_id);
  // Both return whether the key press was consumed (it goes no further).
  bool dispatch_account_hotkey(const KeyPress& press);
  bool on_key_down(const KeyPress& press);
  // The launcher's own choice of the input with the keys (none: the window), which the window
  // then realises.
  void give_keys(const TextInput* input);
  // The window reports where the player's own act put the keys (a click, Tab) or that they
  // left every input (its page or dialog went): the choice, already shown.
  void keys_moved(const TextInput* input);
  // The input with the keys while its page or dialog is open; none otherwise (an input whose
  // page or dialog has gone lost the keys with it).
  const TextInput* input_with_keys() const;

  // --- External links ---
  // Opens a web page in the player's browser once `check_link` accepts it.
  void open_external_link(std::string_view text);
  // A background task's failure: the status line and the log at level 3.
  void log_task_error(std::string text);

  // A fresh, lowered job flag.
  static SharedFlag new_flag();

  // --- Tasks: each holds only a weak reference, and what arrives after the launcher is
  // gone is dropped ---
  // Runs `work` off the user-interface thread, then `apply(launcher, result)` on it.
  template <class Work, class Apply>
  void run_in_background(Work work, Apply apply);
  // Runs `task(launcher)` on the user-interface thread once `delay` has passed.
  Timers::Id after(std::chrono::milliseconds delay, std::move_only_function<void(Launcher&)> task);
  // Runs `tick(launcher)` every `interval` (counted from the end of the previous tick) for
  // as long as it returns true.
  void every(std::chrono::milliseconds interval, std::function<bool(Launcher&)> tick);

 private:
  Launcher(LauncherServices services, std::filesystem::path data_folder);

  void load_start_settings();
  void watch_game_window(launch::GameProcess process);
  void end_job_pass();
  static std::function<StoreOutcome(const std::filesystem::path&)> store_work(
      std::function<accounts::StoreResult(const std::filesystem::path&)> operation);
  // Queues a piece of work behind those the player asked for before it. A change the store
  // refused as busy is told by its name here, whatever change it was; `land` gets the rest.
  // `foresee` is what the change makes of an account (see `StoreQueue::Change`).
  void queue_store_change(StoreChangeId id, StoreQueue::Work work, std::function<void(Launcher&, StoreOutcome)> land,
                          StoreQueue::Foresee foresee = nullptr);
  // A change waits for a store another process holds.
  void tell_store_waits(const StoreChangeId& id);
  // A change the store refused as busy, by its name: on the page (several in a row by their
  // count), in the log at level 2, and on standard error while the end waits for it.
  void tell_refused_change(const StoreChangeId& id, const accounts::StoreFailure& failure);
  // Quits once no change of the store waits; until then says that the accounts are saved,
  // on the page in view, with the window shown for an end the player asked for.
  void quit_once_saved();
  // Every change waited for by the end has landed or been refused: the application quits,
  // unless the player asked for the end and a change did not land. Then the window stays,
  // shown, with the refusal in sight, and the next close ends at once.
  void end_after_store_drained();
  // The store-operation frame: a change whose failure goes to the accounts notice as
  // "Ошибка аккаунта: {}" and whose success `landed` installs.
  void run_store_operation(StoreChangeId id,
                           std::function<accounts::StoreResult(const std::filesystem::path&)> operation,
                           std::function<void(Launcher&, accounts::AccountsStore)> landed,
                           StoreQueue::Foresee foresee = nullptr);
  // A change that installs its outcome with `success` as the accounts notice and then runs
  // `saved`, or says "Изменения не сохранены: {}" with the failure.
  void run_saved_change(StoreChangeId id,
                        std::function<accounts::StoreResult(const std::filesystem::path&)> operation,
                        std::string_view success, std::function<void(Launcher&)> saved);
  void load_start_accounts();
  // Reads the store into the launcher, waiting at most `wait` for its lock; false while
  // another process still holds it (the store in memory is then left as it was).
  bool read_accounts(std::chrono::milliseconds wait);
  // Queues a read of a store the start found busy, unless one waits already.
  void queue_unread_store_read();
  void install_read(StoreOutcome outcome);
  // Off the interface thread: the read itself, which takes a damage report it meets.
  static StoreOutcome read_store(const std::filesystem::path& folder);
  // Tells the player of damage to the account store, in the same words whichever road met it.
  void tell_account_damage(const std::string& cause);
  // Tells what a reading of the store has to say, in the words of its kind: on the status
  // line (cut there when long), on the accounts page, and whole in the log.
  void tell_store_notice(const accounts::StoreNotice& notice);
  // The one road of the store's notices to the operation log: `text` whole, at the level of
  // its kind (damage 3, a busy store or a read-only folder 2).
  void log_store_notice(accounts::StoreNoticeKind kind, std::string text);
  // The words of a change that did not land, `words` holding its failure. The store's refusal
  // of the change as a whole (busy past the wait, a folder that refuses writing) is one of its
  // notices, and goes to the log in these words; a change lands once, so it is told once.
  std::string tell_change_failure(std::string_view words, const accounts::StoreFailure& failure);
  // Tells a report that a change's load left, with the store the repair left; whether one was.
  bool tell_pending_account_damage(StoreOutcome& outcome);
  // Tells a change that did not land (its failure, and the damage its load met); whether it
  // did not.
  bool tell_unlanded_change(StoreOutcome& outcome);
  void rebuild_tray_accounts();
  void adopt_settings(const LauncherSettings& settings);
  std::expected<void, std::string> read_settings_under_guard();

  LauncherServices services_;
  std::weak_ptr<Launcher> weak_self_;
  // Whether "settings.json" may be replaced from the settings in force: false while the
  // file could not be read for a reason other than damage and nothing has been read or
  // written since. `settings_baseline_` holds the values taken at start, so that a save
  // can tell which settings this run has changed.
  bool settings_trusted_ = true;
  LauncherSettings settings_baseline_;
  bool accounts_unread_ = false;
  // The store's work in the order the player asked for it; one runs at a time.
  std::unique_ptr<StoreQueue> store_queue_;
  // The words of refused changes the page shows, and how many changes they stand for: a
  // later change's wait does not take their place, and a page switch keeps them.
  std::optional<std::string> refusal_notice_;
  std::size_t refusals_shown_ = 0;
  // The end's wait for the store: whether one is under way, whether a signal asked for it
  // (its bound ends the process whatever was refused), and the words of the last change that
  // did not land meanwhile, the player's end kept for them.
  bool saving_before_exit_ = false;
  bool exit_bounded_ = false;
  std::optional<std::string> refused_at_end_;
  // The notice that the store is busy, and the status it replaced: put back once the store
  // is read, where the player has not seen another notice since.
  std::optional<std::string> busy_notice_;
  std::string status_before_busy_;
  // Prepared updates replaced by a newer one: their updaters were told to end, and each is
  // released once its end is seen.
  std::vector<PreparedUpdate> replaced_updates_;
};

// A message as the interface shows it: translated in the English interface (translation.h).
std::string translate_log_line(const Launcher& launcher, std::string_view message);
// The operation log's texts as the interface shows them, oldest first (the copied log).
std::vector<std::string> translate_log_lines(const Launcher& launcher);

template <class Work, class Apply>
void Launcher::run_in_background(Work work, Apply apply) {
  services_.executor->spawn([weak = weak_self_, work = std::move(work),
                             apply = std::move(apply)]() mutable -> BackgroundExecutor::Then {
    return [weak, apply = std::move(apply), result = work()]() mutable {
      if (std::shared_ptr<Launcher> self = weak.lock()) apply(*self, std::move(result));
    };
  });
}

}  // namespace mirval::app
