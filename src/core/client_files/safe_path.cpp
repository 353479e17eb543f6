/*
 * Turns path text into a checked client path and refuses links on the disk route to it.
 * sanitize_rel_path unifies the separators, then hands each component to check_component, whose
 * empty answer means acceptance. join_under_root_checked sanitises first, then puts the root and
 * each longer prefix through reject_reparse_point; validate_game_folder runs the same link test
 * from the chosen folder up to its root. The user and server file tests look at text alone and
 * share one list of names.
 */
#include "core/client_files/safe_path.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/common/ascii_case.h"
#include "platform/file_system.h"

namespace mirval {
namespace {

constexpr std::string_view kAbsoluteOrEmpty = "Absolute or empty path";
constexpr std::string_view kUnsafeComponent = "Unsafe path component";
constexpr std::string_view kReserved = "Reserved Windows path";

constexpr std::array<std::string_view, 4> kUserFiles = {
    "system/user.ini", "system/option.ini", "system/chatfilter.ini", "system/windowsinfo.ini"};

// Decodes the next code point of UTF-8; a byte that does not start a complete sequence
// stands for itself, so that nothing is skipped.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + extra >= text.size()) {
    ++i;
    return lead;
  }
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for one, two or three continuation
  // bytes. C2 85 gives 0x02, then (0x02 << 6) | 0x05 = 0x85, a control character that is_forbidden
  // refuses.
  char32_t cp = lead & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto cont = static_cast<unsigned char>(text[i + k]);
    if ((cont & 0xC0) != 0x80) {
      // Only the lead is consumed, so a "?" right after a broken lead is still examined by itself.
      ++i;
      return lead;
    }
    cp = (cp << 6) | (cont & 0x3F);
  }
  i += extra + 1;
  return cp;
}

bool is_forbidden(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U':':
    case U'*':
    case U'?':
    case U'"':
    case U'<':
    case U'>':
    case U'|':
      return true;
    default:
      return false;
  }
}

bool is_reserved_stem(std::string_view component) {
  // Windows reserves a device name whatever extension follows, so "nul.tar.gz" is judged by "nul";
  // without a dot, find gives npos and the whole component is the stem.
  const std::string_view raw_stem = component.substr(0, component.find('.'));
  if (raw_stem.size() < 3 || raw_stem.size() > 5) return false;  // no reserved name is shorter or longer
  std::string stem(raw_stem);
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (stem.size() < 4) return false;
  std::string_view prefix = std::string_view(stem).substr(0, 3);
  if (prefix != "COM" && prefix != "LPT") return false;
  std::string_view rest = std::string_view(stem).substr(3);
  // COM1 to COM9 are refused but COM0 is not; "COM10" leaves two bytes that match no superscript,
  // so it passes.
  if (rest.size() == 1) return rest[0] >= '1' && rest[0] <= '9';
  // Superscript one, two and three: U+00B9, U+00B2, U+00B3.
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

std::string_view check_component(std::string_view component) {
  if (component.empty() || component == "." || component == "..") return kUnsafeComponent;
  char last = component.back();
  // Windows drops trailing dots and spaces, so "a.ini." would open "a.ini" while comparing as
  // another name.
  if (last == ' ' || last == '.') return kUnsafeComponent;
  for (std::size_t i = 0; i < component.size();) {
    const auto c = static_cast<unsigned char>(component[i]);
    if (c < 0x80) {  // ASCII stands for itself
      if (is_forbidden(c)) return kUnsafeComponent;
      ++i;
      continue;
    }
    if (is_forbidden(next_code_point(component, i))) return kUnsafeComponent;
  }
  if (is_reserved_stem(component)) return kReserved;
  return {};
}

}  // namespace

std::expected<std::string, std::string> sanitize_rel_path(std::string_view text) {
  std::string path(text);
  // Done before the test for a leading slash, so that a leading backslash counts as absolute too;
  // a drive such as "C:/x" gets past that test and fails on its colon.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.empty() || path.front() == '/') return std::unexpected(std::string(kAbsoluteOrEmpty));
  std::string_view rest = path;
  for (;;) {
    std::size_t slash = rest.find('/');
    // An npos count takes the rest as the last component; "a//b" and "a/" both yield an empty one,
    // which is refused.
    std::string_view verdict = check_component(rest.substr(0, slash));
    if (!verdict.empty()) return std::unexpected(std::string(verdict));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return path;
}

namespace {

// Whether `path`, with every "\\" read as "/", equals `name` (ASCII in lower case) without
// regard to ASCII case. No character outside ASCII lower-cases to text equal to these ASCII
// names (the only ones that lower-case into ASCII, the Kelvin sign and a dotted capital I,
// give a "k", which they lack, and an "i" followed by a combining dot), so this gives what
// full lower-casing gives, without building the text.
bool names_file(std::string_view path, std::string_view name) {
  // Only `path` goes through the projection, so `name` must already be lower case with "/";
  // differing lengths compare unequal.
  return std::ranges::equal(path, name, {}, [](char c) { return c == '\\' ? '/' : ascii_lower(c); });
}

}  // namespace

bool is_user_file(std::string_view path) {
  for (std::string_view user : kUserFiles) {
    if (equal_ignore_ascii_case(path, user)) return true;
  }
  return false;
}

bool is_server_file(std::string_view path) {
  constexpr std::string_view kSystem = "system/";
  if (!names_file(path.substr(0, kSystem.size()), kSystem)) return false;
  for (std::string_view user : kUserFiles) {
    if (names_file(path, user)) return false;
  }
  return true;
}

std::expected<platform::Metadata, std::string> reject_reparse_point(const std::filesystem::path& path) {
  auto meta = platform::symlink_metadata(path);
  if (!meta) return std::unexpected(platform::io_error_text(meta.error()));
  // This looks at the last component alone: links among its parents would have been followed by
  // the system, which is why the callers test each prefix.
  if (meta->is_reparse_point()) {
    return std::unexpected(fmt::format("Путь содержит ссылку или reparse point: {}", path.string()));
  }
  return *meta;
}

std::expected<std::filesystem::path, std::string> join_under_root_checked(const std::filesystem::path& root,
                                                                          std::string_view relative) {
  auto safe = sanitize_rel_path(relative);
  if (!safe) return std::unexpected(safe.error());
  if (auto guard = reject_reparse_point(root); !guard) return std::unexpected(guard.error());
  std::filesystem::path full = root;
  std::string_view rest = *safe;
  for (;;) {
    std::size_t slash = rest.find('/');
    // A component cannot start with a slash or hold a colon here, so /= appends it and never
    // replaces the root.
    full /= std::string(rest.substr(0, slash));
    if (auto guard = reject_reparse_point(full); !guard) return std::unexpected(guard.error());
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return full;
}

std::expected<ValidatedFolder, std::string> validate_game_folder(const std::filesystem::path& folder) {
  auto absolute = platform::absolute_path(folder);
  if (!absolute) return std::unexpected(platform::io_error_text(absolute.error()));
  // The walk comes before canonicalisation, which would resolve links and so hide them. The root
  // is tested as well, and the break after it is needed: the parent of a root is the root itself.
  for (std::filesystem::path step = *absolute;; step = step.parent_path()) {
    if (auto guard = reject_reparse_point(step); !guard) return std::unexpected(guard.error());
    if (!step.has_relative_path()) break;
  }
  auto canonical = platform::canonical_path(*absolute);
  if (!canonical) return std::unexpected(platform::io_error_text(canonical.error()));
  if (!canonical->has_relative_path()) return std::unexpected(std::string("Нельзя выбрать корень диска как папку игры"));
  auto meta = reject_reparse_point(*canonical);
  if (!meta) return std::unexpected(meta.error());
  if (!meta->is_dir()) return std::unexpected(std::string("Выберите папку, а не файл"));
  auto first = platform::first_directory_entry(*canonical);
  if (!first) return std::unexpected(platform::io_error_text(first.error()));
  return ValidatedFolder{*canonical, first->has_value()};
}

}  // namespace mirval
