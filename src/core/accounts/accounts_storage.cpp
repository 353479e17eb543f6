#include "core/accounts/accounts_storage.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/accounts/account_files.h"
#include "core/accounts/key_combo.h"
#include "core/accounts/secrets_protection.h"
#include "core/common/unicode.h"
#include "core/common/whole_file.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/kill_point.h"
#include "platform/metadata.h"

namespace mirval::accounts {
namespace {

namespace fs = std::filesystem;
using platform::ErrorKind;
using platform::io_error_text;

constexpr std::string_view kTooLarge = "Файл аккаунтов слишком большой";
constexpr std::string_view kListDamaged = "Повреждён список аккаунтов, требуется диагностика";
constexpr std::string_view kSecretsUnreadable = "Секреты аккаунтов не читаются, повторите ввод пароля";

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Whether the file exists. Only "not found" means absent: any other failure to look is an
// error, so that a passing fault never makes a store look empty (a later save would then
// write an empty store over the real one).
std::expected<bool, std::string> file_exists(const fs::path& path) {
  auto meta = platform::symlink_metadata(path);
  if (meta) return true;
  if (meta.error().kind == ErrorKind::NotFound) return false;
  return std::unexpected(io_error_text(meta.error()));
}

// The store is the user's alone, as its Windows folder is.
constexpr unsigned kStoreFileMode = 0600;

std::string file_name_text(const fs::path& path, std::string_view fallback) {
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return std::string(fallback);
  return name;
}

std::string missing_file_text(const fs::path& path) {
  return fmt::format("Файл аккаунтов не найден: {}", path.string());
}

// The accounts as the file holds them, the passwords taken from the secrets. An empty
// password is an account whose password is to be entered again; one the secrets lack, or
// one with a NUL, is damage: the account is kept without it and `without_password` names
// the first such login.
struct JoinedAccounts {
  std::vector<StoredAccount> accounts;
  std::optional<std::string> without_password;
};

std::expected<JoinedAccounts, std::string> join_passwords(const ListFile& list, const SecretFile& secrets) {
  std::unordered_map<std::string_view, std::string_view> passwords;
  for (const Secret& secret : secrets.passwords) passwords.emplace(secret.id, secret.password);  // first one counts
  JoinedAccounts joined;
  joined.accounts.reserve(list.accounts.size());
  for (const PublicAccount& account : list.accounts) {
    if (auto valid = check_public_account(account); !valid) return std::unexpected(valid.error());
    auto password = passwords.find(account.id);
    std::string_view kept;
    if (password == passwords.end() || has_nul(password->second)) {
      if (!joined.without_password) joined.without_password = account.login;
    } else {
      kept = password->second;
    }
    joined.accounts.push_back(StoredAccount{account.id, account.login, account.server, account.comment,
                                            account.tab_id, std::string(kept), account.favorite});
  }
  return joined;
}

std::vector<StoredBind> normalize_binds(const std::vector<StoredBind>& file_binds,
                                        const std::vector<StoredAccount>& accounts) {
  std::unordered_set<std::string_view> account_ids;
  for (const StoredAccount& account : accounts) account_ids.insert(account.id);
  std::vector<StoredBind> binds;
  std::set<std::string, std::less<>> combos;
  for (const StoredBind& bind : file_binds) {
    auto combo = parse_key_combo(bind.combo);
    if (!combo || !account_ids.contains(bind.id) || !combos.insert(*combo).second) continue;
    binds.push_back(StoredBind{bind.id, std::move(*combo)});
  }
  return binds;
}

std::map<std::string, std::vector<std::string>> normalize_shortcuts(const std::vector<StoredShortcut>& file_shortcuts,
                                                                    const std::vector<StoredTab>& tabs,
                                                                    const std::vector<StoredAccount>& accounts) {
  std::unordered_set<std::string_view> tab_ids;
  for (const StoredTab& tab : tabs) tab_ids.insert(tab.id);
  std::unordered_set<std::string_view> account_ids;
  for (const StoredAccount& account : accounts) account_ids.insert(account.id);
  std::map<std::string, std::vector<std::string>> shortcuts;
  for (const StoredShortcut& shortcut : file_shortcuts) {
    if (!tab_ids.contains(shortcut.tab_id)) continue;
    auto& ids = shortcuts[shortcut.tab_id];
    ids.insert(ids.end(), shortcut.account_ids.begin(), shortcut.account_ids.end());
  }
  for (auto& [tab_id, ids] : shortcuts) {
    std::unordered_set<std::string> seen;
    std::erase_if(ids, [&](const std::string& id) { return !account_ids.contains(id) || !seen.insert(id).second; });
  }
  return shortcuts;
}

void sort_favorites_first(std::vector<StoredAccount>& accounts) {
  std::ranges::stable_partition(accounts, [](const StoredAccount& account) { return account.favorite; });
}

// The store built from a parsed pair; whether accounts took the default server, and the
// first account whose password the secrets lack.
struct BuiltStore {
  AccountsStore store;
  bool changed = false;
  std::optional<std::string> without_password;
};

std::expected<BuiltStore, std::string> build_store(const ListFile& list, const SecretFile& secrets) {
  auto joined = join_passwords(list, secrets);
  if (!joined) return std::unexpected(joined.error());
  std::vector<StoredAccount>& accounts = joined->accounts;
  AccountsStore store;
  store.tabs = normalize_tabs(list.tabs);
  std::unordered_set<std::string_view> tab_ids;
  for (const StoredTab& tab : store.tabs) tab_ids.insert(tab.id);
  for (StoredAccount& account : accounts) {
    if (!tab_ids.contains(account.tab_id)) account.tab_id = std::string(kMainTabId);
  }
  store.keybinds = normalize_binds(list.keybinds, accounts);
  sort_favorites_first(accounts);
  store.shortcuts = normalize_shortcuts(list.shortcuts, store.tabs, accounts);
  const bool server_ok = !list.default_server.empty() && check_account_server(list.default_server).has_value();
  store.default_server = server_ok ? list.default_server : std::string(kDefaultServer);
  bool changed = false;
  for (StoredAccount& account : accounts) {
    if (account.server.empty()) {
      account.server = store.default_server;
      changed = true;
    }
  }
  store.accounts = std::move(accounts);
  return BuiltStore{std::move(store), changed, std::move(joined->without_password)};
}

// Sets a damaged pair aside under one stamp, for diagnosis and so that nothing that could
// be read is lost: the list's bytes as read (when there is a list) are copied to
// "{name}.bad-{ns}", "secrets.bin" (when there is one) is moved to "secrets.bin.bad-{ns}",
// and `drop_list` then deletes the list. Gives the copy's path (the secrets' when no list).
// Every interruption is harmless: before the secrets move the next load finds the same
// damage and sets it aside again; after it the pair is aside, and the next load finds a
// list without secrets.
std::expected<fs::path, std::string> set_aside_pair(const fs::path& folder, const fs::path* list_path,
                                                    std::optional<std::string_view> list_bytes, bool drop_list) {
  const std::int64_t now = platform::now_unix_ns();
  const std::string stamp = fmt::format(".bad-{}", now > 0 ? now : 0);
  const fs::path secrets_aside = folder / (std::string(kSecretsFileName) + stamp);
  fs::path list_aside;
  if (list_path && list_bytes) {
    list_aside = folder / (file_name_text(*list_path, kListFileName) + stamp);
    if (auto copied = write_flushed_file(list_aside, *list_bytes, kStoreFileMode); !copied) {
      return std::unexpected(copied.error());
    }
  }
  platform::fault::kill_point("set-aside-list-copied");
  auto moved = platform::move_no_replace(folder / kSecretsFileName, secrets_aside);
  if (!moved && moved.error().kind != ErrorKind::NotFound) return std::unexpected(io_error_text(moved.error()));
  platform::fault::kill_point("set-aside-secrets-moved");
  if (list_path && drop_list) {
    if (auto removed = platform::remove_file(*list_path); !removed && removed.error().kind != ErrorKind::NotFound) {
      return std::unexpected(io_error_text(removed.error()));
    }
  }
  return list_aside.empty() ? secrets_aside : list_aside;
}

// Secrets that cannot be read: the failure's text, and whether they never will be (damaged,
// sealed under a key this user does not hold, of another version, or missing beside a
// list) rather than failing for a cause that may pass.
struct UnreadSecrets {
  std::string text;
  bool damaged = false;
};

std::expected<SecretFile, UnreadSecrets> read_secrets(const fs::path& path, bool exists) {
  if (!exists) return std::unexpected(UnreadSecrets{missing_file_text(path), true});
  auto blob = read_accounts_file(path);
  if (!blob) return std::unexpected(UnreadSecrets{std::move(blob.error()), false});
  auto clear = open_secrets(*blob);
  if (!clear) return std::unexpected(UnreadSecrets{std::move(clear.error().text), clear.error().unreadable});
  auto secrets = parse_secret_file(*clear);
  if (!secrets) return std::unexpected(UnreadSecrets{fmt::format("{}: {}", kSecretsUnreadable, secrets.error()), true});
  if (secrets->version != 1) return std::unexpected(UnreadSecrets{std::string(kSecretsUnreadable), true});
  return std::move(*secrets);
}

}  // namespace

std::vector<StoredTab> normalize_tabs(const std::vector<StoredTab>& file_tabs) {
  auto valid_name = [](std::string_view name) {
    return !name.empty() && code_point_count(name) <= kMaxTabNameChars;
  };
  std::string main_name(kMainTabName);
  for (const StoredTab& tab : file_tabs) {
    std::string_view name = trim_white_space(tab.name);
    if (tab.id == kMainTabId && valid_name(name)) main_name = std::string(name);
  }
  std::vector<StoredTab> tabs{StoredTab{std::string(kMainTabId), main_name}};
  std::set<std::string, std::less<>> seen_ids{std::string(kMainTabId)};
  std::set<std::string, std::less<>> seen_names{main_name};
  for (const StoredTab& tab : file_tabs) {
    std::string_view name = trim_white_space(tab.name);
    if (tab.id.empty() || tab.id == kMainTabId || !valid_name(name) || !seen_ids.insert(tab.id).second) continue;
    if (!seen_names.emplace(name).second) continue;  // the id stays claimed
    tabs.push_back(StoredTab{tab.id, std::string(name)});
  }
  return tabs;
}

std::expected<std::string, std::string> read_accounts_file(const fs::path& path) {
  auto bytes = platform::read_file_limited(path, kMaxAccountsFileBytes, kTooLarge);
  if (bytes) return std::move(*bytes);
  if (bytes.error().kind == ErrorKind::NotFound) return std::unexpected(missing_file_text(path));
  return std::unexpected(io_error_text(bytes.error()));
}

std::expected<fs::path, std::string> quarantine_accounts_file(const fs::path& path, std::string_view bytes) {
  // The passwords go with their list: left alone they would pair with nothing, and every
  // later load would stop at the missing list.
  return set_aside_pair(path.parent_path(), &path, bytes, true);
}

std::expected<void, std::string> write_store_file(const fs::path& target, std::string_view bytes) {
  return replace_whole_file(target, bytes, kStoreFileMode);
}

std::expected<void, std::string> replay_accounts_journal(const fs::path& folder) {
  const fs::path journal_path = folder / kJournalFileName;
  auto text = platform::read_file_limited(journal_path, kMaxJournalBytes, "Журнал аккаунтов слишком большой");
  if (!text) {
    if (text.error().kind == ErrorKind::NotFound) return {};
    return std::unexpected(io_error_text(text.error()));
  }
  auto journal = parse_transaction(*text);
  if (!journal) return failure("Повреждён журнал аккаунтов; требуется диагностика");
  if (journal->version != 1 || journal->list.size() > kMaxJournalListBytes ||
      journal->protected_secrets.size() > kMaxJournalProtectedBytes) {
    return failure("Недопустимый журнал аккаунтов");
  }
  auto list = parse_list_file(journal->list);
  if (!list) return failure("Повреждён список в журнале");
  auto clear = protect_secrets(journal->protected_secrets, ProtectDirection::Unprotect);
  if (!clear) return std::unexpected(clear.error());
  auto secrets = parse_secret_file(*clear);
  if (!secrets) return failure("Повреждены секреты в журнале");
  if (list->version != 1 || secrets->version != 1) return failure("Неизвестная версия журнала аккаунтов");
  if (secrets->passwords.size() != list->accounts.size()) return failure("Несогласованная пара файлов в журнале");
  // An empty password belongs to an account whose password is to be entered again.
  std::unordered_set<std::string_view> unclaimed;
  for (const Secret& secret : secrets->passwords) {
    if (!has_nul(secret.password)) unclaimed.insert(secret.id);
  }
  for (const PublicAccount& account : list->accounts) {
    if (auto valid = check_public_account(account); !valid) return std::unexpected(valid.error());
    if (unclaimed.erase(account.id) == 0) return failure("Несогласованный аккаунт в журнале");
  }

  platform::fault::kill_point("journal-commit");
  if (auto written = write_store_file(folder / kSecretsFileName, journal->protected_secrets); !written) return written;
  platform::fault::kill_point("journal-secrets-replaced");
  if (auto written = write_store_file(folder / kListFileName, journal->list); !written) return written;
  platform::fault::kill_point("journal-list-replaced");
  if (auto removed = platform::remove_file(journal_path); !removed) return std::unexpected(io_error_text(removed.error()));
  // Made durable so that a power cut cannot bring the finished journal back (harmless as
  // that would be: it would only be committed once more).
  if (auto flushed = platform::flush_directory(folder); !flushed) return std::unexpected(io_error_text(flushed.error()));
  return {};
}

std::expected<void, std::string> write_accounts_journal(const fs::path& folder, std::string_view list,
                                                        std::string_view protected_secrets) {
  if (auto replayed = replay_accounts_journal(folder); !replayed) return replayed;
  const std::string journal = write_transaction(Transaction{1, std::string(list), std::string(protected_secrets)});
  return write_store_file(folder / kJournalFileName, journal);
}

std::expected<void, std::string> save_accounts_store(const fs::path& folder, const AccountsStore& store) {
  if (auto created = platform::create_dirs(folder); !created) return std::unexpected(io_error_text(created.error()));
  ListFile list;
  list.tabs = store.tabs;
  list.keybinds = store.keybinds;
  list.default_server = store.default_server;
  SecretFile secrets;
  list.accounts.reserve(store.accounts.size());
  secrets.passwords.reserve(store.accounts.size());
  for (const StoredAccount& account : store.accounts) {
    list.accounts.push_back(
        PublicAccount{account.id, account.login, account.server, account.comment, account.favorite, account.tab_id});
    secrets.passwords.push_back(Secret{account.id, account.password});
  }
  for (const auto& [tab_id, ids] : store.shortcuts) list.shortcuts.push_back(StoredShortcut{tab_id, ids});

  auto list_text = write_list_file(list);
  if (!list_text) return std::unexpected(list_text.error());
  auto secrets_text = write_secret_file(secrets);
  if (!secrets_text) return std::unexpected(secrets_text.error());
  if (list_text->size() > kMaxAccountsFileBytes || secrets_text->size() > kMaxAccountsFileBytes) return failure(kTooLarge);
  auto blob = protect_secrets(*secrets_text, ProtectDirection::Protect);
  if (!blob) return std::unexpected(blob.error());
  if (blob->size() > kMaxAccountsFileBytes) return failure("Зашифрованный файл аккаунтов слишком большой");
  if (auto placed = write_accounts_journal(folder, *list_text, *blob); !placed) return placed;
  return replay_accounts_journal(folder);
}

std::expected<AccountsStore, std::string> load_accounts_store(const fs::path& folder) {
  if (auto replayed = replay_accounts_journal(folder); !replayed) return std::unexpected(replayed.error());
  const fs::path list_path = folder / kListFileName;
  const fs::path secrets_path = folder / kSecretsFileName;
  auto list_exists = file_exists(list_path);
  if (!list_exists) return std::unexpected(list_exists.error());
  auto secrets_exist = file_exists(secrets_path);
  if (!secrets_exist) return std::unexpected(secrets_exist.error());
  if (!*list_exists && !*secrets_exist) return new_accounts_store();

  // Damage is reported once: what cannot be read goes aside, so that the next load starts
  // from what is left instead of stopping at the same fault for good.
  if (!*list_exists) {
    (void)set_aside_pair(folder, nullptr, std::nullopt, false);
    return std::unexpected(missing_file_text(list_path));
  }
  auto list_bytes = read_accounts_file(list_path);
  if (!list_bytes) return std::unexpected(list_bytes.error());
  auto list = parse_list_file(*list_bytes);
  if (!list) {
    (void)quarantine_accounts_file(list_path, *list_bytes);
    return std::unexpected(fmt::format("{}: {}", kListDamaged, list.error()));
  }
  if (list->version != 1) {
    (void)quarantine_accounts_file(list_path, *list_bytes);
    return failure(kListDamaged);
  }
  auto secrets = read_secrets(secrets_path, *secrets_exist);
  if (!secrets && !secrets.error().damaged) return std::unexpected(std::move(secrets.error().text));

  auto built = build_store(*list, secrets ? *secrets : SecretFile{});
  if (!built) return std::unexpected(built.error());
  std::optional<std::string> damage;
  if (!secrets) {
    damage = std::move(secrets.error().text);
  } else if (built->without_password) {
    damage = fmt::format("Нет пароля для {}", *built->without_password);
  }
  if (damage) {
    // The list is kept, and the accounts without a password wait for it in the editor.
    // The secrets are never written over before they are aside.
    if (auto aside = set_aside_pair(folder, &list_path, *list_bytes, false); !aside) return std::unexpected(*damage);
    if (auto saved = save_accounts_store(folder, built->store); !saved) return std::unexpected(saved.error());
    return std::unexpected(*damage);
  }
  if (built->changed) {
    if (auto saved = save_accounts_store(folder, built->store); !saved) return std::unexpected(saved.error());
  }
  return std::move(built->store);
}

}  // namespace mirval::accounts
