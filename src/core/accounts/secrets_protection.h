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

}  // namespace mirval::accounts
