/*
 * Takes a bundle from one descriptor, has it checked and stored under the data folder, and answers
 * on the other descriptor with a JSON line of identity. The answer is sent only after the store
 * succeeded, so a reader of it may rely on the pending file being in place.
 */
#include "core/migration/migration_receiver.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/common/data_folder.h"
#include "core/common/strict_json.h"
#include "core/common/text_failure.h"
#include "core/common/unicode.h"
#include "core/migration/migration_files.h"
#include "platform/core_dump.h"
#include "platform/executable_path.h"

namespace mirval::migration {
namespace {


// Reads to the end of input, but at most `limit` bytes.
std::expected<std::string, std::string> read_input(int input, std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  // Ends at the end of input or at a full buffer, whichever comes first, so an oversized input is
  // not read to its end.
  while (filled < limit) {
    const ssize_t got = ::read(input, bytes.data() + filled, limit - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fill(bytes.begin(), bytes.end(), '\0');
      return fail("Не удалось прочитать перенос");
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

bool write_all(int output, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(output, text.data(), text.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A pipe may take only part of the text: if 50 of 120 bytes went out, the next round offers
    // the remaining 70.
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace

std::string migration_acknowledgement(std::string_view nonce, unsigned long pid, std::string_view executable) {
  Json reply = Json::object();
  reply["version"] = 1;
  reply["nonce"] = std::string(nonce);
  reply["pid"] = pid;
  reply["executable"] = std::string(executable);
  return to_compact_json(reply);
}

std::expected<void, std::string> receive_legacy_migration(const std::string& nonce, int input, int output) {
  platform::keep_secrets_out_of_core_dumps();  // the bundle holds the older launcher's passwords in clear
  auto received = read_input(input, kMaxReceivedBytes);
  if (!received) return std::unexpected(received.error());
  auto data = data_dir();
  if (!data) {
    std::fill(received->begin(), received->end(), '\0');
    return fail("Недоступен профиль Korund");
  }
  auto stored = store_migration_bundle(*data, *received, nonce);
  // Cleared before the result is looked at, so a refused bundle is wiped as well as a stored one.
  std::fill(received->begin(), received->end(), '\0');
  // The empty assembly claims to read the buffer, which keeps the compiler from dropping the fill
  // above as a dead store.
  asm volatile("" : : "r"(received->data()) : "memory");
  if (!stored) return std::unexpected(stored.error());

  auto executable = platform::current_executable_path();
  // JSON text must be UTF-8, so a path in another encoding is refused. The bundle is already
  // stored by now, and an error from here on leaves it pending for the next start.
  if (!executable || !is_valid_utf8(executable->string())) return fail("Не найден EXE Korund");
  const std::string reply =
      migration_acknowledgement(nonce, static_cast<unsigned long>(::getpid()), executable->string());
  if (!write_all(output, reply)) return fail("Не удалось подтвердить перенос");
  return {};
}

}  // namespace mirval::migration
