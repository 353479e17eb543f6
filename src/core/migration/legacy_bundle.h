#pragma once

// The document in which the older Electron launcher's accounts, lists, key bindings, list
// shortcuts and settings reach this launcher, its strict reader and its conversion into an
// account store and settings. Everything here is pure: no files, no logging. Passwords
// pass through memory only.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <optional>

#include "core/accounts/accounts_store.h"
#include "core/common/strict_json.h"
#include "core/settings/settings_store.h"

namespace mirval::migration {

// The one text of every refusal; the reader's own causes never reach anyone.
inline constexpr std::string_view kBundleRefused = "Данные Electron повреждены или не поддерживаются; перенос не выполнен";
// The older product's identifier, written by the bridge script and compared byte for byte.
inline constexpr std::string_view kLegacyAppId = "mirval-electron-launcher";
// The largest document read; tested before parsing.
inline constexpr std::size_t kMaxBundleBytes = 900'000;
// The longest game folder the bundle may name.
inline constexpr std::size_t kMaxGamePathBytes = 32'760;

struct LegacyImport {
  accounts::AccountsStore store;
  settings::LauncherSettings settings;
  // Key bindings left out because their combination could not be read.
  std::uint64_t unsupported_hotkeys = 0;
};

// Converts the raw bundle. With an expected nonce, the bundle's own must equal it byte for
// byte (letter case counts).
std::expected<LegacyImport, std::string> convert_legacy_bundle(std::string_view bytes,
                                                               const std::optional<std::string>& expected_nonce);

// The text id the store keeps for an identifier the older launcher wrote: a string as it
// is, an integer below 2^53 as decimal; 1 to 128 bytes without control characters, "/"
// or "\".
std::expected<std::string, std::string> normalize_legacy_id(const Json& id);

// Whether two stores hold the same data: accounts and key bindings in any order, lists and
// shortcut entries in their order, the same default server. Launch times do not count.
bool account_stores_match(const accounts::AccountsStore& a, const accounts::AccountsStore& b);

}  // namespace mirval::migration
