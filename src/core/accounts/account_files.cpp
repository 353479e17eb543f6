/*
 * Converts the account store's three records between JSON text and structs. The list and the
 * secrets are parsed into a document tree, then picked apart by FieldReader and the read_
 * functions, which return at the first fault with a message that names the field. The journal
 * holds long byte arrays, so TransactionReader receives parser events and fills its record
 * directly, using a stack of open containers to know where it is. In the other direction
 * CompactWriter builds the first two texts and reports bad UTF-8 once, at the end, while the
 * journal is written byte by byte as decimal numbers.
 */
#include "core/accounts/account_files.h"

#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/common/strict_json.h"
#include "core/common/unicode.h"

namespace mirval::accounts {
namespace {

template <class T>
using Parsed = std::expected<T, std::string>;

// Field access with the record's position in the message ("accounts[2]: ...").
class FieldReader {
 public:
  // Keeps a reference to the object, not a copy, so the parsed document must outlive the reader.
  // An empty `where` marks the top level and leaves messages without a prefix.
  FieldReader(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

  // Called before fields are read: on a value that is not an object, `find` would find nothing and
  // the error would speak of a missing field instead.
  Parsed<void> require_object() const {
    if (object_.is_object()) return {};
    return std::unexpected(message("expected a JSON object"));
  }

  // The field, or nullptr when it is absent.
  const Json* find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  Parsed<const Json*> required(std::string_view key) const {
    if (const Json* value = find(key)) return value;
    return std::unexpected(message(fmt::format("missing field `{}`", key)));
  }

  // `absent` is the value used when the key is missing; nullptr makes the field required. A key
  // that is present with null is a wrong type, not an absent field.
  Parsed<std::string> string(std::string_view key, const char* absent = nullptr) const {
    const Json* value = find(key);
    if (!value) {
      if (absent) return std::string(absent);
      return std::unexpected(message(fmt::format("missing field `{}`", key)));
    }
    if (!value->is_string()) return std::unexpected(wrong_type(key, "a string"));
    return value->get<std::string>();
  }

  Parsed<bool> boolean(std::string_view key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_boolean()) return std::unexpected(wrong_type(key, "a boolean"));
    return (*value)->get<bool>();
  }

  Parsed<std::uint32_t> u32(std::string_view key) const {
    auto value = required(key);
    if (!value) return std::unexpected(value.error());
    const Json& number = **value;
    // The parser stores a plain literal as unsigned and one with a minus sign as signed, so -0
    // passes through the second test as 0. A float such as 1.0 is refused, and so is 4294967296,
    // one past the limit, which falls through to the error below.
    if (number.is_number_unsigned() || (number.is_number_integer() && number.get<std::int64_t>() >= 0)) {
      const auto unsigned_value = number.get<std::uint64_t>();
      if (unsigned_value <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(unsigned_value);
    }
    return std::unexpected(wrong_type(key, "an unsigned 32-bit integer"));
  }

  // An optional unsigned 64-bit integer, `absent` when the key is absent.
  Parsed<std::uint64_t> u64(std::string_view key, std::uint64_t absent) const {
    const Json* value = find(key);
    if (!value) return absent;
    if (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
      return value->get<std::uint64_t>();
    }
    return std::unexpected(wrong_type(key, "an unsigned 64-bit integer"));
  }

  // The array, nullptr when absent and optional.
  Parsed<const Json*> array(std::string_view key, bool required_field) const {
    // Three outcomes: an error, a null pointer for an absent optional array, or the array itself.
    // A caller that passes false has to test the pointer as well as the error.
    const Json* value = find(key);
    if (!value) {
      if (!required_field) return nullptr;
      return std::unexpected(message(fmt::format("missing field `{}`", key)));
    }
    if (!value->is_array()) return std::unexpected(wrong_type(key, "an array"));
    return value;
  }

  std::string message(std::string_view what) const {
    return where_.empty() ? std::string(what) : fmt::format("{}: {}", where_, what);
  }

 private:
  std::string wrong_type(std::string_view key, std::string_view expected) const {
    return message(fmt::format("invalid type for `{}`, expected {}", key, expected));
  }

  const Json& object_;
  std::string where_;
};

// Reads every element of an optional or required array field with `read_one`.
template <class T, class ReadOne>
Parsed<std::vector<T>> read_records(const FieldReader& parent, std::string_view key, bool required_field,
                                    ReadOne read_one) {
  auto array = parent.array(key, required_field);
  if (!array) return std::unexpected(array.error());
  std::vector<T> records;
  if (!*array) return records;
  records.reserve((*array)->size());
  std::size_t index = 0;
  for (const Json& element : **array) {
    FieldReader reader(element, fmt::format("{}[{}]", key, index++));
    if (auto object = reader.require_object(); !object) return std::unexpected(object.error());
    auto record = read_one(reader);
    // One bad record fails the whole array; the records read so far are dropped, so a caller does
    // not get a partial list.
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

Parsed<StoredTab> read_tab(const FieldReader& reader) {
  auto id = reader.string("id");
  if (!id) return std::unexpected(id.error());
  auto name = reader.string("name");
  if (!name) return std::unexpected(name.error());
  return StoredTab{std::move(*id), std::move(*name)};
}

Parsed<PublicAccount> read_account(const FieldReader& reader) {
  PublicAccount account;
  auto id = reader.string("id");
  if (!id) return std::unexpected(id.error());
  auto login = reader.string("login");
  if (!login) return std::unexpected(login.error());
  // Server, tab and password time may be absent: they become an empty string, "main" and 0. The
  // other fields are required, and the first one at fault gives the error.
  auto server = reader.string("server", "");
  if (!server) return std::unexpected(server.error());
  auto comment = reader.string("comment");
  if (!comment) return std::unexpected(comment.error());
  auto favorite = reader.boolean("favorite");
  if (!favorite) return std::unexpected(favorite.error());
  auto tab_id = reader.string("tab_id", "main");
  if (!tab_id) return std::unexpected(tab_id.error());
  auto password_set = reader.u64("password_set", 0);
  if (!password_set) return std::unexpected(password_set.error());
  return PublicAccount{std::move(*id), std::move(*login),  std::move(*server),
                       std::move(*comment), *favorite, std::move(*tab_id), *password_set};
}

Parsed<StoredBind> read_bind(const FieldReader& reader) {
  auto id = reader.string("id");
  if (!id) return std::unexpected(id.error());
  auto combo = reader.string("combo");
  if (!combo) return std::unexpected(combo.error());
  return StoredBind{std::move(*id), std::move(*combo)};
}

Parsed<StoredShortcut> read_shortcut(const FieldReader& reader) {
  auto tab_id = reader.string("tab_id");
  if (!tab_id) return std::unexpected(tab_id.error());
  auto ids = reader.array("account_ids", true);
  if (!ids) return std::unexpected(ids.error());
  StoredShortcut shortcut{std::move(*tab_id), {}};
  // The array was asked for as required, so the pointer is not null here. The elements are plain
  // strings, while read_records accepts only objects; the error names the field but not the
  // position.
  for (const Json& id : **ids) {
    if (!id.is_string()) return std::unexpected(reader.message("invalid type in `account_ids`, expected strings"));
    shortcut.account_ids.push_back(id.get<std::string>());
  }
  return shortcut;
}

Parsed<Secret> read_secret(const FieldReader& reader) {
  auto id = reader.string("id");
  if (!id) return std::unexpected(id.error());
  auto password = reader.string("password");
  if (!password) return std::unexpected(password.error());
  auto password_set = reader.u64("password_set", 0);
  if (!password_set) return std::unexpected(password_set.error());
  return Secret{std::move(*id), std::move(*password), *password_set};
}

// A syntax error's description may quote the text around the fault; inside the secrets
// that could be part of a password, so only the position is kept.
std::string without_quoted_text(std::string description) {
  // Cuts from the marker to the end; a description without the marker comes back unchanged.
  // parse_secret_file uses this for syntax errors, while the field errors name keys and positions,
  // not values.
  if (auto at = description.find("; last read:"); at != std::string::npos) description.erase(at);
  return description;
}

// Writes compact JSON straight into text: the records are flat, and a document tree of a
// few thousand accounts would cost more than the file it becomes.
class CompactWriter {
 public:
  // `raw` and `key` append text as it is, without escaping or a UTF-8 check, and place no commas.
  // That suits the fixed literals used here; stored text has to go through `string`.
  CompactWriter& raw(std::string_view text) {
    out_ += text;
    return *this;
  }
  // `"key":`
  CompactWriter& key(std::string_view name) {
    out_ += '"';
    out_ += name;
    out_ += "\":";
    return *this;
  }
  CompactWriter& string(std::string_view text) {
    // Bad UTF-8 does not stop the writing. The flag stays false from then on, and `finish` returns
    // an error in place of the text, so the chained calls need no checks of their own.
    if (!is_valid_utf8(text)) valid_ = false;
    out_ += '"';
    for (char c : text) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
          } else {
            out_ += c;  // UTF-8 is written as it is
          }
      }
    }
    out_ += '"';
    return *this;
  }
  CompactWriter& boolean(bool value) { return raw(value ? "true" : "false"); }
  CompactWriter& number(std::uint64_t value) { return raw(std::to_string(value)); }
  // `,"password_set":N`, written only when the time is known, so a store that never learnt
  // one keeps the bytes it always had.
  CompactWriter& password_set(std::uint64_t value) {
    // Brings its own leading comma, so it must follow another field of the same object. A zero
    // that is left out reads back as 0, the readers' default.
    if (value != 0) raw(",").key("password_set").number(value);
    return *this;
  }

  // Writes `[item,item,...]`, each item by `write_one`.
  template <class Range, class WriteOne>
  CompactWriter& array(const Range& items, WriteOne write_one) {
    out_ += '[';
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += ',';
      first = false;
      write_one(*this, item);
    }
    out_ += ']';
    return *this;
  }

  // Moves the text out, so the writer is spent afterwards.
  Parsed<std::string> finish() {
    if (!valid_) return std::unexpected(std::string("account store text is not valid UTF-8"));
    return std::move(out_);
  }

 private:
  std::string out_;
  bool valid_ = true;
};

// Streams a journal: the two byte arrays go straight into strings, other keys are checked
// for well-formedness and skipped.
class TransactionReader : public nlohmann::json_sax<Json> {
 public:
  Transaction transaction;
  std::string error;

  // Called after a successful parse, since the parser itself does not know which keys are
  // required. Reports the first one missing, in the order version, list, protected.
  bool complete() {
    for (auto [seen, key] : {std::pair{seen_version_, "version"}, {seen_list_, "list"}, {seen_protected_, "protected"}}) {
      if (!seen) return fail(fmt::format("missing field `{}`", key));
    }
    return true;
  }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t value) override {
    // A minus sign brings the value here. -0 counts as 0; a true negative is treated like any
    // wrong type: refused in a known field, accepted where the value is skipped.
    if (value >= 0) return number(static_cast<std::uint64_t>(value));
    return scalar();
  }
  bool number_unsigned(number_unsigned_t value) override { return number(value); }
  bool number_float(number_float_t, const string_t& text) override {
    // The parser falls back to a float when an integer does not fit in 64 bits. Text without a
    // point or exponent shows that case: 18446744073709551616 is refused even under an unknown
    // key, while 1.5 is judged only by its place.
    if (text.find_first_of(".eE") == string_t::npos) return fail(fmt::format("number out of range: {}", text));
    return scalar();
  }
  bool string(string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override {
    // The first value opens the record itself. A later object is nested: refused in the place of a
    // known field, otherwise skipped.
    if (frames_.empty()) {
      frames_.push_back(Frame{Role::Top, {}});
      return true;
    }
    return skip_nested();
  }
  bool key(string_t& key) override {
    Frame& frame = frames_.back();
    // Each open object has its own set of names, so a repeat is refused inside skipped values too,
    // while the same name may occur at different levels.
    if (!frame.keys.insert(key).second) return fail(fmt::format("duplicate key \"{}\"", key));
    // Only a top-level key selects the field; a "list" inside a skipped object has no effect on
    // the record.
    if (frame.role == Role::Top) {
      field_ = key == "version" ? Field::Version
               : key == "list"  ? Field::List
               : key == "protected" ? Field::Protected
                                     : Field::Other;
    }
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (frames_.empty()) return fail("expected a JSON object");
    if (frames_.back().role == Role::Top && (field_ == Field::List || field_ == Field::Protected)) {
      // Marked as seen when the array opens, so an empty array counts as present.
      const bool list = field_ == Field::List;
      (list ? seen_list_ : seen_protected_) = true;
      frames_.push_back(Frame{list ? Role::ListBytes : Role::ProtectedBytes, {}});
      return true;
    }
    return skip_nested();
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  // Keeps the byte position and drops the library's message, which can quote the input.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    return fail(fmt::format("invalid JSON at byte {}", position));
  }

 private:
  enum class Role { Top, ListBytes, ProtectedBytes, Skip };
  enum class Field { Version, List, Protected, Other };
  // One entry for each container that is open. `keys` is used by objects; array entries leave it
  // empty.
  struct Frame {
    Role role;
    std::set<std::string, std::less<>> keys;
  };

  bool fail(std::string text) {
    // The first text is kept. Returning false from a handler makes the parser stop.
    if (error.empty()) error = std::move(text);
    return false;
  }

  // Enters a nested value that is only checked and skipped, within the strict reader's depth.
  bool skip_nested() {
    if (!value_allowed_in_place()) return false;
    // The stack already holds the outer object, so that one counts towards the limit.
    if (frames_.size() >= kMaxJsonDepth) return fail(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth));
    frames_.push_back(Frame{Role::Skip, {}});
    return true;
  }

  // A value other than a number or an array where the record expects one.
  bool value_allowed_in_place() {
    // `frames_` must not be empty here; `scalar`, `number` and the start handlers test for that
    // first.
    const Frame& frame = frames_.back();
    if (frame.role == Role::ListBytes || frame.role == Role::ProtectedBytes) {
      return fail(fmt::format("invalid type in `{}`, expected integers 0 to 255", byte_field(frame.role)));
    }
    if (frame.role == Role::Top) {
      switch (field_) {
        case Field::Version:
          return fail("invalid type for `version`, expected an unsigned 32-bit integer");
        case Field::List:
        case Field::Protected:
          return fail(fmt::format("invalid type for `{}`, expected an array", field_ == Field::List ? "list" : "protected"));
        case Field::Other:
          break;
      }
    }
    return true;
  }

  static const char* byte_field(Role role) { return role == Role::ListBytes ? "list" : "protected"; }

  bool scalar() {
    if (frames_.empty()) return fail("expected a JSON object");
    return value_allowed_in_place();
  }

  bool number(std::uint64_t value) {
    if (frames_.empty()) return fail("expected a JSON object");
    Frame& frame = frames_.back();
    if (frame.role == Role::ListBytes || frame.role == Role::ProtectedBytes) {
      // 255 is accepted and 256 is refused, so the cast below fits each number into one byte of
      // the string. append_bytes turns it back into the same number.
      if (value > 255) return fail(fmt::format("invalid value in `{}`, expected integers 0 to 255", byte_field(frame.role)));
      (frame.role == Role::ListBytes ? transaction.list : transaction.protected_secrets).push_back(static_cast<char>(value));
      return true;
    }
    if (frame.role == Role::Top && field_ == Field::Version) {
      if (value > std::numeric_limits<std::uint32_t>::max()) {
        return fail("invalid type for `version`, expected an unsigned 32-bit integer");
      }
      transaction.version = static_cast<std::uint32_t>(value);
      seen_version_ = true;
      return true;
    }
    // What is left for this call: a number given directly for list or protected, which is refused,
    // and one under an unknown key or inside a skipped value, which passes.
    return value_allowed_in_place();
  }

  std::vector<Frame> frames_;
  // The latest top-level key; it has a meaning only while the innermost frame is Top.
  Field field_ = Field::Other;
  bool seen_version_ = false;
  bool seen_list_ = false;
  bool seen_protected_ = false;
};

void append_bytes(std::string& out, std::string_view bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    // Without the cast a byte above 127 would be negative where char is signed. 205 is written as
    // 2, then 205 / 10 % 10 = 0, then 5; 7 skips both tests and gives one digit.
    const auto value = static_cast<unsigned char>(bytes[i]);
    if (value >= 100) out += static_cast<char>('0' + value / 100);
    if (value >= 10) out += static_cast<char>('0' + value / 10 % 10);
    out += static_cast<char>('0' + value % 10);
  }
  out += ']';
}

}  // namespace

std::expected<ListFile, std::string> parse_list_file(std::string_view text) {
  auto document = parse_strict_json(text);
  if (!document) return std::unexpected(document.error());
  FieldReader reader(*document, "");
  if (auto object = reader.require_object(); !object) return std::unexpected(object.error());
  ListFile file;
  // Any unsigned 32-bit version is accepted and handed back; the number is not compared with a
  // supported one here.
  auto version = reader.u32("version");
  if (!version) return std::unexpected(version.error());
  file.version = *version;
  auto tabs = read_records<StoredTab>(reader, "tabs", false, read_tab);
  if (!tabs) return std::unexpected(tabs.error());
  file.tabs = std::move(*tabs);
  auto accounts = read_records<PublicAccount>(reader, "accounts", true, read_account);
  if (!accounts) return std::unexpected(accounts.error());
  file.accounts = std::move(*accounts);
  auto keybinds = read_records<StoredBind>(reader, "keybinds", false, read_bind);
  if (!keybinds) return std::unexpected(keybinds.error());
  file.keybinds = std::move(*keybinds);
  auto server = reader.string("default_server", "2");
  if (!server) return std::unexpected(server.error());
  file.default_server = std::move(*server);
  auto shortcuts = read_records<StoredShortcut>(reader, "shortcuts", false, read_shortcut);
  if (!shortcuts) return std::unexpected(shortcuts.error());
  file.shortcuts = std::move(*shortcuts);
  return file;
}

std::expected<SecretFile, std::string> parse_secret_file(std::string_view text) {
  auto document = parse_strict_json(text);
  if (!document) return std::unexpected(without_quoted_text(document.error()));
  FieldReader reader(*document, "");
  if (auto object = reader.require_object(); !object) return std::unexpected(object.error());
  SecretFile file;
  auto version = reader.u32("version");
  if (!version) return std::unexpected(version.error());
  file.version = *version;
  auto passwords = read_records<Secret>(reader, "passwords", true, read_secret);
  if (!passwords) return std::unexpected(passwords.error());
  file.passwords = std::move(*passwords);
  return file;
}

std::expected<Transaction, std::string> parse_transaction(std::string_view text) {
  TransactionReader reader;
  bool ok = false;
  try {
    // The final `true` asks for strict parsing: text after the closing brace is an error.
    ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    // An exception, for example from a failed allocation, becomes an ordinary failure; if no
    // handler left a text, the message is plain "invalid JSON".
    ok = false;
  }
  if (ok) ok = reader.complete();
  if (!ok) return std::unexpected(reader.error.empty() ? std::string("invalid JSON") : reader.error);
  return std::move(reader.transaction);
}

std::expected<std::string, std::string> write_list_file(const ListFile& file) {
  CompactWriter w;
  w.raw("{").key("version").number(file.version);
  // Empty tabs, keybinds and shortcuts are still written, as [], though the reader would accept
  // their absence.
  w.raw(",").key("tabs").array(file.tabs, [](CompactWriter& w, const StoredTab& tab) {
    w.raw("{").key("id").string(tab.id).raw(",").key("name").string(tab.name).raw("}");
  });
  w.raw(",").key("accounts").array(file.accounts, [](CompactWriter& w, const PublicAccount& account) {
    w.raw("{").key("id").string(account.id);
    w.raw(",").key("login").string(account.login);
    w.raw(",").key("server").string(account.server);
    w.raw(",").key("comment").string(account.comment);
    w.raw(",").key("favorite").boolean(account.favorite);
    w.raw(",").key("tab_id").string(account.tab_id).password_set(account.password_set).raw("}");
  });
  w.raw(",").key("keybinds").array(file.keybinds, [](CompactWriter& w, const StoredBind& bind) {
    w.raw("{").key("id").string(bind.id).raw(",").key("combo").string(bind.combo).raw("}");
  });
  w.raw(",").key("default_server").string(file.default_server);
  w.raw(",").key("shortcuts").array(file.shortcuts, [](CompactWriter& w, const StoredShortcut& shortcut) {
    w.raw("{").key("tab_id").string(shortcut.tab_id).raw(",").key("account_ids");
    w.array(shortcut.account_ids, [](CompactWriter& w, const std::string& id) { w.string(id); }).raw("}");
  });
  return w.raw("}").finish();
}

std::expected<std::string, std::string> write_secret_file(const SecretFile& file) {
  CompactWriter w;
  w.raw("{").key("version").number(file.version);
  w.raw(",").key("passwords").array(file.passwords, [](CompactWriter& w, const Secret& secret) {
    w.raw("{").key("id").string(secret.id).raw(",").key("password").string(secret.password);
    w.password_set(secret.password_set).raw("}");
  });
  return w.raw("}").finish();
}

std::string write_transaction(const Transaction& transaction) {
  std::string out;
  // Enough for the longest case, so the text grows without reallocation: a byte takes at most
  // three digits and a comma, hence 4 each. The fixed text is 37 characters and the version at
  // most 10 digits, 47 together.
  out.reserve(48 + 4 * (transaction.list.size() + transaction.protected_secrets.size()));
  out += fmt::format("{{\"version\":{},\"list\":", transaction.version);
  append_bytes(out, transaction.list);
  out += ",\"protected\":";
  append_bytes(out, transaction.protected_secrets);
  out += '}';
  return out;
}

}  // namespace mirval::accounts
