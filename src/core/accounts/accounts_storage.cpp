#include "core/accounts/accounts_storage.h"

#include <algorithm>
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

bool usable_password(std::string_view password) {
  return !password.empty() && password.find('\0') == std::string_view::npos;
}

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

// The accounts as the file holds them, the passwords taken from the secrets.
std::expected<std::vector<StoredAccount>, std::string> join_passwords(const ListFile& list, const SecretFile& secrets) {
  std::unordered_map<std::string_view, std::string_view> passwords;
  for (const Secret& secret : secrets.passwords) passwords.emplace(secret.id, secret.password);  // first one counts
  std::vector<StoredAccount> accounts;
  accounts.reserve(list.accounts.size());
  for (const PublicAccount& account : list.accounts) {
    if (auto valid = check_public_account(account); !valid) return std::unexpected(valid.error());
    auto password = passwords.find(account.id);
    if (password == passwords.end() || !usable_password(password->second)) {
      return std::unexpected(fmt::format("Нет пароля для {}", account.login));
    }
    accounts.push_back(StoredAccount{account.id, account.login, account.server, account.comment, account.tab_id,
                                     std::string(password->second), account.favorite});
  }
  return accounts;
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

// Builds the store from a parsed pair; tells whether accounts took the default server.
std::expected<std::pair<AccountsStore, bool>, std::string> build_store(const ListFile& list,
                                                                       const SecretFile& secrets) {
  auto accounts = join_passwords(list, secrets);
  if (!accounts) return std::unexpected(accounts.error());
  AccountsStore store;
  store.tabs = normalize_tabs(list.tabs);
  std::unordered_set<std::string_view> tab_ids;
  for (const StoredTab& tab : store.tabs) tab_ids.insert(tab.id);
  for (StoredAccount& account : *accounts) {
    if (!tab_ids.contains(account.tab_id)) account.tab_id = std::string(kMainTabId);
  }
  store.keybinds = normalize_binds(list.keybinds, *accounts);
  sort_favorites_first(*accounts);
  store.shortcuts = normalize_shortcuts(list.shortcuts, store.tabs, *accounts);
  const bool server_ok = !list.default_server.empty() && check_account_server(list.default_server).has_value();
  store.default_server = server_ok ? list.default_server : std::string(kDefaultServer);
  bool changed = false;
  for (StoredAccount& account : *accounts) {
    if (account.server.empty()) {
      account.server = store.default_server;
      changed = true;
    }
  }
  store.accounts = std::move(*accounts);
  return std::pair{std::move(store), changed};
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
  if (bytes.error().kind == ErrorKind::NotFound) return std::unexpected(fmt::format("Файл аккаунтов не найден: {}", path.string()));
  return std::unexpected(io_error_text(bytes.error()));
}

std::expected<fs::path, std::string> quarantine_accounts_file(const fs::path& path, std::string_view bytes) {
  const std::int64_t now = platform::now_unix_ns();
  const std::string stamp = fmt::format(".bad-{}", now > 0 ? now : 0);
  const fs::path folder = path.parent_path();
  const fs::path set_aside = folder / (file_name_text(path, kListFileName) + stamp);
  if (auto copied = write_flushed_file(set_aside, bytes, kStoreFileMode); !copied) return std::unexpected(copied.error());
  // Only the list moves: the passwords stay where they are, and the loads that follow say
  // that the list is missing until a save writes a new pair.
  if (auto removed = platform::remove_file(path); !removed && removed.error().kind != ErrorKind::NotFound) {
    return std::unexpected(io_error_text(removed.error()));
  }
  return set_aside;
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
  std::unordered_set<std::string_view> unclaimed;
  for (const Secret& secret : secrets->passwords) {
    if (usable_password(secret.password)) unclaimed.insert(secret.id);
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
  auto blob = read_accounts_file(secrets_path);
  if (!blob) return std::unexpected(blob.error());
  auto clear = protect_secrets(*blob, ProtectDirection::Unprotect);
  if (!clear) return std::unexpected(clear.error());
  auto secrets = parse_secret_file(*clear);
  if (!secrets) return std::unexpected(fmt::format("{}: {}", kSecretsUnreadable, secrets.error()));
  if (secrets->version != 1) return failure(kSecretsUnreadable);

  auto built = build_store(*list, *secrets);
  if (!built) return std::unexpected(built.error());
  auto& [store, changed] = *built;
  if (changed) {
    if (auto saved = save_accounts_store(folder, store); !saved) return std::unexpected(saved.error());
  }
  return std::move(store);
}

}  // namespace mirval::accounts
