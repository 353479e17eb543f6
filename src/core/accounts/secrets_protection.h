#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace mirval::accounts {

// Input limit of the data protection and of each account file.
inline constexpr std::size_t kMaxAccountsFileBytes = 1'048'576;

enum class ProtectDirection { Protect, Unprotect };

// Protects bytes for the current user, or opens bytes protected that way. Input over
// 1 MiB fails with "Файл аккаунтов слишком большой" before the system is asked; a failure
// of the system reads "DPAPI: " and the system's text with its code; an empty result
// reads "DPAPI вернул пустой буфер".
std::expected<std::string, std::string> protect_secrets(std::string_view bytes, ProtectDirection direction);

// A protected blob that could not be opened: the failure's text as `protect_secrets` gives
// it, and whether the blob can never be opened by this user (damaged, sealed under another
// user's key or under a key that was lost, or opening to nothing), as against a failure of
// the protection itself that may pass.
struct UnopenedSecrets {
  std::string text;
  bool unreadable = false;
};

// `protect_secrets` in the unprotect direction, telling the two kinds of failure apart.
std::expected<std::string, UnopenedSecrets> open_secrets(std::string_view blob);

}  // namespace mirval::accounts
