#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirval {

// JSON values keep their keys in the order written, so that a record written with a
// fixed key order reads back the same way.
using Json = nlohmann::ordered_json;

// How deep arrays and objects may nest in a document the reader accepts. Copying, comparing
// and writing a value recurse once per level, so a bound keeps every use of a value read from
// outside within a small thread stack, also in a sanitizer build whose frames are several
// times larger; the documents of the launcher and its service nest a few levels at most.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses one JSON document strictly: a key repeated within an object, an integer that
// does not fit 64 bits (it would silently become a rounded float), invalid UTF-8,
// nesting deeper than `kMaxJsonDepth` and anything but white space after the value are
// all refused. The error is a short English text, naming the position where the parser
// knows it.
std::expected<Json, std::string> parse_strict_json(std::string_view text);

// Some documents tolerate a repeated key in places. The rule is asked about every key that
// occurs a second time in one object: `path` leads to that object from the top (the keys,
// with "[]" for an array element; empty for the top-level object). True keeps the later
// value; false refuses the document. Every other strict rule still holds.
using RepeatedKeyRule = std::function<bool(std::span<const std::string> path, std::string_view key)>;
std::expected<Json, std::string> parse_strict_json(std::string_view text, const RepeatedKeyRule& repeated_key);
// The rule for maps written by programs that keep the last assignment: inside an object that
// is the value of a key named in `keys` (at any depth), a repeated key replaces the earlier
// value; everywhere else it is refused.
RepeatedKeyRule last_value_wins_under(std::vector<std::string> keys);

// Compact JSON text (no white space), keys in their insertion order, UTF-8 left as is.
std::string to_compact_json(const Json& value);

// Typed field access for record readers; each gives an error text naming the field.
std::expected<const Json*, std::string> require_field(const Json& object, std::string_view key);
std::expected<std::string, std::string> require_string(const Json& object, std::string_view key);
std::expected<std::uint64_t, std::string> require_u64(const Json& object, std::string_view key);
std::expected<bool, std::string> require_bool(const Json& object, std::string_view key);

}  // namespace mirval
