#pragma once

// Moving the account store between memory and its files in the accounts folder:
// "accounts.json" (everything but the passwords), "secrets.bin" (the passwords, protected
// for the current user) and the commit journal "accounts.commit.json". A save writes both
// new files as bytes into one journal, moves the journal into place in one step, and then
// copies the bytes onto the data files; any later load or save first finishes a journal
// that an interruption left behind. The store keeps no state; a load that repairs damage
// takes the store's lock, since the launcher and the migration receiver may load at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/accounts_store.h"

namespace mirval::accounts {

// Neither a login nor a password may hold a NUL: the game's command line could not carry it.
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

inline constexpr std::string_view kListFileName = "accounts.json";
inline constexpr std::string_view kSecretsFileName = "secrets.bin";
inline constexpr std::string_view kJournalFileName = "accounts.commit.json";

inline constexpr std::uint64_t kMaxJournalBytes = 12'582'912;
inline constexpr std::size_t kMaxJournalListBytes = 1'048'576;
inline constexpr std::size_t kMaxJournalProtectedBytes = 1'052'672;

inline constexpr std::string_view kReportFileName = "accounts.report.txt";
inline constexpr std::string_view kLockFileName = "accounts.lock";

// Whether a load hands a pending damage report to its caller (and so uses it up), or leaves
// it for the load whose caller tells the player (the start-up migration loads before the
// launcher does).
enum class AccountsReport { Take, Keep };

// The store on disk, after finishing a leftover journal. Absent files give the default
// store; a store whose accounts lacked a server is saved at once with the default server
// filled in. An account may have an empty password: it waits for its password.
//
// Damage is never a dead end and never throws away what could be read. The load that meets
// it, under the store's lock ("accounts.lock"), copies the damaged files aside under one
// ".bad-{ns}" stamp, writes the report ("accounts.report.txt") and saves the repaired pair
// through the journal; the report is then handed out once, as the failure of the first load
// that finds it. A list that does not parse, has another version, is over the size limit or
// is missing beside "secrets.bin" leaves the default store; accounts breaking a field rule
// are left out and the others stay; secrets that cannot be opened (damaged, over the size
// limit, sealed under a key this user does not hold now), that do not parse, have another
// version or are missing, or that lack an account's password, leave the list with those
// accounts waiting for their password. At every load, accounts waiting for their password
// take it from the kept secrets files that open with the key at hand, newest first; a kept
// file that opened is retired once the store holding its passwords is saved. When every
// password came back, damage to the secrets alone is not reported. A fault that may pass
// (a failed read, a journal that does not commit) sets nothing aside.
std::expected<AccountsStore, std::string> load_accounts_store(const std::filesystem::path& folder,
                                                              AccountsReport report = AccountsReport::Take);

// Writes the store through the journal. On success both data files hold it and no journal
// remains; before the journal is in place a failure leaves the previous pair untouched.
std::expected<void, std::string> save_accounts_store(const std::filesystem::path& folder, const AccountsStore& store);

// The steps, for the store's own use and for tests that build interrupted states.

// Finishes an earlier journal, then places a new one holding both files' bytes.
std::expected<void, std::string> write_accounts_journal(const std::filesystem::path& folder, std::string_view list,
                                                        std::string_view protected_secrets);
// Validates a journal, copies its bytes onto "secrets.bin" and then "accounts.json", and
// deletes it. No journal: nothing to do. A journal that fails a check stays in place.
std::expected<void, std::string> replay_accounts_journal(const std::filesystem::path& folder);
// A whole account file of at most 1 MiB.
std::expected<std::string, std::string> read_accounts_file(const std::filesystem::path& path);
// Sets a damaged list file aside as "{name}.bad-{ns}" (the bytes read), copies
// "secrets.bin" beside it with the same stamp, and deletes the list; gives the new path
// of the list file.
std::expected<std::filesystem::path, std::string> quarantine_accounts_file(const std::filesystem::path& path,
                                                                           std::string_view bytes);
// Writes `bytes` to "{target stem}.tmp", flushes it, and moves it over the target.
std::expected<void, std::string> write_store_file(const std::filesystem::path& target, std::string_view bytes);
// The lists of a loaded store: the main list first (renamed by a valid "main" entry), then
// the file's lists with valid, unclaimed ids and trimmed, unused names.
std::vector<StoredTab> normalize_tabs(const std::vector<StoredTab>& file_tabs);

}  // namespace mirval::accounts
