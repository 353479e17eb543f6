/*
 * Lets a freshly started launcher confirm to the updater that it runs. The command line is turned
 * into a handshake of file path and nonce; write_update_ack then checks where that file would lie
 * and writes a JSON record with the nonce, its process id and its executable path.
 * parse_acknowledgement is the reading counterpart of that record. The handshake parser checks
 * only the nonce's form, so the path is judged later, when the record is written.
 */
#include "core/self_update/update_ack.h"

#include <unistd.h>

#include <limits>

#include "core/common/hex_digest.h"
#include "core/common/strict_json.h"
#include "core/common/unicode.h"
#include "platform/executable_path.h"
#include "platform/file.h"
#include "platform/file_system.h"

namespace mirval {

namespace {

using platform::io_failure;

constexpr std::string_view kAttemptPrefix = ".update-attempt-";
// The three location checks share this text, so the message does not tell whether the file name,
// the parent folder or the folder's prefix was wrong.
constexpr std::string_view kNotBeside = "Handshake directory is not beside this executable";

}  // namespace

bool is_update_attempt_dir(std::string_view name) { return name.starts_with(kAttemptPrefix); }

std::expected<std::string, std::string> write_acknowledgement_json(const Acknowledgement& ack) {
  const std::string& executable = ack.executable.native();
  // JSON text has to be UTF-8 while a POSIX path may hold arbitrary bytes, so such a path is
  // refused with a text of its own.
  if (!is_valid_utf8(executable)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  Json record = Json::object();
  record["version"] = ack.version;
  record["nonce"] = ack.nonce;
  record["pid"] = ack.pid;
  record["executable"] = executable;
  return to_compact_json(record);
}

std::expected<Acknowledgement, std::string> parse_acknowledgement(std::string_view text) {
  auto json = parse_strict_json(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) return std::unexpected(std::string("acknowledgement is not an object"));
  auto version = require_u64(*json, "version");
  if (!version) return std::unexpected(version.error());
  auto nonce = require_string(*json, "nonce");
  if (!nonce) return std::unexpected(nonce.error());
  auto pid = require_u64(*json, "pid");
  if (!pid) return std::unexpected(pid.error());
  auto executable = require_string(*json, "executable");
  if (!executable) return std::unexpected(executable.error());
  // The numbers are read as 64 bits and bounded before narrowing: 4294967295 is accepted, while
  // 4294967296 would otherwise turn into 0. The version is limited only in range here; its value
  // is not compared with 1.
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  if (*version > kMax32) return std::unexpected(std::string("\"version\" is out of range"));
  if (*pid > kMax32) return std::unexpected(std::string("\"pid\" is out of range"));
  return Acknowledgement{static_cast<std::uint32_t>(*version), std::move(*nonce), static_cast<std::uint32_t>(*pid),
                         std::filesystem::path(std::move(*executable))};
}

std::expected<std::optional<StartupHandshake>, std::string> parse_startup_handshake(std::span<const std::string> args) {
  constexpr std::string_view kPathOption = "--handshake-file=";
  constexpr std::string_view kNonceOption = "--handshake-nonce=";
  // Optionals keep "not given" apart from "given but empty": "--handshake-file=" counts as a path,
  // and a second one is a duplicate.
  std::optional<std::string> path;
  std::optional<std::string> nonce;
  for (const std::string& arg : args) {
    // A skipped argument counts as not given, so a path that is not UTF-8 next to a proper nonce
    // ends as an incomplete handshake.
    if (!is_valid_utf8(arg)) continue;
    if (arg.starts_with(kPathOption)) {
      if (path) return std::unexpected(std::string("Duplicate handshake path"));
      path = arg.substr(kPathOption.size());
    } else if (arg.starts_with(kNonceOption)) {
      if (nonce) return std::unexpected(std::string("Duplicate handshake nonce"));
      nonce = arg.substr(kNonceOption.size());
    }
  }
  // Neither option means an ordinary start. Just one of them is an error, so that a broken
  // handshake is not mistaken for an ordinary start.
  if (!path && !nonce) return std::nullopt;
  if (!path || !nonce || !is_hex_digits(*nonce, 32)) {
    return std::unexpected(std::string("Incomplete or invalid startup handshake"));
  }
  return StartupHandshake{std::filesystem::path(std::move(*path)), std::move(*nonce)};
}

std::expected<void, std::string> write_update_ack(const StartupHandshake& handshake) {
  auto exe = platform::current_executable_path();
  if (!exe) return io_failure(exe.error());
  std::filesystem::path attempt = handshake.file.parent_path();
  // A bare "ready.json" has no parent, so the folder must be spelled out in the argument.
  if (attempt.empty()) return std::unexpected(std::string("Missing attempt directory"));
  auto canonical_attempt = platform::canonical_path(attempt);
  if (!canonical_attempt) return io_failure(canonical_attempt.error());
  // The file's own name as handed over; the folder checks use the resolved folder, so a
  // link to an attempt folder beside another copy of the launcher is refused.
  if (handshake.file.filename() != "ready.json") return std::unexpected(std::string(kNotBeside));
  // The attempt folder must share its parent with the executable: for "/opt/app/launcher" a file
  // "/opt/app/.update-attempt-7/ready.json" fits, while one in "/tmp/.update-attempt-7" does not.
  if (!platform::same_path_components(canonical_attempt->parent_path(), exe->parent_path())) {
    return std::unexpected(std::string(kNotBeside));
  }
  // The prefix is tested on the resolved name, so a link that merely bears such a name does not
  // pass.
  if (!is_update_attempt_dir(canonical_attempt->filename().native())) return std::unexpected(std::string(kNotBeside));

  // The nonce is returned as received, letter case included, so that the record can be matched to
  // the handshake that asked for it.
  Acknowledgement ack{1, handshake.nonce, static_cast<std::uint32_t>(::getpid()), *exe};
  platform::OpenOptions options;
  options.read = false;
  options.write = true;
  // The record is meant for a file that does not exist yet, so an earlier "ready.json" is not to
  // be written over.
  options.create_new = true;
  auto file = platform::File::open(handshake.file, options);
  if (!file) return io_failure(file.error());
  auto json = write_acknowledgement_json(ack);
  if (!json) return std::unexpected(json.error());
  // Writing, flushing and closing are each checked, because a write error may show up only in a
  // later step. Success is returned only after all three.
  if (auto written = file->write_all(*json); !written) return io_failure(written.error());
  if (auto flushed = file->flush(); !flushed) return io_failure(flushed.error());
  if (auto closed = file->close(); !closed) return io_failure(closed.error());
  return {};
}

}  // namespace mirval
