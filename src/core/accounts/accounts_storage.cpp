#include "core/accounts/accounts_storage.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/accounts/account_files.h"
#include "core/accounts/key_combo.h"
#include "core/accounts/secrets_protection.h"
#include "core/common/unicode.h"
#include "core/common/whole_file.h"
#include "platform/file.h"
#include "platform/file_lock.h"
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
  // The first field rule an account of the list broke; such accounts are left out.
  std::optional<std::string> broken;
};

JoinedAccounts join_passwords(const ListFile& list, const SecretFile& secrets) {
  std::unordered_map<std::string_view, std::string_view> passwords;
  for (const Secret& secret : secrets.passwords) passwords.emplace(secret.id, secret.password);  // first one counts
  JoinedAccounts joined;
  joined.accounts.reserve(list.accounts.size());
  for (const PublicAccount& account : list.accounts) {
    if (auto valid = check_public_account(account); !valid) {
      if (!joined.broken) joined.broken = std::move(valid.error());
      continue;
    }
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
  std::optional<std::string> broken;
};

BuiltStore build_store(const ListFile& list, const SecretFile& secrets) {
  JoinedAccounts joined = join_passwords(list, secrets);
  std::vector<StoredAccount>& accounts = joined.accounts;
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
  return BuiltStore{std::move(store), changed, std::move(joined.without_password), std::move(joined.broken)};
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

// What a look at the store found: the store to go on with, whether it must be saved, and
// damage: its text, the list's bytes as read and whether "secrets.bin" was there (the files
// a repair sets aside). A fault that may pass is no damage: the look fails with its text.
struct Examined {
  // A look without the lock met a journal: only a look under the lock may commit it.
  bool needs_lock = false;
  AccountsStore store = new_accounts_store();
  bool changed = false;
  std::optional<std::string> damage;
  // The damage lies in the passwords alone: when every account gets its password back from
  // a kept file, nothing was lost and nothing is reported.
  bool passwords_only = false;
  std::optional<std::string> list_bytes;
  bool secrets_present = false;
  // Files over the size limit: never readable, so moved aside rather than copied.
  bool list_oversized = false;
  bool secrets_oversized = false;
};

bool is_too_large(const std::string& text) { return text == kTooLarge; }

std::expected<Examined, std::string> examine_store(const fs::path& folder, bool locked) {
  if (!locked) {
    auto journal = file_exists(folder / kJournalFileName);
    if (!journal) return std::unexpected(journal.error());
    if (*journal) {
      Examined found;
      found.needs_lock = true;
      return found;
    }
  }
  if (auto replayed = replay_accounts_journal(folder); !replayed) return std::unexpected(replayed.error());
  const fs::path list_path = folder / kListFileName;
  const fs::path secrets_path = folder / kSecretsFileName;
  auto list_exists = file_exists(list_path);
  if (!list_exists) return std::unexpected(list_exists.error());
  auto secrets_exist = file_exists(secrets_path);
  if (!secrets_exist) return std::unexpected(secrets_exist.error());
  Examined found;
  found.secrets_present = *secrets_exist;
  if (!*list_exists && !*secrets_exist) return found;
  if (!*list_exists) {
    found.damage = missing_file_text(list_path);
    return found;
  }
  auto list_bytes = read_accounts_file(list_path);
  if (!list_bytes) {
    if (!is_too_large(list_bytes.error())) return std::unexpected(list_bytes.error());
    found.damage = std::move(list_bytes.error());
    found.list_oversized = true;
    return found;
  }
  found.list_bytes = std::move(*list_bytes);
  auto list = parse_list_file(*found.list_bytes);
  if (!list) {
    found.damage = fmt::format("{}: {}", kListDamaged, list.error());
    return found;
  }
  if (list->version != 1) {
    found.damage = std::string(kListDamaged);
    return found;
  }
  auto secrets = read_secrets(secrets_path, *secrets_exist);
  if (!secrets && !secrets.error().damaged) {
    if (!is_too_large(secrets.error().text)) return std::unexpected(std::move(secrets.error().text));
    found.secrets_oversized = true;
  }
  BuiltStore built = build_store(*list, secrets ? *secrets : SecretFile{});
  found.store = std::move(built.store);
  found.changed = built.changed;
  if (built.broken) {
    found.damage = std::move(*built.broken);
  } else if (!secrets) {
    found.damage = std::move(secrets.error().text);
    found.passwords_only = true;
  } else if (built.without_password) {
    found.damage = fmt::format("Нет пароля для {}", *built.without_password);
    found.passwords_only = true;
  }
  return found;
}

constexpr std::string_view kKeptSecretsPrefix = "secrets.bin.bad-";

// The kept secrets files of the folder, newest first (a later stamp holds a later password).
std::vector<fs::path> kept_secrets_files(const fs::path& folder) {
  auto entries = platform::list_directory(folder);
  if (!entries) return {};
  std::vector<std::string> stamps;
  for (const platform::DirEntry& entry : *entries) {
    if (entry.type != platform::FileType::Regular || !entry.name.starts_with(kKeptSecretsPrefix)) continue;
    std::string stamp = entry.name.substr(kKeptSecretsPrefix.size());
    if (stamp.empty() || stamp.find_first_not_of("0123456789") != std::string::npos) continue;
    stamps.push_back(std::move(stamp));
  }
  std::ranges::sort(stamps, [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a > b;
  });
  std::vector<fs::path> files;
  for (const std::string& stamp : stamps) files.push_back(folder / (std::string(kKeptSecretsPrefix) + stamp));
  return files;
}

bool may_fill_passwords(const fs::path& folder, const AccountsStore& store) {
  return std::ranges::any_of(store.accounts, waits_for_password) && !kept_secrets_files(folder).empty();
}

// Fills every account still waiting for its password from the kept secrets files that open
// with the key at hand. Gives the files that opened: none of their passwords is wanted any
// longer once the store is saved, so they can be retired then. Files that do not open stay
// for a later load (under the key that sealed them).
std::vector<fs::path> fill_waiting_passwords(const fs::path& folder, AccountsStore& store) {
  std::vector<fs::path> opened;
  if (!std::ranges::any_of(store.accounts, waits_for_password)) return opened;
  for (const fs::path& path : kept_secrets_files(folder)) {
    auto blob = read_accounts_file(path);
    if (!blob) continue;
    auto clear = open_secrets(*blob);
    if (!clear) continue;
    auto secrets = parse_secret_file(*clear);
    std::fill(clear->begin(), clear->end(), '\0');
    if (!secrets || secrets->version != 1) continue;
    std::unordered_map<std::string_view, std::string_view> passwords;
    for (const Secret& secret : secrets->passwords) passwords.emplace(secret.id, secret.password);
    for (StoredAccount& account : store.accounts) {
      if (!waits_for_password(account)) continue;
      auto found = passwords.find(account.id);
      if (found != passwords.end() && !found->second.empty() && !has_nul(found->second)) {
        account.password = std::string(found->second);
      }
    }
    opened.push_back(path);
  }
  return opened;
}

// The one-time damage report, kept in the folder from before a repair's journal until a load
// hands it to its caller, so that a kill at any point of the repair cannot lose it.
std::optional<std::string> take_report(const fs::path& folder) {
  const fs::path path = folder / kReportFileName;
  auto text = platform::read_file_limited(path, 65'536, "Отчёт о повреждении аккаунтов слишком большой");
  if (!text) return std::nullopt;
  // Of two processes reading the report at once, the one whose delete succeeds reports it.
  if (auto removed = platform::remove_file(path); !removed) return std::nullopt;
  return std::move(*text);
}

// Copies the damaged files aside under one stamp ("{name}.bad-{ns}"): the list's bytes as
// read and "secrets.bin" as it is; a file over the size limit, never readable, is moved
// instead. Gives the list copy's path (the secrets' when there is no list).
std::expected<fs::path, std::string> copy_pair_aside(const fs::path& folder, const Examined& damaged,
                                                     std::string_view list_name) {
  const std::int64_t now = platform::now_unix_ns();
  const std::string stamp = fmt::format(".bad-{}", now > 0 ? now : 0);
  const fs::path list_aside = folder / (std::string(list_name) + stamp);
  const fs::path secrets_aside = folder / (std::string(kSecretsFileName) + stamp);
  auto move_aside = [](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
    auto moved = platform::move_no_replace(from, to);
    if (!moved && moved.error().kind != ErrorKind::NotFound) return std::unexpected(io_error_text(moved.error()));
    return {};
  };
  if (damaged.list_bytes) {
    if (auto copied = write_flushed_file(list_aside, *damaged.list_bytes, kStoreFileMode); !copied) {
      (void)platform::remove_file(list_aside);
      return std::unexpected(copied.error());
    }
  } else if (damaged.list_oversized) {
    if (auto moved = move_aside(folder / kListFileName, list_aside); !moved) return std::unexpected(moved.error());
  }
  if (damaged.secrets_present && damaged.secrets_oversized) {
    if (auto moved = move_aside(folder / kSecretsFileName, secrets_aside); !moved) return std::unexpected(moved.error());
  } else if (damaged.secrets_present) {
    auto bytes = read_accounts_file(folder / kSecretsFileName);
    if (!bytes && is_too_large(bytes.error())) {
      if (auto moved = move_aside(folder / kSecretsFileName, secrets_aside); !moved) return std::unexpected(moved.error());
    } else if (!bytes) {
      return std::unexpected(bytes.error());
    } else if (auto copied = write_flushed_file(secrets_aside, *bytes, kStoreFileMode); !copied) {
      (void)platform::remove_file(secrets_aside);  // a partial copy is no copy
      return std::unexpected(copied.error());
    }
  }
  if (auto flushed = platform::flush_directory(folder); !flushed) return std::unexpected(io_error_text(flushed.error()));
  return damaged.list_bytes || damaged.list_oversized ? list_aside : secrets_aside;
}

// Repairs what `examine_store` found, under the store's lock: damage is copied aside and its
// report written before the repaired pair replaces the damaged one through the journal, so a
// kill or a failed save at any point leaves either the old pair (the next load repairs again)
// or the new one with its report; accounts waiting for their password take it from the kept
// files that open. The kept files that gave what they held are retired after the save.
std::expected<void, std::string> repair_store(const fs::path& folder, Examined& examined) {
  if (examined.damage) {
    if (auto aside = copy_pair_aside(folder, examined, kListFileName); !aside) return std::unexpected(aside.error());
    platform::fault::kill_point("set-aside-copied");
  }
  std::vector<fs::path> opened = fill_waiting_passwords(folder, examined.store);
  const bool filled = !opened.empty();
  const bool lost = examined.damage &&
                    (!examined.passwords_only || std::ranges::any_of(examined.store.accounts, waits_for_password));
  if (lost) {
    if (auto reported = write_store_file(folder / kReportFileName, *examined.damage); !reported) return reported;
    platform::fault::kill_point("set-aside-reported");
  }
  if (examined.damage || filled || examined.changed) {
    if (auto saved = save_accounts_store(folder, examined.store); !saved) return saved;
  }
  platform::fault::kill_point("kept-secrets-filled");
  for (const fs::path& path : opened) (void)platform::remove_file(path);
  return {};
}

// The store's lock, for the repair: two processes loading one damaged store at once would
// otherwise set it aside and save over each other. A repair is short; a lock held longer
// than a few seconds belongs to a process that hangs, and the load fails for now.
std::expected<platform::FileLock, std::string> take_store_lock(const fs::path& folder) {
  if (auto created = platform::create_dirs(folder); !created) return std::unexpected(io_error_text(created.error()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    auto taken = platform::FileLock::try_acquire(folder / kLockFileName);
    if (!taken) return std::unexpected(io_error_text(taken.error()));
    if (taken->first == platform::FileLock::Outcome::Acquired) return std::move(taken->second);
    if (std::chrono::steady_clock::now() >= deadline) return failure("Аккаунты заняты другим процессом");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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
  const fs::path folder = path.parent_path();
  auto secrets = file_exists(folder / kSecretsFileName);
  if (!secrets) return std::unexpected(secrets.error());
  Examined damaged;
  damaged.list_bytes = std::string(bytes);
  damaged.secrets_present = *secrets;
  auto aside = copy_pair_aside(folder, damaged, file_name_text(path, kListFileName));
  if (!aside) return aside;
  if (auto removed = platform::remove_file(path); !removed && removed.error().kind != ErrorKind::NotFound) {
    return std::unexpected(io_error_text(removed.error()));
  }
  return aside;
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
  auto clear = open_secrets(journal->protected_secrets);
  if (!clear && clear.error().unreadable) {
    // Sealed under a key this user no longer holds: the journal can never be committed, and
    // kept in place it would stop every load and save for good. It goes aside (its list and
    // passwords stay there for the key that sealed them), the damage is reported once, and
    // the store goes on from the pair in place.
    if (auto reported = write_store_file(folder / kReportFileName, clear.error().text); !reported) return reported;
    const std::int64_t now = platform::now_unix_ns();
    const fs::path aside = folder / fmt::format("{}.bad-{}", kJournalFileName, now > 0 ? now : 0);
    if (auto moved = platform::move_no_replace(journal_path, aside); !moved) {
      return std::unexpected(io_error_text(moved.error()));
    }
    return {};
  }
  if (!clear) return std::unexpected(std::move(clear.error().text));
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

std::expected<AccountsStore, std::string> load_accounts_store(const fs::path& folder, AccountsReport report) {
  // A look without the lock serves every load of a sound store; a journal left behind, damage
  // or an account that may get its password back from a kept file take the store's lock and
  // look again, since another process may have finished that work meanwhile.
  auto examined = examine_store(folder, false);
  if (!examined) return std::unexpected(examined.error());
  std::optional<platform::FileLock> lock;
  if (examined->needs_lock || examined->damage || may_fill_passwords(folder, examined->store)) {
    auto taken = take_store_lock(folder);
    if (!taken) return std::unexpected(taken.error());
    lock = std::move(*taken);
    examined = examine_store(folder, true);
    if (!examined) return std::unexpected(examined.error());
  }
  if (lock) {
    if (auto repaired = repair_store(folder, *examined); !repaired) return std::unexpected(repaired.error());
  } else if (examined->changed) {
    if (auto saved = save_accounts_store(folder, examined->store); !saved) return std::unexpected(saved.error());
  }
  if (report == AccountsReport::Take) {
    if (auto text = take_report(folder)) return std::unexpected(std::move(*text));
  }
  return std::move(examined->store);
}

}  // namespace mirval::accounts
