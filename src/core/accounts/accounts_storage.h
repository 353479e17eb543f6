#pragma once

// Moving the account store between memory and its files in the accounts folder:
// "accounts.json" (everything but the passwords), "secrets.bin" (the passwords, protected
// for the current user) and the commit journal "accounts.commit.json". A save writes both
// new files as bytes into one journal, moves the journal into place in one step, and then
// copies the bytes onto the data files; any later load or save first finishes a journal
// that an interruption left behind. The store keeps no state; a load that repairs damage
// takes the store's lock, since the launcher and the migration receiver may load at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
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
// Waiters for the lock queue here first (see the lock).
inline constexpr std::string_view kLockGateFileName = "accounts.lock.gate";
// How long an operation waits for the lock before it gives up with `kStoreBusy`.
inline constexpr std::chrono::milliseconds kStoreLockWait{10'000};
inline constexpr std::string_view kStoreBusy = "Аккаунты заняты другим процессом";

// For as long as it lives, every load, change, save and report this thread makes waits at
// most `wait` for the store's lock instead of `kStoreLockWait`: the one way a caller sets the
// wait, through every operation it calls. A caller that must tell the player the store is
// busy tries first with a short wait.
// A wait may also be cut short: once `give_up` is raised (from any thread), a wait for the
// lock ends at once as one past its time would. Work that already holds the lock goes on.
// `on_taken`, when given, runs on this thread each time the lock is taken, before anything
// is read or written under it.
class StoreLockWait {
 public:
  explicit StoreLockWait(std::chrono::milliseconds wait, const std::atomic<bool>* give_up = nullptr,
                         std::function<void()> on_taken = {});
  ~StoreLockWait();
  StoreLockWait(const StoreLockWait&) = delete;
  StoreLockWait& operator=(const StoreLockWait&) = delete;

 private:
  std::chrono::milliseconds previous_;
  const std::atomic<bool>* previous_give_up_;
  std::function<void()> on_taken_;
  const std::function<void()>* previous_on_taken_;
};

// Whether a load hands a pending damage report to its caller (and so uses it up), or leaves
// it for the load whose caller tells the player (the start-up migration loads before the
// launcher does).
enum class AccountsReport { Take, Keep };

// The store as every file of the accounts folder shows it. Every load and every writer
// holds the store's lock ("accounts.lock"), so no load meets a journal another process is
// writing. Under it, one examination decides: a journal a writer left is committed when it
// checks out and set aside otherwise; the records are the list's (the newest kept list that
// parses when the list is gone or unreadable) that keep the field rules, an id repeated
// breaking them; every account takes the newest password that opens under the key at hand,
// from "secrets.bin", a kept secrets file or a kept journal. Every saved password carries
// the time it was set, in the secrets and in the list: an account whose list says its
// password was set later than any password that opens here had it changed under another
// key (or lost) and waits for it. An account may have an empty password: it waits for its
// password. Absent files give the default store. A lock still held after the wait
// (`StoreLockWait`) fails the load with `kStoreBusy` (a caller that must not be held waits less).
//
// Damage is never a dead end and never throws away what could be read. What cannot be used
// in place (a file that does not parse, breaks a rule, has another version, is over the
// size limit, does not open under the key, or is a link or a folder) is set aside once as
// "{name}.bad-{ns}" (the directory entry is renamed, never followed), after its report
// ("accounts.report.txt") is written; the store is saved, and the report is handed out once,
// as the failure of the first load that finds it. It is written when records were lost, a
// journal went aside, or an account still waits for a password that damage took. A kept
// file is retired once the saved store holds everything readable in it or something newer;
// at most three of each kind stay. A fault that may pass (a failed read) sets nothing aside.
std::expected<AccountsStore, std::string> load_accounts_store(const std::filesystem::path& folder,
                                                              AccountsReport report = AccountsReport::Take);

// Writes the store through the journal, under the store's lock, after examining what is in
// place as a load does (so nothing readable there is written over). On success both data
// files hold it and no journal remains; before the journal is in place a failure leaves the
// previous pair untouched.
std::expected<void, std::string> save_accounts_store(const std::filesystem::path& folder, const AccountsStore& store);

// What a reading of the store has to tell its player, beside the store or in its place.
enum class StoreNoticeKind {
  Damage,      // damage was met and repaired (the store is read); `cause` says what it was
  Unrepaired,  // damage stands in a folder that refuses writing: read as it stands, nothing repaired
  ReadOnly,    // the folder refuses writing: read as it stands, nothing can be saved there
  Busy,        // another process holds the store: not read
  Unread,      // a fault kept the store from being read; `cause` says which
};
struct StoreNotice {
  StoreNoticeKind kind;
  std::string cause;
  bool operator==(const StoreNotice&) const = default;
};
// Why a change did not land: its words, and, when the store itself refused it (another
// process held it past the wait, or its folder refuses writing), the kind of that refusal,
// for the caller to tell as the store's notice of that kind. A change's own refusals (a
// login taken, a list missing) and faults that may pass carry no kind.
struct StoreFailure {
  // Implicit from the words, so that a change's own refusals are written as texts.
  StoreFailure(std::string words, std::optional<StoreNoticeKind> kind = std::nullopt)
      : text(std::move(words)), refusal(kind) {}
  std::string text;
  std::optional<StoreNoticeKind> refusal;
  bool operator==(std::string_view words) const { return text == words; }
  friend std::ostream& operator<<(std::ostream& out, const StoreFailure& failure) { return out << failure.text; }
};
// What a change of the store hands back: the store it saved, or why it did not land.
using StoreResult = std::expected<AccountsStore, StoreFailure>;

// Loads, changes and saves under one hold of the store's lock, so that a change made by
// another process meanwhile is never written over. Damage its load meets is repaired as any
// load repairs it, and the change goes on; the report stays for `take_accounts_report`.
StoreResult change_accounts_store(
    const std::filesystem::path& folder, const std::function<std::expected<void, std::string>(AccountsStore&)>& change);

// Hands out a pending damage report once (and uses it up): for the caller of a change, whose
// load may have been the one that met the damage.
std::optional<std::string> take_accounts_report(const std::filesystem::path& folder);

struct StoreReading {
  std::optional<AccountsStore> store;  // absent only beside a Busy or Unread notice
  std::optional<StoreNotice> notice;
  // The store read, or why none was, a store another process holds being the store's refusal.
  StoreResult result() &&;
};
// The load of a reader that tells the player: the store together with what there is to tell
// of it, each event once (a report is used up; a read-only folder is told at its first
// reading, until it is writable again). A folder that refuses writing is read as it stands,
// and damage in it is told as damage nothing could repair. With `AccountsReport::Keep`
// nothing is handed out: the notice is only ever Busy or Unread, in place of the store.
StoreReading read_accounts_store(const std::filesystem::path& folder, AccountsReport report = AccountsReport::Take);

// The steps, for the store's own use and for tests that build interrupted states.

// Finishes an earlier journal, then places a new one holding both files' bytes.
std::expected<void, std::string> write_accounts_journal(const std::filesystem::path& folder, std::string_view list,
                                                        std::string_view protected_secrets);
// Finishes a journal: one that checks out is copied onto "secrets.bin" and then
// "accounts.json" and deleted; one that never can be is set aside with its report. No
// journal: nothing to do. Fails only for a fault that may pass. The caller holds the lock.
std::expected<void, std::string> replay_accounts_journal(const std::filesystem::path& folder);
// A whole account file of at most 1 MiB.
std::expected<std::string, std::string> read_accounts_file(const std::filesystem::path& path);
// Writes `bytes` to a temporary file of this writer's own, flushes it, and moves it over the target.
std::expected<void, std::string> write_store_file(const std::filesystem::path& target, std::string_view bytes);
// The lists of a loaded store: the main list first (renamed by a valid "main" entry), then
// the file's lists with valid, unclaimed ids and trimmed, unused names.
std::vector<StoredTab> normalize_tabs(const std::vector<StoredTab>& file_tabs);

}  // namespace mirval::accounts
