// libFuzzer target: the client manifest reader and the tokenizer under it must give an
// answer for any input, and every manifest they accept must hold its invariants.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/client_files/client_manifest.h"
#include "core/client_files/safe_path.h"
#include "core/client_files/xml_record_reader.h"
#include "core/client_files/xml_tokenizer.h"
#include "core/common/unicode.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);

  // A document the pre-scan accepts tokenizes without error to its end.
  const bool shaped = mirval::prescan_xml(document, "patch").has_value();
  if (shaped) {
    mirval::XmlTokenizer tokenizer(document);
    while (true) {
      auto event = tokenizer.next();
      require(event.has_value());
      if (event->kind == mirval::XmlEventKind::EndOfInput) break;
    }
    require(tokenizer.depth() == 0);
  }

  auto manifest = mirval::parse_base_manifest(document);
  if (!manifest) {
    require(!manifest.error().empty());
    return 0;
  }
  require(shaped);
  require(!manifest->files.empty() && manifest->files.size() <= mirval::kMaxFileRecords);
  std::unordered_set<std::string> seen;
  for (const mirval::FileEntry& entry : manifest->files) {
    auto again = mirval::sanitize_rel_path(entry.path);
    require(again && *again == entry.path);
    require(!entry.status.empty());
    require(seen.insert(mirval::to_lower(entry.path)).second);
  }
  return 0;
}
