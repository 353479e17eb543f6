/*
 * Converts the updater's status record to JSON, to a one-line readable form, and back from JSON.
 * One table, kVariants, gives the words for each kind of message, and both writers and the reader
 * take them from it. The writers go from the variant's index to a table row; the reader goes from
 * the "status" word to a row and then builds the alternative of the same index. The functions keep
 * no state and report failure as text.
 */
#include "core/self_update/status_message.h"

#include <fmt/format.h>

#include "core/common/strict_json.h"

namespace mirval {
namespace {

// The status is the word in the JSON, the name appears in the readable form and in error texts,
// and the field is the one key allowed beside "status".
struct VariantInfo {
  const char* status;
  const char* name;
  const char* field;  // nullptr for UpToDate
};

// The rows must stand in the order of the alternatives in Message::value, because the variant's
// index selects the row. parse_message also relies on these positions by number, so a new or moved
// row needs changes there too.
constexpr VariantInfo kVariants[] = {
    {"prepared", "Prepared", "version"},
    {"up_to_date", "UpToDate", nullptr},
    {"completed", "Completed", "version"},
    {"error", "Error", "message"},
    {"progress", "Progress", "percent"},
};

const VariantInfo& info_of(const Message& message) { return kVariants[message.value.index()]; }

// Progress and UpToDate give an empty string here; both writers deal with those two before they
// call this.
std::string text_field(const Message& message) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The choice is made at compile time because the other alternatives have no such member
        // and would not compile in a common branch.
        if constexpr (std::is_same_v<T, Message::Prepared> || std::is_same_v<T, Message::Completed>) {
          return v.version;
        } else if constexpr (std::is_same_v<T, Message::Error>) {
          return v.message;
        } else {
          return {};
        }
      },
      message.value);
}

// How a JSON value is named in a type error.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Signed and unsigned integers are separate types in the JSON library but get the same word,
    // so 300 and -1 both read as "integer" in an error.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return fmt::format("string \"{}\"", value.get<std::string>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Escapes like a debug print: quotation marks, backslashes and control characters.
void append_escaped_debug(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, the bytes of multi-byte characters would be negative and pass the test
    // for values below 0x20; as unsigned they do not.
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));  // C1 control
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::expected<void, std::string> write_message_json(const Message& message, std::string& out) {
  const VariantInfo& info = info_of(message);
  Json json = Json::object();
  json["status"] = info.status;
  // The percentage is written as a JSON number, as in {"status":"progress","percent":40}. UpToDate
  // has no field and leaves "status" alone in the object.
  if (const auto* progress = std::get_if<Message::Progress>(&message.value)) {
    json["percent"] = progress->percent;
  } else if (info.field) {
    json[info.field] = text_field(message);
  }
  try {
    // The JSON writer throws on text that is not UTF-8. It does so before anything is appended, so
    // on failure the caller's string is unchanged.
    out += json.dump();
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  return {};
}

std::string message_text_form(const Message& message) {
  const VariantInfo& info = info_of(message);
  // With no field there are no braces either: the result is just "UpToDate".
  if (!info.field) return info.name;
  std::string out = fmt::format("{} {{ {}: ", info.name, info.field);
  if (const auto* progress = std::get_if<Message::Progress>(&message.value)) {
    // to_string widens the 8-bit value to an integer, so 40 gives the digits "40" and not the
    // character with that code.
    out += std::to_string(progress->percent);
  } else {
    out += '"';
    append_escaped_debug(out, text_field(message));
    out += '"';
  }
  out += " }";
  return out;
}

std::expected<Message, std::string> parse_message(std::string_view text) {
  auto json = parse_strict_json(text);
  if (!json) return std::unexpected(json.error());
  if (!json->is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected internally tagged enum Message", describe(*json)));
  }
  auto status = json->find("status");
  if (status == json->end()) return std::unexpected(std::string("missing field `status`"));
  if (!status->is_string()) {
    return std::unexpected(fmt::format("invalid type: {}, expected variant identifier", describe(*status)));
  }
  const std::string name = status->get<std::string>();
  const VariantInfo* info = nullptr;
  std::size_t index = 0;
  // The index outlives the loop, because the steps below choose the field's type and the
  // alternative by it.
  for (; index < std::size(kVariants); ++index) {
    if (name == kVariants[index].status) {
      info = &kVariants[index];
      break;
    }
  }
  if (!info) {
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `prepared`, `up_to_date`, `completed`, `error`, `progress`", name));
  }
  const std::string expected_what = fmt::format("struct variant Message::{}", info->name);
  // Foreign keys are refused before the field is looked up, so {"status":"completed","percent":5}
  // fails with unknown field `percent`, not with a missing `version`.
  for (const auto& [key, value] : json->items()) {
    if (key == "status") continue;
    // The null test comes first: UpToDate has no field name to compare with, and a second key of
    // whatever name is unknown there.
    if (!info->field || key != info->field) {
      return std::unexpected(fmt::format("unknown field `{}`, expected field identifier of {}", key, expected_what));
    }
  }
  if (!info->field) return Message{Message::UpToDate{}};
  auto field = json->find(info->field);
  if (field == json->end()) {
    return std::unexpected(fmt::format("missing field `{}` of {}", info->field, expected_what));
  }
  if (index == 4) {
    // The library counts unsigned values as integers too, so a large one reaches the second test
    // as well: 18446744073709551615 reads as -1 there and is refused. 255 passes and 256 fails.
    // 40.0 is a floating point value and fails both tests.
    bool fits = (field->is_number_unsigned() && field->get<std::uint64_t>() <= 255) ||
                (field->is_number_integer() && field->get<std::int64_t>() >= 0 && field->get<std::int64_t>() <= 255);
    if (!fits) return std::unexpected(fmt::format("invalid value: {}, expected u8 in {}", describe(*field), expected_what));
    return Message{Message::Progress{static_cast<std::uint8_t>(field->get<std::uint64_t>())}};
  }
  if (!field->is_string()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a string in {}", describe(*field), expected_what));
  }
  std::string value = field->get<std::string>();
  // Indexes 1 and 4 have returned above, so the default can only be 3, the error message.
  switch (index) {
    case 0: return Message{Message::Prepared{std::move(value)}};
    case 2: return Message{Message::Completed{std::move(value)}};
    default: return Message{Message::Error{std::move(value)}};
  }
}

}  // namespace mirval
