#pragma once

// The start-up acknowledgement: a launcher freshly installed by the updater proves that
// it came up by writing this record into "ready.json" in the updater's attempt folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirval {

// The hand-shake given on the launcher's command line by "--handshake-file=" and
// "--handshake-nonce=".
struct StartupHandshake {
  std::filesystem::path file;
  std::string nonce;
};

// Reads the hand-shake from the launcher's whole argument list (the program path first;
// arguments that are not UTF-8 are skipped): nothing when neither option is given, the
// hand-shake for a path (taken verbatim, possibly empty) with a nonce of exactly 32
// hexadecimal digits in either case. Fails with "Duplicate handshake path", "Duplicate
// handshake nonce" (even for equal values) or "Incomplete or invalid startup handshake".
std::expected<std::optional<StartupHandshake>, std::string> parse_startup_handshake(std::span<const std::string> args);

struct Acknowledgement {
  std::uint32_t version = 1;
  std::string nonce;
  std::uint32_t pid = 0;
  std::filesystem::path executable;
};

// The largest acknowledgement file either side accepts.
inline constexpr std::size_t kMaxAcknowledgementBytes = 4096;

// Writes the acknowledgement of the running launcher for `handshake`, after checking that
// the hand-shake file is "ready.json" in an attempt folder beside this executable. Gives
// the failure's text, which the caller reports before quitting.
std::expected<void, std::string> write_update_ack(const StartupHandshake& handshake);

// Compact JSON with the keys "version", "nonce", "pid", "executable" in that order.
std::expected<std::string, std::string> write_acknowledgement_json(const Acknowledgement& ack);

// Reads an acknowledgement: an object with the four keys (any order, other keys
// ignored, none twice), "version" and "pid" unsigned 32-bit integers, only white space
// after the object.
std::expected<Acknowledgement, std::string> parse_acknowledgement(std::string_view text);

// True when a folder name begins with ".update-attempt-" exactly.
bool is_update_attempt_dir(std::string_view name);

}  // namespace mirval
