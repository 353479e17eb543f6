/*
 * Turns the older launcher's exported JSON bundle into an account store and settings, or refuses
 * it as a whole. The document's form is checked first; then tabs, accounts, key bindings and
 * shortcuts are converted in that order, because each stage checks its references against ids
 * gathered earlier. The result is assembled only after the last check, so a caller never receives
 * a partial import. The one tolerated defect is a key combination that cannot be read, which is
 * dropped and counted. account_stores_match compares two stores without regard to the order of
 * accounts and bindings.
 */
#include "core/migration/legacy_bundle.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/accounts/key_combo.h"
#include "core/common/hex_digest.h"
#include "core/common/unicode.h"
#include "core/migration/absolute_path.h"

namespace mirval::migration {
namespace {

using accounts::AccountsStore;
using accounts::StoredAccount;
using accounts::StoredBind;
using accounts::StoredTab;

// Every refusal looks the same to the caller.
std::unexpected<std::string> refused() { return std::unexpected(std::string(kBundleRefused)); }

// Above this, neighbouring integers can round to the same double, so two different ids could have
// become one.
constexpr std::uint64_t kLargestExactInteger = 9'007'199'254'740'991;  // 2^53 - 1
constexpr std::size_t kMaxIdBytes = 128;


bool is_hex64(std::string_view text) { return text.size() == 64 && std::ranges::all_of(text, is_hex_digit); }

bool is_server_id(std::string_view text) { return text == "1" || text == "2" || text == "26"; }

// The keys an object holds must all be among `allowed` (the reader already refused repeats).
bool has_only_keys(const Json& object, std::initializer_list<std::string_view> allowed) {
  // Refusing non-objects here lets callers look up fields straight afterwards.
  if (!object.is_object()) return false;
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(allowed, key) == allowed.end()) return false;
  }
  return true;
}

// A required string, or the fallback when the key is absent. Null is never a value.
std::optional<std::string> string_field(const Json& object, std::string_view key,
                                        std::optional<std::string> absent = std::nullopt) {
  // Without a fallback, an empty result means the key is missing or has the wrong type. With one,
  // it can only mean the wrong type.
  auto it = object.find(key);
  if (it == object.end()) return absent;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_field(const Json& object, std::string_view key, std::optional<bool> absent = std::nullopt) {
  auto it = object.find(key);
  if (it == object.end()) return absent;
  if (!it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// `ids` holds the id of each entry in `tabs`, so accounts and shortcuts can check their references
// without a search.
struct Lists {
  std::vector<StoredTab> tabs;
  std::unordered_set<std::string> ids;
};

std::expected<Lists, std::string> convert_tabs(const Json& tabs) {
  if (!tabs.is_array()) return refused();
  Lists lists;
  std::unordered_set<std::string> names;
  for (const Json& tab : tabs) {
    if (!has_only_keys(tab, {"id", "name"})) return refused();
    auto id_field = tab.find("id");
    auto name = string_field(tab, "name");
    if (id_field == tab.end() || !name) return refused();
    auto id = normalize_legacy_id(*id_field);
    if (!id) return refused();
    std::string trimmed(trim_white_space(*name));
    // The limit counts code points, not bytes, so a Cyrillic name may be as long as a Latin one.
    if (trimmed.empty() || code_point_count(trimmed) > accounts::kMaxTabNameChars || has_control_character(trimmed)) {
      return refused();
    }
    // Names are compared after trimming, so "A" and " A " collide. Both sets take copies, since
    // the strings are moved into the list next.
    if (!lists.ids.insert(*id).second || !names.insert(trimmed).second) return refused();
    lists.tabs.push_back(StoredTab{std::move(*id), std::move(trimmed)});
  }
  // The built-in list comes first, under its own name when the bundle has one.
  auto main = std::ranges::find(lists.tabs, accounts::kMainTabId, &StoredTab::id);
  if (main == lists.tabs.end()) {
    // The built-in list is about to be added under this name, and another tab already using it
    // would make the name ambiguous.
    if (names.contains(std::string(accounts::kMainTabName))) return refused();
    lists.tabs.insert(lists.tabs.begin(),
                      StoredTab{std::string(accounts::kMainTabId), std::string(accounts::kMainTabName)});
    lists.ids.insert(std::string(accounts::kMainTabId));
  } else {
    // Brings the built-in list to the front and keeps the others in order: [a, main, b] becomes
    // [main, a, b].
    std::rotate(lists.tabs.begin(), main, main + 1);
  }
  return lists;
}

std::expected<std::vector<StoredAccount>, std::string> convert_accounts(const Json& accounts, const Lists& lists,
                                                                        const std::string& default_server) {
  if (!accounts.is_array()) return refused();
  std::vector<StoredAccount> result;
  std::unordered_set<std::string> ids;
  std::unordered_set<std::string> logins;  // login + NUL + server
  for (const Json& account : accounts) {
    if (!has_only_keys(account, {"id", "login", "password", "server", "comment", "favorite", "tabId"})) {
      return refused();
    }
    auto id_field = account.find("id");
    if (id_field == account.end()) return refused();
    auto id = normalize_legacy_id(*id_field);
    if (!id) return refused();
    // An account without "tabId" goes to the built-in list, which convert_tabs guarantees to
    // exist.
    std::string tab_id(accounts::kMainTabId);
    if (auto tab_field = account.find("tabId"); tab_field != account.end()) {
      auto tab = normalize_legacy_id(*tab_field);
      if (!tab) return refused();
      tab_id = std::move(*tab);
    }
    auto login = string_field(account, "login");
    auto password = string_field(account, "password");
    auto server = string_field(account, "server", std::string());
    auto comment = string_field(account, "comment", std::string());
    auto favorite = bool_field(account, "favorite", false);
    // "server", "comment" and "favorite" may be absent, but a present field of the wrong type is
    // still refused.
    if (!login || !password || !server || !comment || !favorite) return refused();

    std::string normalized_login = to_lower(trim_white_space(*login));
    // A missing server and an empty one both mean the bundle's default, which the caller has
    // already validated.
    std::string account_server = server->empty() ? default_server : *server;
    if (!is_server_id(account_server)) return refused();
    if (!ids.insert(*id).second) return refused();
    // A reference to an unknown tab refuses the bundle; the account is not moved to the built-in
    // list.
    if (!lists.ids.contains(tab_id)) return refused();
    if (normalized_login.empty() || has_control_character(normalized_login)) return refused();
    if (password->empty() || password->find('\0') != std::string::npos) return refused();
    if (code_point_count(*comment) > accounts::kMaxCommentChars || has_control_character(*comment)) return refused();
    // The same login may appear once per server. "Bob" and " bob " on one server are duplicates,
    // because the normalised form is compared.
    if (!logins.insert(normalized_login + '\0' + account_server).second) return refused();
    // The strings are moved out here, so every check that reads them has to stay above. The values
    // are matched to the fields of StoredAccount by position.
    result.push_back(StoredAccount{std::move(*id), std::move(normalized_login), std::move(account_server),
                                   std::move(*comment), std::move(tab_id), std::move(*password), *favorite});
  }
  // Favourites go first and both groups keep their order: with b and d as favourites, [a, b, c, d]
  // becomes [b, d, a, c].
  std::ranges::stable_partition(result, &StoredAccount::favorite);
  return result;
}

// `unsupported` counts the combinations that were dropped, so that the caller can report them.
struct Bindings {
  std::vector<StoredBind> binds;
  std::uint64_t unsupported = 0;
};

std::expected<Bindings, std::string> convert_keybinds(const Json& keybinds,
                                                      const std::unordered_set<std::string>& account_ids) {
  if (!keybinds.is_object()) return refused();
  Bindings bindings;
  std::unordered_set<std::string> combos;
  for (const auto& [key, value] : keybinds.items()) {
    // An unknown account is refused even when its combination could not be read.
    if (!account_ids.contains(key)) return refused();
    if (!value.is_string()) return refused();
    auto combo = accounts::parse_key_combo(value.get<std::string>());
    // An unreadable combination costs only that binding. It is not entered in `combos`, so several
    // of them do not clash.
    if (!combo) {
      ++bindings.unsupported;
      continue;
    }
    // Combinations are compared in the form parse_key_combo returns. Two accounts sharing one
    // would leave the key's target undecided, so the bundle is refused.
    if (!combos.insert(*combo).second) return refused();
    bindings.binds.push_back(StoredBind{key, std::move(*combo)});
  }
  // Gives the bindings an order that does not depend on how the document was walked.
  std::ranges::sort(bindings.binds, {}, &StoredBind::id);
  return bindings;
}

std::expected<std::map<std::string, std::vector<std::string>>, std::string> convert_shortcuts(
    const Json& shortcuts, const Lists& lists, const std::unordered_set<std::string>& account_ids) {
  if (!shortcuts.is_object()) return refused();
  std::map<std::string, std::vector<std::string>> result;
  for (const auto& [key, value] : shortcuts.items()) {
    // Object keys are always strings, and numeric tab ids were turned into decimal text, so a tab
    // with id 7 is found under "7". The built-in list is a valid key even if the bundle did not
    // name it.
    if (!lists.ids.contains(key) || !value.is_array()) return refused();
    std::vector<std::string> entry;
    // Starts anew for each list, so an account may appear in several lists but only once in each.
    std::unordered_set<std::string> seen;
    for (const Json& element : value) {
      auto id = normalize_legacy_id(element);
      if (!id || !account_ids.contains(*id) || !seen.insert(*id).second) return refused();
      entry.push_back(std::move(*id));
    }
    // An empty array is treated like a missing entry, so the store holds no empty shortcut lists.
    if (!entry.empty()) result.emplace(key, std::move(entry));
  }
  return result;
}

}  // namespace

// Brings ids to one text form. The number 7 and the string "7" both give "7", so they refer to the
// same record, and as ids of two accounts they are refused as duplicates.
std::expected<std::string, std::string> normalize_legacy_id(const Json& id) {
  std::string text;
  if (id.is_string()) {
    text = id.get<std::string>();
  } else if (id.is_number_unsigned()) {
    const auto value = id.get<std::uint64_t>();
    if (value > kLargestExactInteger) return refused();
    text = std::to_string(value);
  } else {
    // Negative and fractional numbers, null, booleans, arrays and objects.
    return refused();
  }
  // These limits apply to string ids in practice, since the decimal text of an accepted number
  // meets them all. The length is counted in bytes.
  if (text.empty() || text.size() > kMaxIdBytes || has_control_character(text) ||
      text.find_first_of("/\\") != std::string::npos) {
    return refused();
  }
  return text;
}

std::expected<LegacyImport, std::string> convert_legacy_bundle(std::string_view bytes,
                                                               const std::optional<std::string>& expected_nonce) {
  // Tested before parsing, so an oversized input costs no parsing work.
  if (bytes.size() > kMaxBundleBytes) return refused();
  // The JSON library would skip a byte-order mark silently; the format has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) return refused();
  // Repeated keys are tolerated only under "keybinds" and "shortcuts", where the last value
  // counts.
  auto document = parse_strict_json(bytes, last_value_wins_under({"keybinds", "shortcuts"}));
  if (!document) return refused();
  const Json& bundle = *document;
  if (!has_only_keys(bundle, {"version", "appId", "nonce", "source", "accounts", "tabs", "keybinds", "shortcuts",
                              "defaultServer", "settings"})) {
    return refused();
  }
  // Together with the test above, this requires exactly this set of keys. The constant lookups
  // with [] below depend on it, as they need the key to be present.
  for (std::string_view key : {"version", "appId", "nonce", "source", "accounts", "tabs", "keybinds", "shortcuts",
                               "defaultServer", "settings"}) {
    if (!bundle.contains(key)) return refused();
  }
  // An unsigned 32-bit integer, and only 1 is converted.
  const Json& version = bundle["version"];
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() != 1) return refused();
  auto app_id = string_field(bundle, "appId");
  if (!app_id || *app_id != kLegacyAppId) return refused();

  auto nonce = string_field(bundle, "nonce");
  if (!nonce || !is_hex64(*nonce)) return refused();
  // Without an expected nonce only the form is checked. With one, the text must match exactly,
  // including the case of the hex digits.
  if (expected_nonce && (expected_nonce->size() != 64 || *expected_nonce != *nonce)) return refused();
  auto source = string_field(bundle, "source");
  if (!source || !is_hex64(*source)) return refused();
  auto default_server = string_field(bundle, "defaultServer");
  if (!default_server || !is_server_id(*default_server)) return refused();

  // The settings record's form is part of reading the document, so it is checked before
  // the records are converted.
  const Json& legacy_settings = bundle["settings"];
  if (!has_only_keys(legacy_settings, {"gamePath", "checkOnStartup", "autoDownload", "accountsFormCollapsed"})) {
    return refused();
  }
  auto game_path = string_field(legacy_settings, "gamePath");
  auto check_on_startup = bool_field(legacy_settings, "checkOnStartup");
  auto auto_download = bool_field(legacy_settings, "autoDownload");
  auto form_collapsed = bool_field(legacy_settings, "accountsFormCollapsed");
  // No fallback was given for these four, so a missing setting refuses the bundle just like one of
  // the wrong type.
  if (!game_path || !check_on_startup || !auto_download || !form_collapsed) return refused();

  // The order matters: accounts refer to tab ids, and bindings and shortcuts refer to account ids.
  auto lists = convert_tabs(bundle["tabs"]);
  if (!lists) return std::unexpected(lists.error());
  auto accounts = convert_accounts(bundle["accounts"], *lists, *default_server);
  if (!accounts) return std::unexpected(accounts.error());
  std::unordered_set<std::string> account_ids;
  // Copies the ids, so the set stays valid when the accounts are moved into the result.
  for (const StoredAccount& account : *accounts) account_ids.insert(account.id);
  auto bindings = convert_keybinds(bundle["keybinds"], account_ids);
  if (!bindings) return std::unexpected(bindings.error());
  auto shortcuts = convert_shortcuts(bundle["shortcuts"], *lists, account_ids);
  if (!shortcuts) return std::unexpected(shortcuts.error());

  if (game_path->find('\0') != std::string::npos || game_path->size() > kMaxGamePathBytes) return refused();
  // An empty path is allowed and means that no game folder was set. Any other path must be
  // absolute, since a relative one would depend on the current folder.
  if (!game_path->empty() && !is_native_absolute_path(*game_path)) return refused();

  LegacyImport result;
  result.store.accounts = std::move(*accounts);
  result.store.tabs = std::move(lists->tabs);
  result.store.keybinds = std::move(bindings->binds);
  result.store.default_server = *default_server;
  result.store.shortcuts = std::move(*shortcuts);
  result.unsupported_hotkeys = bindings->unsupported;
  // Starts from the defaults, so settings that the bundle does not carry still have a value.
  result.settings = settings::default_settings();
  result.settings.server = *default_server;
  // With an empty path `client` keeps its default.
  if (!game_path->empty()) result.settings.client = std::filesystem::path(*game_path);
  // The bundle has no field for this or for the language below, so both are set to fixed values
  // here.
  result.settings.client_acknowledged = false;
  result.settings.check_on_startup = *check_on_startup;
  result.settings.auto_download = *auto_download;
  result.settings.accounts_form_collapsed = *form_collapsed;
  result.settings.language = launch::Language::Russian;
  return result;
}

// Accounts and bindings may be in a different order, but the order of tabs and of the ids within a
// shortcut list must agree.
bool account_stores_match(const accounts::AccountsStore& a, const accounts::AccountsStore& b) {
  if (a.accounts.size() != b.accounts.size() || a.keybinds.size() != b.keybinds.size()) return false;
  if (a.tabs != b.tabs || a.shortcuts != b.shortcuts || a.default_server != b.default_server) return false;
  // Takes the vector by value, so the sorting leaves the compared stores as they are. Ids have to
  // be unique within a store, or equal content could sort differently.
  auto sorted_accounts = [](std::vector<StoredAccount> accounts) {
    std::ranges::sort(accounts, {}, &StoredAccount::id);
    return accounts;
  };
  auto sorted_binds = [](std::vector<StoredBind> binds) {
    std::ranges::sort(binds, {}, &StoredBind::id);
    return binds;
  };
  return sorted_accounts(a.accounts) == sorted_accounts(b.accounts) &&
         sorted_binds(a.keybinds) == sorted_binds(b.keybinds);
}

}  // namespace mirval::migration
