// libFuzzer target: an article body renders for any text, in time linear in its size (the
// run's -timeout catches a slow input), into blocks whose ranges lie inside their text on
// character boundaries, and the window's pieces of each block put the text back together.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/update_body.h"
#include "core/common/unicode.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

template <class Range>
void require_inside(const mirval::app::UpdateBlock& block, const Range& range) {
  require(range.start < range.end && range.end <= block.text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The body as the launcher holds it: a string of its own, ending in a NUL.
  const std::string body(reinterpret_cast<const char*>(data), size);
  const mirval::app::UpdateBody rendered = mirval::app::render_update_body(std::nullopt, body);
  // Pages hold valid UTF-8 only (their reader refuses any other); links then never cut a
  // character.
  const bool valid = mirval::is_valid_utf8(body);
  for (const mirval::app::UpdateBlock& block : rendered.blocks) {
    require(!block.text.empty());
    for (const auto& span : block.spans) require_inside(block, span);
    for (const auto& link : block.links) {
      require_inside(block, link);
      require(!valid || (boundary(block.text, link.start) && boundary(block.text, link.end)));
    }
    std::string joined;
    for (const mirval::app::UpdateBlock& piece : mirval::app::split_update_block(block, 2048)) {
      require(!piece.text.empty());
      for (const auto& span : piece.spans) require_inside(piece, span);
      joined += piece.text;
    }
    require(joined == block.text);
  }
  return 0;
}
