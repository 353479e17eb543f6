#pragma once

// Receiver mode: another process (the bridge inside the older launcher) writes the bundle
// to standard input; it is checked, stored protected as "migration.pending" and answered
// with one compact JSON object on standard output.

#include <expected>
#include <string>
#include <string_view>

namespace mirval::migration {

// The most read from standard input: one byte over the bundle limit, so that a longer
// input is refused by the bundle check instead of being cut silently.
inline constexpr std::size_t kMaxReceivedBytes = 900'001;

// Receives the bundle for `nonce` (64 hexadecimal digits, already checked by the caller)
// from file descriptor `input`, stores it and writes the acknowledgement to `output`.
// Nothing on success; a Russian text otherwise.
std::expected<void, std::string> receive_legacy_migration(const std::string& nonce, int input = 0, int output = 1);

// The acknowledgement: {"version":1,"nonce":…,"pid":…,"executable":…}, compact.
std::string migration_acknowledgement(std::string_view nonce, unsigned long pid, std::string_view executable);

}  // namespace mirval::migration
