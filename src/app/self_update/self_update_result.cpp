/*
 * Turns the status message left by an earlier self-update into one line of text for the user. The
 * path comes from the data folder, a bounded read fetches the bytes, and the shared message parser
 * decides what they mean. Each failure along the way ends in no notice instead of an error.
 */
#include "app/self_update/self_update_result.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/common/data_folder.h"
#include "core/self_update/status_message.h"

namespace mirval::app {
namespace {

constexpr std::string_view kResultFile = "self-update-result.json";
constexpr std::string_view kUpdated = "Лаунчер обновлён до ";
constexpr std::string_view kPreviousFailed = "Предыдущее самообновление завершилось ошибкой: ";

// At most `limit` bytes of the file; nothing when it cannot be opened or read.
std::optional<std::string> read_head(const std::filesystem::path& path, std::size_t limit) {
  // Close-on-exec keeps the descriptor out of processes the launcher may start meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes(limit, '\0');
  std::size_t have = 0;
  // A read may return fewer bytes than asked for or be interrupted by a signal, so it is repeated
  // until the limit or the end of the file.
  while (have < limit) {
    const ssize_t got = ::read(fd, bytes.data() + have, limit - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  ::close(fd);
  bytes.resize(have);
  return bytes;
}

}  // namespace

std::expected<std::filesystem::path, std::string> self_update_result_path() {
  auto folder = data_dir();
  if (!folder) return std::unexpected(folder.error());
  return *folder / kResultFile;
}

std::string updated_notice(std::string_view version) { return std::string(kUpdated) + std::string(version); }

std::optional<std::string> read_self_update_result(std::string_view own_version, bool started_by_updater) {
  if (started_by_updater) return std::nullopt;
  auto path = self_update_result_path();
  if (!path) return std::nullopt;
  // One byte beyond the maximum is requested to tell a full file from an oversized one: with a
  // maximum of 4096, a file of 4096 bytes passes, while one of 5000 yields 4097 and is refused
  // unparsed.
  auto bytes = read_head(*path, kMaxStatusLineBytes + 1);
  if (!bytes || bytes->size() > kMaxStatusLineBytes) return std::nullopt;
  auto message = parse_message(*bytes);
  if (!message) return std::nullopt;
  if (auto* completed = std::get_if<Message::Completed>(&message->value)) {
    if (completed->version == own_version) return std::nullopt;
    return updated_notice(completed->version);
  }
  if (auto* error = std::get_if<Message::Error>(&message->value)) return std::string(kPreviousFailed) + error->message;
  return std::nullopt;
}

}  // namespace mirval::app
