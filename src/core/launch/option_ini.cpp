/*
 * Sets one key in the game's ini file while keeping the rest of its text. The content is read
 * whole, decoded to UTF-8 if it carries a UTF-16 mark, edited line by line, and encoded back the
 * way it came. The result goes to a temporary file in the same folder, which replaces the original
 * only if a second read still gives the content the edit was based on. Failures travel up as text,
 * and set_option_ini_language puts the path in front of them.
 */
#include "core/launch/option_ini.h"

#include "core/common/unicode.h"
#include "core/install/replace_file.h"

#include <atomic>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/metadata.h"

namespace mirval::launch {

namespace {

namespace fs = std::filesystem;
using platform::io_error_text;

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// Folds only A to Z. Bytes of multi-byte characters must match exactly, so the result does not
// depend on a locale.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The section name of a header line ("[name] anything"), or nothing for another line.
std::optional<std::string_view> header_name(std::string_view line) {
  // "[ Control ] ; note" gives "Control", because text after the bracket is ignored and the name
  // is trimmed. "[Control" has no closing bracket and is treated as an ordinary line.
  const std::string_view trimmed = trim_ascii(line);
  if (trimmed.size() < 2 || trimmed.front() != '[') return std::nullopt;
  const std::size_t close = trimmed.find(']', 1);
  if (close == std::string_view::npos) return std::nullopt;
  return trim_ascii(trimmed.substr(1, close - 1));
}

// The line rewritten with `value` when it is an "IsNative" key line; nothing otherwise.
std::optional<std::string> rewrite_key_line(std::string_view line, std::string_view value) {
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // A commented-out "; IsNative=True" fails here, since its trimmed key still includes the
  // semicolon.
  if (!equals_ascii_ci(trim_ascii(line.substr(0, eq)), "IsNative")) return std::nullopt;
  // The value ends at a line break or at a comment sign, so a trailing comment is never taken for
  // part of it.
  std::size_t region_end = line.find_first_of("\n\r#;", eq + 1);
  if (region_end == std::string_view::npos) region_end = line.size();
  const std::string_view region = line.substr(eq + 1, region_end - eq - 1);
  std::size_t lead = 0;
  while (lead < region.size() && is_ascii_space(region[lead])) ++lead;
  const std::string_view old_value = trim_ascii(region);
  if (equals_ascii_ci(old_value, value)) return std::string(line);  // keeps the old spelling
  // Only the old value is cut out. In "IsNative = False ; x" the equals sign is at 9 and one space
  // leads the region, so the value starts at 11. The result is "IsNative = True ; x" with its
  // spacing kept.
  const std::size_t old_start = eq + 1 + lead;
  std::string out(line.substr(0, old_start));
  out += value;
  out += line.substr(old_start + old_value.size());
  return out;
}

enum class Encoding { Bytes, Utf16Le, Utf16Be };

// Goes by the byte-order mark alone. UTF-16 without a mark comes out as Bytes and is caught later
// by the NUL test in edited_content.
Encoding encoding_of(std::string_view content) {
  if (content.size() >= 2 && content[0] == '\xFF' && content[1] == '\xFE') return Encoding::Utf16Le;
  if (content.size() >= 2 && content[0] == '\xFE' && content[1] == '\xFF') return Encoding::Utf16Be;
  return Encoding::Bytes;
}

// The caller must make sure that `at + 1` is inside `bytes`. In a big-endian file the bytes 00 41
// assemble to 0x4100, and the swap turns that into 0x0041.
std::uint16_t read_unit(std::string_view bytes, std::size_t at, Encoding encoding) {
  const auto b0 = static_cast<unsigned char>(bytes[at]);
  const auto b1 = static_cast<unsigned char>(bytes[at + 1]);
  // Assembling the unit little-endian first keeps the order mapping in one place.
  const auto le = static_cast<std::uint16_t>(b0 | (b1 << 8));
  return encoding == Encoding::Utf16Le ? utf16_unit_from_le(le) : utf16_unit_from_be(le);
}

// UTF-16 after the two mark bytes to UTF-8; nothing for an odd length or a lone surrogate.
std::optional<std::string> decode_utf16(std::string_view content, Encoding encoding) {
  // There are at least two bytes here, because encoding_of reports UTF-16 only after seeing both
  // mark bytes.
  const std::string_view body = content.substr(2);
  if (body.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); i += 2) {
    const std::uint16_t unit = read_unit(body, i, encoding);
    // Malformed text is refused and not patched with replacement characters, since the whole file
    // is written back and unrelated lines would change.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 2 >= body.size()) return std::nullopt;
      const std::uint16_t low = read_unit(body, i + 2, encoding);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (low - 0xDC00));
      // Skips the low half, which would otherwise be refused as a lone surrogate on the next
      // round.
      i += 2;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

// The byte swap is its own inverse, so the mapping used for reading serves for writing too. The
// low byte of the mapped unit always goes out first.
void append_unit(std::string& out, std::uint16_t unit, Encoding encoding) {
  const std::uint16_t le = encoding == Encoding::Utf16Le ? utf16_unit_from_le(unit) : utf16_unit_from_be(unit);
  out += static_cast<char>(le & 0xFF);
  out += static_cast<char>(le >> 8);
}

// UTF-8 produced by `decode_utf16` (plus ASCII edits) back to UTF-16 behind `mark`.
std::string encode_utf16(std::string_view text, std::string_view mark, Encoding encoding) {
  std::string out(mark);
  out.reserve(2 + text.size() * 2);
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the sequence length, with no checks, so this must only be fed
    // well-formed UTF-8. For C3 A9 the length is 2 and the code point is (0x03 << 6) | 0x29 =
    // 0xE9.
    const int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += static_cast<std::size_t>(length);
    // Splits back into a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which gives D83D and
    // DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_unit(out, static_cast<std::uint16_t>(0xD800 + (cp >> 10)), encoding);
      append_unit(out, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)), encoding);
    } else {
      append_unit(out, static_cast<std::uint16_t>(cp), encoding);
    }
  }
  return out;
}

// The new file content for `value`, or nothing when the encoding is not supported.
std::optional<std::string> edited_content(std::string_view content, std::string_view value) {
  const Encoding encoding = encoding_of(content);
  if (encoding == Encoding::Bytes) {
    // A NUL byte suggests UTF-16 without a mark, where a byte-wise edit would mix two encodings in
    // one file.
    if (content.find('\0') != std::string_view::npos) return std::nullopt;
    return edit_ini_value(content, value);
  }
  const auto text = decode_utf16(content, encoding);
  if (!text) return std::nullopt;
  // The original two mark bytes go back in front, so the file keeps its byte order.
  return encode_utf16(edit_ini_value(*text, value), content.substr(0, 2), encoding);
}

std::atomic<std::uint64_t> temporary_counter{0};

// The process id keeps several launchers apart and the counter keeps calls within one process
// apart. The file sits beside its target so that the replacement stays within one folder.
fs::path temporary_path(const fs::path& system_dir) {
  return system_dir / fmt::format(".mirval-option-{}-{}.tmp", ::getpid(), temporary_counter.fetch_add(1));
}

std::expected<void, std::string> write_temporary(const fs::path& path, std::string_view content) {
  platform::OpenOptions options;
  options.read = false;
  options.write = true;
  // Asks for a file that does not exist yet. When the open fails nothing is removed, because
  // whatever has that name was not made here.
  options.create_new = true;
  auto file = platform::File::open(path, options);
  if (!file) return std::unexpected(io_error_text(file.error()));
  auto written = file->write_all(content);
  // Each step runs only if the one before succeeded, and errors from flushing and closing count
  // too. Otherwise an incomplete file could be moved over the good one.
  if (written) written = file->flush();
  if (written) written = file->close();
  if (!written) {
    (void)platform::remove_file(path);
    return std::unexpected(io_error_text(written.error()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> ensure_no_reparse_point(const fs::path& path) {
  auto meta = platform::symlink_metadata(path);
  if (!meta) {
    if (meta.error().kind == platform::ErrorKind::NotFound) return {};
    return std::unexpected(io_error_text(meta.error()));
  }
  if (meta->is_reparse_point()) return std::unexpected(fmt::format("Запрещён reparse point: {}", path.string()));
  return {};
}

std::expected<std::optional<std::string>, std::string> read_option_ini(const fs::path& path) {
  if (auto guard = ensure_no_reparse_point(path); !guard) return std::unexpected(guard.error());
  // Opening without following links also refuses a link put in place after the test.
  auto file = platform::File::open_read(path);
  if (!file) {
    // A missing file gives an empty optional while an empty file gives an empty string.
    // replace_if_unchanged relies on that difference.
    if (file.error().kind == platform::ErrorKind::NotFound) return std::optional<std::string>{};
    return std::unexpected(io_error_text(file.error()));
  }
  std::string content;
  std::array<std::byte, 64 * 1024> buffer;
  for (;;) {
    auto count = file->read(buffer);
    if (!count) return std::unexpected(io_error_text(count.error()));
    if (*count == 0) break;
    content.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
  return std::optional<std::string>{std::move(content)};
}

std::string edit_ini_value(std::string_view content, std::string_view value) {
  std::string_view mark;
  std::string_view text = content;
  if (text.starts_with(kUtf8Mark)) {
    mark = text.substr(0, 3);
    text.remove_prefix(3);
  }
  const bool has_lf = text.find('\n') != std::string_view::npos;
  // Added lines follow the file's own line endings. Text with no line break, or with at least one
  // CRLF, gets CRLF; text with bare LF only gets LF.
  const std::string_view eol = !has_lf || text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  std::string result(mark);
  result.reserve(content.size() + 32);
  bool in_control = false;
  std::optional<std::size_t> insertion_point;
  bool key_set = false;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    // The line keeps its line break, so joining the untouched lines reproduces the input exactly.
    const std::size_t length = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view line = text.substr(0, length);
    text.remove_prefix(length);
    if (const auto name = header_name(line)) {
      in_control = equals_ascii_ci(*name, "Control");
      result += line;
      // Remembers the place right after the header. With several "Control" sections and no key in
      // them, the last one receives the key.
      if (in_control) insertion_point = result.size();
      continue;
    }
    if (in_control) {
      if (auto rewritten = rewrite_key_line(line, value)) {
        result += *rewritten;
        // The loop goes on after a hit, so a repeated key or section cannot keep an older value.
        key_set = true;
        continue;
      }
    }
    result += line;
  }
  if (key_set) return result;

  std::string insertion;
  if (!insertion_point) insertion.append("[Control]").append(eol);
  insertion.append("IsNative=").append(value).append(eol);
  const std::size_t at = insertion_point.value_or(result.size());
  // A header on an unfinished last line needs a break first: "[Control]" becomes "[Control]",
  // CRLF, "IsNative=True", CRLF. Nothing is put in front when the insertion falls at the very
  // start or right after the mark.
  if (at > mark.size() && result[at - 1] != '\n') insertion.insert(0, eol);
  result.insert(at, insertion);
  return result;
}

std::expected<void, std::string> replace_if_unchanged(const fs::path& path, const std::optional<std::string>& before,
                                                      Language language, const fs::path& temporary) {
  auto now = read_option_ini(path);
  if (!now) return std::unexpected(now.error());
  // Compares the optionals as well as the text, so a file that appeared or vanished since the
  // first read counts as changed.
  if (*now != before) {
    return std::unexpected(language == Language::Russian ? "файл изменился во время записи"
                                                         : "file changed during the write");
  }
  // The game may hold the file for a moment; the shared replace retries that.
  return install::replace_file(temporary, path, true);
}

std::expected<void, std::string> set_option_ini_language(const fs::path& system_dir, Language language) {
  const fs::path path = system_dir / "Option.ini";
  const std::string_view value = language == Language::Russian ? "True" : "False";
  auto fail = [&](std::string_view cause) {
    return std::unexpected(fmt::format("{} {}: {}",
                                       language == Language::Russian ? "Не удалось выставить язык в"
                                                                     : "Could not set the language in",
                                       path.string(), cause));
  };

  // read_option_ini tests only the file itself, so the folder needs its own test before anything
  // is read from or written to it.
  if (auto guard = ensure_no_reparse_point(system_dir); !guard) return fail(guard.error());
  auto before = read_option_ini(path);
  if (!before) return fail(before.error());
  // A missing file is edited as empty text, which yields just the section header and the key.
  const std::string_view old_content = before->has_value() ? std::string_view(**before) : std::string_view();
  const auto new_content = edited_content(old_content, value);
  if (!new_content) return fail(language == Language::Russian ? "неподдерживаемая кодировка" : "unsupported encoding");
  // An equal value in another letter case was left as it stood, so "true" for "True" also ends
  // here without a write.
  if (before->has_value() && *new_content == old_content) return {};

  const fs::path temporary = temporary_path(system_dir);
  if (auto written = write_temporary(temporary, *new_content); !written) return fail(written.error());
  // From here on the temporary file exists, and a failed replacement has to remove it.
  if (auto replaced = replace_if_unchanged(path, *before, language, temporary); !replaced) {
    (void)platform::remove_file(temporary);
    return fail(replaced.error());
  }
  return {};
}

}  // namespace mirval::launch
