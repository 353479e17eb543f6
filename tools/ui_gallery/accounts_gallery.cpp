/*
 * Saves a picture of the accounts page for each of a list of scenes. The data folder is first
 * moved into a temporary folder by environment variables. Each scene then empties the store on
 * disk, fills it if asked, creates a launcher over it, lets a callback change the model, renders
 * the page in a main window and hands that window to the caller's save function. Scenes run one
 * after another and share the store folder, the store worker and the held flag, which are switched
 * between calls and so affect the scenes that follow.
 */
#include "accounts_gallery.h"

#include <QCoreApplication>
#include <QDir>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <vector>

#include "app/model/headless.h"
#include "app/model/launcher.h"
#include "app/model/tray_menu.h"
#include "app/ui/main_window.h"
#include "app/ui/views/accounts/accounts_page.h"
#include "core/accounts/account_operations.h"
#include "core/accounts/accounts_storage.h"
#include "core/common/data_folder.h"
#include "platform/file_lock.h"

namespace mirval::ui {
namespace {

using app::Launcher;

// A store with lists and accounts to show: favourites, a bound key, a shortcut, comments.
void fill_store(const std::filesystem::path& folder) {
  // A list just added is the last one, so its id is read from back(). If adding fails, the account
  // meant for it goes to "main" instead.
  const auto b = accounts::add_tab(folder, "Твинки");
  const auto c = accounts::add_tab(folder, "Склад");
  const std::string twinks = b ? b->tabs.back().id : "main";
  const std::string stock = c ? c->tabs.back().id : "main";
  const char* logins[] = {"HeroOfTheNorth", "mage_healer", "rogue", "warlord", "sniper", "tank_main",
                          "alchemist", "summoner", "bard", "crafter", "spoiler", "buffer"};
  // The index decides what each login shows: 0, 3, 6 and 9 get a comment, 0 to 2 get bound keys,
  // 10 and 11 move to the added lists, and the other ten stay in "main". Reordering the logins
  // changes which rows the scenes open.
  int i = 0;
  for (const char* login : logins) {
    accounts::AccountForm form{login, "secret", "2", i % 3 == 0 ? "рейд" : "", "main"};
    if (i == 10) form.tab_id = twinks;
    if (i == 11) form.tab_id = stock;
    auto saved = accounts::save_account(folder, std::nullopt, form);
    if (saved && i == 0) {
      // Only one account exists at this point, so front() is the one just saved. Its shortcut in
      // the first added list is what the "menu-shortcut-row" scene opens.
      const std::string id = saved->accounts.front().id;
      (void)accounts::toggle_account_favorite(folder, id, true);
      (void)accounts::bind_key_combo(folder, id, "ctrl+f");
      (void)accounts::add_tab_shortcut(folder, id, twinks);
    }
    // Long bound combinations: one that fits the widened chip, one shown whole only on hover.
    if (saved && (i == 1 || i == 2)) {
      // The store now holds several accounts, so the new one is found by its login and not by
      // position.
      for (const auto& account : saved->accounts) {
        if (account.login != login) continue;
        (void)accounts::bind_key_combo(folder, account.id, i == 1 ? "2+ctrl+shift" : "alt+ctrl+f24+meta+shift");
      }
    }
    // Counts failed saves too, so an index keeps meaning the same login.
    ++i;
  }
}

// Runs pending events until the window is at rest. Deferred deletions are sent explicitly because
// processEvents() alone does not deliver them outside a running event loop, and old widgets would
// stay in the picture. Several passes are made because handling one event can post others.
void settle() {
  for (int i = 0; i < 6; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// A store worker that keeps what it is given: a change handed to it waits for good, as one
// behind a store another process holds does.
class HeldWorker final : public app::BackgroundExecutor {
 public:
  // Takes ownership of the work and never calls it, so whoever waits for its result keeps waiting.
  void spawn(Work work) override { held_.push_back(std::move(work)); }

 private:
  std::vector<Work> held_;
};

}  // namespace

// Language 1 is English and any other value Russian. Returns false at once when there is no
// temporary folder or store folder; otherwise it draws every scene, even after a failed save, and
// returns whether all were saved.
bool accounts_gallery(const QDir& folder, int language, bool compact,
                      const std::function<bool(QWidget*, const QDir&, const QString&)>& save) {
  QTemporaryDir data;
  if (!data.isValid()) return false;
  // Copied into a string before the variable changes, since setenv may invalidate the pointer
  // getenv returned.
  const std::string saved_local = std::getenv("LOCALAPPDATA") ? std::getenv("LOCALAPPDATA") : "";
  ::setenv("LOCALAPPDATA", data.path().toLocal8Bit().constData(), 1);
  ::setenv("XDG_CONFIG_HOME", (data.path() + QStringLiteral("/config")).toLocal8Bit().constData(), 1);
  // Asked for only after the variables are set: every scene deletes this folder with all it holds,
  // so it must lie in the temporary folder and not among real accounts.
  const auto store = accounts_store_dir();
  if (!store) return false;
  std::filesystem::create_directories(*store);

  bool ok = true;
  const QString lang = language == 1 ? QStringLiteral("en") : QStringLiteral("ru");
  // Set for a scene whose store changes are to wait, or whose store another process holds.
  std::shared_ptr<app::BackgroundExecutor> store_worker;
  bool store_held = false;
  // Draws one scene. The set-up callback works on the model before the first render; the optional
  // second callback works on the widgets once both frames are laid out.
  auto scene = [&](const QString& name, bool filled, const std::function<void(Launcher&)>& set_up,
                   const std::function<void(QWidget&)>& after_frames = {}) {
    // Starts from nothing, so that lists added by one scene, such as the twelve of "tab-overflow",
    // do not show up in the next.
    std::filesystem::remove_all(*store);
    std::filesystem::create_directories(*store);
    if (filled) fill_store(*store);
    // Lives to the end of the scene and is declared before the launcher, so it outlasts it. The
    // lock is taken after the store is filled and before the launcher is created, so the launcher
    // meets a store with accounts that is already held.
    std::optional<platform::FileLock> holder;
    if (store_held) {
      auto lock = platform::FileLock::try_acquire(*store / std::string(accounts::kLockFileName));
      if (lock && lock->first == platform::FileLock::Outcome::Acquired) holder = std::move(lock->second);
    }
    app::LauncherStart start;
    start.ui_preview = true;
    start.data_folder = store->parent_path();
    auto tray = app::TrayMenu::build(std::make_shared<app::InMemoryMenu>());
    if (tray) start.tray_menu = *tray;
    app::LauncherServices services;
    services.store_worker = store_worker;
    // Reads the store as it is now. A set-up callback that writes to the store directly must load
    // it into the model again.
    std::shared_ptr<Launcher> launcher = Launcher::create(std::move(start), std::move(services));
    launcher->language = language == 1 ? app::Language::English : app::Language::Russian;
    launcher->apply_input_placeholders();
    launcher->ui.page = app::LauncherPage::Accounts;
    MainWindow window(compact);
    auto* page = new AccountsPage(launcher);
    window.set_root(page);
    window.show();
    // Runs before the first render, so both frames already show the scene's state.
    set_up(*launcher);
    // Two frames: the second shows what the first measured (the tab strip's overflow).
    for (int frame = 0; frame < 2; ++frame) {
      page->render(*launcher);
      settle();
    }
    if (after_frames) {
      after_frames(window);
      settle();
    }
    // The compound "and" still calls save when an earlier scene failed. A 1050 by 700 window in
    // English gives "accounts-en-1050x700-page.png" for the scene "page".
    ok &= save(&window, folder,
               QStringLiteral("accounts-%1-%2x%3-%4.png").arg(lang).arg(window.width()).arg(window.height()).arg(name));
  };
  // For filled scenes with a readable store only: front() of an empty list is undefined.
  auto first_id = [](const Launcher& l) { return l.accounts.accounts.front().id; };
  scene(QStringLiteral("empty"), false, [](Launcher&) {});
  scene(QStringLiteral("page"), true, [](Launcher& l) { l.ui.accounts_notice = "Аккаунт сохранён"; });
  scene(QStringLiteral("searching"), true, [](Launcher& l) {
    // Index 1 is the first list fill_store adds, after "main".
    l.current_list = l.accounts.tabs.at(1).id;
    l.search_input->set_value("a");
  });
  scene(QStringLiteral("no-matches"), true, [](Launcher& l) { l.search_input->set_value("zzz"); });
  scene(QStringLiteral("tab-overflow"), true, [store](Launcher& l) {
    // Written straight to the store, past the launcher, hence the reload on the next line.
    for (int i = 0; i < 12; ++i) (void)accounts::add_tab(*store, fmt::format("Список номер {}", i));
    l.accounts = *accounts::load_accounts_store(*store);
  });
  // A new list at the strip's far end, scrolled into view with its "×".
  scene(QStringLiteral("tab-new"), true, [store](Launcher& l) {
    for (int i = 0; i < 12; ++i) (void)accounts::add_tab(*store, fmt::format("Список номер {}", i));
    l.accounts = *accounts::load_accounts_store(*store);
    l.ui.create_list_open = true;
    l.list_name_input->set_value("Новый список");
    l.create_list();
  });
  // The list scrolled halfway: the rows under the column header, the bar over their padding.
  scene(QStringLiteral("list-scrolled"), true, [](Launcher&) {}, [](QWidget& window) {
    // The scroll bar has its range only after layout, so this runs after the frames and not in the
    // set-up. A maximum of 300 would give position 150.
    if (auto* list = window.findChild<QScrollArea*>(QStringLiteral("accounts-list"))) {
      list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum() / 2);
    }
  });
  scene(QStringLiteral("menu-bottom"), true, [&](Launcher& l) {
    for (const auto& account : l.accounts.accounts) {
      // Each match overwrites the one before, so the last account of "main" keeps the menu. The
      // key joins list id and account id because an account can have a row in more than one list.
      if (account.tab_id == "main") l.ui.account_menu = "main/" + account.id;
    }
  });
  scene(QStringLiteral("menu-shortcut-row"), true, [&](Launcher& l) {
    l.current_list = l.accounts.tabs.at(1).id;
    // The account's home is "main"; naming the current list in the key opens the menu on its
    // shortcut row.
    l.ui.account_menu = l.current_list + "/" + first_id(l);
  });
  scene(QStringLiteral("shortcut-editor"), true, [&](Launcher& l) { l.ui.shortcut_editor = first_id(l); });
  scene(QStringLiteral("move-picker"), true, [&](Launcher& l) { l.ui.move_picker = l.accounts.accounts.at(1).id; });
  // Ten lists, some with long names: both panels wrap inside the row, the actions stay put.
  for (const bool move : {true, false}) {
    scene(move ? QStringLiteral("move-picker-many") : QStringLiteral("shortcut-editor-many"), true,
          [&, store, move](Launcher& l) {
            // Eight lists join the two from fill_store to make ten; even numbers get short names
            // and odd ones long names.
            for (int i = 0; i < 8; ++i) {
              (void)accounts::add_tab(*store, i % 2 == 0 ? fmt::format("Список {}", i)
                                                         : fmt::format("Длинное имя списка {}", i));
            }
            l.accounts = *accounts::load_accounts_store(*store);
            if (move) {
              l.ui.move_picker = l.accounts.accounts.at(1).id;
            } else {
              l.ui.shortcut_editor = first_id(l);
            }
          });
  }
  scene(QStringLiteral("capture"), true, [&](Launcher& l) {
    l.begin_hotkey_capture(first_id(l));
  });
  scene(QStringLiteral("editor-new"), true, [](Launcher& l) { l.open_new_account_editor(); });
  scene(QStringLiteral("editor-list-menu"), true, [&](Launcher& l) {
    l.open_account_editor(first_id(l));
    l.ui.list_picker_open = true;
  });
  scene(QStringLiteral("editor-server-menu"), true, [&](Launcher& l) {
    l.open_account_editor(first_id(l));
    l.ui.server_picker_open = true;
    // Put in by hand: no save is tried here.
    l.ui.editor_error = "Ошибка аккаунта: Логин уже есть в списке";
  });
  scene(QStringLiteral("prompt-create-list"), true, [](Launcher& l) { l.ui.create_list_open = true; });
  // Changes on their way to the store: their dialogs wait, their buttons drawn disabled.
  store_worker = std::make_shared<HeldWorker>();
  // A scene passes the worker to its launcher on creation, so it has to be set before these two
  // calls and reset after them.
  scene(QStringLiteral("prompt-create-list-waiting"), true, [](Launcher& l) {
    l.ui.create_list_open = true;
    l.list_name_input->set_value("Новый список");
    l.create_list();
  });
  scene(QStringLiteral("editor-saving"), true, [&](Launcher& l) {
    l.open_account_editor(first_id(l));
    l.save_account_from_editor();
  });
  store_worker.reset();
  // A store another process held at the start, in either list state.
  store_held = true;
  // Filled all the same: the accounts are on disk, but the lock is held before the launcher
  // starts.
  scene(QStringLiteral("unread"), true, [](Launcher&) {});
  scene(QStringLiteral("unread-searching"), true, [](Launcher& l) { l.search_input->set_value("hero"); });
  store_held = false;
  scene(QStringLiteral("prompt-delete-account"), true,
        [&](Launcher& l) { l.ui.confirm_delete_account = first_id(l); });
  scene(QStringLiteral("prompt-delete-list"), true,
        [](Launcher& l) { l.ui.confirm_delete_list = l.accounts.tabs.at(1).id; });
  scene(QStringLiteral("prompt-default-server"), true, [](Launcher& l) { l.ui.default_server_dialog = true; });
  scene(QStringLiteral("prompt-help"), true, [](Launcher& l) { l.ui.help_dialog = true; });
  scene(QStringLiteral("editor-under-prompt"), true, [&](Launcher& l) {
    l.open_account_editor(first_id(l));
    l.ui.confirm_delete_account = first_id(l);
  });
  if (saved_local.empty()) {
    ::unsetenv("LOCALAPPDATA");
  } else {
    ::setenv("LOCALAPPDATA", saved_local.c_str(), 1);
  }
  return ok;
}

}  // namespace mirval::ui
