// Building the launcher at start-up, its drop, and the rules of its record.

#include "app/model/launcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/model/headless.h"
#include "app/model/messages.h"
#include "core/accounts/accounts_storage.h"
#include "core/common/data_folder.h"

namespace mirval::app {

SharedFlag Launcher::new_flag() { return std::make_shared<std::atomic<bool>>(false); }

Launcher::Launcher(LauncherServices services, std::filesystem::path data_folder)
    : feed(std::move(data_folder)), services_(std::move(services)) {
  StoreQueue::Events events;
  events.waits = [this](const StoreChangeId& id) { tell_store_waits(id); };
  events.drained = [this] { end_after_store_drained(); };
  store_queue_ = std::make_unique<StoreQueue>(services_.store_worker, std::move(events));
}

Launcher::~Launcher() {
  // A worker that still runs stops at its next look at the flag; only then is anything,
  // the prepared update among it, released.
  cancel_flag->store(true);
}

std::shared_ptr<Launcher> Launcher::create(LauncherStart start, LauncherServices services) {
  if (!services.clock) services.clock = system_clock();
  if (!services.timers) services.timers = idle_timers();
  if (!services.executor) services.executor = inline_executor();
  if (!services.store_worker) services.store_worker = inline_executor();
  if (!services.window) services.window = headless_window();
  if (!services.feed) services.feed = no_feed();
  if (!services.self_update) services.self_update = no_self_update();
  if (!services.retirement) services.retirement = no_legacy_retirement();
  if (!services.check_jobs) services.check_jobs = system_check_jobs();
  if (!services.game) services.game = system_game_starter();
  if (!services.prompts) services.prompts = no_prompts();
  if (!services.links) services.links = system_link_opener();
  if (!services.clipboard) services.clipboard = memory_clipboard();
  std::shared_ptr<Launcher> launcher(new Launcher(std::move(services), std::move(start.data_folder)));
  Launcher& self = *launcher;
  self.weak_self_ = launcher;
  self.load_start_settings();
  self.ui = UiState::create(start.preview);
  self.load_start_accounts();
  self.tray_menu = std::move(start.tray_menu);
  self.ui_preview = start.ui_preview;
  if (start.retirement_available) self.check_legacy_installation();

  if (start.startup_notice) {
    self.status = *start.startup_notice;
    self.append_log(0, std::move(*start.startup_notice));
  }
  self.apply_input_placeholders();
  if (std::optional<std::string> notice = self.services_.self_update->read_self_update_result()) {
    self.append_log(0, std::move(*notice));
  }
  self.subscribe_game_feed();
  self.start_startup_check();
  self.apply_preview_states(start.preview);
  return launcher;
}

void Launcher::load_start_settings() {
  std::expected<LauncherSettings, SettingsReadFailure> loaded = read_launcher_settings();
  if (loaded) {
    adopt_settings(*loaded);
    status = client_folder ? "" : std::string(msg::kChooseGameFolder);
  } else {
    adopt_settings(settings::default_settings());
    status = fmt::format(fmt::runtime(msg::kSettingsUnreadable), loaded.error().text);
    // A file that could not be read or used is still in place with the player's settings:
    // nothing may overwrite it until it has been read.
    settings_trusted_ = loaded.error().set_aside;
  }
  settings_baseline_ = settings_in_force();
}

void Launcher::load_start_accounts() {
  // A store another process holds does not hold the window: the start waits for it only
  // briefly, tells the player, and reads the store once it is free (or when the player opens
  // the accounts page, whichever comes first). Until then every change reads the store
  // itself before it saves, so nothing the player does writes over what it has not read.
  // The reads after the start go to the store's worker, in turn with the player's changes.
  if (read_accounts(kStartStoreLockWait)) return;
  every(kUnreadStorePoll, [](Launcher& self) {
    if (!self.accounts_unread_) return false;
    self.queue_unread_store_read();
    return true;
  });
}

StoreOutcome Launcher::read_store(const std::filesystem::path& folder) {
  // A fault that may pass (a repair whose save failed) is tried again; what the last reading
  // has to tell is told, each event once. A fault that stays leaves the store in memory as
  // it was.
  using Kind = accounts::StoreNoticeKind;
  accounts::StoreReading reading;
  for (int attempt = 0; attempt < 3; ++attempt) {
    reading = accounts::read_accounts_store(folder);
    if (reading.store || (reading.notice && reading.notice->kind == Kind::Busy)) break;
  }
  StoreOutcome outcome;
  outcome.notice = reading.notice;
  outcome.result = std::move(reading).result();
  return outcome;
}

bool Launcher::read_accounts(std::chrono::milliseconds wait) {
  std::expected<std::filesystem::path, std::string> folder = accounts_store_dir();
  StoreOutcome outcome;
  if (folder) {
    accounts::StoreLockWait scoped(wait);
    outcome = read_store(*folder);
  } else {
    outcome.result = std::unexpected(folder.error());
    outcome.no_folder = true;
  }
  install_read(std::move(outcome));
  return !accounts_unread_;
}

void Launcher::queue_unread_store_read() {
  if (!accounts_unread_ || store_change_pending_of("read")) return;
  auto land = [](Launcher& self, StoreOutcome outcome) {
    // A change that landed meanwhile read the store already.
    if (!self.accounts_unread_) return;
    self.install_read(std::move(outcome));
    if (!self.accounts_unread_) self.services_.window->redraw();
  };
  queue_store_change(StoreChangeId{}, [](const std::filesystem::path& folder) { return read_store(folder); },
                     std::move(land));
}

void Launcher::install_read(StoreOutcome outcome) {
  using Kind = accounts::StoreNoticeKind;
  if (outcome.no_folder) {
    accounts_unread_ = false;
    tell_store_notice(accounts::StoreNotice{Kind::Unread, outcome.result.error().text});
    return;
  }
  const bool busy = outcome.refused_as(Kind::Busy);
  if (outcome.result) refresh_tray_menu(std::move(*outcome.result));
  if (busy && !accounts_unread_) {
    status_before_busy_ = status;
    tell_store_notice(*outcome.notice);
    busy_notice_ = status;
  } else if (!busy && outcome.notice) {
    tell_store_notice(*outcome.notice);
  }
  accounts_unread_ = busy;
}

void Launcher::tell_account_damage(const std::string& cause) {
  tell_store_notice(accounts::StoreNotice{accounts::StoreNoticeKind::Damage, cause});
}

void Launcher::tell_store_notice(const accounts::StoreNotice& notice) {
  using Kind = accounts::StoreNoticeKind;
  auto with_cause = [&](std::string_view words) { return fmt::format(fmt::runtime(words), notice.cause); };
  std::string text;
  switch (notice.kind) {
    case Kind::Damage: {
      // Where passwords were lost the player is told what to do, the system's text after it.
      const bool passwords_lost = std::ranges::any_of(accounts.accounts, accounts::waits_for_password);
      text = with_cause(passwords_lost ? msg::kPasswordsUnreadable : msg::kAccountsUnreadable);
      break;
    }
    // Nothing can be saved there: no password is asked for again.
    case Kind::Unrepaired:
      text = with_cause(msg::kAccountsUnrepaired);
      break;
    case Kind::ReadOnly:
      text = std::string(msg::kAccountsReadOnly);
      break;
    case Kind::Busy:
    case Kind::Unread:
      text = with_cause(msg::kAccountsUnreadable);
      break;
  }
  status = text;
  ui.accounts_notice = text;
  ui.damage_notice = text;
  ui.damage_met_by_change.reset();
  log_store_notice(notice.kind, std::move(text));
}

void Launcher::log_store_notice(accounts::StoreNoticeKind kind, std::string text) {
  using Kind = accounts::StoreNoticeKind;
  // A busy store passes, and a read-only folder still reads: warnings. Damage, and a store
  // that could not be read, are errors.
  const bool warning = kind == Kind::Busy || kind == Kind::ReadOnly;
  append_log(warning ? 2 : 3, std::move(text));
}

std::string Launcher::tell_change_failure(std::string_view words, const accounts::StoreFailure& failure) {
  std::string text = fmt::format(fmt::runtime(words), failure.text);
  if (failure.refusal) log_store_notice(*failure.refusal, text);
  return text;
}

std::vector<std::string> Launcher::invariant_violations() const {
  std::vector<std::string> broken;
  auto rule = [&](bool holds, std::string_view text) {
    if (!holds) broken.emplace_back(text);
  };
  bool running = job_running();
  rule(!self_update_running || running, "self_update_running without a running job");
  rule(!running || job_percent <= 99, "job_percent above 99 while a job runs");
  rule(!paused || (running && !self_update_running), "paused without a running check job");
  rule(!running || self_update_running || paused == pause_flag->load(), "paused differs from the pause flag");
  rule(!pending_play.waits() || running, "a Play waits without a running job");
  rule(update_prompt_open == update_prompt_version.has_value(), "update prompt and its version disagree");
  rule(!retirement_dialog_open || retirement_offered, "retirement dialog open but not offered");
  rule(server <= 2, "server index out of range");
  rule(!previous_server || *previous_server <= 2, "previous server index out of range");
  rule(ui.previous_page != LauncherPage::Accounts, "previous page is Accounts");
  rule(operation_log.size() <= kOperationLogLimit, "operation log above 500 entries");
  return broken;
}

}  // namespace mirval::app
