// libFuzzer target: the update feed's readers (the YAML manifest and the JSON record) must
// give an answer for any input, quickly and in bounded memory, and fail only in their
// documented ways.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/update_feed.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirval::updater;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  auto manifest = parse_shared_manifest(body);
  if (!manifest) {
    const UpdaterError& error = manifest.error();
    if (body.size() > kMaxFeedBytes) {
      require(error.text() == "update manifest exceeds limit");
    } else {
      require(error.message() == "invalid shared update manifest");
      require(error.cause() != nullptr && !error.cause()->message().empty());
    }
  }
  // A leading byte-order mark changes nothing.
  if (!body.starts_with("\xEF\xBB\xBF") && body.size() + 3 <= kMaxFeedBytes) {
    auto marked = parse_shared_manifest("\xEF\xBB\xBF" + std::string(body));
    require(marked.has_value() == manifest.has_value());
    if (manifest) require(*marked == *manifest);
  }

  auto record = parse_update_feed_json(body);
  if (!record) {
    require(!record.error().message().empty() && record.error().cause() == nullptr);
  }
  return 0;
}
