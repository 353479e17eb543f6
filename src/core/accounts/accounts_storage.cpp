#include "core/accounts/accounts_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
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

// The store is the user's alone, as its Windows folder is.
constexpr unsigned kStoreFileMode = 0600;

std::string missing_file_text(const fs::path& path) {
  return fmt::format("Файл аккаунтов не найден: {}", path.string());
}

// The entry under `path` as the directory holds it (a link is not followed); nothing when
// there is none. Any other failure to look is an error that may pass.
std::expected<std::optional<platform::Metadata>, std::string> entry_at(const fs::path& path) {
  auto meta = platform::symlink_metadata(path);
  if (meta) return std::optional<platform::Metadata>(std::move(*meta));
  if (meta.error().kind == ErrorKind::NotFound) return std::optional<platform::Metadata>();
  return std::unexpected(io_error_text(meta.error()));
}

// A file that does not parse or breaks a field rule is told in the store's words: where the
// fault lies, never the parser's own text (a library's English, or quoted bytes of a secret).
std::string damage_words(std::string_view head, std::string_view fault) {
  const auto quoted = [&](std::size_t from) {
    const auto open = fault.find('`', from);
    const auto close = open == std::string_view::npos ? open : fault.find('`', open + 1);
    return close == std::string_view::npos ? std::string_view() : fault.substr(open + 1, close - open - 1);
  };
  // A record's place ("accounts[3]") comes before the fault's own words.
  std::string_view where;
  if (auto colon = fault.find(": "); colon != std::string_view::npos && fault.substr(0, colon).find(' ') == std::string_view::npos) {
    where = fault.substr(0, colon);
  }
  const std::string place = where.empty() ? std::string() : fmt::format(" ({})", where);
  constexpr std::string_view kAtByte = "invalid JSON at byte ";
  if (fault.starts_with(kAtByte)) {
    std::string_view rest = fault.substr(kAtByte.size());
    std::string_view digits = rest.substr(0, rest.find_first_not_of("0123456789"));
    if (!digits.empty()) return fmt::format("{}: неверный JSON в байте {}", head, digits);
  }
  if (auto at = fault.find("missing field `"); at != std::string_view::npos) {
    return fmt::format("{}: нет поля «{}»{}", head, quoted(at), place);
  }
  if (auto at = fault.find("invalid type for `"); at != std::string_view::npos) {
    return fmt::format("{}: поле «{}» неверного типа{}", head, quoted(at), place);
  }
  if (fault.find("expected a JSON object") != std::string_view::npos) {
    return fmt::format("{}: ожидался объект JSON{}", head, place);
  }
  if (fault.find("duplicate key") != std::string_view::npos) return fmt::format("{}: повторяющийся ключ{}", head, place);
  if (fault.find("nested deeper") != std::string_view::npos) return fmt::format("{}: слишком глубокая вложенность", head);
  if (fault.find("number out of range") != std::string_view::npos) {
    return fmt::format("{}: число вне допустимого диапазона{}", head, place);
  }
  return std::string(head);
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

// The field rules of a list's records, a repeated id among them: the first record of an id
// keeps it, a later one breaks the rule (two accounts must never share one password).
std::expected<void, std::string> check_record(const PublicAccount& account, std::unordered_set<std::string>& ids) {
  if (auto valid = check_public_account(account); !valid) return valid;
  if (!ids.insert(account.id).second) return failure(kListDamaged);
  return {};
}

// The store a parsed list describes, without passwords (every account waits for one until
// a password source gives it); whether accounts took the default server, and the first
// field rule a record broke (such records are left out).
struct Records {
  AccountsStore store;
  bool changed = false;
  std::optional<std::string> broken;
  // Account id -> when the list says its password was last set (0: unknown).
  std::unordered_map<std::string, std::uint64_t> password_set;
};

Records build_records(const ListFile& list) {
  Records built;
  std::vector<StoredAccount> accounts;
  accounts.reserve(list.accounts.size());
  std::unordered_set<std::string> ids;
  for (const PublicAccount& account : list.accounts) {
    if (auto valid = check_record(account, ids); !valid) {
      if (!built.broken) built.broken = std::move(valid.error());
      continue;
    }
    accounts.push_back(
        StoredAccount{account.id, account.login, account.server, account.comment, account.tab_id, "", account.favorite});
    built.password_set.emplace(account.id, account.password_set);
  }
  AccountsStore& store = built.store;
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
  for (StoredAccount& account : accounts) {
    if (account.server.empty()) {
      account.server = store.default_server;
      built.changed = true;
    }
  }
  store.accounts = std::move(accounts);
  return built;
}

// Secrets that cannot be used: the failure's text, and whether they never will be under
// this key (damaged, sealed under a key this user does not hold, of another version) rather
// than failing for a cause that may pass.
struct UnusableSecrets {
  std::string text;
  bool damaged = false;
};

std::expected<SecretFile, UnusableSecrets> open_secret_file(std::string_view blob) {
  auto clear = open_secrets(blob);
  if (!clear) return std::unexpected(UnusableSecrets{std::move(clear.error().text), clear.error().unreadable});
  auto secrets = parse_secret_file(*clear);
  std::fill(clear->begin(), clear->end(), '\0');
  if (!secrets) return std::unexpected(UnusableSecrets{damage_words(kSecretsUnreadable, secrets.error()), true});
  if (secrets->version != 1) return std::unexpected(UnusableSecrets{std::string(kSecretsUnreadable), true});
  return std::move(*secrets);
}

// A journal that can be committed: its list and secrets parse, open under the key at hand
// and agree record for record, and every record keeps the field rules.
struct CheckedJournal {
  Transaction transaction;
  SecretFile secrets;
};

// Damage: the journal can never be committed (it goes aside); a failure that may pass
// leaves it in place.
struct UncommittableJournal {
  std::string text;
  bool damaged = false;
};

std::expected<CheckedJournal, UncommittableJournal> check_journal(std::string_view text) {
  auto damaged = [](std::string_view why) { return std::unexpected(UncommittableJournal{std::string(why), true}); };
  auto journal = parse_transaction(text);
  if (!journal) return damaged("Повреждён журнал аккаунтов; требуется диагностика");
  if (journal->version != 1 || journal->list.size() > kMaxJournalListBytes ||
      journal->protected_secrets.size() > kMaxJournalProtectedBytes) {
    return damaged("Недопустимый журнал аккаунтов");
  }
  auto list = parse_list_file(journal->list);
  if (!list) return damaged("Повреждён список в журнале");
  auto clear = open_secrets(journal->protected_secrets);
  if (!clear) {
    // Over the size limit, it never opens.
    const bool never = clear.error().unreadable || clear.error().text == kTooLarge;
    return std::unexpected(UncommittableJournal{std::move(clear.error().text), never});
  }
  auto secrets = parse_secret_file(*clear);
  std::fill(clear->begin(), clear->end(), '\0');
  if (!secrets) return damaged("Повреждены секреты в журнале");
  if (list->version != 1 || secrets->version != 1) return damaged("Неизвестная версия журнала аккаунтов");
  if (secrets->passwords.size() != list->accounts.size()) return damaged("Несогласованная пара файлов в журнале");
  // An empty password belongs to an account whose password is to be entered again.
  std::unordered_set<std::string_view> unclaimed;
  for (const Secret& secret : secrets->passwords) {
    if (!has_nul(secret.password)) unclaimed.insert(secret.id);
  }
  std::unordered_set<std::string> ids;
  for (const PublicAccount& account : list->accounts) {
    if (auto valid = check_record(account, ids); !valid) return damaged(valid.error());
    if (unclaimed.erase(account.id) == 0) return damaged("Несогласованный аккаунт в журнале");
  }
  return CheckedJournal{std::move(*journal), std::move(*secrets)};
}

// Kept names carry a stamp: "{name}.bad-{stamp}". Stamps come from a counter the folder
// itself keeps, one past the highest stamp any entry there carries, so the order in which
// files went aside never depends on the time of day (a clock that was once ahead cannot make
// a fresh copy look the oldest). Names from before, which carried the clock's nanoseconds,
// keep their order: a new stamp is always past them. A stamp too large for the counter is no
// stamp of ours, and the name is left alone.
// A stamp is below 2^62, so that the counter never runs out.
constexpr std::int64_t kMaxStamp = std::int64_t{1} << 62;

std::optional<std::int64_t> parse_stamp(std::string_view name, std::string_view kind) {
  const std::string prefix = fmt::format("{}.bad-", kind);
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  for (char digit : digits) {
    if (value > kMaxStamp / 10) return std::nullopt;
    value = value * 10 + (digit - '0');
    if (value >= kMaxStamp) return std::nullopt;
  }
  return value;
}

// The next stamp: one past every stamp in the folder (the names are listed as they stand).
std::int64_t new_stamp(const fs::path& folder) {
  std::int64_t highest = 0;
  if (auto listed = platform::list_directory(folder)) {
    for (const platform::DirEntry& entry : *listed) {
      const auto mark = entry.name.rfind(".bad-");
      if (mark == std::string::npos) continue;
      if (auto stamp = parse_stamp(entry.name, std::string_view(entry.name).substr(0, mark))) {
        highest = std::max(highest, *stamp);
      }
    }
  }
  return highest + 1;
}

// Sets the entry `name` aside as "{name}.bad-{stamp}": the directory entry itself is
// renamed, whatever it is (a file keeps its bytes and its time; a link is never followed).
// Gives the new path; nothing when there was no entry. A name taken already moves the stamp on.
std::expected<std::optional<fs::path>, std::string> set_aside(const fs::path& folder, std::string_view name,
                                                              std::int64_t stamp) {
  for (int attempt = 0;; ++attempt) {
    const fs::path aside = folder / fmt::format("{}.bad-{}", name, stamp);
    auto moved = platform::move_no_replace(folder / name, aside);
    if (moved) return std::optional<fs::path>(aside);
    if (moved.error().kind == ErrorKind::NotFound) return std::optional<fs::path>();
    if (moved.error().code != EEXIST || attempt >= 100) return std::unexpected(io_error_text(moved.error()));
    stamp = std::max(stamp + 1, new_stamp(folder));
  }
}

std::expected<std::optional<fs::path>, std::string> set_aside(const fs::path& folder, std::string_view name) {
  return set_aside(folder, name, new_stamp(folder));
}

// A report opens with this line: a file at the report's name without it (empty, or put there
// by anything but the store) tells nothing and is never shown to the player.
constexpr std::string_view kReportMark = "mirval accounts damage report 1\n";

// The damage a report of the store's own holds; nothing for any other entry at its name,
// for one that does not read, or for a report that names no damage.
std::optional<std::string> report_damage(const fs::path& path) {
  auto entry = platform::symlink_metadata(path);
  if (!entry || !entry->is_file()) return std::nullopt;
  auto text = platform::read_file_limited(path, 65'536, "Отчёт о повреждении аккаунтов слишком большой");
  if (!text || !text->starts_with(kReportMark) || text->size() == kReportMark.size()) return std::nullopt;
  return text->substr(kReportMark.size());
}

// Writes the one-time damage report before anything is set aside, so that a kill at any
// point cannot lose it. A report not yet handed out stays: the player is told the first
// damage once, not each step a killed repair left behind.
// Only a report the store wrote is one: anything else at its name (a folder, a link, a FIFO,
// a file without the report's mark) would hide the damage, and goes aside for the report to
// take its place.
std::expected<void, std::string> write_report(const fs::path& folder, std::string_view text) {
  auto pending = entry_at(folder / kReportFileName);
  if (!pending) return std::unexpected(pending.error());
  if (*pending && report_damage(folder / kReportFileName)) return {};
  if (*pending) {
    if (auto aside = set_aside(folder, kReportFileName); !aside) return std::unexpected(aside.error());
  }
  return write_store_file(folder / kReportFileName, fmt::format("{}{}", kReportMark, text));
}

std::expected<void, std::string> commit_journal(const fs::path& folder, const Transaction& journal) {
  // A link or a folder in a data file's place holds nothing the journal does not replace:
  // the entry goes aside (never followed) so that the file can take its place.
  for (std::string_view name : {kSecretsFileName, kListFileName}) {
    auto entry = entry_at(folder / name);
    if (!entry) return std::unexpected(entry.error());
    if (*entry && !(*entry)->is_file()) {
      if (auto aside = set_aside(folder, name); !aside) return std::unexpected(aside.error());
    }
  }
  platform::fault::kill_point("journal-commit");
  if (auto written = write_store_file(folder / kSecretsFileName, journal.protected_secrets); !written) return written;
  platform::fault::kill_point("journal-secrets-replaced");
  if (auto written = write_store_file(folder / kListFileName, journal.list); !written) return written;
  platform::fault::kill_point("journal-list-replaced");
  if (auto removed = platform::remove_file(folder / kJournalFileName); !removed) {
    return std::unexpected(io_error_text(removed.error()));
  }
  // Made durable so that a power cut cannot bring the finished journal back (harmless as
  // that would be: it would only be committed once more).
  if (auto flushed = platform::flush_directory(folder); !flushed) return std::unexpected(io_error_text(flushed.error()));
  return {};
}

// The bytes of the store file `name` when a regular file stands there and reads; nothing when
// there is none, it is no regular file (never followed) or it does not read. A failure to
// look is an error.
std::expected<std::optional<std::string>, std::string> read_regular_in_place(const fs::path& folder,
                                                                           std::string_view name) {
  const fs::path path = folder / name;
  auto entry = entry_at(path);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry || !(*entry)->is_file()) return std::optional<std::string>();
  auto bytes = read_accounts_file(path);
  if (!bytes) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*bytes));
}

// Sets "secrets.bin" aside when it holds a usable password for an account that `journal`
// has no password for. Secrets that do not open are left to the commit: they are written
// over only by what the journal holds, which is newer.
std::expected<void, std::string> keep_secrets_the_journal_lacks(const fs::path& folder, const SecretFile& journal) {
  auto bytes = read_regular_in_place(folder, kSecretsFileName);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return {};
  auto in_place = open_secret_file(**bytes);
  if (!in_place) return {};
  std::unordered_set<std::string_view> held;
  for (const Secret& secret : journal.passwords) {
    if (!secret.password.empty()) held.insert(secret.id);
  }
  const bool lacks = std::ranges::any_of(in_place->passwords, [&](const Secret& secret) {
    return !secret.password.empty() && !has_nul(secret.password) && !held.contains(secret.id);
  });
  if (!lacks) return {};
  auto aside = set_aside(folder, kSecretsFileName);
  if (!aside) return std::unexpected(aside.error());
  return {};
}

// Sets "accounts.json" aside when it holds a record (keeping the field rules) that the
// journal's list lacks: an account the journal's save removed, or one of a save the journal
// never saw. The commit would otherwise write over the only record of it.
std::expected<void, std::string> keep_list_the_journal_lacks(const fs::path& folder, std::string_view journal_list) {
  auto bytes = read_regular_in_place(folder, kListFileName);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return {};
  auto in_place = parse_list_file(**bytes);
  auto journal = parse_list_file(journal_list);
  if (!in_place || in_place->version != 1 || !journal) return {};
  std::unordered_set<std::string_view> held;
  for (const PublicAccount& account : journal->accounts) held.insert(account.id);
  std::unordered_set<std::string> ids;
  const bool lacks = std::ranges::any_of(in_place->accounts, [&](const PublicAccount& account) {
    return check_record(account, ids).has_value() && !held.contains(account.id);
  });
  if (!lacks) return {};
  auto aside = set_aside(folder, kListFileName);
  if (!aside) return std::unexpected(aside.error());
  return {};
}

// Finishes a journal that a writer left behind (every writer holds the store's lock, so
// under it a journal belongs to a writer that died): one that checks out is committed; one
// that never can be (damaged, of another version, breaking a rule, sealed under a key this
// user does not hold now, not a file) is set aside with its report written first, and its
// passwords stay in it for the key that sealed them. Gives the damage when it went aside.
//
// A journal a dead writer left may meet secrets that hold a password, or a list that holds a
// record, for an account the journal lacks (they came from elsewhere, or the journal was one
// of another save): with `keep_replaced`, such files go aside before the commit replaces
// them, as evidence the examination weighs like any kept file.
std::expected<std::optional<std::string>, std::string> finish_journal(const fs::path& folder, bool keep_replaced) {
  const fs::path journal_path = folder / kJournalFileName;
  auto entry = entry_at(journal_path);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::optional<std::string>();
  std::optional<std::string> damage;
  if (!(*entry)->is_file()) {
    damage = "Повреждён журнал аккаунтов; требуется диагностика";
  } else {
    constexpr std::string_view kJournalTooLarge = "Журнал аккаунтов слишком большой";
    auto text = platform::read_file_limited(journal_path, kMaxJournalBytes, kJournalTooLarge);
    if (!text && text.error().kind == ErrorKind::NotFound) return std::optional<std::string>();
    if (!text && io_error_text(text.error()) != kJournalTooLarge) return std::unexpected(io_error_text(text.error()));
    if (!text) {
      damage = std::string(kJournalTooLarge);
    } else {
      auto checked = check_journal(*text);
      if (checked) {
        if (keep_replaced) {
          if (auto kept = keep_secrets_the_journal_lacks(folder, checked->secrets); !kept) {
            return std::unexpected(kept.error());
          }
          if (auto kept = keep_list_the_journal_lacks(folder, checked->transaction.list); !kept) {
            return std::unexpected(kept.error());
          }
        }
        if (auto committed = commit_journal(folder, checked->transaction); !committed) {
          return std::unexpected(committed.error());
        }
        return std::optional<std::string>();
      }
      if (!checked.error().damaged) return std::unexpected(std::move(checked.error().text));
      damage = std::move(checked.error().text);
    }
  }
  if (auto reported = write_report(folder, *damage); !reported) return std::unexpected(reported.error());
  if (auto aside = set_aside(folder, kJournalFileName); !aside) return std::unexpected(aside.error());
  return damage;
}

// Temporary files under the lock belong to writers that died: they are removed.
void remove_stale_temporaries(const fs::path& folder, const std::vector<platform::DirEntry>& entries) {
  for (const platform::DirEntry& entry : entries) {
    if (entry.type != platform::FileType::Regular) continue;
    for (std::string_view name : {kListFileName, kSecretsFileName, kJournalFileName, kReportFileName}) {
      const std::string prefix = per_writer_temporary_prefix(folder / name);
      if (entry.name.starts_with(prefix) || entry.name == temporary_sibling(folder / name).filename().string()) {
        (void)platform::remove_file(folder / entry.name);
      }
    }
  }
}

// The kinds of kept files: the name's stem before ".bad-{stamp}".
constexpr std::string_view kKeptKinds[] = {kListFileName, kSecretsFileName, kJournalFileName};
// A few kept files of each kind at most; the oldest go first.
constexpr std::size_t kKeptPerKind = 3;

// A kept file and its rank among kept files: its stamp, the order in which the store set
// files aside (a later copy holds later bytes). The file in place ranks above every kept one.
struct KeptFile {
  fs::path path;
  std::string_view kind;
  std::int64_t time = 0;
};

constexpr std::int64_t kInPlaceRank = std::numeric_limits<std::int64_t>::max();

std::vector<KeptFile> kept_files(const fs::path& folder, const std::vector<platform::DirEntry>& entries) {
  std::vector<KeptFile> kept;
  for (const platform::DirEntry& entry : entries) {
    if (entry.type != platform::FileType::Regular) continue;
    for (std::string_view kind : kKeptKinds) {
      auto stamp = parse_stamp(entry.name, kind);
      if (!stamp) continue;
      auto meta = platform::symlink_metadata(folder / entry.name);
      if (!meta || !meta->is_file()) continue;
      kept.push_back(KeptFile{folder / entry.name, kind, *stamp});
    }
  }
  return kept;
}

// What an account's password is known as when the store is settled: a save gives a
// password it has not seen a new time, and keeps the time of one it has (an account that
// waits keeps the time of the password it waits for).
struct PasswordTime {
  std::string password;
  std::uint64_t set = 0;
};
using PasswordTimes = std::unordered_map<std::string, PasswordTime>;

// Passwords that open under the key at hand, from one file, with its rank (see the kept
// files): a later copy holds a later password.
struct PasswordSource {
  fs::path path;
  std::int64_t time = 0;
  bool in_place = false;
  std::vector<Secret> passwords;
  // A kept journal's records: readable too, so the journal stays until the store has them.
  std::vector<std::string> record_ids;
};

std::optional<PasswordSource> open_kept_source(const KeptFile& file) {
  if (file.kind == kListFileName) return std::nullopt;
  auto bytes = platform::read_file_limited(file.path, file.kind == kJournalFileName ? kMaxJournalBytes : kMaxAccountsFileBytes,
                                           kTooLarge);
  if (!bytes) return std::nullopt;
  std::string blob;
  std::vector<std::string> record_ids;
  if (file.kind == kJournalFileName) {
    auto journal = parse_transaction(*bytes);
    if (!journal) return std::nullopt;
    blob = std::move(journal->protected_secrets);
    if (auto list = parse_list_file(journal->list)) {
      for (PublicAccount& account : list->accounts) record_ids.push_back(std::move(account.id));
    }
  } else {
    blob = std::move(*bytes);
  }
  auto secrets = open_secret_file(blob);
  if (!secrets) return std::nullopt;
  return PasswordSource{file.path, file.time, false, std::move(secrets->passwords), std::move(record_ids)};
}

// The first usable password of each id in a source.
std::unordered_map<std::string_view, const Secret*> usable_passwords(const PasswordSource& source) {
  std::unordered_map<std::string_view, const Secret*> passwords;
  for (const Secret& secret : source.passwords) passwords.emplace(secret.id, &secret);
  std::erase_if(passwords, [](const auto& entry) {
    return entry.second->password.empty() || has_nul(entry.second->password);
  });
  return passwords;
}

// What the passwords' sources gave the store: per account, the rank of the source that
// gave its password; and what every account's password is known as (its text, empty for an
// account that waits, and when it was set), which the next save writes on.
struct Filled {
  std::unordered_map<std::string, std::int64_t> given;
  PasswordTimes known;
};

// Every account takes the newest password the sources hold for it: the one set last, and
// of those the one written last. When the list says the account's password was set later
// than that, the newer password exists only where the key at hand cannot read it (under
// another key, or lost): the account waits for its password rather than quietly going back
// to the one the player replaced.
Filled fill_passwords(AccountsStore& store, std::vector<PasswordSource>& sources,
                      const std::unordered_map<std::string, std::uint64_t>& listed) {
  std::ranges::stable_sort(sources, [](const PasswordSource& a, const PasswordSource& b) {
    return a.time != b.time ? a.time > b.time : a.in_place > b.in_place;
  });
  std::vector<std::unordered_map<std::string_view, const Secret*>> usable;
  usable.reserve(sources.size());
  for (const PasswordSource& source : sources) usable.push_back(usable_passwords(source));
  Filled filled;
  for (StoredAccount& account : store.accounts) {
    const Secret* best = nullptr;
    std::int64_t best_time = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      auto found = usable[i].find(account.id);
      if (found == usable[i].end() || (best && found->second->password_set <= best->password_set)) continue;
      best = found->second;
      best_time = sources[i].time;
    }
    auto in_list = listed.find(account.id);
    const std::uint64_t list_set = in_list == listed.end() ? 0 : in_list->second;
    if (best && best->password_set >= list_set) {
      account.password = best->password;
      filled.given.emplace(account.id, best_time);
      filled.known.emplace(account.id, PasswordTime{best->password, best->password_set});
      continue;
    }
    account.password.clear();
    filled.known.emplace(account.id, PasswordTime{"", list_set});
  }
  return filled;
}

// Whether every password a kept source holds is saved: the store holds it, or a newer one.
bool everything_saved(const PasswordSource& source, const AccountsStore& store,
                      const std::unordered_map<std::string, std::int64_t>& given) {
  for (const std::string& id : source.record_ids) {
    if (std::ranges::find(store.accounts, id, &StoredAccount::id) == store.accounts.end()) return false;
  }
  for (const Secret& secret : source.passwords) {
    if (secret.password.empty() || has_nul(secret.password)) continue;
    auto account = std::ranges::find(store.accounts, secret.id, &StoredAccount::id);
    if (account == store.accounts.end()) return false;
    if (account->password == secret.password) continue;
    auto from = given.find(secret.id);
    if (from == given.end() || from->second <= source.time) return false;
  }
  return true;
}

// Whether a kept list holds nothing the store lacks: it parses, every record keeps the
// rules and is in the store.
bool list_saved(const fs::path& path, const AccountsStore& store) {
  auto bytes = read_accounts_file(path);
  if (!bytes) return false;
  auto list = parse_list_file(*bytes);
  if (!list || list->version != 1) return false;
  std::unordered_set<std::string> ids;
  for (const PublicAccount& account : list->accounts) {
    if (!check_record(account, ids)) return false;
    if (std::ranges::find(store.accounts, account.id, &StoredAccount::id) == store.accounts.end()) return false;
  }
  return true;
}

// A store file in place: absent, its bytes, or damage (not a regular file, over the size
// limit). A failed read may pass: an error.
struct InPlace {
  bool present = false;
  std::int64_t time = 0;
  std::optional<std::string> bytes;
  std::optional<std::string> damage;
};

std::expected<InPlace, std::string> read_in_place(const fs::path& path, std::string_view not_a_file) {
  auto entry = entry_at(path);
  if (!entry) return std::unexpected(entry.error());
  InPlace found;
  if (!*entry) return found;
  found.present = true;
  found.time = (*entry)->modified_ns;
  if (!(*entry)->is_file()) {
    found.damage = std::string(not_a_file);
    return found;
  }
  auto bytes = read_accounts_file(path);
  if (!bytes && bytes.error() != kTooLarge) return std::unexpected(bytes.error());
  if (bytes) {
    found.bytes = std::move(*bytes);
  } else {
    found.damage = std::move(bytes.error());
  }
  return found;
}

// The list in place, or what is wrong with it.
struct ListFound {
  bool present = false;
  std::optional<ListFile> list;
  std::optional<std::string> damage;
};

std::expected<ListFound, std::string> read_list_in_place(const fs::path& folder) {
  auto file = read_in_place(folder / kListFileName, kListDamaged);
  if (!file) return std::unexpected(file.error());
  ListFound found{file->present, std::nullopt, std::move(file->damage)};
  if (!file->bytes) return found;
  auto list = parse_list_file(*file->bytes);
  if (!list) {
    found.damage = damage_words(kListDamaged, list.error());
  } else if (list->version != 1) {
    found.damage = std::string(kListDamaged);
  } else {
    found.list = std::move(*list);
  }
  return found;
}

// The secrets in place, or what is wrong with them.
struct SecretsFound {
  bool present = false;
  std::optional<PasswordSource> source;
  std::optional<std::string> damage;
};

std::expected<SecretsFound, std::string> read_secrets_in_place(const fs::path& folder) {
  const fs::path path = folder / kSecretsFileName;
  auto file = read_in_place(path, kSecretsUnreadable);
  if (!file) return std::unexpected(file.error());
  SecretsFound found{file->present, std::nullopt, std::move(file->damage)};
  if (!file->bytes) return found;
  auto secrets = open_secret_file(*file->bytes);
  if (!secrets && !secrets.error().damaged) return std::unexpected(std::move(secrets.error().text));
  if (!secrets) {
    found.damage = std::move(secrets.error().text);
    return found;
  }
  found.source = PasswordSource{path, kInPlaceRank, true, std::move(secrets->passwords), {}};
  return found;
}

// The newest kept list that parses: the records to go on with when the list in place is
// gone or cannot be read.
std::optional<ListFile> newest_kept_list(const std::vector<KeptFile>& kept) {
  std::optional<ListFile> newest;
  std::int64_t newest_time = 0;
  for (const KeptFile& file : kept) {
    if (file.kind != kListFileName || (newest && file.time <= newest_time)) continue;
    auto bytes = read_accounts_file(file.path);
    if (!bytes) continue;
    auto list = parse_list_file(*bytes);
    if (!list || list->version != 1) continue;
    newest = std::move(*list);
    newest_time = file.time;
  }
  return newest;
}

std::expected<void, std::string> save_unlocked(const fs::path& folder, const AccountsStore& store,
                                               const PasswordTimes& known);

// A settled store, with what its passwords are known as for the save that follows, and,
// where nothing was repaired, the damage that stands.
struct Settled {
  AccountsStore store;
  PasswordTimes known;
  std::optional<std::string> unrepaired;
};

// Decides what the store is from every file in the accounts folder, under the store's lock:
// the journal a writer left, the pair, and every kept copy. The records come from the list
// in place (the newest kept list that parses when that one is gone or unreadable), each
// record that keeps the field rules; every account takes the newest password that opens
// under the key at hand, from the secrets in place, a kept secrets file or a kept journal.
// What cannot be used in place is set aside once, after its report is written; the store is
// saved when anything changed, and a kept file is retired once the saved store holds
// everything readable in it (or newer). A few kept files of each kind stay at most.
//
// Without `repair` (a folder that refuses writing) the store is decided the same way from
// what stands there, and nothing in the folder is touched.
std::expected<Settled, std::string> settle_store(const fs::path& folder, bool repair = true) {
  auto listed = platform::list_directory(folder);
  if (!listed) return std::unexpected(io_error_text(listed.error()));
  if (repair) remove_stale_temporaries(folder, *listed);

  auto journal_damage = repair ? finish_journal(folder, true) : std::optional<std::string>();
  if (!journal_damage) return std::unexpected(journal_damage.error());
  auto list = read_list_in_place(folder);
  if (!list) return std::unexpected(list.error());
  auto secrets = read_secrets_in_place(folder);
  if (!secrets) return std::unexpected(secrets.error());
  listed = platform::list_directory(folder);
  if (!listed) return std::unexpected(io_error_text(listed.error()));
  std::vector<KeptFile> kept = kept_files(folder, *listed);

  std::optional<std::string> list_damage = list->damage;
  if (!list->present && secrets->present) list_damage = missing_file_text(folder / kListFileName);
  Records records;
  if (list->list) {
    records = build_records(*list->list);
    if (records.broken) list_damage = records.broken;
  } else if (auto fallback = newest_kept_list(kept)) {
    records = build_records(*fallback);
    records.changed = true;
  } else {
    records.store = new_accounts_store();
  }
  AccountsStore& store = records.store;

  std::optional<std::string> secrets_damage = secrets->damage;
  if (list->present && !secrets->present) secrets_damage = missing_file_text(folder / kSecretsFileName);
  // The pair in place is sound when the secrets hold exactly one usable entry for each of
  // the list's records (an empty password is an account waiting for its password), and no
  // entry older than the password the list says was set since.
  bool pair_sound = !list_damage && !secrets_damage;
  if (pair_sound && secrets->source) {
    std::unordered_map<std::string_view, const Secret*> first;
    for (const Secret& secret : secrets->source->passwords) first.emplace(secret.id, &secret);
    for (const StoredAccount& account : store.accounts) {
      auto found = first.find(account.id);
      const bool replaced = found != first.end() && !found->second->password.empty() &&
                            found->second->password_set < records.password_set[account.id];
      if (found == first.end() || has_nul(found->second->password) || replaced) {
        secrets_damage = fmt::format("Нет пароля для {}", account.login);
        pair_sound = false;
        break;
      }
    }
    if (pair_sound && first.size() != store.accounts.size()) pair_sound = false;  // passwords of no record
  }

  std::vector<PasswordSource> sources;
  if (secrets->source) sources.push_back(std::move(*secrets->source));
  for (const KeptFile& file : kept) {
    if (auto source = open_kept_source(file)) sources.push_back(std::move(*source));
  }
  Filled fill = fill_passwords(store, sources, records.password_set);
  const auto& given = fill.given;
  const bool filled = std::ranges::any_of(given, [&](const auto& entry) {
    return !std::ranges::any_of(sources, [&](const PasswordSource& s) { return s.in_place && s.time == entry.second; });
  });

  // The player is told when records were lost, a journal went aside, or a password is not back.
  std::optional<std::string> report = *journal_damage ? *journal_damage : list_damage;
  if (!report && secrets_damage && std::ranges::any_of(store.accounts, waits_for_password)) report = secrets_damage;

  if (!repair) return Settled{std::move(store), std::move(fill.known), std::move(report)};
  if (!pair_sound) {
    if (report) {
      if (auto written = write_report(folder, *report); !written) return std::unexpected(written.error());
      platform::fault::kill_point("set-aside-reported");
    }
    const std::int64_t stamp = new_stamp(folder);
    if (list->present && list_damage) {
      auto aside = set_aside(folder, kListFileName, stamp);
      if (!aside) return std::unexpected(aside.error());
      if (*aside) kept.push_back(KeptFile{**aside, kListFileName, stamp});
    }
    if (secrets->present) {
      auto aside = set_aside(folder, kSecretsFileName, stamp);
      if (!aside) return std::unexpected(aside.error());
      for (PasswordSource& source : sources) {
        if (source.in_place && *aside) {
          source.path = **aside;
          source.in_place = false;
        }
      }
    }
    platform::fault::kill_point("set-aside-copied");
  }
  if (!pair_sound || filled || records.changed) {
    if (auto saved = save_unlocked(folder, store, fill.known); !saved) return std::unexpected(saved.error());
  }
  platform::fault::kill_point("kept-secrets-filled");

  // Retirement: a kept file whose every readable password the saved store holds (or a newer
  // one), a kept list whose every record it holds; then the oldest beyond a few per kind.
  std::set<fs::path> retired;
  for (const PasswordSource& source : sources) {
    if (!source.in_place && everything_saved(source, store, given)) retired.insert(source.path);
  }
  for (const KeptFile& file : kept) {
    if (file.kind == kListFileName && list_saved(file.path, store)) retired.insert(file.path);
  }
  listed = platform::list_directory(folder);
  if (listed) kept = kept_files(folder, *listed);
  std::ranges::sort(kept, [](const KeptFile& a, const KeptFile& b) { return a.time > b.time; });
  for (std::string_view kind : kKeptKinds) {
    std::size_t staying = 0;
    for (const KeptFile& file : kept) {
      if (file.kind != kind || retired.contains(file.path)) continue;
      if (++staying > kKeptPerKind) retired.insert(file.path);
    }
  }
  for (const fs::path& path : retired) (void)platform::remove_file(path);
  return Settled{std::move(store), std::move(fill.known), std::nullopt};
}

// The one-time damage report, kept in the folder from before a repair sets anything aside
// until a load hands it to its caller, so that a kill at any point of the repair cannot lose it.
std::optional<std::string> take_report(const fs::path& folder) {
  const fs::path path = folder / kReportFileName;
  if (!platform::symlink_metadata(path)) return std::nullopt;
  // Not a report of the store's (an empty or foreign file, a folder, a link): it goes aside
  // as any damaged store file, its content told to nobody, and damage it stood in front of
  // was reported past it.
  std::optional<std::string> damage = report_damage(path);
  if (!damage) {
    (void)set_aside(folder, kReportFileName);
    return std::nullopt;
  }
  (void)platform::remove_file(path);
  return damage;
}

// Why the store's lock was not taken: its words, and the kind of the refusal when the store
// refused as a whole: another process held it past the wait (Busy), or the folder refuses
// writing (ReadOnly: a read-only file system, a folder without write permission or marked
// immutable), and such a store is read as it stands, never repaired, and nothing is saved to it.
struct LockRefused {
  std::string text;
  std::optional<StoreNoticeKind> kind;
  bool read_only() const { return kind == StoreNoticeKind::ReadOnly; }
};

constexpr std::string_view kReadOnlyFolder =
    "Папка аккаунтов доступна только для чтения: аккаунты загружены без исправлений, изменения не сохраняются";
constexpr std::string_view kReadOnlySave = "Папка аккаунтов доступна только для чтения: изменения не сохранены";

bool refuses_writing(int code) { return code == EROFS || code == EACCES || code == EPERM; }

std::unexpected<LockRefused> refused(std::string text) { return std::unexpected(LockRefused{std::move(text), {}}); }
std::unexpected<LockRefused> read_only() {
  return std::unexpected(LockRefused{std::string(kReadOnlyFolder), StoreNoticeKind::ReadOnly});
}

// Sets aside what stands at `name` in `folder` when it is not of the kind the store makes
// there (`sound`), never following it. Should a process that examined the name a moment
// earlier have made a sound entry there meanwhile, the sound entry is the one moved: it goes
// straight back.
std::expected<void, std::string> set_aside_unless(const fs::path& folder, std::string_view name,
                                                  bool (*sound)(const platform::Metadata&)) {
  auto entry = entry_at(folder / name);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry || sound(**entry)) return {};
  auto aside = set_aside(folder, name);
  if (!aside) return std::unexpected(aside.error());
  if (*aside) {
    auto moved = platform::symlink_metadata(**aside);
    if (moved && sound(*moved)) (void)platform::move_no_replace(**aside, folder / name);
  }
  return {};
}

bool is_folder(const platform::Metadata& meta) { return meta.is_dir(); }
bool is_regular_file(const platform::Metadata& meta) { return meta.is_file(); }

// Makes the accounts folder. Its name is the store's too: anything else in its place (a
// file, a link that leads to no folder) goes aside in the parent folder, and the folder is made.
std::expected<void, LockRefused> make_store_folder(const fs::path& folder) {
  for (int attempt = 0;; ++attempt) {
    auto created = platform::create_dirs(folder);
    if (created) return {};
    if (refuses_writing(created.error().code)) return read_only();
    auto meta = platform::metadata(folder);
    if (attempt >= 3 || (meta && meta->is_dir())) return refused(io_error_text(created.error()));
    if (auto aside = set_aside_unless(folder.parent_path(), folder.filename().string(), is_folder); !aside) {
      return refused(aside.error());
    }
  }
}

// Whether this process may not write in the folder.
bool folder_refuses_writing(const fs::path& folder) {
  return ::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0 && refuses_writing(errno);
}

// One try at the lock of the lock file `name`. The lock file holds nothing: whatever else
// stands at its name (a folder, a link, a FIFO, a device) goes aside, never followed or
// waited on, and the lock file is made anew.
std::expected<platform::FileLock, LockRefused> try_store_lock(const fs::path& folder, std::string_view name,
                                                              bool& busy) {
  busy = false;
  for (int attempt = 0;; ++attempt) {
    if (auto examined = set_aside_unless(folder, name, is_regular_file); !examined) return refused(examined.error());
    platform::OpenOptions options;
    options.write = true;
    options.create = true;
    options.no_follow = true;
    options.non_blocking = true;
    options.mode = kStoreFileMode;
    auto file = platform::File::open(folder / name, options);
    if (!file && refuses_writing(file.error().code)) return read_only();
    bool sound = false;
    if (file) {
      auto meta = file->metadata();
      if (!meta) return refused(io_error_text(meta.error()));
      sound = meta->is_file();
    } else if (file.error().code != ELOOP && file.error().code != EISDIR && file.error().code != ENXIO &&
               file.error().code != ENOTDIR) {
      return refused(io_error_text(file.error()));
    }
    if (!sound) {
      // Another entry took the name between the look and the open: examined again.
      if (attempt >= 3) return refused(file ? std::string("Файл блокировки аккаунтов не является файлом")
                                            : io_error_text(file.error()));
      continue;
    }
    auto outcome = platform::try_lock_open_file(*file);
    if (!outcome && refuses_writing(outcome.error().code)) return read_only();
    if (!outcome) return refused(io_error_text(outcome.error()));
    if (*outcome == platform::FileLock::Outcome::Busy) {
      busy = true;
      return platform::FileLock{};
    }
    return platform::FileLock::adopt(std::move(*file));
  }
}

// The store's lock, held by every reader and writer: two processes would otherwise commit
// one journal twice, replay another's journal mid-write, or set aside and save over each
// other. A hold is short; a lock held longer than a few seconds belongs to a process that
// hangs, and the operation fails for now.
//
// The lock is taken through a gate: a waiter holds the gate while it waits for the lock, so a
// process that has just let the lock go cannot take it straight back (it waits at the gate)
// and one busy writer never starves another, however many changes it makes in a row. Only the
// holder of the gate examines the lock's name, so a lock file in use is never taken for damage.
// The wait is the thread's own, set by `StoreLockWait`.
thread_local std::chrono::milliseconds scoped_lock_wait = kStoreLockWait;
thread_local const std::atomic<bool>* scoped_give_up = nullptr;
thread_local const std::function<void()>* scoped_on_taken = nullptr;

std::expected<platform::FileLock, LockRefused> take_store_lock(const fs::path& folder) {
  if (auto made = make_store_folder(folder); !made) return std::unexpected(made.error());
  if (folder_refuses_writing(folder)) return read_only();
  const auto deadline = std::chrono::steady_clock::now() + scoped_lock_wait;
  const auto take = [&](std::string_view name) -> std::expected<platform::FileLock, LockRefused> {
    while (true) {
      bool busy = false;
      auto taken = try_store_lock(folder, name, busy);
      if (!taken || !busy) return taken;
      if (std::chrono::steady_clock::now() >= deadline || (scoped_give_up != nullptr && scoped_give_up->load())) {
        return std::unexpected(LockRefused{std::string(kStoreBusy), StoreNoticeKind::Busy});
      }
      platform::fault::race_point(name == kLockFileName ? "store-lock-busy" : "store-gate-busy");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  auto gate = take(kLockGateFileName);
  if (!gate) return std::unexpected(std::move(gate.error()));
  auto lock = take(kLockFileName);
  if (lock && scoped_on_taken != nullptr && *scoped_on_taken) (*scoped_on_taken)();
  return lock;
}

// Folders whose refusal to be written this process has told of: a read-only folder is told
// once, at the first load that hands out its report, until it is writable again.
class ReadOnlyTold {
 public:
  bool first_time(const fs::path& folder) {
    std::lock_guard hold(mutex_);
    return told_.insert(folder.lexically_normal().string()).second;
  }
  void forget(const fs::path& folder) {
    std::lock_guard hold(mutex_);
    told_.erase(folder.lexically_normal().string());
  }

 private:
  std::mutex mutex_;
  std::set<std::string> told_;
};

ReadOnlyTold& read_only_told() {
  static ReadOnlyTold told;
  return told;
}

// When a password is set now: the clock, and never at or before the time of the password it
// replaces (a clock set back must not make the new password look the older one).
std::uint64_t time_set_now(std::uint64_t replaced) {
  return std::max(static_cast<std::uint64_t>(std::max<std::int64_t>(platform::now_unix_ns(), 0)), replaced + 1);
}

std::expected<void, std::string> save_unlocked(const fs::path& folder, const AccountsStore& store,
                                               const PasswordTimes& known) {
  ListFile list;
  list.tabs = store.tabs;
  list.keybinds = store.keybinds;
  list.default_server = store.default_server;
  SecretFile secrets;
  list.accounts.reserve(store.accounts.size());
  secrets.passwords.reserve(store.accounts.size());
  for (const StoredAccount& account : store.accounts) {
    // A password the settled store knows keeps its time, as does an account still waiting
    // for the one it knows of; any other password is set now.
    auto was = known.find(account.id);
    const bool kept = was != known.end() && (account.password.empty() || account.password == was->second.password);
    const std::uint64_t set = kept ? was->second.set : time_set_now(was == known.end() ? 0 : was->second.set);
    list.accounts.push_back(PublicAccount{account.id, account.login, account.server, account.comment,
                                          account.favorite, account.tab_id, set});
    secrets.passwords.push_back(Secret{account.id, account.password, set});
  }
  for (const auto& [tab_id, ids] : store.shortcuts) list.shortcuts.push_back(StoredShortcut{tab_id, ids});

  auto list_text = write_list_file(list);
  if (!list_text) return std::unexpected(list_text.error());
  auto secrets_text = write_secret_file(secrets);
  if (!secrets_text) return std::unexpected(secrets_text.error());
  if (list_text->size() > kMaxAccountsFileBytes || secrets_text->size() > kMaxAccountsFileBytes) return failure(kTooLarge);
  auto blob = protect_secrets(*secrets_text, ProtectDirection::Protect);
  std::fill(secrets_text->begin(), secrets_text->end(), '\0');
  if (!blob) return std::unexpected(blob.error());
  if (blob->size() > kMaxAccountsFileBytes) return failure("Зашифрованный файл аккаунтов слишком большой");
  if (auto placed = write_accounts_journal(folder, *list_text, *blob); !placed) return placed;
  return replay_accounts_journal(folder);
}

// What a change refused before it loaded tells: the words a save's refusal is told in, and
// the kind of the store's refusal.
StoreFailure change_refused(LockRefused refusal) {
  if (refusal.read_only()) return StoreFailure(std::string(kReadOnlySave), refusal.kind);
  return StoreFailure(std::move(refusal.text), refusal.kind);
}

}  // namespace

StoreReading read_accounts_store(const fs::path& folder, AccountsReport report) {
  const bool tell = report == AccountsReport::Take;
  auto unread = [](std::string cause) {
    return StoreReading{std::nullopt, StoreNotice{StoreNoticeKind::Unread, std::move(cause)}};
  };
  auto folder_entry = entry_at(folder);
  if (!folder_entry) return unread(std::move(folder_entry.error()));
  if (!*folder_entry) return StoreReading{new_accounts_store(), std::nullopt};
  auto lock = take_store_lock(folder);
  if (!lock && lock.error().read_only()) {
    auto settled = settle_store(folder, false);
    if (!settled) return unread(std::move(settled.error()));
    StoreReading reading{std::move(settled->store), std::nullopt};
    if (tell && read_only_told().first_time(folder)) {
      reading.notice = settled->unrepaired
                           ? StoreNotice{StoreNoticeKind::Unrepaired, std::move(*settled->unrepaired)}
                           : StoreNotice{StoreNoticeKind::ReadOnly, {}};
    }
    return reading;
  }
  if (!lock && lock.error().kind == StoreNoticeKind::Busy) {
    return StoreReading{std::nullopt, StoreNotice{StoreNoticeKind::Busy, std::move(lock.error().text)}};
  }
  if (!lock) return unread(std::move(lock.error().text));
  read_only_told().forget(folder);
  auto settled = settle_store(folder);
  if (!settled) return unread(std::move(settled.error()));
  StoreReading reading{std::move(settled->store), std::nullopt};
  if (tell) {
    if (auto damage = take_report(folder)) reading.notice = StoreNotice{StoreNoticeKind::Damage, std::move(*damage)};
  }
  return reading;
}

StoreResult StoreReading::result() && {
  if (store) return std::move(*store);
  std::optional<StoreNoticeKind> refusal;
  if (notice && notice->kind == StoreNoticeKind::Busy) refusal = StoreNoticeKind::Busy;
  return std::unexpected(StoreFailure(notice ? std::move(notice->cause) : std::string(), refusal));
}

StoreLockWait::StoreLockWait(std::chrono::milliseconds wait, const std::atomic<bool>* give_up,
                             std::function<void()> on_taken)
    : previous_(scoped_lock_wait), previous_give_up_(scoped_give_up), on_taken_(std::move(on_taken)),
      previous_on_taken_(scoped_on_taken) {
  scoped_lock_wait = wait;
  scoped_give_up = give_up;
  scoped_on_taken = &on_taken_;
}

StoreLockWait::~StoreLockWait() {
  scoped_lock_wait = previous_;
  scoped_give_up = previous_give_up_;
  scoped_on_taken = previous_on_taken_;
}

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

std::expected<void, std::string> write_store_file(const fs::path& target, std::string_view bytes) {
  return replace_whole_file(target, bytes, kStoreFileMode, TemporaryName::PerWriter);
}

std::expected<void, std::string> replay_accounts_journal(const fs::path& folder) {
  auto finished = finish_journal(folder, false);
  if (!finished) return std::unexpected(finished.error());
  return {};
}

std::expected<void, std::string> write_accounts_journal(const fs::path& folder, std::string_view list,
                                                        std::string_view protected_secrets) {
  if (auto replayed = replay_accounts_journal(folder); !replayed) return replayed;
  const std::string journal = write_transaction(Transaction{1, std::string(list), std::string(protected_secrets)});
  return write_store_file(folder / kJournalFileName, journal);
}

std::expected<void, std::string> save_accounts_store(const fs::path& folder, const AccountsStore& store) {
  auto lock = take_store_lock(folder);
  if (!lock) return std::unexpected(change_refused(std::move(lock.error())).text);
  read_only_told().forget(folder);
  // What is in place is evidence too: a save never writes over a pair it has not examined.
  auto settled = settle_store(folder);
  if (!settled) return std::unexpected(settled.error());
  return save_unlocked(folder, store, settled->known);
}

std::expected<AccountsStore, std::string> load_accounts_store(const fs::path& folder, AccountsReport report) {
  StoreReading reading = read_accounts_store(folder, report);
  if (!reading.notice) return std::move(*reading.store);
  switch (reading.notice->kind) {
    // Told once, as the load's failure: nothing can be repaired or saved here.
    case StoreNoticeKind::ReadOnly:
    case StoreNoticeKind::Unrepaired:
      return std::unexpected(std::string(kReadOnlyFolder));
    case StoreNoticeKind::Damage:
    case StoreNoticeKind::Busy:
    case StoreNoticeKind::Unread:
      break;
  }
  return std::unexpected(std::move(reading.notice->cause));
}

StoreResult change_accounts_store(const fs::path& folder,
                                  const std::function<std::expected<void, std::string>(AccountsStore&)>& change) {
  auto lock = take_store_lock(folder);
  if (!lock) return std::unexpected(change_refused(std::move(lock.error())));
  read_only_told().forget(folder);
  auto settled = settle_store(folder);
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (auto changed = change(settled->store); !changed) return std::unexpected(changed.error());
  if (auto saved = save_unlocked(folder, settled->store, settled->known); !saved) return std::unexpected(saved.error());
  return std::move(settled->store);
}

std::optional<std::string> take_accounts_report(const fs::path& folder) {
  auto folder_entry = entry_at(folder);
  if (!folder_entry || !*folder_entry) return std::nullopt;
  auto lock = take_store_lock(folder);
  if (!lock) return std::nullopt;
  return take_report(folder);
}

}  // namespace mirval::accounts
