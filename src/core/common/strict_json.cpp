/*
 * Parses JSON through an event handler that builds the tree itself, so that a broken rule stops
 * the parse where it occurs. The parser reports values and containers in document order; each goes
 * into the innermost open container, and a false return ends the parse with the handler's error
 * text. The typed readers then work on the finished object, each going through `require_field`.
 */
#include "core/common/strict_json.h"

#include <algorithm>

#include <fmt/format.h>

#include <set>
#include <vector>

namespace mirval {
namespace {

// Builds the document while enforcing the rules nlohmann's own parser does not.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(const RepeatedKeyRule* repeated_key = nullptr) : repeated_key_(repeated_key) {}

  Json result;
  std::string error;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
  // The parser turns an integer too large for 64 bits into a float, so a text without a point or
  // exponent marks one: 18446744073709551616 is refused here, while 1e3 passes.
  bool number_float(number_float_t value, const string_t& text) override {
    if (text.find_first_of(".eE") == string_t::npos) {
      error = fmt::format("number out of range: {}", text);
      return false;
    }
    return put(Json(value));
  }
  bool string(string_t& value) override { return put(Json(std::move(value))); }
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& value) override {
    Frame& frame = frames_.back();
    // The set belongs to this object alone, so the same key in a sibling or nested object is no
    // repeat. The rule is asked only once the insertion has failed, and without a rule every
    // repeat is refused.
    if (!frame.keys.insert(value).second &&
        !(repeated_key_ && (*repeated_key_)(std::span<const std::string>(path_), value))) {
      error = fmt::format("duplicate key \"{}\"", value);
      return false;
    }
    frame.pending_key = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    error = fmt::format("invalid JSON at byte {}: {}", position, ex.what());
    return false;
  }

 private:
  struct Frame {
    // Points into the parent's storage. This holds because a parent gains no element while its
    // child is open; adding one could move the child.
    Json* value;
    std::set<std::string, std::less<>> keys;
    std::string pending_key;
  };

  Json* place(Json value) {
    if (frames_.empty()) {
      result = std::move(value);
      return &result;
    }
    Frame& frame = frames_.back();
    if (frame.value->is_array()) {
      frame.value->push_back(std::move(value));
      return &frame.value->back();
    }
    // Finds the key or appends it, so an allowed repeat keeps its first position:
    // {"a":1,"b":2,"a":3} becomes a=3, b=2.
    Json& slot = (*frame.value)[frame.pending_key];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json value) { return place(std::move(value)) != nullptr; }

  bool open(Json container) {
    // Refused before the container is placed, so the tree never holds more levels than the
    // bound; the parser's own nesting state is a flat list and needs no such care.
    if (frames_.size() >= kMaxJsonDepth) {
      // Reached by the 129th container open at once; plain values inside the 128th are still
      // accepted.
      error = fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    const bool nested = !frames_.empty();
    // Read from the parent's frame before the new one is pushed. The outermost container adds no
    // step, so `path_` stays one shorter than `frames_`: in {"a":[{}]} the inner object has the
    // path "a", "[]".
    if (nested) path_.push_back(frames_.back().value->is_array() ? std::string("[]") : frames_.back().pending_key);
    Json* slot = place(std::move(container));
    if (!slot) return false;
    frames_.push_back(Frame{slot, {}, {}});
    return true;
  }
  bool close() {
    frames_.pop_back();
    // Tested after the pop: a frame still open means that the closed container was nested and had
    // added a path step.
    if (!frames_.empty()) path_.pop_back();
    return true;
  }

  const RepeatedKeyRule* repeated_key_;
  std::vector<Frame> frames_;
  std::vector<std::string> path_;
};

}  // namespace

std::expected<Json, std::string> parse_strict_json(std::string_view text) {
  return parse_strict_json(text, RepeatedKeyRule{});
}

std::expected<Json, std::string> parse_strict_json(std::string_view text, const RepeatedKeyRule& repeated_key) {
  // An empty rule becomes a null pointer, because calling an empty `std::function` throws. The
  // builder only borrows the rule, which outlives it within this call.
  StrictBuilder builder(repeated_key ? &repeated_key : nullptr);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string("invalid JSON: ") + ex.what());
  }
  if (!ok) return std::unexpected(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.result);
}

// `dump()` throws when a string in the value is not valid UTF-8, which matters for values built in
// code rather than parsed.
std::string to_compact_json(const Json& value) { return value.dump(); }

std::expected<const Json*, std::string> require_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected(std::string("expected a JSON object"));
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  // The pointer leads into `object`, so it is good only while that object lives and is not
  // changed.
  return &*it;
}

std::expected<std::string, std::string> require_string(const Json& object, std::string_view key) {
  auto field = require_field(object, key);
  if (!field) return std::unexpected(field.error());
  if (!(*field)->is_string()) return std::unexpected(fmt::format("field `{}` must be a string", key));
  return (*field)->get<std::string>();
}

std::expected<std::uint64_t, std::string> require_u64(const Json& object, std::string_view key) {
  auto field = require_field(object, key);
  if (!field) return std::unexpected(field.error());
  if ((*field)->is_number_unsigned()) return (*field)->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, but a value built in code from a signed 5
  // is stored as signed and is accepted here; -5 and the float 5.0 are refused.
  if ((*field)->is_number_integer() && (*field)->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>((*field)->get<std::int64_t>());
  }
  return std::unexpected(fmt::format("field `{}` must be an unsigned integer", key));
}

std::expected<bool, std::string> require_bool(const Json& object, std::string_view key) {
  auto field = require_field(object, key);
  if (!field) return std::unexpected(field.error());
  if (!(*field)->is_boolean()) return std::unexpected(fmt::format("field `{}` must be a boolean", key));
  return (*field)->get<bool>();
}

RepeatedKeyRule last_value_wins_under(std::vector<std::string> keys) {
  return [keys = std::move(keys)](std::span<const std::string> path, std::string_view) {
    // Only the last step counts: with the key "a" listed, a repeat directly inside the object
    // under "a" is allowed, but one inside an object under "a", "b" is not, unless "b" is listed
    // too.
    return !path.empty() && std::ranges::find(keys, path.back()) != keys.end();
  };
}

}  // namespace mirval
