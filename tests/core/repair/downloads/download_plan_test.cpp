/*
 * Checks the JSON records of downloads under way and of pending installs: how they are written,
 * found again from a client folder, read back, refused, replaced and moved aside. The fixture
 * points LOCALAPPDATA into a temporary folder, so record paths worked out from a client folder
 * land there. That variable belongs to the whole process, which is why SetUp sets it again before
 * every fixture test. Results carry either a value or an error: an expectation on the bare result
 * asks whether the call succeeded, while one with a star in front asks what it answered.
 */
#include "core/repair/downloads/download_plan.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/fault_injection.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "support/file_hashes.h"
#include "support/temp_dir.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// Everything but the path and the compression is fixed, and the URL is built from the path. Two
// calls with the same arguments therefore give equal entries, which the read-back test uses to
// compare a parsed entry with a fresh one.
FileEntry entry(std::string path, Compression compression = Compression::Zstd) {
  FileEntry e;
  e.path = std::move(path);
  e.hash = test::repeated_hash('a');
  e.original_size = 10;
  e.compressed_size = 4;
  e.url = "https://svc.test/client/files/" + e.path;
  e.compression = compression;
  e.status = "UNKNOWN";
  return e;
}

class PlanRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
    // The client folder must exist before a record path is asked for, since a missing folder gives
    // an error instead of a path. The tests also call fs::canonical on both folders, which throws
    // when they are absent.
    fs::create_directories(client);
    fs::create_directories(staging);
  }
  fs::path records(std::string_view kind) const { return dir / "appdata/MIRVAL-Korund-Prototype" / kind; }
  // Gives bare file names in no set order. The iterator throws if the folder is not there, so call
  // this after something has been written to it.
  std::vector<fs::path> listing(std::string_view kind) const {
    std::vector<fs::path> names;
    for (const auto& item : fs::directory_iterator(records(kind))) names.push_back(item.path().filename());
    return names;
  }

  // Declared before the two paths because their initialisers read it.
  test::TempDir dir;
  fs::path client = dir / "client";
  fs::path staging = dir / "appdata/MIRVAL-Korund-Prototype/staging/1-2-3";
};

TEST_F(PlanRecords, WrittenFormIsCompactOrderedAndReadsBack) {
  ASSERT_TRUE(write_download_plan(client, "1", staging, {entry("system/a.dat"), entry("b.bin", Compression::None)}));
  auto path = download_plan_path(client);
  ASSERT_TRUE(path);
  const std::string text = test::read_file(*path);
  const std::string root = fs::canonical(client).native();
  const std::string staged = fs::canonical(staging).native();
  // The fixed text up to the opening quote of the root is 21 characters, and 21 + 29 = 50, so this
  // compares the start of the record with the first 29 bytes of the root. It needs a root at least
  // that long.
  EXPECT_EQ(text.substr(0, 50), R"({"version":1,"root":")" + root.substr(0, 29));
  EXPECT_NE(text.find(R"(","profile":"1","staging":")" + staged + R"(","files":[{"path":"system/a.dat","hash":")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("original_size":10,"compressed_size":4,"url":"https://svc.test/client/files/system/a.dat",)"
                      R"("compression":"Zstd","status":"UNKNOWN","critical":false,"existence_only":false})"),
            std::string::npos);
  // Holds because neither the test values nor the temporary path contain blanks; any blank found
  // would come from the writer's formatting.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  auto plan = Plan::from_json(text);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->root, fs::canonical(client));
  ASSERT_EQ(plan->files.size(), 2u);
  EXPECT_EQ(plan->files[1].compression, Compression::None);
  EXPECT_EQ(plan->files[0], entry("system/a.dat"));
}

TEST_F(PlanRecords, PlanIsNeverReplacedButPendingIs) {
  EXPECT_EQ(write_download_plan(client, "1", staging, {}).error(), "Пустой план загрузки");
  EXPECT_FALSE(fs::exists(records("downloads") / "x")) << "nothing but the folder";
  ASSERT_TRUE(write_download_plan(client, "1", staging, {entry("a")}));
  const std::string first = test::read_file(*download_plan_path(client));
  // The refusal is decided by the plan already on disk, although profile and files both differ
  // here. Comparing the bytes afterwards shows that the refused write did not touch it.
  EXPECT_EQ(write_download_plan(client, "2", staging, {entry("b")}).error(),
            "Уже существует незавершённый план загрузки");
  EXPECT_EQ(test::read_file(*download_plan_path(client)), first);

  // An empty file list is accepted for a pending record, while a download plan with no files is
  // refused.
  ASSERT_TRUE(write_pending_plan(client, "1", staging, {}));
  EXPECT_NE(test::read_file(*pending_plan_path(client)).find(R"("files":[])"), std::string::npos);
  ASSERT_TRUE(write_pending_plan(client, "2", staging, {entry("b")}));
  EXPECT_EQ(Pending::from_json(test::read_file(*pending_plan_path(client)))->profile, "2");
  EXPECT_EQ(listing("pending").size(), 1u) << "no temporary file stays behind";
}

// The record name has to depend on the real folder, not on its spelling. A trailing slash, a
// symlink and a dot segment must lead to the same record, or a second plan could be started beside
// an unfinished one.
TEST_F(PlanRecords, OneFolderWrittenAnyWayHasOneRecord) {
  fs::create_symlink(client, dir / "link");
  auto a = download_plan_path(client);
  auto b = download_plan_path(client.native() + "/");
  auto c = download_plan_path(dir / "link");
  auto d = download_plan_path(dir / "client/./");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(*a, *d);
  EXPECT_EQ(a->filename().native().size(), 64u + 5u);
  EXPECT_FALSE(download_plan_path(dir / "missing"));
  ::setenv("LOCALAPPDATA", "/dev/null", 1);  // no folder can be made below it
  // 17 is EEXIST on Linux: /dev/null is there but is not a folder. SetUp overwrites the variable,
  // so this value does not reach the next fixture test.
  EXPECT_EQ(download_plan_path(client).error(), "File exists (os error 17)");
}

TEST_F(PlanRecords, SizeLimitIsInclusive) {
  // Grow one URL until the record is exactly 32 MiB long.
  FileEntry big = entry("a");
  // Built with canonical paths, as the writer stores them. With other spellings the measured
  // length would differ from that of the written file.
  PlanRecord probe{1, fs::canonical(client), "1", fs::canonical(staging), {big}};
  const std::size_t base = plan_record_to_json(probe)->size();
  // Each added x takes one byte in the JSON, so a base of 400 bytes, say, would need the limit
  // minus 400 of them to land exactly on the limit.
  big.url += std::string(kPlanRecordLimit - base, 'x');
  // The probe holds its own copy of the entry, so it must be given the longer one before measuring
  // again.
  probe.files = {big};
  ASSERT_EQ(plan_record_to_json(probe)->size(), kPlanRecordLimit);
  ASSERT_TRUE(write_download_plan(client, "1", staging, {big}));
  EXPECT_EQ(fs::file_size(*download_plan_path(client)), kPlanRecordLimit);
  ASSERT_TRUE(write_pending_plan(client, "1", staging, {big}));

  big.url += "x";
  // Without this the next write would be refused because a plan exists, and the size rule would
  // not be reached.
  ASSERT_TRUE(remove_download_plan(client));
  EXPECT_EQ(write_download_plan(client, "1", staging, {big}).error(), "План загрузки превышает 32 MiB");
  EXPECT_EQ(write_pending_plan(client, "1", staging, {big}).error(), "План восстановления превышает 32 MiB");
  EXPECT_FALSE(fs::exists(*download_plan_path(client)));
  EXPECT_EQ(fs::file_size(*pending_plan_path(client)), kPlanRecordLimit) << "the old record is untouched";
}

TEST(PlanReader, FollowsTheStrictRules) {
  const std::string file =
      R"({"path":"a","hash":"","original_size":1,"compressed_size":0,"url":"u","compression":"None",)"
      R"("status":"s","critical":false,"existence_only":true})";
  // Puts the extra text between the staging and files keys, so it must end with its own comma.
  auto record = [](std::string files, std::string extra = "") {
    return R"({"version":1,"root":"/r","profile":"1","staging":"/s",)" + extra + R"("files":[)" + files + "]}";
  };
  // Changes the first match in the sample entry. The searched text must be present, because
  // replacing at npos throws std::out_of_range.
  auto replace = [&](std::string from, std::string to) {
    std::string text = file;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The unchanged record has to pass, or the refusals below could come from a fault in the sample
  // itself. Trailing blanks and unknown keys are accepted too.
  EXPECT_TRUE(Plan::from_json(record(file)));
  EXPECT_TRUE(Plan::from_json(record(file) + " \n\t"));
  EXPECT_TRUE(Plan::from_json(record(file, R"("extra":{"deep":[1,2]},)")));
  EXPECT_TRUE(Plan::from_json(record(replace(R"("status")", R"("more":null,"status")"))));
  EXPECT_EQ(Plan::from_json(record(replace("None", "Lz4Frame")))->files[0].compression, Compression::Lz4Frame);
  // 16 + 48 = 64 hex digits. Upper case is accepted on reading, and hex() gives the digest back in
  // lower case.
  const std::string digest = "0123456789ABCDEF" + std::string(48, 'a');
  EXPECT_EQ(Plan::from_json(record(replace(R"("hash":"")", R"("hash":")" + digest + '"')))->files[0].hash.hex(),
            "0123456789abcdef" + std::string(48, 'a'));
  // In order: text after the record, a repeated key, a missing key, a number in quotes, a
  // negative, a fraction, 2^64 (one above the largest 64-bit value), a quoted boolean, two wrong
  // spellings of compression names, a digest one digit short, a digest with a digit that is not
  // hex, version 2^32 (one above the largest 32-bit value), and an array in place of the object.
  for (const std::string& bad : {
           record(file) + "x",
           record(file, R"("profile":"2",)"),
           record(replace(R"("url":"u",)", "")),
           record(replace(R"("original_size":1)", R"("original_size":"1")")),
           record(replace(R"("original_size":1)", R"("original_size":-1)")),
           record(replace(R"("original_size":1)", R"("original_size":1.5)")),
           record(replace(R"("original_size":1)", R"("original_size":18446744073709551616)")),
           record(replace(R"("critical":false)", R"("critical":"false")")),
           record(replace("None", "zstd")),
           record(replace("None", "lz4-frame")),
           record(replace(R"("hash":"")", R"("hash":")" + std::string(63, 'a') + '"')),
           record(replace(R"("hash":"")", R"("hash":")" + std::string(63, 'a') + "g\"")),
           std::string(R"({"version":4294967296,"root":"/r","profile":"1","staging":"/s","files":[]})"),
           std::string("[]"),
       }) {
    EXPECT_FALSE(Plan::from_json(bad)) << bad;
  }
  EXPECT_TRUE(Owner::from_json(record(file)));
  EXPECT_FALSE(Owner::from_json(R"({"version":1,"root":"/r","profile":"1","files":[}")"));
}

// Profiles 1 and 26 count as one server and 2 as another, while 7 is known to neither side. So a
// record of 2 conflicts with a run of 26, a record of 26 does not conflict with a run of 1, and a
// record of 7 is left in place whatever the run.
TEST_F(PlanRecords, OwnerTestSetsAsideOnlyRecordsOfAnotherKnownServer) {
  struct Case {
    std::string recorded, run;
    bool conflict;
  };
  for (const Case& c : std::vector<Case>{{"2", "1", true},
                                         {"2", "26", true},
                                         {"2", "2", false},
                                         {"26", "1", false},
                                         {"1", "26", false},
                                         {"1", "2", true},
                                         {"7", "1", false},
                                         {"7", "2", false}}) {
    ASSERT_TRUE(write_download_plan(client, c.recorded, staging, {entry("a")}));
    auto answer = plan_owner_conflict(client, c.run);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.conflict) << c.recorded << " vs " << c.run;
    const bool plan_left = fs::exists(*download_plan_path(client));
    EXPECT_EQ(plan_left, !c.conflict);
    if (c.conflict) {
      auto names = listing("downloads");
      ASSERT_EQ(names.size(), 1u);
      const std::string name = names[0].native();
      const std::string key = download_plan_path(client)->stem().native();
      EXPECT_TRUE(name.starts_with(key + ".stale-")) << name;
      // 7 is the length of ".stale-", so this reads the number after it; std::stoull throws if no
      // digits follow.
      EXPECT_GT(std::stoull(name.substr(key.size() + 7)), 0u);
      // Clears the side file so that the next conflicting row again finds exactly one name in the
      // folder.
      fs::remove(records("downloads") / names[0]);
    }
    // Rows without a conflict leave their plan behind, and the next row's write would be refused
    // over it. After a conflict there is nothing to remove, which still counts as success.
    ASSERT_TRUE(remove_download_plan(client));
  }
  // Pending records go through the same test.
  ASSERT_TRUE(write_pending_plan(client, "2", staging, {}));
  EXPECT_TRUE(*pending_owner_conflict(client, "1"));
  // The conflict just reported has also moved the pending record away.
  EXPECT_FALSE(*pending_install_exists(client));
}

TEST_F(PlanRecords, OwnerTestLeavesUnfitRecordsAlone) {
  const fs::path plan = *download_plan_path(client);
  const std::string root = fs::canonical(client).native();
  // The first three texts name profile 2 against a run of 1, which would be a conflict in a fit
  // record. A different version, a root that is not this client and broken JSON inside the files
  // array each prevent that, and the file stays byte for byte as it was.
  for (const std::string& text : {
           R"({"version":2,"root":")" + root + R"(","profile":"2","staging":"/s","files":[]})",
           std::string(R"({"version":1,"root":"/elsewhere","profile":"2","staging":"/s","files":[]})"),
           R"({"version":1,"root":")" + root + R"(","profile":"2","staging":"/s","files":[x]})",
           std::string("not json"),
       }) {
    test::write_file(plan, text);
    EXPECT_FALSE(*plan_owner_conflict(client, "1")) << text;
    EXPECT_EQ(test::read_file(plan), text);
  }
  {
    // Sets the length to one byte over the limit without writing a record. The scope ends the life
    // of the File object before the size is judged.
    platform::File big = *platform::File::open(plan, {.read = false, .write = true, .truncate = true});
    ASSERT_TRUE(big.truncate(kPlanRecordLimit + 1));
  }
  EXPECT_FALSE(*plan_owner_conflict(client, "1"));
  EXPECT_TRUE(fs::exists(plan));

  fs::remove(plan);
  test::write_file(dir / "target.json", "{}");
  fs::create_symlink(dir / "target.json", plan);
  EXPECT_EQ(plan_owner_conflict(client, "1").error(), "Путь содержит ссылку или reparse point: " + plan.native());
  // Removes the link and not its target, and frees the name for the next link.
  fs::remove(plan);
  fs::create_symlink(dir / "missing.json", plan);
  EXPECT_FALSE(*plan_owner_conflict(client, "1")) << "a dangling link counts as no record";
}

TEST_F(PlanRecords, SideFilesAndRemoval) {
  EXPECT_TRUE(remove_download_plan(client)) << "no plan is success";
  const fs::path plan = *download_plan_path(client);
  test::write_file(plan, "damaged");
  // The side name ends in the process id, so a second damaged file set aside by the same process
  // aims at the same name. The failing move below relies on that.
  set_aside_corrupt_file(plan);
  EXPECT_FALSE(fs::exists(plan));
  const std::string aside = plan.native() + ".corrupt-" + std::to_string(::getpid());
  EXPECT_EQ(test::read_file(aside), "damaged");

  // A move that fails deletes the damaged file instead. The move did fail: the side file of
  // the same name, which it would have replaced, is as it was.
  test::write_file(plan, "again");
  platform::fault::inject(platform::fault::Op::Rename, EIO, 1, ".corrupt-", 5);
  set_aside_corrupt_file(plan);
  platform::fault::clear();
  EXPECT_FALSE(fs::exists(plan));
  EXPECT_EQ(test::read_file(aside), "damaged") << "the move was not refused";

  // pending_install_exists: anything of that name counts.
  const fs::path pending = *pending_plan_path(client);
  EXPECT_FALSE(*pending_install_exists(client));
  // Even a folder under the record's name counts as a pending install, so the answer does not
  // depend on readable content.
  fs::create_directory(pending);
  EXPECT_TRUE(*pending_install_exists(client));
  // A client folder that does not exist gives an error, which callers must tell apart from the
  // answer "no".
  EXPECT_FALSE(pending_install_exists(dir / "gone"));
}

TEST_F(PlanRecords, AtomicWriteWhoseMoveFailsKeepsTheTarget) {
  const fs::path target = dir / "record.json";
  test::write_file(target, "old");
  platform::fault::inject(platform::fault::Op::Rename, EIO, 1, "record.json", 5);
  auto written = write_file_atomic(target, "new");
  platform::fault::clear();
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Не удалось заменить файл (возможно, он занят игрой): ")) << written.error();
  EXPECT_EQ(test::read_file(target), "old");
  // The new content is complete in a neighbouring temporary file before the move is tried, which
  // is why a failed move leaves the old target whole. That temporary file remains after the
  // failure.
  EXPECT_EQ(test::read_file(dir / ("record.json.tmp-" + std::to_string(::getpid()))), "new");
  // 40 counts bytes, and Cyrillic letters take two in UTF-8, so the cut falls inside a letter.
  // Both sides are cut at the same place, so they still compare equal.
  EXPECT_EQ(set_aside_stale_plan(dir / "missing.json").error().substr(0, 40),
            std::string("Не удалось отложить устаревший план обновления: ").substr(0, 40));
}

TEST(PlanPaths, EqualityIgnoresSeparatorsAndDots) {
  EXPECT_TRUE(same_path("/a/b", "/a//b/"));
  // A backslash separates folders here even though std::filesystem on POSIX treats it as an
  // ordinary character.
  EXPECT_TRUE(same_path("/a/./b", "/a\\b"));
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
  EXPECT_FALSE(same_path("a/b", "/a/b"));
  EXPECT_TRUE(path_is_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_is_within("/a/b", "/a/b/"));
  // Whole path components are compared: "/a/bc" begins with the text "/a/b" but lies outside that
  // folder, while a folder does lie within itself.
  EXPECT_FALSE(path_is_within("/a/bc", "/a/b"));
  EXPECT_TRUE(same_server_profile("1", "26"));
  EXPECT_TRUE(same_server_profile("7", "7"));
  EXPECT_FALSE(same_server_profile("2", "1"));
}

}  // namespace
}  // namespace mirval
