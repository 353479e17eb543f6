/*
 * Carries out changes to the account store: accounts, favourites, tabs, shortcuts, key
 * combinations and the default server. Each operation that takes a folder hands a callback to
 * change_store, which runs it on the loaded store. Checks that need only the arguments come before
 * that call, checks against stored data inside it. A callback finishes its checks before it alters
 * anything, so a refusal leaves the loaded store as it was. Operations that add an account,
 * replace its fields or set its favourite mark sort favourites to the front again before they
 * return.
 */
#include "core/accounts/account_operations.h"

#include <algorithm>

#include "core/accounts/accounts_storage.h"
#include "core/accounts/key_combo.h"
#include "core/common/unicode.h"

namespace mirval::accounts {
namespace {

namespace fs = std::filesystem;
using Change = std::expected<void, std::string>;

constexpr std::string_view kNoAccount = "Аккаунт не найден";
constexpr std::string_view kNoTab = "Вкладка не найдена";

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// Load, change, save under one hold of the store's lock, and hand back what was saved.
template <class Apply>
StoreResult change_store(const fs::path& folder, Apply apply) {
  return change_accounts_store(folder, [&](AccountsStore& store) -> Change { return apply(store); });
}

// The pointer goes into the vector: adding, erasing or reordering accounts can invalidate it or
// leave it on another account. Nullptr when the id is unknown.
StoredAccount* find_account(AccountsStore& store, std::string_view id) {
  auto it = std::ranges::find(store.accounts, id, &StoredAccount::id);
  return it == store.accounts.end() ? nullptr : &*it;
}

bool has_tab(const AccountsStore& store, std::string_view id) {
  return std::ranges::find(store.tabs, id, &StoredTab::id) != store.tabs.end();
}

// The stable form keeps the order within both groups: a, B, c, D with B and D as favourites
// becomes B, D, a, c. Since elements move, callers run this after their last use of an account
// pointer.
void sort_favorites_first(AccountsStore& store) {
  std::ranges::stable_partition(store.accounts, [](const StoredAccount& account) { return account.favorite; });
}

// The field checks of an account about to be saved, before the store is loaded.
Change check_account_fields(const StoredAccount& account) {
  if (auto server = check_account_server(account.server); !server) return std::unexpected(server.error());
  if (account.login.empty() || account.password.empty() || has_nul(account.login) || has_nul(account.password)) {
    return refuse("Логин и пароль обязательны");
  }
  // Counted in code points, not bytes, so a Cyrillic comment may be as long as a Latin one.
  if (code_point_count(account.comment) > kMaxCommentChars) return refuse("Слишком длинный комментарий");
  return {};
}

// A login may repeat on another server; only the pair of login and server has to be unique.
// `own_id` leaves the edited account out, otherwise it would clash with itself. The comparison is
// exact, and both save_account and edited_fields lower the login beforehand.
bool login_taken(const AccountsStore& store, const std::optional<std::string>& own_id, const StoredAccount& account) {
  return std::ranges::any_of(store.accounts, [&](const StoredAccount& other) {
    return (!own_id || other.id != *own_id) && other.login == account.login && other.server == account.server;
  });
}

constexpr std::string_view kLoginTaken = "Аккаунт с таким логином уже существует на этом сервере";

}  // namespace

AccountEdit edited_fields(const StoredAccount& shown, const AccountForm& form) {
  AccountEdit edit;
  const auto changed = [](std::optional<std::string>& field, std::string value, const std::string& was) {
    if (value != was) field = std::move(value);
  };
  // The form goes through the same trimming and lowering as in save_account before it is compared.
  // With "anna" shown, " Anna " in the form leaves `login` unset, so it does not count as an edit.
  changed(edit.login, to_lower(trim_white_space(form.login)), shown.login);
  changed(edit.password, std::string(trim_white_space(form.password)), shown.password);
  changed(edit.server, form.server, shown.server);
  changed(edit.comment, std::string(trim_white_space(form.comment)), shown.comment);
  changed(edit.tab_id, form.tab_id, shown.tab_id);
  return edit;
}

// An unset field leaves the account's value alone, while a set but empty one overwrites it.
void apply_account_edit(StoredAccount& account, const AccountEdit& edit) {
  if (edit.login) account.login = *edit.login;
  if (edit.password) account.password = *edit.password;
  if (edit.server) account.server = *edit.server;
  if (edit.comment) account.comment = *edit.comment;
  if (edit.tab_id) account.tab_id = *edit.tab_id;
}

StoreResult edit_account(const fs::path& folder, std::string_view account_id, const AccountEdit& edit) {
  // The fields the edit carries are checked before the store is read; the rest are the
  // store's own, checked on the account they make together.
  StoredAccount carried{std::string(account_id), edit.login.value_or("-"), edit.server.value_or(""),
                        edit.comment.value_or(""), "", edit.password.value_or("-"), false};
  // The "-" above fills in for a login or password the edit does not carry, so the empty-field
  // test judges only those it does.
  if (auto checked = check_account_fields(carried); !checked) return std::unexpected(checked.error());
  return change_store(folder, [&](AccountsStore& store) -> Change {
    if (edit.tab_id && !has_tab(store, *edit.tab_id)) return refuse(kNoTab);
    StoredAccount* account = find_account(store, account_id);
    if (!account) return refuse(kNoAccount);
    // Works on a copy: if a check below refuses, the stored account has not been touched.
    StoredAccount saved = *account;
    apply_account_edit(saved, edit);
    if (auto checked = check_account_fields(saved); !checked) return std::unexpected(checked.error());
    if (login_taken(store, saved.id, saved)) return refuse(kLoginTaken);
    *account = std::move(saved);
    sort_favorites_first(store);
    return {};
  });
}

StoreResult save_account(const fs::path& folder, const std::optional<std::string>& edited_id, const AccountForm& form) {
  // The id is empty and favorite is false for now; the callback fills in both for an existing
  // account and the id for a new one.
  StoredAccount saved{"", to_lower(trim_white_space(form.login)), form.server,
                      std::string(trim_white_space(form.comment)), form.tab_id,
                      std::string(trim_white_space(form.password)), false};
  if (auto checked = check_account_fields(saved); !checked) return std::unexpected(checked.error());
  return change_store(folder, [&](AccountsStore& store) -> Change {
    if (!has_tab(store, form.tab_id)) return refuse(kNoTab);
    StoredAccount* edited = nullptr;
    if (edited_id) {
      edited = find_account(store, *edited_id);
      if (!edited) return refuse(kNoAccount);
    }
    if (login_taken(store, edited_id, saved)) return refuse(kLoginTaken);
    if (edited) {
      // The assignment below replaces the whole record, so without these two lines an edit would
      // lose the account's id and its favourite mark.
      saved.id = edited->id;
      saved.favorite = edited->favorite;
      *edited = std::move(saved);
    } else {
      saved.id = new_account_id();
      store.accounts.push_back(std::move(saved));
    }
    sort_favorites_first(store);
    return {};
  });
}

StoreResult remove_account(const fs::path& folder, std::string_view account_id) {
  return change_store(folder, [&](AccountsStore& store) -> Change {
    if (std::erase_if(store.accounts, [&](const StoredAccount& account) { return account.id == account_id; }) == 0) {
      return refuse(kNoAccount);
    }
    // Key combinations and shortcuts refer to the account by id, so they go with it; otherwise
    // they would point at nothing. Shortcut lists left empty are dropped last, once the id is out
    // of them.
    std::erase_if(store.keybinds, [&](const StoredBind& bind) { return bind.id == account_id; });
    for (auto& [tab_id, ids] : store.shortcuts) std::erase(ids, account_id);
    std::erase_if(store.shortcuts, [](const auto& entry) { return entry.second.empty(); });
    return {};
  });
}

StoreResult toggle_account_favorite(const fs::path& folder, std::string_view account_id, bool favorite) {
  return change_store(folder, [&](AccountsStore& store) -> Change {
    StoredAccount* account = find_account(store, account_id);
    if (!account) return refuse(kNoAccount);
    // Sets the given state rather than flipping it, so a repeated call gives the same result.
    account->favorite = favorite;
    sort_favorites_first(store);
    return {};
  });
}

StoreResult move_account_to_tab(const fs::path& folder, std::string_view account_id, std::string_view tab_id) {
  return change_store(folder, [&](AccountsStore& store) -> Change {
    if (!has_tab(store, tab_id)) return refuse(kNoTab);
    StoredAccount* account = find_account(store, account_id);
    if (!account) return refuse(kNoAccount);
    if (account->tab_id == tab_id) return refuse("Аккаунт уже в этой вкладке");
    account->tab_id = std::string(tab_id);
    return {};
  });
}

StoreResult add_tab(const fs::path& folder, std::string_view name) {
  const std::string trimmed(trim_white_space(name));
  // Length is measured after trimming, so a name of spaces alone is empty and refused.
  if (trimmed.empty() || code_point_count(trimmed) > kMaxTabNameChars) return refuse("Недопустимое имя вкладки");
  return change_store(folder, [&](AccountsStore& store) -> Change {
    // Names are compared exactly: "Work" and "work" can both exist.
    if (std::ranges::find(store.tabs, trimmed, &StoredTab::name) != store.tabs.end()) return refuse("Вкладка уже есть");
    store.tabs.push_back(StoredTab{new_account_id(), trimmed});
    return {};
  });
}

StoreResult delete_tab(const fs::path& folder, std::string_view tab_id) {
  // The main tab has to stay, because the accounts of a deleted tab are moved there.
  if (tab_id == kMainTabId) return refuse("Основную вкладку нельзя удалить");
  return change_store(folder, [&](AccountsStore& store) -> Change {
    if (std::erase_if(store.tabs, [&](const StoredTab& tab) { return tab.id == tab_id; }) == 0) return refuse(kNoTab);
    for (StoredAccount& account : store.accounts) {
      if (account.tab_id == tab_id) account.tab_id = std::string(kMainTabId);
    }
    // Only the deleted tab's own shortcut list goes. Shortcuts to its accounts in other tabs still
    // hold, because they store account ids.
    store.shortcuts.erase(std::string(tab_id));
    return {};
  });
}

StoreResult add_tab_shortcut(const fs::path& folder, std::string_view account_id, std::string_view tab_id) {
  return change_store(folder, [&](AccountsStore& store) -> Change {
    if (!find_account(store, account_id)) return refuse(kNoAccount);
    if (!has_tab(store, tab_id)) return refuse(kNoTab);
    // operator[] creates the list for a tab that has none. The refusal below cannot leave a fresh
    // empty list behind, since an id can only be found in a list that already existed.
    auto& ids = store.shortcuts[std::string(tab_id)];
    if (std::ranges::find(ids, account_id) != ids.end()) return refuse("Ярлык уже существует");
    ids.emplace_back(account_id);
    return {};
  });
}

StoreResult remove_tab_shortcut(const fs::path& folder, std::string_view account_id, std::string_view tab_id) {
  return change_store(folder, [&](AccountsStore& store) -> Change {
    auto entry = store.shortcuts.find(std::string(tab_id));
    if (entry == store.shortcuts.end() || std::erase(entry->second, account_id) == 0) return refuse("Ярлык не найден");
    if (entry->second.empty()) store.shortcuts.erase(entry);
    return {};
  });
}

StoreResult bind_key_combo(const fs::path& folder, std::string_view account_id, std::string_view combo_text) {
  auto combo = parse_key_combo(combo_text);
  if (!combo) return std::unexpected(combo.error());
  return change_store(folder, [&](AccountsStore& store) -> Change {
    if (!find_account(store, account_id)) return refuse(kNoAccount);
    // The parsed combination is compared and stored, not the text passed in. The account's own
    // binding is left out, so giving it the combination it already has succeeds.
    const bool taken = std::ranges::any_of(
        store.keybinds, [&](const StoredBind& bind) { return bind.combo == *combo && bind.id != account_id; });
    if (taken) return refuse("Комбинация уже занята");
    // An existing binding of the account is overwritten, so this call does not add a second one.
    auto own = std::ranges::find(store.keybinds, account_id, &StoredBind::id);
    if (own != store.keybinds.end()) {
      own->combo = *combo;
    } else {
      store.keybinds.push_back(StoredBind{std::string(account_id), *combo});
    }
    return {};
  });
}

StoreResult unbind_key_combo(const fs::path& folder, std::string_view account_id) {
  return change_store(folder, [&](AccountsStore& store) -> Change {
    if (std::erase_if(store.keybinds, [&](const StoredBind& bind) { return bind.id == account_id; }) == 0) {
      return refuse("Привязка не найдена");
    }
    return {};
  });
}

StoreResult set_default_server(const fs::path& folder, std::string_view server) {
  // An empty name is refused before check_account_server is asked, and both failures give the same
  // text.
  if (server.empty() || !check_account_server(server)) return refuse("Неизвестный сервер аккаунта");
  return change_store(folder, [&](AccountsStore& store) -> Change {
    store.default_server = std::string(server);
    return {};
  });
}

}  // namespace mirval::accounts
