/*
 * Works on UTF-8 text: ICU supplies case mapping, white space and decoding, while validation,
 * encoding and counting use plain bit tests. Lower-casing, trimming and validation handle ASCII on
 * a short path first. The functions that hand lengths to ICU use 32-bit ones, so their input must
 * stay below 2 GiB.
 */
#include "core/common/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/common/ascii_case.h"

namespace mirval {

void append_lower(std::string& out, std::string_view utf8) {
  // ASCII needs no tables; client paths are nearly always ASCII.
  if (is_ascii(utf8)) {
    // An offset, not an iterator, because appending may move the string's storage; only the new
    // tail is lower-cased.
    const auto start = static_cast<std::ptrdiff_t>(out.size());
    out.append(utf8);
    std::transform(out.begin() + start, out.end(), out.begin() + start, ascii_lower);
    return;
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The root locale maps "I" to "i" as the ASCII path does, where a Turkish locale would give a
  // dotless letter. The conversion below appends, so earlier content of `out` stays.
  text.toLower(icu::Locale::getRoot());
  text.toUTF8String(out);
}

std::string to_lower(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  append_lower(out, utf8);
  return out;
}

bool is_white_space(char32_t code_point) { return u_isUWhiteSpace(static_cast<UChar32>(code_point)); }

namespace {

// White_Space among the ASCII characters: tab, line feed, vertical tab, form feed,
// carriage return and space.
bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string_view trim_white_space(std::string_view utf8) {
  // ASCII is decided without the Unicode tables; other characters are decoded and looked up.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t start = 0;
  while (start < length) {
    if (bytes[start] < 0x80) {
      if (!is_ascii_white_space(bytes[start])) break;
      ++start;
      continue;
    }
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // `c` is negative for malformed bytes, which end the trimming and stay in the result. `start`
    // moves only after the whole character has proved to be white space.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  // The backward scan stops at `start`, so text of nothing but white space gives an empty view.
  while (end > start) {
    if (bytes[end - 1] < 0x80) {
      if (!is_ascii_white_space(bytes[end - 1])) break;
      --end;
      continue;
    }
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::size_t first_invalid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Sixteen ASCII bytes at a time: the bulk of every document we read.
    if (i + 16 <= n) {
      std::uint64_t words[2];
      // Copied because the bytes need not be aligned for 64-bit reads.
      std::memcpy(words, p + i, 16);
      // A set top bit in either word means a non-ASCII byte somewhere in the block; the code below
      // then takes one character and the block test is tried again.
      if (((words[0] | words[1]) & 0x8080808080808080ull) == 0) {
        i += 16;
        continue;
      }
    }
    const std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // These limits keep out overlong forms, surrogates and values above U+10FFFF: ED A0 80 would
      // be U+D800, and F4 90 80 80 would be U+110000.
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      // Reached by a continuation byte without a lead, by C0 and C1, which start only overlong
      // forms, and by F5 to FF.
      return i;
    }
    // The length is tested first, so that a sequence cut off by the end is not read beyond it. The
    // offset given is that of the lead byte.
    if (i + length > n || p[i + 1] < low || p[i + 1] > high) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    i += length;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) { return first_invalid_utf8(bytes) == std::string_view::npos; }

std::size_t encode_utf8(char32_t code_point, char* out) {
  const auto c = static_cast<std::uint32_t>(code_point);
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    // U+20AC, for example, splits into 2, 02 and 2C and is written as E2 82 AC.
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t code_point) {
  char bytes[4];
  out.append(bytes, encode_utf8(code_point, bytes));
}

bool is_control_character(char32_t code_point) {
  return code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F);
}

bool has_control_character(std::string_view utf8) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t index = 0;
  while (index < length) {
    UChar32 c;
    U8_NEXT(bytes, index, length, c);
    // Malformed bytes decode to a negative value and are passed over.
    if (c >= 0 && is_control_character(static_cast<char32_t>(c))) return true;
  }
  return false;
}

std::size_t code_point_count(std::string_view utf8) {
  std::size_t count = 0;
  for (unsigned char c : utf8) {
    // Counts the bytes that are not continuation bytes (binary 10xxxxxx), so C3 A9 counts once.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace mirval
