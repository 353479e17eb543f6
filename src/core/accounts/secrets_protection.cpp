/*
 * Seals and opens byte strings through the platform's data protection. Both public calls pass
 * through run_protection, which checks the size, asks the system and words the failure;
 * open_secrets returns its whole error, while protect_secrets keeps the text and drops the flag.
 */
#include "core/accounts/secrets_protection.h"

#include "platform/data_protection.h"

namespace mirval::accounts {
namespace {

std::expected<std::string, UnopenedSecrets> run_protection(std::string_view bytes, ProtectDirection direction) {
  if (bytes.size() > kMaxAccountsFileBytes) {
    return std::unexpected(UnopenedSecrets{"Файл аккаунтов слишком большой", false});
  }
  const bool opening = direction == ProtectDirection::Unprotect;
  auto result = opening ? platform::unprotect_data(bytes) : platform::protect_data(bytes);
  if (!result) {
    return std::unexpected(UnopenedSecrets{"DPAPI: " + platform::protection_error_text(result.error()),
                                           opening && platform::blob_cannot_be_opened(result.error())});
  }
  // An empty result is a failure in both directions, but it marks the blob as unreadable for good
  // just when opening.
  if (result->empty()) return std::unexpected(UnopenedSecrets{"DPAPI вернул пустой буфер", opening});
  return std::move(*result);
}

}  // namespace

std::expected<std::string, UnopenedSecrets> open_secrets(std::string_view blob) {
  return run_protection(blob, ProtectDirection::Unprotect);
}

std::expected<std::string, std::string> protect_secrets(std::string_view bytes, ProtectDirection direction) {
  auto result = run_protection(bytes, direction);
  if (!result) return std::unexpected(std::move(result.error().text));
  return std::move(*result);
}

}  // namespace mirval::accounts
