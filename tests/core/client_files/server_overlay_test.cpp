/*
 * Checks how a per-server overlay document is parsed and then merged into the base file list.
 * Parsing turns each server element into files to add or replace and paths to remove, and refuses
 * a document that breaks the rules on ids, paths, duplicates or record order. Merging picks the
 * overlay for a profile, or leaves the base list alone when the profile is the baseline, and
 * reports whether the game executable survived. The small builders at the top write the XML, so
 * each case shows just the part that matters.
 */
#include "core/client_files/server_overlay.h"

#include <gtest/gtest.h>

#include <string>

#include "core/client_files/xml_record_reader.h"
#include "support/file_hashes.h"

namespace mirval {
namespace {

std::string file(std::string_view path) { return "<file><path>" + std::string(path) + "</path></file>"; }
// The text goes in without escaping, so a case can pass markup such as <b/> or a CDATA section and
// have it parsed as XML.
std::string remove(std::string_view path) { return "<remove>" + std::string(path) + "</remove>"; }
std::string servers(std::string_view baseline, std::string_view body) {
  return "<servers baseline=\"" + std::string(baseline) + "\">" + std::string(body) + "</servers>";
}
std::string server(std::string_view id, std::string_view body) {
  return "<server id=\"" + std::string(id) + "\">" + std::string(body) + "</server>";
}

// Folds success and failure into one string, so a table can compare either outcome with a single
// expected text.
std::string overlay_verdict(std::string_view document) {
  auto overlays = parse_server_overlays(document);
  return overlays ? "ok" : overlays.error();
}

// Builds the base through the real parser rather than by hand, so its entries carry whatever the
// parser derives from a path.
BaseManifest base_of(std::initializer_list<std::string_view> paths) {
  std::string body;
  for (std::string_view path : paths) body += file(path);
  auto base = parse_base_manifest("<patch>" + body + "</patch>");
  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns one.
  EXPECT_TRUE(base) << base.error();
  return *base;
}

// Keeps the order of the entries, since the merge tests check positions as well as contents.
std::vector<std::string> paths_of(const std::vector<FileEntry>& files) {
  std::vector<std::string> paths;
  for (const FileEntry& entry : files) paths.push_back(entry.path);
  return paths;
}
using Paths = std::vector<std::string>;

TEST(ParseServerOverlays, ReadsFilesAndRemovals) {
  // Bare text between two remove elements counts as a removal of its own, which is why
  // "system/gone.u" appears in the result. The byte order mark, the comment and the unknown
  // element are skipped, removal text is trimmed, and CDATA keeps its ampersand as written.
  const std::string document = "\xEF\xBB\xBF" + servers("2", " <ignored/> " + server("1", "<!--c-->"
      "<file><path>system\\Extra.ini</path><hash>" + std::string(64, 'F') + "</hash></file>" + file("system/b.dat") +
      remove(" system/Old.dat ") + " system/gone.u " + remove("<![CDATA[system/x&y.int]]>")) + "\n");
  auto overlays = parse_server_overlays(document);
  ASSERT_TRUE(overlays) << overlays.error();
  EXPECT_EQ(overlays->baseline, "2");
  ASSERT_EQ(overlays->overlays.size(), 1u);
  const Overlay& overlay = overlays->overlays.at("1");
  EXPECT_EQ(paths_of(overlay.files), (Paths{"system/Extra.ini", "system/b.dat"}));
  EXPECT_EQ(overlay.files[0].hash, test::repeated_hash('f'));
  EXPECT_EQ(overlay.removals, (Paths{"system/Old.dat", "system/gone.u", "system/x&y.int"}));
  // Runs parallel to removals, entry for entry. The original spelling is kept there and the
  // lower-case form here serves for matching.
  EXPECT_EQ(overlay.lower_removals, (Paths{"system/old.dat", "system/gone.u", "system/x&y.int"}));
  EXPECT_TRUE(parse_server_overlays(servers("1", ""))->overlays.empty());
}

TEST(ParseServerOverlays, Failures) {
  // Records of one kind must stand together: file, remove, file fails as a duplicate field, and
  // even an unknown element between two servers splits the run. A namespace prefix does not make
  // an attribute distinct, so x:baseline repeats baseline. A root closed in its own tag is
  // refused, although an open and close pair with nothing inside is accepted. Paths are compared
  // without regard to case or slash direction, so system/A.dat and SYSTEM\a.DAT collide. A remove
  // element with a path attribute but no text counts as an empty path.
  const std::pair<std::string, std::string> cases[] = {
      {"<patch baseline=\"1\"></patch>", "Expected patch root"},
      {"<servers baseline=\"1\"/>", "Empty or unexpected root"},
      {"<!DOCTYPE servers>" + servers("1", ""), "DTD is forbidden"},
      {"<servers></servers>", "missing field `@baseline`"},
      {"<servers baseline='1' x:baseline='2'></servers>", "duplicate field `@baseline`"},
      {servers("1", "<server></server>"), "missing field `@id`"},
      {servers("1", "<server id='2' a:id='2'/>"), "duplicate field `@id`"},
      {servers("01", ""), "Invalid manifest profile"},
      {servers("3", ""), "Invalid manifest profile"},
      {servers("", ""), "Invalid manifest profile"},
      {servers("1", server("26", "")), "Invalid manifest profile"},
      {servers("2", server("2", "")), "Duplicate or baseline overlay"},
      {servers("2", server("1", "") + server("1", "")), "Duplicate or baseline overlay"},
      {servers("2", server("1", "") + "<x/>" + server("1", "")), "duplicate field `server`"},
      {servers("2", server("1", "") + "stray"), "invalid type: string \"stray\", expected struct RawServer"},
      {servers("2", server("1", file("system/a") + "stray")), "invalid type: string \"stray\", expected struct RawFile"},
      {servers("2", server("1", file("system/a") + remove("system/b") + file("system/c"))), "duplicate field `file`"},
      {servers("2", server("1", remove("system/b") + file("system/c") + remove("system/d"))), "duplicate field `remove`"},
      {servers("2", server("1", remove("system/<b/>"))), "XML element <b> inside field `remove` where only text may stand"},
      {servers("2", server("1", "<file><path>system/a</path><hash>x</hash></file>")), "Invalid SHA-256"},
      {servers("2", server("1", file("data/a.dat"))), "Unsafe or duplicate overlay file"},
      {servers("2", server("1", file("system/user.ini"))), "Unsafe or duplicate overlay file"},
      {servers("2", server("1", file("System/Option.INI"))), "Unsafe or duplicate overlay file"},
      {servers("2", server("1", file("system/A.dat") + file("SYSTEM\\a.DAT"))), "Unsafe or duplicate overlay file"},
      {servers("2", server("1", file("system/A.dat") + remove("system/a.dat"))), "Unsafe or conflicting removal"},
      {servers("2", server("1", remove("system/a") + remove("System/A"))), "Unsafe or conflicting removal"},
      {servers("2", server("1", remove("data/a"))), "Unsafe or conflicting removal"},
      {servers("2", server("1", remove("system/chatfilter.ini"))), "Unsafe or conflicting removal"},
      {servers("2", server("1", "<remove path=\"system/a\"/>")), "Absolute or empty path"},
      {servers("2", server("1", remove("system/../a"))), "Unsafe path component"},
      // Files are all checked before removals, in document order.
      {servers("2", server("1", remove("data/a") + "<x/>" + file("data/b"))), "Unsafe or duplicate overlay file"},
      // A second server fails on its id before its records are looked at.
      {servers("2", server("1", "") + server("2", file("data/b"))), "Duplicate or baseline overlay"},
  };
  for (const auto& [document, expected] : cases) EXPECT_EQ(overlay_verdict(document), expected) << document;
}

TEST(ParseServerOverlays, RecordLimitCountsFilesAndRemovals) {
  // Half the limit in files and half in removals fill it exactly, which requires kMaxFileRecords
  // to be even. The unknown element between the halves is not counted.
  std::string body;
  for (std::size_t i = 0; i < kMaxFileRecords / 2; ++i) body += "<file><path>system/f" + std::to_string(i) + "</path></file>";
  body += "<x/>";
  for (std::size_t i = 0; i < kMaxFileRecords / 2; ++i) body += "<remove>system/r" + std::to_string(i) + "</remove>";
  EXPECT_EQ(overlay_verdict(servers("2", server("1", body))), "ok");
  // The extra record is bare text after the last remove element, so it continues that run as one
  // more removal and goes past the limit.
  EXPECT_EQ(overlay_verdict(servers("2", server("1", body + " system/one-more "))), "Overlay limit");
}

TEST(MergeProfileManifest, ProfilesAndBaseline) {
  const BaseManifest base = base_of({"system/l2.exe", "System/Engine.dll", "system/old.dat", "data/a.dat", "system/user.ini"});
  auto overlays = parse_server_overlays(servers("2", server("1",
      "<file><path>system/ENGINE.dll</path><hash>" + std::string(64, '1') + "</hash></file>" + file("system/z.dat") +
      file("system/B.dat") + file("system/a.dat") + remove("SYSTEM/OLD.DAT") + remove("data/../x") )));
  ASSERT_FALSE(overlays);  // a removal outside the rules
  // The same overlay with an acceptable second removal. It names a path that is in no list, and
  // the merge has to ignore it without failing.
  overlays = parse_server_overlays(servers("2", server("1",
      "<file><path>system/ENGINE.dll</path><hash>" + std::string(64, '1') + "</hash></file>" + file("system/z.dat") +
      file("system/B.dat") + file("system/a.dat") + remove("SYSTEM/OLD.DAT") + remove("system/never-listed"))));
  ASSERT_TRUE(overlays) << overlays.error();
  const OverlayState state = *overlays;
  // Base paths come first in their own spelling, then the paths that only the overlay brings, in
  // document order. The replaced Engine.dll is not listed twice, the removed old.dat stays, and
  // never-listed does not appear.
  const Paths known{"system/l2.exe", "System/Engine.dll", "system/old.dat", "data/a.dat", "system/user.ini",
                    "system/z.dat",  "system/B.dat",      "system/a.dat"};
  for (std::string_view profile : {"1", "26"}) {
    auto merged = merge_profile_manifest(base, state, profile);
    ASSERT_TRUE(merged) << merged.error();
    // A replacement takes the place of the base entry, here position 1, with the overlay's
    // spelling and hash. Added files follow the base ones, sorted without regard to case: a, B, z,
    // where a plain byte order would put B first.
    EXPECT_EQ(paths_of(merged->files), (Paths{"system/l2.exe", "system/ENGINE.dll", "data/a.dat", "system/user.ini",
                                             "system/a.dat", "system/B.dat", "system/z.dat"}));
    EXPECT_EQ(merged->files[1].hash, test::repeated_hash('1'));
    EXPECT_EQ(merged->known_paths, known);
    EXPECT_TRUE(merged->complete);
    EXPECT_FALSE(merged->missing_game_exe);
  }
  // The baseline profile gets the base list untouched, but its known paths still include those of
  // the other server's overlay.
  auto baseline = merge_profile_manifest(base, state, "2");
  ASSERT_TRUE(baseline);
  EXPECT_EQ(baseline->files, base.files);
  EXPECT_EQ(baseline->known_paths, known);
  EXPECT_TRUE(baseline->complete);

  auto unknown = merge_profile_manifest(base, state, "7");  // any other profile is the client of "2"
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->files, base.files);
}

TEST(MergeProfileManifest, WithoutOverlayOrSelectedServer) {
  const BaseManifest base = base_of({"data/a.dat", "system/b.dat"});
  auto none = merge_profile_manifest(base, std::nullopt, "1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->files, base.files);
  EXPECT_EQ(none->known_paths, (Paths{"data/a.dat", "system/b.dat"}));
  EXPECT_TRUE(none->complete);  // even without the game executable
  EXPECT_FALSE(none->missing_game_exe);

  // Profile 26 shares the client of server 1, which is the baseline here and needs no overlay.
  // Profile 2 is neither the baseline nor listed, so falling back to the base list would give it
  // the wrong client, and the merge fails instead.
  const OverlayState empty = *parse_server_overlays(servers("1", ""));
  EXPECT_TRUE(merge_profile_manifest(base, empty, "26"));
  EXPECT_EQ(merge_profile_manifest(base, empty, "2").error(), "Selected profile absent");
  EXPECT_EQ(merge_profile_manifest(BaseManifest{}, std::nullopt, "1").error(), "Empty base manifest");
}

TEST(MergeProfileManifest, GameExecutableRemovedOrAdded) {
  const BaseManifest base = base_of({"System/L2.EXE", "data/a.dat"});
  // The removal matches System/L2.EXE in spite of the different case. A list without the game is
  // not handed out: the merge returns the base files and raises missing_game_exe instead of
  // failing.
  const OverlayState removing = *parse_server_overlays(servers("1", server("2", remove("system/l2.exe"))));
  auto removed = merge_profile_manifest(base, removing, "2");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->missing_game_exe);
  EXPECT_FALSE(removed->complete);
  EXPECT_EQ(removed->files, base.files);

  const BaseManifest without = base_of({"data/a.dat"});
  const OverlayState adding = *parse_server_overlays(servers("1", server("2", file("SYSTEM/l2.exe"))));
  // The base has no game executable, but the overlay supplies one, so it is the merged list that
  // decides completeness.
  auto added = merge_profile_manifest(without, adding, "2");
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->complete);
  EXPECT_EQ(paths_of(added->files), (Paths{"data/a.dat", "SYSTEM/l2.exe"}));
  EXPECT_TRUE(merge_profile_manifest(without, adding, "1")->complete);  // the baseline's list as it is
}

// A base given up to the merge gives the same list as one lent to it; when the overlay leaves
// no game, the base's list comes back whole.
TEST(MergeProfileManifest, GivenUpBaseGivesTheSameList) {
  const BaseManifest base = base_of({"system/l2.exe", "System/Engine.dll", "system/old.dat", "data/a.dat"});
  const std::string body = "<file><path>system/ENGINE.dll</path><hash>" + std::string(64, '1') + "</hash></file>" +
                           file("system/z.dat") + remove("SYSTEM/OLD.DAT");
  const OverlayState replacing = *parse_server_overlays(servers("2", server("1", body)));
  const OverlayState removing_game = *parse_server_overlays(servers("2", server("1", remove("system/L2.exe"))));
  for (const OverlayState* state : {&replacing, &removing_game}) {
    for (std::string_view profile : {"1", "2"}) {
      auto lent = merge_profile_manifest(base, *state, profile);
      // The temporary copy lets the merge take over its entries, while base itself stays intact
      // for the next round and for the comparisons after the loop.
      auto given = merge_profile_manifest(BaseManifest(base), *state, profile);
      ASSERT_TRUE(lent && given);
      EXPECT_EQ(given->files, lent->files) << profile;
      EXPECT_EQ(given->known_paths, lent->known_paths);
      EXPECT_EQ(given->missing_game_exe, lent->missing_game_exe);
    }
  }
  auto without_game = merge_profile_manifest(BaseManifest(base), removing_game, "1");
  EXPECT_TRUE(without_game->missing_game_exe);
  // The lost game shows up only once the overlay is applied, so a merge that reuses the given-up
  // list must still be able to return every base entry, the removed executable included.
  EXPECT_EQ(without_game->files, base.files);
  EXPECT_EQ(paths_of(merge_profile_manifest(BaseManifest(base), replacing, "1")->files),
            (Paths{"system/l2.exe", "system/ENGINE.dll", "data/a.dat", "system/z.dat"}));
}

TEST(MergeProfileManifest, StructuresBuiltWithoutCachedLowerPaths) {
  // Built by hand, so the lower-case forms that the parsers fill in are left empty. The merge must
  // then work them out from the paths, or neither the replacement of L2.exe nor the removal of Old
  // would find its match.
  BaseManifest base;
  base.files = {FileEntry{.path = "system/L2.exe"}, FileEntry{.path = "system/Old"}};
  ServerOverlays overlays;
  overlays.baseline = "2";
  // Indexing the map creates the overlay for server 1 on first use, and the next line adds to that
  // same entry.
  overlays.overlays["1"].files = {FileEntry{.path = "System/l2.EXE", .hash = test::repeated_hash('2')}};
  overlays.overlays["1"].removals = {"SYSTEM/OLD"};
  auto merged = merge_profile_manifest(base, overlays, "1");
  ASSERT_TRUE(merged);
  EXPECT_EQ(paths_of(merged->files), (Paths{"System/l2.EXE"}));
  EXPECT_EQ(merged->known_paths, (Paths{"system/L2.exe", "system/Old"}));
}

}  // namespace
}  // namespace mirval
