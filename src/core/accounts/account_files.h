#pragma once

// The JSON forms of the account store's files: "accounts.json" (`ListFile`), the clear
// text inside "secrets.bin" (`SecretFile`) and the commit journal (`Transaction`).
// Writers emit compact UTF-8 with the keys in a fixed order; readers take the keys in any
// order, skip unknown keys, and refuse repeated keys, missing required keys, values of the
// wrong type and trailing data.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/accounts_store.h"

namespace mirval::accounts {

struct ListFile {
  std::uint32_t version = 1;
  std::vector<StoredTab> tabs;            // absent: empty
  std::vector<PublicAccount> accounts;    // required
  std::vector<StoredBind> keybinds;       // absent: empty
  std::string default_server = std::string(kDefaultServer);
  std::vector<StoredShortcut> shortcuts;  // absent: empty
  bool operator==(const ListFile&) const = default;
};

struct SecretFile {
  std::uint32_t version = 1;
  std::vector<Secret> passwords;  // one per account, in the order of the accounts
  bool operator==(const SecretFile&) const = default;
};

// The commit journal: the exact bytes of the new "accounts.json" and "secrets.bin".
struct Transaction {
  std::uint32_t version = 1;
  std::string list;
  std::string protected_secrets;
  bool operator==(const Transaction&) const = default;
};

// The reader's error texts describe the fault (and never quote a value of a secrets file).
std::expected<ListFile, std::string> parse_list_file(std::string_view text);
std::expected<SecretFile, std::string> parse_secret_file(std::string_view text);
// Streams the byte arrays straight into the record: a 12 MiB journal is never built as a
// document of millions of numbers.
std::expected<Transaction, std::string> parse_transaction(std::string_view text);

// The writers fail only for text that is not valid UTF-8.
std::expected<std::string, std::string> write_list_file(const ListFile& file);
std::expected<std::string, std::string> write_secret_file(const SecretFile& file);
std::string write_transaction(const Transaction& transaction);

}  // namespace mirval::accounts
