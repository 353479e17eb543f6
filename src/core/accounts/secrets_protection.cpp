#include "core/accounts/secrets_protection.h"

#include "platform/data_protection.h"

namespace mirval::accounts {

std::expected<std::string, std::string> protect_secrets(std::string_view bytes, ProtectDirection direction) {
  if (bytes.size() > kMaxAccountsFileBytes) return std::unexpected(std::string("Файл аккаунтов слишком большой"));
  auto result = direction == ProtectDirection::Protect ? platform::protect_data(bytes) : platform::unprotect_data(bytes);
  if (!result) return std::unexpected("DPAPI: " + platform::protection_error_text(result.error()));
  if (result->empty()) return std::unexpected(std::string("DPAPI вернул пустой буфер"));
  return std::move(*result);
}

}  // namespace mirval::accounts
