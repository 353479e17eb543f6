#pragma once

// The player's account store in memory: accounts with their passwords, the account lists
// ("tabs"), the key bindings, the per-list shortcuts and the default server.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mirval::accounts {

// The built-in list; it always comes first and cannot be deleted.
inline constexpr std::string_view kMainTabId = "main";
inline constexpr std::string_view kMainTabName = "Основной";
inline constexpr std::string_view kDefaultServer = "2";
// Comments hold at most this many characters (Unicode scalar values).
inline constexpr std::size_t kMaxCommentChars = 18;
// List names hold 1 to this many characters after trimming.
inline constexpr std::size_t kMaxTabNameChars = 24;

struct StoredAccount {
  std::string id;
  std::string login;
  std::string server;  // "1", "2" or "26"
  std::string comment;
  std::string tab_id;
  std::string password;  // in clear, in memory only
  bool favorite = false;
  bool operator==(const StoredAccount&) const = default;
};

struct StoredTab {
  std::string id;
  std::string name;
  bool operator==(const StoredTab&) const = default;
};

// A key combination (normalised text) that starts the account `id`.
struct StoredBind {
  std::string id;
  std::string combo;
  bool operator==(const StoredBind&) const = default;
};

struct StoredShortcut {
  std::string tab_id;
  std::vector<std::string> account_ids;
  bool operator==(const StoredShortcut&) const = default;
};

// An account as "accounts.json" holds it: everything but the password.
struct PublicAccount {
  std::string id;
  std::string login;
  std::string server;  // may be empty: the account then takes the default server
  std::string comment;
  bool favorite = false;
  std::string tab_id = std::string(kMainTabId);
  // When the account's password was last set, in nanoseconds since the UNIX epoch (0:
  // unknown). The list is readable under any key, so this tells a load under one key that
  // the password its secrets hold was replaced under another.
  std::uint64_t password_set = 0;
  bool operator==(const PublicAccount&) const = default;
};

struct Secret {
  std::string id;
  std::string password;
  std::uint64_t password_set = 0;  // as in the account's list record when both were saved
  bool operator==(const Secret&) const = default;
};

struct AccountsStore {
  std::vector<StoredAccount> accounts;  // favourites first
  std::vector<StoredTab> tabs{StoredTab{std::string(kMainTabId), std::string(kMainTabName)}};
  std::vector<StoredBind> keybinds;
  std::string default_server = std::string(kDefaultServer);
  // Tab id -> the accounts pinned to that list. Ordered by tab id so that a save writes the
  // same bytes for the same store.
  std::map<std::string, std::vector<std::string>> shortcuts;
  // Account id -> time of its last game start, ms since the UNIX epoch. Memory only.
  std::map<std::string, std::uint64_t> launch_times;
  bool operator==(const AccountsStore&) const = default;
};

// An account whose password could not be read (or was never given) waits for it: it is
// marked on its row and cannot start until the player enters one in the editor.
inline bool waits_for_password(const StoredAccount& account) { return account.password.empty(); }

// The default store: the main list alone, default server "2", nothing else.
AccountsStore new_accounts_store();

// A new id for an account or a list: nanoseconds since the UNIX epoch in lower-case
// hexadecimal, "-", and a process-wide counter in lower-case hexadecimal. Two calls never
// give the same id within one run, even in the same nanosecond.
std::string new_account_id();

// The server id itself when it is "1", "2", "26" or empty (not set yet), otherwise
// "Неизвестный сервер аккаунта".
std::expected<std::string, std::string> check_account_server(std::string_view server);

// The field rules of an account as a file holds it, in order: the server check, then a
// non-empty id and login, a comment of at most 18 characters and an id without NUL, "/"
// and "\" ("Повреждён список аккаунтов, требуется диагностика").
std::expected<void, std::string> check_public_account(const PublicAccount& account);

}  // namespace mirval::accounts
