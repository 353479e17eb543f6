/*
 * Checks saving, loading and parsing of the JSON cache that keeps a size, time and hash per client
 * path, one file per client folder and profile. The fixture gives each test a fresh temporary
 * folder and works out the cache file name itself, so the tests can read or plant that file behind
 * the library's back. Tests either save and then compare bytes and loaded records, or write a text
 * by hand and load it. They tell two outcomes apart: damaged content gives an empty cache and
 * moves the file to a ".bad-" copy, while a failed system call is returned as an error. Injected
 * faults drive the second kind.
 */
#include "core/client_files/verified_cache.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/client_files/client_folder_key.h"
#include "core/common/sha256.h"
#include "platform/fault_injection.h"
#include "support/temp_dir.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using platform::ErrorKind;
using Records = std::vector<std::pair<std::string, CachedFile>>;

const std::string kHashA(64, 'a');

// Negative times borrow from the second before the epoch, because the nanosecond part is unsigned:
// at(-1) gives {-1, 999'999'999}. This holds only down to -1'000'000'000, since the seconds are
// fixed at -1.
platform::FileTime at(std::int64_t ns) {
  if (ns < 0) return {-1, static_cast<std::uint32_t>(1'000'000'000 + ns)};
  return platform::FileTime::from_unix_ns(static_cast<std::uint64_t>(ns));
}
// Holds every hexadecimal digit, so a change of letter case or a swapped digit shows up when
// hashes are compared.
const std::string kHashB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Fixture with an existing client folder and a cache folder that does not exist yet. Tests that
// plant a cache file write to target, which is the file for client under profile "1" and no other.
class VerifiedCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the client folder is made. It has to exist because naming its cache file fails with
    // NotFound otherwise, and the cache folder stays absent so that tests can see who creates it.
    fs::create_directories(client);
    // Rebuilt here from the hash of the folder's path and the profile, not taken from
    // cache_file_path, so the naming scheme itself is under test.
    target = cache_dir / fmt::format("{}-1.json", sha256_hex(client.native()));
  }
  // Faults are set through free functions and outlive the fixture object. A failed ASSERT leaves a
  // test before its own clear, so without this a pending fault could strike the next test.
  void TearDown() override { platform::fault::clear(); }

  // The text of a cache file for this folder with the given "files" array.
  std::string cache_json(std::string_view files, std::string_view profile = "1", int version = 1) const {
    // The folder path goes in without JSON escaping, which works only while it holds no quote,
    // backslash or control character. The doubled braces are format escapes for single ones.
    return fmt::format(R"({{"version":{},"root":"{}","profile":"{}","verified":true,"files":{}}})", version,
                       client.native(), profile, files);
  }

  std::vector<fs::path> bad_copies() const {
    std::vector<fs::path> found;
    // directory_iterator throws on a folder that is not there, and some loads are expected to
    // leave none.
    if (!fs::exists(cache_dir)) return found;
    for (const auto& entry : fs::directory_iterator(cache_dir)) {
      if (entry.path().filename().native().find(".bad-") != std::string::npos) found.push_back(entry.path());
    }
    return found;
  }

  // Must stay the first member: client and cache_dir are initialised from it in declaration order.
  test::TempDir dir;
  fs::path client = dir / "Client Folder";
  fs::path cache_dir = dir / "data/cache";
  fs::path target;
};

// A missing file is an ordinary first run, so the load succeeds with no records and unverified
// instead of reporting NotFound.
TEST_F(VerifiedCache, MissingFileGivesAnEmptyCacheAndCreatesNothing) {
  auto cache = load_verified_cache(cache_dir, client, "1");
  ASSERT_TRUE(cache) << platform::io_error_text(cache.error());
  EXPECT_TRUE(cache->records.empty());
  EXPECT_FALSE(cache->verified);
  EXPECT_FALSE(fs::exists(cache_dir));
}

TEST_F(VerifiedCache, SavedRecordsLoadBackInTheCompactForm) {
  // The first path goes in with a backslash and is looked up below with a slash. The second has
  // non-ASCII letters, a space, size zero and time zero, all of which must survive as they are.
  Records records = {{"system\\L2.exe", {kHashB, 123, at(1'700'000'000'123'456'789)}},
                     {"Папка/a b.dat", {kHashA, 0, at(0)}}};
  ASSERT_TRUE(save_verified_cache(cache_dir, client, "1", true, records));

  // Paths normalised, keys in their order, no white space, no trailing newline.
  EXPECT_EQ(test::read_file(target),
            fmt::format(R"({{"version":1,"root":"{}","profile":"1","verified":true,"files":[)"
                        R"({{"path":"system/L2.exe","size":123,"modified":1700000000123456789,"hash":"{}"}},)"
                        R"({{"path":"Папка/a b.dat","size":0,"modified":0,"hash":"{}"}}]}})",
                        client.native(), kHashB, kHashA));
  EXPECT_FALSE(fs::exists(target.native() + ".tmp"));

  auto cache = load_verified_cache(cache_dir, client, "1");
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->verified);
  ASSERT_EQ(cache->records.size(), 2u);
  EXPECT_EQ(cache->records.at("system/L2.exe"), (CachedFile{kHashB, 123, at(1'700'000'000'123'456'789)}));
  EXPECT_EQ(cache->records.at("Папка/a b.dat"), (CachedFile{kHashA, 0, at(0)}));

  // Zero records give an empty "files" array, and the flag as passed.
  ASSERT_TRUE(save_verified_cache(cache_dir, client, "1", false, {}));
  EXPECT_TRUE(test::read_file(target).ends_with(R"("verified":false,"files":[]})"));

  // Strings are escaped as JSON requires.
  fs::path odd = dir / "a \"quoted\" \\ name\t";
  // The folder is really created with quotes, a backslash and a tab in its name, since its path
  // has to resolve before anything can be saved.
  fs::create_directories(odd);
  ASSERT_TRUE(save_verified_cache(cache_dir, odd, "2", false, {}));
  auto path = cache_file_path(cache_dir, odd, "2");
  ASSERT_TRUE(path);
  EXPECT_NE(test::read_file(*path).find(dir.path().native() + R"(/a \"quoted\" \\ name\t")"), std::string::npos);
  ASSERT_TRUE(load_verified_cache(cache_dir, odd, "2"));
  // Still being in place shows that the escaped root was decoded and matched the folder. A
  // mismatch would have moved the file to a ".bad-" copy.
  EXPECT_TRUE(fs::exists(*path));
}

TEST_F(VerifiedCache, EverySpellingOfTheFolderNamesOneFile) {
  fs::create_symlink(client, dir / "link");
  // Trailing slash, dot component and symbolic link must all resolve before hashing. Otherwise one
  // folder would get several caches that drift apart.
  for (const fs::path& spelling : {client, fs::path(client.native() + "/"), client / ".", dir / "link"}) {
    auto path = cache_file_path(cache_dir, spelling, "1");
    ASSERT_TRUE(path) << spelling;
    EXPECT_EQ(*path, target) << spelling;
  }
  auto key = client_folder_key(dir / "link");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, sha256_hex(client.native()));

  // Saved through the link, the file records the canonical folder and loads by either name.
  ASSERT_TRUE(save_verified_cache(cache_dir, dir / "link", "1", false, {{"a", {kHashA, 1, at(2)}}}));
  EXPECT_NE(test::read_file(target).find(fmt::format(R"("root":"{}")", client.native())), std::string::npos);
  auto cache = load_verified_cache(cache_dir, client, "1");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->records.size(), 1u);

  // Resolving needs a real folder, so a missing one is an error even though no cache file is
  // opened here.
  auto missing = cache_file_path(cache_dir, dir / "nowhere", "1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST_F(VerifiedCache, UpperCaseDigitsLoadInLowerCaseAndUnknownKeysAreIgnored) {
  // Mixed case on purpose: lowered, it equals kHashB, which the record is compared with below.
  std::string upper = "0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef";
  // Unknown keys stand before, inside and after the known ones, with nested and negative values,
  // and a space follows the closing brace. None of that may count as damage.
  test::write_file(target, fmt::format(R"({{"extra":{{"a":[1,-2,0.5,{{"b":null}}]}},"version":1,"root":"{}",)"
                                       R"("profile":"1","files":[{{"path":"a","size":1,"modified":2,"hash":"{}",)"
                                       R"("note":[true]}}],"more":-1}} )",
                                       client.native(), upper));
  auto cache = load_verified_cache(cache_dir, client, "1");
  ASSERT_TRUE(cache);
  EXPECT_FALSE(cache->verified);  // absent
  ASSERT_EQ(cache->records.size(), 1u);
  EXPECT_EQ(cache->records.at("a").hash, kHashB);
  EXPECT_TRUE(bad_copies().empty());
  EXPECT_TRUE(fs::exists(target));
}

// Records go into the cache as the writer's own layout is read; when something further on
// leaves the file to the general reader, the records already taken count once, and a
// refused record refuses the file whichever reader would have finished it.
TEST_F(VerifiedCache, RecordsReadBeforeTheGeneralReaderTakesOverCountOnce) {
  // In the raw string d\\b is the JSON escape for a single backslash, so the stored path is d\b
  // and is looked up below as d/b.
  const std::string records = fmt::format(R"([{{"path":"a","size":1,"modified":2,"hash":"{}"}},)"
                                          R"({{"path":"d\\b","size":3,"modified":4,"hash":"{}"}}])",
                                          kHashA, kHashB);
  std::string text = cache_json(records);
  // Inserting at size() - 1 puts the unknown key just before the final brace, after all the
  // records have been read. Were they then added a second time, the duplicate test would refuse
  // the file.
  text.insert(text.size() - 1, R"(,"more":[null,-1])");
  test::write_file(target, text);
  auto cache = load_verified_cache(cache_dir, client, "1");
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->verified);
  ASSERT_EQ(cache->records.size(), 2u);
  EXPECT_EQ(cache->records.at("a"), (CachedFile{kHashA, 1, at(2)}));
  EXPECT_EQ(cache->records.at("d/b"), (CachedFile{kHashB, 3, at(4)}));
  EXPECT_TRUE(bad_copies().empty());

  // The parent component makes the record itself unacceptable, and the unknown key added next
  // still comes after it.
  std::string refused = cache_json(fmt::format(R"([{{"path":"a/../b","size":1,"modified":2,"hash":"{}"}}])", kHashA));
  refused.insert(refused.size() - 1, R"(,"more":[null,-1])");
  test::write_file(target, refused);
  cache = load_verified_cache(cache_dir, client, "1");
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->records.empty());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(bad_copies().size(), 1u);
}

TEST_F(VerifiedCache, DamagedOrForeignFilesAreSetAside) {
  // The size is passed as text so that cases can plant values no integer could hold, such as -1,
  // 1.0 or a quoted number.
  auto record = [](std::string_view path, std::string_view hash, std::string_view size = "1") {
    return fmt::format(R"({{"path":"{}","size":{},"modified":5,"hash":"{}"}})", path, size, hash);
  };
  // 200'001 well-formed records with distinct paths, so their number is the only thing left to
  // refuse.
  std::string many = "[";
  for (int i = 0; i < 200'001; ++i) {
    if (i) many += ',';
    many += record(fmt::format("f{}", i), kHashA);
  }
  many += "]";
  // Valid by itself, so a case built around it fails for its surroundings: the profile, the
  // version or the stray character after the end.
  const std::string good = "[" + record("a", kHashA) + "]";
  // Each text has one reason to be refused. The size 18446744073709551616 is 2^64, one more than
  // 64 bits hold. The version 4294967297 is 2^32 + 1 and would pass as 1 if cut to 32 bits. In the
  // pair d/a and d\\\\a, C++ and then JSON unescaping leave d\a, which normalises to the first
  // path and makes a duplicate. Others lack a size or a profile, or have the wrong type where an
  // array, object or flag belongs.
  const std::string cases[] = {
      cache_json(good, "26"),
      fmt::format(R"({{"version":1,"root":"{}/other","profile":"1","files":[]}})", client.native()),
      cache_json(good, "1", 2),
      cache_json("[" + record("a/../b", kHashA) + "]"),
      cache_json("[" + record("a", kHashA.substr(1)) + "]"),
      cache_json("[" + record("a", "g" + kHashA.substr(1)) + "]"),
      cache_json("[" + record("d/a", kHashA) + "," + record("d\\\\a", kHashB) + "]"),
      cache_json(R"([{"path":"a","modified":5,"hash":")" + kHashA + "\"}]"),
      cache_json(many),
      cache_json("[" + record("a", kHashA, "-1") + "]"),
      cache_json("[" + record("a", kHashA, "1.0") + "]"),
      cache_json("[" + record("a", kHashA, "18446744073709551616") + "]"),
      cache_json("[" + record("a", kHashA, "\"1\"") + "]"),
      cache_json(good) + "x",
      R"({"version":1,"version":1})",
      cache_json("[1]"),
      cache_json("{}"),
      fmt::format(R"({{"version":4294967297,"root":"{}","profile":"1","files":[]}})", client.native()),
      fmt::format(R"({{"version":1,"root":"{}","profile":"1","verified":1,"files":[]}})", client.native()),
      fmt::format(R"({{"version":1,"root":"{}","files":[]}})", client.native()),
      "[]",
      "",
      "not json",
      std::string(kMaxCacheFileBytes + 1, ' '),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(fmt::format("case {}", i));
    // Starting from nothing lets the check below demand exactly one copy, the one made for this
    // case.
    fs::remove_all(cache_dir);
    test::write_file(target, cases[i]);
    auto cache = load_verified_cache(cache_dir, client, "1");
    // Damage is not an error to the caller: the load succeeds with an empty, unverified cache,
    // which can simply be built again.
    ASSERT_TRUE(cache) << platform::io_error_text(cache.error());
    EXPECT_TRUE(cache->records.empty());
    EXPECT_FALSE(cache->verified);
    EXPECT_FALSE(fs::exists(target));
    auto copies = bad_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].filename().native().starts_with(target.filename().native() + ".bad-"));
    // Compared as a bool because EXPECT_EQ would print both texts on failure, and some run to
    // megabytes.
    EXPECT_TRUE(test::read_file(copies[0]) == cases[i]);
  }
}

// The file as the writer lays it out is read by a reader of its own; everything else by the
// general JSON reader. Both must give the same answer for every text.
TEST(ParseCacheFile, EveryLayoutReadsAlike) {
  // A summary of what was read, or "refused".
  auto read = [](std::string_view json, std::size_t max_records = kMaxCacheRecords) {
    // Parsing does not judge hashes or paths: the one-letter hash "h" passes here, while a hash of
    // the wrong length makes load_verified_cache set the file aside.
    auto file = parse_cache_file(json, max_records);
    if (!file) return std::string("refused");
    std::string out = fmt::format("{}|{}|{}|{}", file->version, file->root, file->profile, file->verified);
    for (const CacheRecord& r : file->files) out += fmt::format("|{},{},{},{}", r.path, r.size, r.modified, r.hash);
    return out;
  };
  // Everything after the root, starting with its comma, so a case only has to open the object and
  // give the version and root it wants to test.
  const std::string tail = R"(,"profile":"1","files":[{"path":"p","size":1,"modified":2,"hash":"h"}]})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":1,"root":"a\"b\\c\u0001\/\b\f\n\r\t","profile":"1","verified":true,"files":[)"
       R"({"path":"p\u00e9\u20AC","size":18446744073709551615,"modified":0,"hash":"h"}]})",
       "1|a\"b\\c\x01/\b\f\n\r\t|1|true|p\u00e9\u20ac,18446744073709551615,0,h"},
      {" {\n \"files\" : [ { \"hash\":\"h\" , \"modified\":2,\"size\":1,\"path\":\"\u041f\" } ] ,\t\"profile\":\"1\","
       "\"root\":\"r\",\"version\":4294967295 } \r\n",
       "4294967295|r|1|false|\u041f,1,2,h"},
      {R"({"version":1,"root":"r","profile":"1","files":[]})", "1|r|1|false"},
      {"\xEF\xBB\xBF{\"version\":1,\"root\":\"r\"" + tail, "1|r|1|false|p,1,2,h"},
      {R"({"version":1,"root":"\ud83d\ude00")" + tail, "1|\U0001F600|1|false|p,1,2,h"},
      {R"({"version":1,"x":[null,-1,0.5],"root":"r")" + tail, "1|r|1|false|p,1,2,h"},
      {R"({"version":1,"root":"r","verified":null)" + tail, "refused"},
      {R"({"version":01,"root":"r")" + tail, "refused"},
      {R"({"version":-0,"root":"r")" + tail, "refused"},
      {R"({"version":1.0,"root":"r")" + tail, "refused"},
      {R"({"version":1e0,"root":"r")" + tail, "refused"},
      {R"({"version":4294967296,"root":"r")" + tail, "refused"},
      {R"({"version":1,"root":"r",)" + tail.substr(1, tail.size() - 2) + ",}", "refused"},
      {R"({"version":1,"root":"r","root":"r")" + tail, "refused"},
      {R"({"version":1,"root":"\ud800")" + tail, "refused"},
      {"{\"version\":1,\"root\":\"a\x01\"" + tail, "refused"},
      {"{\"version\":1,\"root\":\"\xC0\xAF\"" + tail, "refused"},
      {R"({"version":1,"root":"\x")" + tail, "refused"},
      {R"({"version":1,"root":"r")" + tail + " {}", "refused"},
      {R"({"version":1,"root":"r")" + tail.substr(0, tail.size() - 3) + R"(,"path":"q"}]})", "refused"},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(read(json), expected) << json;
  const std::string two = R"({"version":1,"root":"r","profile":"1","files":[{"path":"a","size":1,"modified":2,"hash":"h"},)"
                          R"({"path":"b","size":1,"modified":2,"hash":"h"}]})";
  // The limit is inclusive: two records pass with a limit of 2. With a limit of 1 the whole text
  // is refused, not shortened to the first record.
  EXPECT_EQ(read(two, 2), "1|r|1|false|a,1,2,h|b,1,2,h");
  EXPECT_EQ(read(two, 1), "refused");
}

// A large cache is read as it streams in, through a window of its own: records that straddle
// the window's refills, a record longer than the window (read whole instead), and a read
// failure part-way all come out as for a file read whole.
TEST_F(VerifiedCache, LargeFilesStreamInWithTheSameResult) {
  Records records;
  // Each record takes about 144 bytes in the file, so 30'000 make some 4.3 million, above the
  // 3'145'728 required below. The size and time differ per record, so a mixed-up or lost one
  // shows.
  for (int i = 0; i < 30'000; ++i) {
    records.push_back({fmt::format("data/set_{:03}/file_{:06}.dat", i % 101, i), {kHashB, 1000u + i, at(i)}});
  }
  ASSERT_TRUE(save_verified_cache(cache_dir, client, "1", true, records));
  ASSERT_GT(fs::file_size(target), 3u << 20);  // several windows' worth
  auto cache = load_verified_cache(cache_dir, client, "1");
  ASSERT_TRUE(cache) << platform::io_error_text(cache.error());
  EXPECT_TRUE(cache->verified);
  // Compares the order as well as the content: records come back in the order they were saved.
  EXPECT_EQ(cache->records.list(), records);

  // A path longer than the window the file streams through.
  records.push_back({"long/" + std::string(100'000, 'x'), {kHashA, 7, at(7)}});
  ASSERT_TRUE(save_verified_cache(cache_dir, client, "1", true, records));
  cache = load_verified_cache(cache_dir, client, "1");
  ASSERT_TRUE(cache) << platform::io_error_text(cache.error());
  EXPECT_EQ(cache->records.list(), records);
  EXPECT_TRUE(bad_copies().empty());

  // The third read fails: the failure is told and the file stays as it is.
  const std::string name = target.filename().string();
  // By the third read, records from the earlier ones may already have been taken. They must not
  // come back as a short but seemingly good cache.
  platform::fault::inject(platform::fault::Op::Read, EIO, 3, name);
  cache = load_verified_cache(cache_dir, client, "1");
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().code, EIO);
  EXPECT_TRUE(fs::exists(target));
  // A read error says nothing about the content, so it must not be handled as damage and cost the
  // user a good file.
  EXPECT_TRUE(bad_copies().empty());
}

TEST_F(VerifiedCache, TimesRoundTripOverTheWholeRange) {
  // The first time is 2^64 - 1 nanoseconds, which splits into 18'446'744'073 seconds and
  // 709'551'615. The second is 2^63, the first value that would turn negative in a signed 64-bit
  // integer on the way in or out.
  test::write_file(target, cache_json(fmt::format(R"([{{"path":"a","size":1,"modified":18446744073709551615,"hash":"{}"}},)"
                                                  R"({{"path":"b","size":1,"modified":9223372036854775808,"hash":"{}"}}])",
                                                  kHashA, kHashA)));
  auto cache = load_verified_cache(cache_dir, client, "1");
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->records.size(), 2u);
  EXPECT_EQ(cache->records.at("a").modified, (platform::FileTime{18'446'744'073, 709'551'615}));
  EXPECT_EQ(cache->records.at("b").modified, (platform::FileTime{9'223'372'036, 854'775'808}));
  Records records = cache->records.list();
  ASSERT_TRUE(save_verified_cache(cache_dir, client, "1", true, records));
  const std::string saved = test::read_file(target);
  EXPECT_NE(saved.find(R"("modified":18446744073709551615)"), std::string::npos);
  EXPECT_NE(saved.find(R"("modified":9223372036854775808)"), std::string::npos);
}

TEST_F(VerifiedCache, ProfileRule) {
  // The last one has 4 + 28 = 32 characters, the longest accepted, against 33 in the refused list.
  // Letters, digits, hyphen and underscore pass. A dot, a space and a non-ASCII letter do not.
  const std::string accepted[] = {"1", "26", "0123456789", std::string("a-Z_") + std::string(28, 'x')};
  for (const std::string& profile : accepted) {
    SCOPED_TRACE(profile);
    EXPECT_TRUE(cache_file_path(cache_dir, client, profile));
    EXPECT_TRUE(load_verified_cache(cache_dir, client, profile));
    EXPECT_TRUE(save_verified_cache(cache_dir, client, profile, false, {}));
  }
  const std::string refused[] = {"", std::string(33, 'a'), "a b", "é", "a.b"};
  for (const std::string& profile : refused) {
    SCOPED_TRACE(profile);
    // All three entry points must refuse with the same error, since the profile becomes part of a
    // file name.
    auto path = cache_file_path(cache_dir, client, profile);
    auto load = load_verified_cache(cache_dir, client, profile);
    auto save = save_verified_cache(cache_dir, client, profile, false, {});
    for (const platform::IoError& error : {path.error(), load.error(), save.error()}) {
      EXPECT_EQ(error.kind, ErrorKind::InvalidInput);
      EXPECT_EQ(platform::io_error_text(error), "Недопустимый профиль кэша");
    }
  }
}

TEST_F(VerifiedCache, RefusedSavesLeaveThePreviousFile) {
  ASSERT_TRUE(save_verified_cache(cache_dir, client, "1", true, {{"keep", {kHashA, 1, at(1)}}}));
  const std::string previous = test::read_file(target);

  // Every record has the same path, so the list is both too long and full of duplicates. The error
  // expected below shows that the count is tested first.
  Records too_many(kMaxCacheRecords + 1, {"x", {kHashA, 1, at(1)}});
  std::string long_name(250, 'n');
  Records too_big;
  // Paths of over 250 characters make each record about 365 bytes, so 120'000 come to roughly 43
  // million, past the 33'554'432 of 32 MiB. The paths differ, which leaves size as the reason.
  for (int i = 0; i < 120'000; ++i) too_big.push_back({fmt::format("{}/{}", long_name, i), {kHashA, 1, at(1)}});
  struct Case {
    Records records;
    ErrorKind kind;
    std::string text;
  };
  // One unacceptable path refuses the whole save, even next to good records. Duplicates are found
  // after normalising, so d/a and d\a collide.
  const Case cases[] = {
      {{{"a", {kHashA, 1, at(1)}}, {"b", {kHashA, 1, at(1)}}, {"a", {kHashB, 2, at(2)}}}, ErrorKind::InvalidInput, "Повторяющийся путь кэша"},
      {{{"d/a", {kHashA, 1, at(1)}}, {"d\\a", {kHashA, 1, at(1)}}}, ErrorKind::InvalidInput, "Повторяющийся путь кэша"},
      {{{"a", {kHashA, 1, at(1)}}, {"../b", {kHashA, 1, at(1)}}}, ErrorKind::InvalidInput, "Unsafe path component"},
      {{{"nul.txt", {kHashA, 1, at(1)}}}, ErrorKind::InvalidInput, "Reserved Windows path"},
      {too_many, ErrorKind::InvalidData, "Слишком много записей кэша"},
      {too_big, ErrorKind::InvalidData, "Кэш превышает 32 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto saved = save_verified_cache(cache_dir, client, "1", true, c.records);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, c.kind);
    EXPECT_EQ(platform::io_error_text(saved.error()), c.text);
    // The old bytes must survive unchanged: a refusal has to come before the target is touched.
    EXPECT_EQ(test::read_file(target), previous);
    EXPECT_FALSE(fs::exists(target.native() + ".tmp"));
  }

  // Too many records fail before anything is created.
  fs::remove_all(cache_dir);
  EXPECT_FALSE(save_verified_cache(cache_dir, client, "1", true, too_many));
  EXPECT_FALSE(fs::exists(cache_dir));
}

TEST_F(VerifiedCache, RecordsThatCannotBeStoredAreLeftOut) {
  // Four of the six cannot be written: a time before the epoch, a time of 18'446'744'074 seconds,
  // whose nanoseconds exceed 64 bits, and a path and a hash that are not UTF-8. They are dropped
  // without failing the save. Time zero is still valid and stays.
  Records records = {{"old", {kHashA, 1, at(-1)}},
                     {"too late", {kHashA, 1, platform::FileTime{18'446'744'074, 0}}},
                     {"new", {kHashA, 1, at(1)}},
                     {"bad\xff", {kHashA, 1, at(1)}},
                     {"hash", {"\xff", 1, at(1)}},
                     {"epoch", {kHashB, 2, at(0)}}};
  ASSERT_TRUE(save_verified_cache(cache_dir, client, "1", true, records));
  auto cache = load_verified_cache(cache_dir, client, "1");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->records.size(), 2u);
  EXPECT_TRUE(cache->records.contains("new"));
  EXPECT_TRUE(cache->records.contains("epoch"));
  // A left-out record still takes part in the duplicate test.
  auto saved = save_verified_cache(cache_dir, client, "1", true, {{"old", {kHashA, 1, at(-1)}}, {"old", {kHashA, 1, at(1)}}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(platform::io_error_text(saved.error()), "Повторяющийся путь кэша");
}

TEST_F(VerifiedCache, ClientFolderThatIsNotUtf8) {
  fs::path odd = dir / "bad\xff";
  fs::create_directories(odd);
  auto saved = save_verified_cache(cache_dir, odd, "1", false, {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(platform::io_error_text(saved.error()), "Путь клиента не UTF-8");

  // Its canonical path compares as the empty text when a cache file is loaded.
  auto path = cache_file_path(cache_dir, odd, "1");
  // Naming the file works where saving was refused, as only the text inside the file has to be
  // UTF-8.
  ASSERT_TRUE(path);
  test::write_file(*path, R"({"version":1,"root":"","profile":"1","files":[{"path":"a","size":1,"modified":1,"hash":")" +
                              kHashA + "\"}]}");
  auto cache = load_verified_cache(cache_dir, odd, "1");
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->records.size(), 1u);
}

TEST_F(VerifiedCache, FailuresOfTheFileSystem) {
  using platform::fault::Op;
  namespace fault = platform::fault;
  ASSERT_TRUE(save_verified_cache(cache_dir, client, "1", true, {{"keep", {kHashA, 1, at(1)}}}));
  const std::string previous = test::read_file(target);
  const std::string name = target.filename().string();

  // The first move fails: the target is deleted and the move repeated.
  fault::inject(Op::Rename, EACCES, 1, name);
  // Just the first rename fails, so the repeated one goes through and the caller sees a plain
  // success.
  ASSERT_TRUE(save_verified_cache(cache_dir, client, "1", true, {{"second", {kHashA, 1, at(1)}}}));
  EXPECT_NE(test::read_file(target).find("second"), std::string::npos);
  EXPECT_FALSE(fs::exists(target.native() + ".tmp"));
  // Puts the first content back, because the cases below compare the target with previous.
  ASSERT_TRUE(save_verified_cache(cache_dir, client, "1", true, {{"keep", {kHashA, 1, at(1)}}}));

  struct Case {
    Op op;
    int error;
    std::string text;
    bool tmp_left;  // a failure before the move leaves the temporary file
  };
  const Case cases[] = {
      // The move fails and so does deleting the target: the deletion's error.
      {Op::Rename, EACCES, "Permission denied (os error 13)", false},
      {Op::Flush, EIO, "Input/output error (os error 5)", true},
      {Op::Write, ENOSPC, "No space left on device (os error 28)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fault::clear();
    // The pattern matches part of a path, so the target's name also catches the temporary file,
    // which has the same name plus ".tmp".
    fault::inject(c.op, c.error, 1, name);
    if (c.op == Op::Rename) fault::inject(Op::Unlink, EBUSY, 1, name);
    auto saved = save_verified_cache(cache_dir, client, "1", true, {{"lost", {kHashA, 1, at(1)}}});
    ASSERT_FALSE(saved);
    // The rename row's own text only labels the trace; the error reported is the one from the
    // deletion that came last.
    EXPECT_EQ(platform::io_error_text(saved.error()),
              c.op == Op::Rename ? "Device or resource busy (os error 16)" : c.text);
    EXPECT_EQ(test::read_file(target), previous);
    EXPECT_EQ(fs::exists(target.native() + ".tmp"), c.tmp_left);
  }
  fault::clear();

  // The move happened but making it durable failed: the new file stays, the failure is told.
  fault::inject(Op::Flush, EIO, 2, cache_dir.string());  // the temporary file's flush, then the folder's
  auto unflushed = save_verified_cache(cache_dir, client, "1", true, {{"moved", {kHashA, 1, at(1)}}});
  ASSERT_FALSE(unflushed);
  EXPECT_EQ(unflushed.error().code, EIO);
  // An error from saving therefore does not prove that the old cache is still there: after the
  // move the new content is already in place.
  EXPECT_NE(test::read_file(target).find("moved"), std::string::npos);
  fault::clear();

  // Load: an unreadable file is the error; so are a copy or a deletion that fail.
  fault::inject(Op::Open, EACCES, 1, name);
  auto load = load_verified_cache(cache_dir, client, "1");
  // Unlike a missing file, one that cannot be opened is not taken for an empty cache.
  ASSERT_FALSE(load);
  EXPECT_EQ(platform::io_error_text(load.error()), "Permission denied (os error 13)");

  // Damaged content sends the load down the path that copies the file aside and then deletes it,
  // which the next two faults interrupt in turn.
  test::write_file(target, "damaged");
  fault::inject(Op::Open, EROFS, 1, ".bad-");
  load = load_verified_cache(cache_dir, client, "1");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().code, EROFS);
  // The original goes only after its copy has been made, so a failed copy loses nothing.
  EXPECT_TRUE(fs::exists(target));

  // The open fault is spent by now, so the copy succeeds and the load fails at deleting the
  // original.
  fault::inject(Op::Unlink, EACCES, 1, name);
  load = load_verified_cache(cache_dir, client, "1");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().code, EACCES);
}

}  // namespace
}  // namespace mirval
