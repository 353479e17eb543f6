/*
 * Decides whether an address may be downloaded and returns the exact text to fetch. The address is
 * cut into scheme, credentials, host, port, path, query and fragment, each part brought to its
 * normal form, and the host rule is then applied to those parts instead of the raw text. Addresses
 * on the former host are moved to the service host before the rule is checked. The result is put
 * together again from the checked parts, so callers must fetch the returned string and not their
 * input. Failures come back as readable text.
 */
#include "core/repair/downloads/download_url.h"

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/net/service_hosts.h"

namespace mirval {

namespace {
namespace whatwg {

// Manifests are written by hand and by tools that browsers have always forgiven, so an
// address is read the way a browser reads one: the URL Standard's parser for the special
// schemes. Only the parts the host rule below needs are kept apart; the rest is kept in the
// form the standard serialises it to, which is what curl is handed.
struct WebUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;  // serialised; empty for a scheme that is not read past its name
  // Empty when the address gives no port, an empty one or the scheme's default.
  std::optional<std::uint16_t> port;
  std::string path;  // serialised: every segment after a "/"
  // An empty but present query is kept apart from none, so a bare "?" survives serialisation; the
  // fragment works the same way.
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::unexpected<std::string> malformed(std::string_view why) {
  return std::unexpected("Некорректный URL: " + std::string(why));
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Requires a hexadecimal digit: 'B' gives 11, any other letter a meaningless value.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }
bool is_slash(char c) { return c == '/' || c == '\\'; }  // a backslash is a slash in special schemes

// The standard's percent-encode sets, one bit each. Every byte above 0x7E is in all of them.
enum EncodeSet : std::uint8_t { kFragment = 1, kQuery = 2, kSpecialQuery = 4, kPath = 8, kUserinfo = 16 };
constexpr std::uint8_t kAllSets = kFragment | kQuery | kSpecialQuery | kPath | kUserinfo;

// One byte per ASCII character, holding a bit for each set that must escape it; '#' has every bit
// but the fragment's. '%' is in no set, so escapes already present, such as "%20", pass through
// and are not escaped twice.
constexpr std::array<std::uint8_t, 128> kEncodeTable = [] {
  std::array<std::uint8_t, 128> table{};
  const auto add = [&table](std::uint8_t sets, std::string_view chars) {
    for (char c : chars) table[static_cast<unsigned char>(c)] |= sets;
  };
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = kAllSets;
  table[0x7F] = kAllSets;
  add(kAllSets, " \"<>");
  add(kFragment | kPath | kUserinfo, "`");
  add(kQuery | kSpecialQuery | kPath | kUserinfo, "#");
  add(kSpecialQuery, "'");
  add(kPath | kUserinfo, "?^{}");
  add(kUserinfo, "/:;=@[\\]|");
  return table;
}();

void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The range test comes first because the table has only 128 entries. Bytes are escaped one at
    // a time, so "é" becomes "%C3%A9".
    if (byte >= 0x80 || (kEncodeTable[byte] & set) != 0) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
}

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD, as the standard's input is
// a string of scalar values; tab and newline bytes are dropped when `drop_tab_newline`.
std::string well_formed_utf8(std::string_view text, bool drop_tab_newline) {
  std::string out;
  out.reserve(text.size());
  // ICU's macro works with 32-bit offsets; the address parser refuses longer input before it gets
  // here.
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past one character, or past an ill-formed sequence with a negative c, so the loop
    // advances on every pass.
    U8_NEXT(text.data(), i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else if (!(drop_tab_newline && (c == '\t' || c == '\n' || c == '\r'))) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

// Decodes in a single pass: "%2541" becomes "%41" and is not decoded again. An incomplete or
// invalid escape stays as it is. The result may be ill-formed UTF-8, which the host parser repairs
// afterwards.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Returns at least one part, even for empty text, so callers may use back() without a check.
// "a.b." gives "a", "b" and an empty part. The parts are views into the given text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address in decimal, octal ("0" first) or hexadecimal ("0x" first);
// values past 2^32 are kept as 2^32, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && lower(text[1]) == 'x') {
    // A bare "0x" leaves no digits and counts as 0.
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    // A lone "0" does not get here and is read as decimal. "010" is 8, and "08" is refused because
    // 8 is no octal digit.
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const bool valid = radix == 16 ? is_hex(c) : radix == 8 ? (c >= '0' && c <= '7') : is_digit(c);
    if (!valid) return std::nullopt;
    // Capping at each step keeps the next multiplication far inside 64 bits, however many digits
    // follow.
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(hex_value(c)), std::uint64_t{1} << 32);
  }
  return value;
}

// Whether the host's last label is a number, which makes the whole host an IPv4 address.
bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  // One trailing dot is allowed, so the label before it is the one that counts.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // "09" counts as a number here although it is no valid octal value, so such a host is refused as
  // an address and not accepted as a name.
  if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x' && std::ranges::all_of(last.substr(2), is_hex);
}

// Accepts one to four parts, where the last part fills all bytes that are left: "127.1" becomes
// 127.0.0.1.
std::expected<std::string, std::string> parse_ipv4(std::string_view text) {
  std::vector<std::string_view> parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return malformed("недопустимый адрес IPv4");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return malformed("недопустимый адрес IPv4");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return malformed("недопустимый адрес IPv4");
  }
  // With n parts the last one has 5 - n bytes to fill, so for "127.1" it must be below 2^24. A
  // single part may go up to 2^32 - 1, which also refuses the capped value.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return malformed("недопустимый адрес IPv4");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// The text between the brackets of an IPv6 host, read and written back in its shortest form.
std::expected<std::string, std::string> parse_ipv6(std::string_view text) {
  const auto fail = [] { return malformed("недопустимый адрес IPv6"); };
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  // Index of the first piece after "::". The "::" itself takes up one zero piece, which is why the
  // counter is raised before it is stored.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end gives a NUL, which matches no digit, colon or dot, so looking ahead needs
  // no bounds checks.
  const auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (p < text.size()) {
    if (piece == 8) return fail();
    if (at(p) == ':') {
      if (compress) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // A dotted IPv4 tail fills two pieces, so at most six may come before it. The digits just
      // read as hexadecimal are then read again as decimal.
      if (length == 0 || piece > 6) return fail();
      p -= length;
      int seen = 0;
      while (p < text.size()) {
        if (seen > 0) {
          if (at(p) != '.' || seen >= 4) return fail();
          ++p;
        }
        if (!is_digit(at(p))) return fail();
        int part = -1;
        while (is_digit(at(p))) {
          // A part that is already 0 may not take another digit, which refuses leading zeros such
          // as "01".
          if (part == 0) return fail();
          part = (part < 0 ? 0 : part * 10) + (at(p) - '0');
          if (part > 255) return fail();
          ++p;
        }
        // Two decimal parts share one piece: 192.168 becomes 0xC0 * 0x100 + 0xA8 = 0xC0A8.
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused; in "1::" the second colon is still to come, so that
      // passes.
      if (p == text.size()) return fail();
    } else if (p != text.size()) {
      return fail();
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap. For "1::2"
    // compress is 2 and piece is 3, so the 2 goes from index 2 to index 7.
    for (std::size_t i = 7; i != 0 && swaps > 0; --i, --swaps) std::swap(pieces[i], pieces[*compress + swaps - 1]);
  } else if (piece != 8) {
    return fail();
  }
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> run_start;
  // Starting at 1 leaves a single zero piece written as "0", and the strict comparison below keeps
  // the first of equally long runs.
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (run_start && i == *run_start) {
      // After an earlier piece its colon is already written, so one more completes the "::"; at
      // the start both are needed.
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    std::string digits;
    // Takes the digits from the lowest up and runs at least once, so zero gives "0" and no leading
    // zeros appear.
    for (unsigned v = pieces[i]; digits.empty() || v != 0; v >>= 4) digits.insert(digits.begin(), kHex[v & 0xF]);
    out += digits;
    if (i != 7) out += ':';
  }
  return out + "]";
}

bool is_forbidden_in_domain(unsigned char c) {
  return c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// The standard's "domain to ASCII": plain ASCII names without a "xn--" label are only
// lower-cased; everything else goes through UTS #46 as browsers apply it (no hyphen or
// length checks, no STD3 rules, non-transitional).
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::ranges::none_of(domain, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  bool punycode = false;
  for (std::string_view label : split_dots(domain)) {
    // An ASCII name with such a label still needs ICU, which checks the encoded label.
    punycode = punycode || (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
                            label[3] == '-');
  }
  if (ascii && !punycode) {
    std::string out = domain;
    for (char& c : out) c = lower(c);
    return out;
  }
  static UErrorCode open_status = U_ZERO_ERROR;
  // Opened once on first use and then shared by all calls; the status is declared before it
  // because opening writes to it.
  static const UIDNA* const idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &open_status);
  if (idna == nullptr || U_FAILURE(open_status)) return malformed("недопустимый хост");
  if (domain.size() > INT32_MAX / 4) return malformed("недопустимый хост");
  // Mapping can make a name longer than its text (one code point maps to up to 18), so a
  // short buffer is grown to the length ICU asks for and the name converted again.
  std::string out(domain.size() * 4 + 16, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                               out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
    out.assign(static_cast<std::size_t>(length), '\0');
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()), out.data(),
                                    static_cast<std::int32_t>(out.size()), &info, &status);
  }
  // ICU reports faults of the name in info.errors, apart from the status of the call, so both are
  // tested. The length and hyphen faults listed here are accepted.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length <= 0) return malformed("недопустимый хост");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The host of a special scheme: an IPv6 address in brackets, an IPv4 address in any of its
// number forms, or a domain percent-decoded, mapped to ASCII and lower-cased.
std::expected<std::string, std::string> parse_host(std::string_view text) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return malformed("недопустимый адрес IPv6");
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  // Decoding comes before the character check below, so an escaped "/" or "@" in the host is
  // refused like a plain one.
  auto ascii = domain_to_ascii(well_formed_utf8(percent_decode(text), false));
  if (!ascii) return ascii;
  if (ascii->empty()) return malformed("пустой хост");
  if (std::ranges::any_of(*ascii, [](char c) { return is_forbidden_in_domain(static_cast<unsigned char>(c)); })) {
    return malformed("недопустимый хост");
  }
  // Tested after the mapping, so digits that were mapped to ASCII also count as a number.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  // The longest spelling, "%2e%2e", has six characters, so longer segments are turned away without
  // a copy.
  if (s.size() < 2 || s.size() > 6) return false;
  std::string folded(s);
  for (char& c : folded) c = lower(c);
  return folded == ".." || folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

struct SpecialScheme {
  std::string_view name;
  std::uint16_t default_port;
};
constexpr SpecialScheme kSpecialSchemes[] = {{"ftp", 21}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}};

// An absolute address read by the URL Standard's basic parser without a base. "file" and the
// non-special schemes are read only up to their scheme's name: no address of theirs is ever
// downloaded, whatever follows it.
std::expected<WebUrl, std::string> parse_web_url(std::string_view text) {
  if (text.size() > INT32_MAX) return malformed("слишком длинный адрес");
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // Tabs and line breaks are removed even inside the address, before it is cut into parts; the
  // views below point into this cleaned copy.
  const std::string input = well_formed_utf8(text, true);
  const std::string_view in(input);

  WebUrl url;
  std::size_t p = 0;
  if (in.empty() || !is_alpha(in[0])) return malformed("нет схемы");
  while (p < in.size() && (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) {
    url.scheme += lower(in[p++]);
  }
  if (p == in.size() || in[p] != ':') return malformed("нет схемы");
  ++p;
  const auto special = std::ranges::find(kSpecialSchemes, url.scheme, &SpecialScheme::name);
  if (special == std::end(kSpecialSchemes)) return url;

  while (p < in.size() && is_slash(in[p])) ++p;
  std::size_t authority_end = in.find_first_of("/\\?#", p);
  if (authority_end == std::string_view::npos) authority_end = in.size();
  std::string_view host_port = in.substr(p, authority_end - p);
  // The last "@" separates the credentials, and earlier ones belong to them: "x@y@h" has the user
  // name "x%40y" and the host "h".
  if (const std::size_t at = host_port.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = host_port.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    percent_encode(url.username, userinfo.substr(0, colon), kUserinfo);
    if (colon != std::string_view::npos) percent_encode(url.password, userinfo.substr(colon + 1), kUserinfo);
    host_port.remove_prefix(at + 1);
    if (host_port.empty()) return malformed("нет хоста");
  }
  // Finds the colon before the port and ignores those inside brackets: in "[::1]:8443" it is at
  // index 5. Without a port it stays at the end of the text.
  std::size_t port_start = host_port.size();
  for (std::size_t i = 0, bracket = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') bracket = 1;
    if (host_port[i] == ']') bracket = 0;
    if (host_port[i] == ':' && bracket == 0) {
      port_start = i;
      break;
    }
  }
  if (port_start == 0) return malformed("пустой хост");
  auto host = parse_host(host_port.substr(0, port_start));
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (port_start < host_port.size()) {
    const std::string_view port = host_port.substr(port_start + 1);
    if (!std::ranges::all_of(port, is_digit)) return malformed("недопустимый порт");
    std::uint32_t number = 0;
    for (char c : port) {
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so a long row of digits cannot overflow the number; leading
      // zeros are allowed.
      if (number > 65535) return malformed("недопустимый порт");
    }
    if (!port.empty() && number != special->default_port) url.port = static_cast<std::uint16_t>(number);
  }

  p = authority_end;
  const std::size_t path_end = std::min(in.find_first_of("?#", p), in.size());
  // The leading slash is skipped because every segment gets its own slash when the path is joined.
  if (p < path_end && is_slash(in[p])) ++p;
  std::vector<std::string> segments;
  std::string segment;
  // Runs one step past the last character to store the final segment, so an empty path gives one
  // empty segment and becomes "/".
  for (;; ++p) {
    const bool last = p == path_end;
    if (last || is_slash(in[p])) {
      if (is_double_dot(segment)) {
        // ".." removes the segment before it and has no effect at the top, so "/a/b/../c" becomes
        // "/a/c". As the last segment it leaves an empty one, which keeps the closing slash:
        // "/a/.." becomes "/".
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (is_single_dot(segment)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(std::move(segment));
      }
      segment.clear();
      if (last) break;
    } else {
      percent_encode(segment, in.substr(p, 1), kPath);
    }
  }
  for (const std::string& s : segments) url.path += '/' + s;

  p = path_end;
  if (p < in.size() && in[p] == '?') {
    const std::size_t query_end = std::min(in.find('#', p), in.size());
    // emplace makes the query present even when no text follows the "?".
    percent_encode(url.query.emplace(), in.substr(p + 1, query_end - p - 1), kSpecialQuery);
    p = query_end;
  }
  // Anything left at this point begins with "#", as the path and the query both stop there.
  if (p < in.size()) percent_encode(url.fragment.emplace(), in.substr(p + 1), kFragment);
  return url;
}

// Writes "://" for any scheme, so it suits only addresses that were read in full; its caller
// passes on nothing but https ones.
std::string serialise(const WebUrl& url) {
  std::string out = url.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ':' + url.password;
    out += '@';
  }
  out += url.host;
  if (url.port) out += ':' + std::to_string(*url.port);
  out += url.path;
  if (url.query) out += '?' + *url.query;
  if (url.fragment) out += '#' + *url.fragment;
  return out;
}

bool has_credentials(const WebUrl& url) { return !url.username.empty() || !url.password.empty(); }

}  // namespace whatwg
}  // namespace

const DownloadHosts& service_download_hosts() {
  static const DownloadHosts hosts{std::string(net::service_web_host()), std::string(net::former_web_host())};
  return hosts;
}

// Host names are compared exactly with the parsed host, which is lower-case ASCII, so both names
// in `hosts` must be given in that form.
std::expected<std::string, std::string> allowed_download_url(std::string_view text, const DownloadHosts& hosts) {
  auto parsed = whatwg::parse_web_url(text);
  if (!parsed) return std::unexpected(parsed.error());
  whatwg::WebUrl& url = *parsed;
  // The path has its dot segments resolved by now, so "/client/files/../x" is "/client/x" and does
  // not qualify. A former address with a port, credentials or another path keeps its host and is
  // refused by the next check unless both hosts are the same.
  if (url.scheme == "https" && url.host == hosts.former && !url.port && !whatwg::has_credentials(url) &&
      url.path.starts_with("/client/files/")) {
    url.host = hosts.service;
  }
  if (whatwg::has_credentials(url) || url.scheme != "https" || url.host != hosts.service) {
    return std::unexpected("Загрузка разрешена только с HTTPS " + hosts.service);
  }
  return whatwg::serialise(url);
}

}  // namespace mirval
