/*
 * Supplies the default store, makes ids and checks account records against the field rules,
 * reading and writing no files.
 */
#include "core/accounts/accounts_store.h"

#include <atomic>

#include <fmt/format.h>

#include "core/common/unicode.h"
#include "platform/file_system.h"

namespace mirval::accounts {

AccountsStore new_accounts_store() { return AccountsStore{}; }

std::string new_account_id() {
  static std::atomic<std::uint64_t> counter{0};
  const std::int64_t now = platform::now_unix_ns();
  // A clock before the epoch counts as 0, so the id then rests on the counter alone, as in "0-3".
  const auto nanoseconds = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  return fmt::format("{:x}-{:x}", nanoseconds, counter.fetch_add(1, std::memory_order_relaxed));
}

std::expected<std::string, std::string> check_account_server(std::string_view server) {
  if (server.empty() || server == "1" || server == "2" || server == "26") return std::string(server);
  return std::unexpected(std::string("Неизвестный сервер аккаунта"));
}

std::expected<void, std::string> check_public_account(const PublicAccount& account) {
  if (auto server = check_account_server(account.server); !server) return std::unexpected(server.error());
  // The explicit length 3 keeps the leading NUL in the set; without it the literal would end there
  // and the set would be empty.
  const bool id_ok = !account.id.empty() && account.id.find_first_of(std::string_view("\0/\\", 3)) == std::string::npos;
  if (!id_ok || account.login.empty() || code_point_count(account.comment) > kMaxCommentChars) {
    return std::unexpected(std::string("Повреждён список аккаунтов, требуется диагностика"));
  }
  return {};
}

}  // namespace mirval::accounts
