/*
 * Turns body requests and rendered bodies into flat byte strings and back. The encoders append
 * untagged fields in a fixed order, so each decoder must read the same fields in the same order,
 * and the two have to change together. Decoding goes through a Reader that uses up the payload
 * from the front; one field that does not fit refuses the whole message. A finished payload gets
 * its length put in front by frame, and frame_length reads both that prefix and the four-byte
 * numbers inside payloads.
 */
#include "app/model/body_worker_protocol.h"

#include <algorithm>
#include <limits>

namespace mirval::app {
namespace {

constexpr std::size_t kMaxMarkerBytes = 32;  // "•" or a number and a point

// Least significant byte first whatever the machine's own order: 258 is written as 2, 1, 0, 0.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}
void put_size(std::string& out, std::size_t value) {
  // A size beyond 32 bits is clamped to 4294967295, since a plain cast would wrap it to a small
  // number that looks valid.
  put_u32(out, static_cast<std::uint32_t>(std::min<std::size_t>(value, std::numeric_limits<std::uint32_t>::max())));
}
void put_text(std::string& out, std::string_view text) {
  put_size(out, text.size());
  out += text;
}
void put_optional(std::string& out, const std::optional<std::string>& text) {
  out += static_cast<char>(text ? 1 : 0);
  if (text) put_text(out, *text);
}

// Reads a payload front to back; every read past its end fails.
class Reader {
 public:
  // The reader keeps only a view, so the payload's bytes must outlive it; text() copies what it
  // returns.
  explicit Reader(std::string_view payload) : rest_(payload) {}
  bool done() const { return rest_.empty(); }

  std::optional<std::uint32_t> u32() {
    if (rest_.size() < 4) return std::nullopt;
    const std::uint32_t value = frame_length(rest_);
    rest_.remove_prefix(4);
    return value;
  }
  std::optional<bool> flag() {
    // Only 0 and 1 are flags; any other byte refuses the message instead of counting as true.
    if (rest_.empty() || static_cast<unsigned char>(rest_[0]) > 1) return std::nullopt;
    const bool value = rest_[0] == 1;
    rest_.remove_prefix(1);
    return value;
  }
  std::optional<unsigned> byte() {
    if (rest_.empty()) return std::nullopt;
    const auto value = static_cast<unsigned char>(rest_[0]);
    rest_.remove_prefix(1);
    return value;
  }
  std::optional<std::string> text(std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    const std::optional<std::uint32_t> size = u32();
    // The length is checked against the bytes left before anything is taken, as remove_prefix past
    // the end of a view is undefined.
    if (!size || *size > rest_.size() || *size > limit) return std::nullopt;
    std::string value(rest_.substr(0, *size));
    rest_.remove_prefix(*size);
    return value;
  }
  // An optional text: a flag, then the text when it is set. None when malformed; an
  // absent text is an engaged optional holding none.
  std::optional<std::optional<std::string>> optional_text(std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    const std::optional<bool> present = flag();
    if (!present) return std::nullopt;
    if (!*present) return std::optional<std::string>();
    std::optional<std::string> value = text(limit);
    if (!value) return std::nullopt;
    return value;
  }
  // A count of items of at least `item_bytes` each, none when the payload cannot hold them.
  std::optional<std::size_t> count(std::size_t item_bytes) {
    const std::optional<std::uint32_t> value = u32();
    // Dividing the bytes left avoids the overflow that multiplying the count could bring. With 30
    // bytes left and 14 per item, 2 passes and 3 is refused. Callers reserve memory by this count,
    // so it has to be bounded by the payload first.
    if (!value || *value > rest_.size() / item_bytes) return std::nullopt;
    return *value;
  }

 private:
  std::string_view rest_;
};

// A range [start, end) that is not empty and lies inside a text of `size` bytes.
template <class Range>
bool read_range(Reader& reader, std::size_t size, Range& range) {
  const std::optional<std::uint32_t> start = reader.u32();
  const std::optional<std::uint32_t> end = reader.u32();
  // The end may equal the size: in a text of 5 bytes [0, 5) passes, while [2, 2) and [3, 6) are
  // refused.
  if (!start || !end || *start >= *end || *end > size) return false;
  range.start = *start;
  range.end = *end;
  return true;
}

constexpr unsigned kLinkColourBit = 1;
constexpr unsigned kStrongBit = 2;

}  // namespace

// A body of 1000 bytes allows 16000 + 1048576 = 1064576 bytes; an empty one still gets the full
// mebibyte.
std::size_t max_body_answer_bytes(std::size_t body_bytes) { return 16 * body_bytes + (std::size_t{1} << 20); }

std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderBytes + payload.size());
  put_size(out, payload.size());
  out += payload;
  return out;
}

std::uint32_t frame_length(std::string_view header) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4 && i < header.size(); ++i) {
    // The cast to unsigned char comes first because a plain char may be signed, and a byte from
    // 0x80 up would then fill the higher bits with ones. Bytes missing from a short header count
    // as zero.
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
  }
  return value;
}

std::string encode_body_request(std::optional<std::string_view> title, std::string_view body) {
  std::string out;
  // An absent title takes one zero byte. Title "Hi" with body "abc" takes 1 + 4 + 2 + 4 + 3 = 14
  // bytes.
  put_optional(out, title ? std::optional<std::string>(*title) : std::nullopt);
  put_text(out, body);
  return out;
}

std::optional<BodyRequest> decode_body_request(std::string_view payload) {
  Reader reader(payload);
  BodyRequest request;
  std::optional<std::optional<std::string>> title = reader.optional_text();
  std::optional<std::string> body = reader.text();
  // Both fields are read before either is checked; a body read after a malformed title is
  // meaningless, but it is dropped here. Leftover bytes refuse the request too.
  if (!title || !body || !reader.done()) return std::nullopt;
  request.title = std::move(*title);
  request.body = std::move(*body);
  return request;
}

std::string encode_update_body(const UpdateBody& body) {
  std::string out;
  put_optional(out, body.title);
  put_size(out, body.blocks.size());
  for (const UpdateBlock& block : body.blocks) {
    put_text(out, block.text);
    out += static_cast<char>(block.heading ? 1 : 0);
    put_optional(out, block.marker);
    put_size(out, block.spans.size());
    for (const UpdateSpan& span : block.spans) {
      put_size(out, span.start);
      put_size(out, span.end);
      // Only whether a colour or weight is set is sent, not its value: 1 is colour, 2 is weight, 3
      // is both.
      out += static_cast<char>((span.color ? kLinkColourBit : 0) | (span.weight ? kStrongBit : 0));
    }
    put_size(out, block.links.size());
    for (const UpdateLink& link : block.links) {
      put_size(out, link.start);
      put_size(out, link.end);
      put_text(out, link.target);
    }
  }
  return out;
}

std::optional<UpdateBody> decode_update_body(std::string_view payload) {
  Reader reader(payload);
  UpdateBody body;
  std::optional<std::optional<std::string>> title = reader.optional_text();
  // A block takes at least its text's length, the heading and marker flags and two counts.
  const std::optional<std::size_t> blocks = reader.count(14);
  if (!title || !blocks) return std::nullopt;
  body.title = std::move(*title);
  body.blocks.reserve(*blocks);
  for (std::size_t b = 0; b < *blocks; ++b) {
    UpdateBlock block;
    std::optional<std::string> text = reader.text();
    const std::optional<bool> heading = reader.flag();
    std::optional<std::optional<std::string>> marker = reader.optional_text(kMaxMarkerBytes);
    if (!text || !heading || !marker) return std::nullopt;
    // The text must be in the block before its spans and links are read, because their ranges are
    // checked against its size.
    block.text = std::move(*text);
    block.heading = *heading;
    block.marker = std::move(*marker);
    // A span is two four-byte offsets and a style byte, 9 bytes in all.
    const std::optional<std::size_t> spans = reader.count(9);
    if (!spans) return std::nullopt;
    block.spans.reserve(*spans);
    for (std::size_t s = 0; s < *spans; ++s) {
      UpdateSpan span;
      if (!read_range(reader, block.text.size(), span)) return std::nullopt;
      const std::optional<unsigned> style = reader.byte();
      if (!style || *style == 0 || *style > (kLinkColourBit | kStrongBit)) return std::nullopt;
      // The decoder puts in its own constants, so the sender can choose between styles but cannot
      // bring in a colour or weight of its own.
      if (*style & kLinkColourBit) span.color = kUpdateLinkColor;
      if (*style & kStrongBit) span.weight = kUpdateStrongWeight;
      block.spans.push_back(span);
    }
    // A link takes at least 12 bytes: two offsets and the length of its target, which may be
    // empty.
    const std::optional<std::size_t> links = reader.count(12);
    if (!links) return std::nullopt;
    block.links.reserve(*links);
    for (std::size_t l = 0; l < *links; ++l) {
      UpdateLink link;
      if (!read_range(reader, block.text.size(), link)) return std::nullopt;
      std::optional<std::string> target = reader.text();
      if (!target) return std::nullopt;
      link.target = std::move(*target);
      block.links.push_back(std::move(link));
    }
    body.blocks.push_back(std::move(block));
  }
  if (!reader.done()) return std::nullopt;
  return body;
}

}  // namespace mirval::app
