// libFuzzer target: the older launcher's bundle is another program's data. The reader must
// give an answer for any input, refuse with its single text, and a bundle it accepts must
// convert into a store that keeps the store's own rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "core/migration/legacy_bundle.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto converted = mirval::migration::convert_legacy_bundle(document, std::nullopt);
  if (!converted) {
    require(converted.error() == mirval::migration::kBundleRefused);
    return 0;
  }
  const auto& store = converted->store;
  require(!store.tabs.empty() && store.tabs.front().id == "main");
  std::unordered_set<std::string> tab_ids;
  for (const auto& tab : store.tabs) require(tab_ids.insert(tab.id).second);
  std::unordered_set<std::string> account_ids;
  bool favourites = true;
  for (const auto& account : store.accounts) {
    require(account_ids.insert(account.id).second);
    require(tab_ids.contains(account.tab_id));
    require(!account.password.empty());
    if (!account.favorite) favourites = false;
    require(favourites || !account.favorite);
  }
  for (const auto& bind : store.keybinds) require(account_ids.contains(bind.id));
  for (const auto& [tab, ids] : store.shortcuts) {
    require(tab_ids.contains(tab) && !ids.empty());
    for (const auto& id : ids) require(account_ids.contains(id));
  }
  require(mirval::migration::account_stores_match(store, store));
  return 0;
}
