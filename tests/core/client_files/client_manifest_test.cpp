/*
 * Feeds small XML texts and two large ones to parse_base_manifest and compares either the
 * resulting entries or the exact failure text. Most tests build their input with record and patch
 * and reduce the outcome to one string with manifest_verdict, so a table row is just a document
 * and a text. Much of the checking concerns precedence: size cap first, then faults of the
 * document, then the record count, then faults inside single records in document order. The last
 * tests call the conversion helpers directly, without any XML around them.
 */
#include "core/client_files/client_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "core/client_files/xml_record_reader.h"
#include "support/file_hashes.h"

namespace mirval {
namespace {

// 64 lower-case hex digits, the length a SHA-256 text must have; 63 or 65 are refused below. The
// large-document test also uses it as the lower-cased form of 64 times 'A'.
const std::string kHash(64, 'a');

// Nothing is escaped, so callers can pass markup as the path, such as "a<b/>", or add a second
// path element through the fields. An ampersand in a path has to be written as &amp; by the
// caller.
std::string record(std::string_view path, std::string_view fields = "") {
  return "<file><path>" + std::string(path) + "</path>" + std::string(fields) + "</file>";
}
std::string patch(std::string_view body) { return "<patch>" + std::string(body) + "</patch>"; }

// The failure text, or "ok".
std::string manifest_verdict(std::string_view document) {
  // Success hides the entries, so tests that care about values call the parser themselves. A
  // document with faults in several places shows just the one that won.
  auto manifest = parse_base_manifest(document);
  return manifest ? "ok" : manifest.error();
}

TEST(ParseBaseManifest, ReadsEveryField) {
  // Combines byte order mark, declaration, comments, CDATA, entities, an unknown element with a
  // nested path, and blanks around values. The nested path must not count as a second path of the
  // record.
  const std::string document =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!-- generated -->\n"
      "<patch version=\"1.2 &amp; 3\" date=\"2026-12-01\" other=\"x\">\n"
      "  <files>\n"
      "    <file>\n"
      "      <path> System\\L2.exe</path>\n"
      "      <hash>" + std::string(32, 'A') + std::string(32, 'b') + "</hash>\n"
      "      <original_size>+0012</original_size>\n"
      "      <compressed_size> 7 </compressed_size>\n"
      "      <url> https://host/a&amp;b </url>\n"
      "      <compressed>false</compressed>\n"
      "      <compression> zstd </compression>\n"
      "      <status><![CDATA[ new ]]></status>\n"
      "      <critical>true</critical>\n"
      "      <existence_only> false </existence_only>\n"
      "      <unknown><path>ignored</path></unknown>\n"
      "    </file>\n"
      "    <!-- between records -->\n"
      "    <file><path>data/Папка/b.dat</path></file>\n"
      "  </files>\n"
      "</patch>\n";
  auto manifest = parse_base_manifest(document);
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "1.2 & 3");
  EXPECT_EQ(manifest->date, "2026-12-01");
  ASSERT_EQ(manifest->files.size(), 2u);
  // The values show the normalising: the backslash becomes a slash, the upper-case half of the
  // hash becomes lower case, "+0012" becomes 12, and &amp; is decoded. The compression stays Zstd
  // although compressed says false, because a named compression outranks the flag.
  const FileEntry expected{.path = "System/L2.exe",
                           .hash = test::hash_from_text(std::string(32, 'a') + std::string(32, 'b')),
                           .compression = Compression::Zstd,
                           .critical = true,
                           .existence_only = false,
                           .original_size = 12,
                           .compressed_size = 7,
                           .url = "https://host/a&b",
                           .status = "new"};
  EXPECT_EQ(manifest->files[0], expected);
  // A record with just a path must equal a default-built entry with that path, so the parser's
  // defaults and those of FileEntry have to stay in step, including the status "UNKNOWN".
  const FileEntry plain{.path = "data/Папка/b.dat"};
  EXPECT_EQ(manifest->files[1], plain);
  EXPECT_EQ(manifest->files[1].status, "UNKNOWN");
}

TEST(ParseBaseManifest, AbsentAttributesAndDirectRecords) {
  // An empty files container next to a direct record is no conflict, and text before the elements
  // is ignored. The record directly under the root is the one that counts.
  auto manifest = parse_base_manifest(patch("text before <files/> <file><path>a</path></file>"));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version, "");
  // A missing date stays distinguishable from an empty one, unlike the version, which is "" when
  // absent.
  EXPECT_FALSE(manifest->date.has_value());
  EXPECT_EQ(manifest->files.size(), 1u);
  auto empty_date = parse_base_manifest("<patch date=''>" + record("a") + "</patch>");
  ASSERT_TRUE(empty_date);
  EXPECT_EQ(empty_date->date, "");
}

TEST(ParseBaseManifest, DocumentShapeFailures) {
  const std::string one = record("a");
  std::string nested = "<patch>" + one, closing = "</patch>";
  // Adds 31 open elements to the root, so 32 are open at the innermost point. The self-closing
  // <m/> there is still accepted, while one more open pair exceeds the limit.
  for (int i = 1; i < 32; ++i) nested += "<n>", closing = "</n>" + closing;
  // Byte positions in the texts count from 0 and point at the start of the offending tag. The
  // opening root tag takes 7 bytes and record("a") 27, so a wrong end tag right after them is at
  // 34; the closing root tag adds 8, which puts a surplus one at 42. Changing record or patch
  // shifts these numbers.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid patch root"},
      {" \n<!-- only a comment -->\n", "Invalid patch root"},
      {"<patch/>", "Empty or unexpected root"},
      {"<patch></patch>", "Invalid file count"},
      {"<Patch>" + one + "</Patch>", "Expected patch root"},
      {"<x:patch>" + one + "</x:patch>", "Expected patch root"},
      {patch(one) + patch(one), "Invalid patch root"},
      {patch(one) + "<other></other>", "Expected patch root"},
      {patch(one) + "<other/>", "Empty or unexpected root"},
      {"<patch>" + one, "Invalid patch root"},
      {"<!DOCTYPE patch>" + patch(one), "DTD is forbidden"},
      {patch(one) + "<!DOCTYPE patch>", "DTD is forbidden"},
      {patch(one) + "x", "Text outside root"},
      {"x" + patch(one), "Text outside root"},
      {patch(one) + " \t\r\n\f", "ok"},
      {"<?xml version='1.0'?><!--a--><?pi x?>" + patch(one) + "<!--b--><?pi y?>\n", "ok"},
      {nested + "<m/>" + closing, "ok"},  // 32 open, self-closing below them
      {nested + "<n></n>" + closing, "XML nesting limit"},
      {"<patch><file path=\"a\" hash=\"x\"/></patch>", "Absolute or empty path"},
      {"<patch><files>" + one + "</files>" + record("b") + "</patch>", "Ambiguous file containers"},
      {"<patch><files></files>" + one + "</patch>", "ok"},
      {"<patch><files><x>" + one + "</x></files></patch>", "Invalid file count"},
      {patch("<files>" + one + "</files><files/>"), "duplicate field `files`"},
      {patch(one + "<other/>" + record("b")), "duplicate field `file`"},
      {patch("<files>" + one + "<other/>" + record("b") + "</files>"), "duplicate field `file`"},
      {patch(one + "<!--c--><?p?>" + record("b")), "ok"},
      {patch(record("a", "<path>b</path>")), "duplicate field `path`"},
      {patch(record("a", "<critical/><critical/>")), "duplicate field `critical`"},
      {"<patch version='1' v:version='2'>" + one + "</patch>", "duplicate field `@version`"},
      {"<patch date='1' v:date='2'>" + one + "</patch>", "duplicate field `@date`"},
      {patch(one + " \"odd\\text\"\t<!--c-->x "), "invalid type: string \"\\\"odd\\\\text\\\"\\tx\", expected struct RawFile"},
      {patch("<files>" + one + "stray</files>"), "invalid type: string \"stray\", expected struct RawFile"},
      {patch(one + "<![CDATA[ cdata ]]>"), "invalid type: string \"cdata\", expected struct RawFile"},
      {patch(one + " \n <other/>"), "ok"},
      {patch(one + "<other/>late text"), "ok"},
      {patch(record("a<b/>")), "XML element <b> inside field `path` where only text may stand"},
      {"</patch>", "XML syntax error at byte 0: end tag </patch> without an open element"},
      {patch(one) + "</patch>", "XML syntax error at byte 42: end tag </patch> without an open element"},
      {"<patch>" + one + "</files>", "XML syntax error at byte 34: end tag </files> does not close <patch>"},
  };
  for (const auto& [document, expected] : cases) EXPECT_EQ(manifest_verdict(document), expected) << document;
}

// The records are read in the same pass that checks the document's shape, yet a fault of
// the shape wins wherever it lies, and plain fields read as the general path reads them.
TEST(ParseBaseManifest, OnePassKeepsTheOrderOfFaults) {
  // On its own this document fails in the record layer. The rows after the first add a fault of
  // the document behind it or cut off the end, and that fault has to win.
  const std::string faulty = patch(record("a", "<path>b</path>"));
  // The first 19 bytes open the root, the record and the path, so the value "a" is byte 19 and
  // whatever follows it starts at 20. A mismatched end tag is reported at its start, but one cut
  // off by the end of input is reported at the end, byte 26. The last two rows keep odd but valid
  // forms working: a blank inside an end tag, line breaks around values and loose text between
  // fields.
  const std::pair<std::string, std::string> cases[] = {
      {faulty, "duplicate field `path`"},
      {faulty + "x", "Text outside root"},
      {faulty + "<!DOCTYPE patch>", "DTD is forbidden"},
      {"<patch>" + record("a", "<path>b</path>"), "Invalid patch root"},
      {patch(record("a<b/>")) + "</patch>", "XML syntax error at byte 46: end tag </patch> without an open element"},
      {"<patch><file><path>a\xFF</path></file></patch>", "XML syntax error at byte 20: invalid UTF-8"},
      {"<patch><file><path>a</path>\xFF</file></patch>", "XML syntax error at byte 27: invalid UTF-8"},
      {"<patch><file>\xFF<!x></file></patch>", "XML syntax error at byte 13: invalid UTF-8"},
      {"<patch><file><path>a</path\xFF></file></patch>", "XML syntax error at byte 20: end tag </path?> does not close <path>"},
      {"<patch><file><path>a</pathx></file></patch>", "XML syntax error at byte 20: end tag </pathx> does not close <path>"},
      {"<patch><file><path>a</pat></file></patch>", "XML syntax error at byte 20: end tag </pat> does not close <path>"},
      {"<patch><file><path>a</path", "XML syntax error at byte 26: malformed end tag"},
      {"<patch><file><path>a", "Invalid patch root"},
      {"<patch><file><path>a</path ></file></patch>", "ok"},
      {"<patch><file>\n<path>a</path>\n<critical>\ntrue </critical>&amp;<hash/></file></patch>", "ok"},
  };
  for (const auto& [document, expected] : cases) EXPECT_EQ(manifest_verdict(document), expected) << document;
}

TEST(ParseBaseManifest, SizeCapComesBeforeParsing) {
  std::string document = patch(record("a"));
  // Blanks after the root are legal, so the padding changes the size and nothing else. Exactly the
  // cap passes and one byte more fails.
  document.resize(kMaxXmlDocumentBytes, ' ');
  EXPECT_EQ(manifest_verdict(document), "ok");
  document.push_back(' ');
  EXPECT_EQ(manifest_verdict(document), "Manifest exceeds 32 MiB");
  // The prescan applies the same cap by itself, so a caller that uses it without the full parser
  // gets the same refusal.
  EXPECT_EQ(prescan_xml(document, "patch").error(), "Manifest exceeds 32 MiB");
  document.front() = '!';  // would be "Text outside root" if it were read
  EXPECT_EQ(manifest_verdict(document), "Manifest exceeds 32 MiB");
}

TEST(ParseBaseManifest, RecordCountLimit) {
  std::string body;
  // The index serves as the path, which keeps all paths different; otherwise the duplicate check
  // would fail the document that should pass at exactly the limit.
  for (std::size_t i = 0; i < kMaxFileRecords; ++i) body += "<file><path>" + std::to_string(i) + "</path></file>";
  EXPECT_EQ(manifest_verdict(patch(body)), "ok");
  // The count is tested before any record is converted, so a faulty first record does not decide.
  EXPECT_EQ(manifest_verdict(patch("<file><path>/bad</path></file>" + body)), "Invalid file count");
  // A fault of the record layer after the cap still comes first.
  EXPECT_EQ(manifest_verdict(patch(body + record("x") + record("y", "<path/>"))), "duplicate field `path`");
}

// A document of megabytes, whose records are converted beside the reading: the entries keep
// document order and decoded texts, and the faults keep theirs.
TEST(ParseBaseManifest, LargeDocumentsKeepOrderAndFaults) {
  constexpr std::size_t kCount = 40'000;
  // Builds kCount records and puts bad_record in place of the one at bad_at. Passing kCount as
  // bad_at matches no index, so all records are good ones.
  const auto body = [&](std::size_t bad_at, std::string_view bad_record) {
    std::string out;
    for (std::size_t i = 0; i < kCount; ++i) {
      // Each good record needs real decoding: backslashes, an entity, CDATA and blanks around the
      // status. Record 25000 has 25000 % 7 = 3, so its path must come out as
      // "data/d3/f&25000.dat".
      out += i == bad_at ? std::string(bad_record)
                         : record("data\\d" + std::to_string(i % 7) + "\\f&amp;" + std::to_string(i) + ".dat",
                                  "<hash><![CDATA[" + std::string(64, 'A') + "]]></hash><status> S" + std::to_string(i) +
                                      " </status>");
    }
    return out;
  };
  const std::string good = body(kCount, "");
  // Guards the premise of the test: if the records were made shorter, the document could drop
  // below 2 MiB and the test would no longer cover a large one.
  ASSERT_GE(good.size(), std::size_t{1} << 21);
  auto manifest = parse_base_manifest(patch("<files>" + good + "</files>"));
  ASSERT_TRUE(manifest) << manifest.error();
  ASSERT_EQ(manifest->files.size(), kCount);
  // Takes the first and last entries and some in between, including the neighbours 511 and 512, so
  // entries joined in the wrong order or shifted by one would show up. The index is part of both
  // path and status.
  for (std::size_t i : {std::size_t{0}, std::size_t{511}, std::size_t{512}, std::size_t{25'000}, kCount - 1}) {
    EXPECT_EQ(manifest->files[i].path, "data/d" + std::to_string(i % 7) + "/f&" + std::to_string(i) + ".dat");
    EXPECT_EQ(manifest->files[i].hash.hex(), kHash);
    EXPECT_EQ(manifest->files[i].status, "S" + std::to_string(i));
  }

  // Record 5 has the path "data/d5/f&5.dat", so the differently cased copy at 30000 collides with
  // it across a long distance. In the second row the bad path at 20000 comes before a duplicate at
  // the very end, and the earlier record decides even if the later one is converted sooner.
  const std::pair<std::string, std::string> cases[] = {
      {patch(body(30'000, record("DATA/D5/F&amp;5.DAT"))), "Duplicate file path"},
      {patch(body(20'000, record("/bad")) + record("data/d5/f&amp;5.dat")), "Absolute or empty path"},
      {patch(body(kCount - 1, record("a", "<critical>yes</critical>")) + "<files/>"), "Invalid boolean"},
      // A fault of the document, even after the last record, comes before any record's.
      {patch(body(100, record("/bad"))) + "x", "Text outside root"},
      {patch(body(100, record("/bad"))) + "<x/>", "Empty or unexpected root"},
      {patch(body(100, record("/bad")) + "<files/>" + record("x")), "duplicate field `file`"},
  };
  // The document is not printed on failure as in the other tables, since it is megabytes long.
  for (const auto& [document, expected] : cases) EXPECT_EQ(manifest_verdict(document), expected);
}

TEST(ParseBaseManifest, DuplicatePathsIgnoreCaseAndSlashDirection) {
  // Paths are compared after slashes are unified and letters lower-cased beyond ASCII, so Cyrillic
  // names collide as well. The Kelvin sign pairs stand in both orders because the lower-casing
  // must give the same key whichever record comes first.
  const std::pair<std::string, std::string> cases[] = {
      {"System/L2.exe", "system/l2.EXE"},
      {"system/l2.exe", "system\\l2.exe"},
      {"data/ПАПКА", "data/папка"},
      {"data/\xE2\x84\xAA.dat", "data/k.dat"},  // the Kelvin sign lower-cases to an ASCII letter
      {"data/K.dat", "data/\xE2\x84\xAA.DAT"},
  };
  for (const auto& [first, second] : cases) {
    EXPECT_EQ(manifest_verdict(patch(record(first) + record(second))), "Duplicate file path") << second;
  }
  // Lower-casing is not case folding: these name different files.
  for (const auto& [first, second] : {std::pair{"data/Straße", "data/STRASSE"}, std::pair{"data/ПАПКА", "data/папки"}}) {
    EXPECT_EQ(manifest_verdict(patch(record(first) + record(second))), "ok") << second;
  }
  // Found when its record is converted, before a later faulty record.
  EXPECT_EQ(manifest_verdict(patch(record("a") + record("A") + record("/bad"))), "Duplicate file path");
  // With the same three records in another order, the bad path is reached before the second
  // spelling of "a", so its fault is reported instead.
  EXPECT_EQ(manifest_verdict(patch(record("a") + record("/bad") + record("A"))), "Absolute or empty path");
}

TEST(ParseBaseManifest, FieldConversion) {
  struct Case {
    std::string fields;
    std::string expected;  // failure text, or "ok"
  };
  // Steps run in the order compression, hash, sizes, critical flag, and the first failure is
  // returned. The compressed flag is read just when no compression is named, which is why "maybe"
  // passes beside "none" but fails alone. The largest size is 18446744073709551615, the top of an
  // unsigned 64-bit number; adding one is refused, not wrapped round.
  const Case cases[] = {
      {"<hash>" + std::string(63, 'a') + "</hash>", "Invalid SHA-256"},
      {"<hash>" + std::string(65, 'a') + "</hash>", "Invalid SHA-256"},
      {"<hash>" + std::string(63, 'a') + "g</hash>", "Invalid SHA-256"},
      {"<hash>" + kHash + "</hash><critical>true</critical>", "ok"},
      {"<compression>ZSTD</compression>", "Unknown compression"},
      {"<compression>gzip</compression>", "Unknown compression"},
      {"<compression>none</compression><compressed>maybe</compressed>", "ok"},
      {"<compressed>maybe</compressed>", "Invalid boolean"},
      {"<compressed>1</compressed>", "Invalid boolean"},
      {"<critical>True</critical>", "Invalid boolean"},
      {"<existence_only>0</existence_only>", "Invalid boolean"},
      {"<original_size>-1</original_size>", "Invalid file size"},
      {"<original_size>+</original_size>", "Invalid file size"},
      {"<original_size>-</original_size>", "Invalid file size"},
      {"<original_size>1 2</original_size>", "Invalid file size"},
      {"<original_size>0x10</original_size>", "Invalid file size"},
      {"<compressed_size>18446744073709551616</compressed_size>", "Invalid file size"},
      {"<compressed_size>99999999999999999999</compressed_size>", "Invalid file size"},
      {"<compressed_size>18446744073709551615</compressed_size>", "ok"},
      // The order of the conversion steps decides between faulty fields.
      {"<hash>x</hash><compression>x</compression>", "Unknown compression"},
      {"<hash>x</hash><original_size>x</original_size>", "Invalid SHA-256"},
      {"<original_size>x</original_size><critical>x</critical>", "Invalid file size"},
  };
  for (const Case& c : cases) EXPECT_EQ(manifest_verdict(patch(record("a", c.fields))), c.expected) << c.fields;

  // The second value is either the stored path or the failure text. Names reserved by Windows are
  // refused even with an extension, as in "con.txt", and so is a component ending in a blank.
  const std::pair<std::string, std::string> paths[] = {
      {"", "Absolute or empty path"},       {"/a", "Absolute or empty path"}, {"a/../b", "Unsafe path component"},
      {"a/con.txt", "Reserved Windows path"}, {"a /b", "Unsafe path component"},
      {" a\u00A0", "a\u00A0"},  // blanks trimmed by the reader, other white space kept
  };
  for (const auto& [path, expected] : paths) {
    auto manifest = parse_base_manifest(patch(record(path)));
    EXPECT_EQ(manifest ? manifest->files[0].path : manifest.error(), expected) << path;
  }
  // A record without a path is treated as one with an empty path, and this is tested before the
  // hash, which is faulty here too.
  EXPECT_EQ(manifest_verdict(patch("<file><hash>x</hash></file>")), "Absolute or empty path");
}

TEST(ConvertRawFile, CompressionStatusAndDefaults) {
  struct Case {
    std::string_view compression, compressed;
    Compression expected;
  };
  // An empty compression falls back to the compressed flag, where "true" means Zstd and empty or
  // "false" means None. A named compression wins in both directions: zstd with "false" and none
  // with "true".
  const Case cases[] = {
      {"", "", Compression::None},           {"", "true", Compression::Zstd},       {"", " false ", Compression::None},
      {" zstd\t", "false", Compression::Zstd}, {"none", "true", Compression::None}, {"lz4-frame", "", Compression::Lz4Frame},
  };
  for (const Case& c : cases) {
    auto entry = convert_raw_file({.path = "a", .compressed = c.compressed, .compression = c.compression});
    ASSERT_TRUE(entry) << c.compression;
    EXPECT_EQ(entry->compression, c.expected) << c.compression << "/" << c.compressed;
  }
  // A status made up of white space counts as absent and takes the default. The no-break space is
  // trimmed here, whereas a path read from a manifest keeps it.
  auto blank = convert_raw_file({.path = "a", .status = " \u00A0", .critical = " true "});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, "UNKNOWN");
  EXPECT_TRUE(blank->critical);
  EXPECT_EQ(convert_raw_file({.path = "a", .status = " Ok \u3000"})->status, "Ok");
}

TEST(ParseFileSizeAndBool, Texts) {
  // Empty or blank text means 0, so an absent size element and an empty one give the same entry. A
  // lone sign is still an error, as FieldConversion shows.
  EXPECT_EQ(parse_file_size(""), 0u);
  EXPECT_EQ(parse_file_size(" \u00A0"), 0u);
  EXPECT_EQ(parse_file_size("+007"), 7u);
  EXPECT_EQ(parse_file_size("18446744073709551615"), UINT64_MAX);
  // One leading plus is allowed; a second is not skipped but makes the text invalid.
  EXPECT_EQ(parse_file_size("++1").error(), "Invalid file size");
  EXPECT_EQ(parse_xml_bool("\ttrue\n"), true);
  EXPECT_EQ(parse_xml_bool(""), false);
  // Unlike paths, booleans are case-sensitive: just the lower-case words are accepted, and empty
  // text means false.
  EXPECT_EQ(parse_xml_bool("FALSE").error(), "Invalid boolean");
}

}  // namespace
}  // namespace mirval
