/*
 * Tests the staging layer without a network: making staging folders, verifying a downloaded
 * partial file, keeping the record that allows a resume, estimating disk space, listing verified
 * files and filtering download addresses. In the fixture, SetUp points LOCALAPPDATA into a
 * temporary folder and only then creates the staging folder, and verify() writes a partial file
 * and passes it to verify_staged_file. Nearly all checks use index 0 of one folder, so a test that
 * verifies twice has to mind the files left by the first pass. The record, space and address tests
 * need no folder and run on plain values.
 */
#include "core/repair/downloads/staging.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/repair/downloads/download_url.h"
#include "platform/fault_injection.h"
#include "support/file_hashes.h"
#include "support/temp_dir.h"
#include "zstd_vectors.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// Describes the decoded content; the caller gives the transport size for zstd and leaves it 0 for
// a plain file. The path is fixed, which is why the hash errors below end in system/file.dat.
FileEntry entry_for(const std::string& content, Compression compression, std::uint64_t compressed_size = 0) {
  FileEntry e;
  e.path = "system/file.dat";
  e.hash = test::hash_of(content);
  e.original_size = content.size();
  e.compressed_size = compressed_size;
  e.url = "https://svc.test/client/files/system/file.dat";
  e.compression = compression;
  return e;
}

// Each test starts with a new, empty staging folder. Setting LOCALAPPDATA again in SetUp also
// undoes the change that the folder-name test makes for the whole process.
class StagingFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
    auto created = create_staging_dir();
    ASSERT_TRUE(created) << created.error();
    staging = *created;
  }
  // Runs verify_staged_file on a partial file holding `transport`.
  std::expected<void, std::string> verify(const std::string& transport, const FileEntry& entry,
                                          std::uint64_t transport_size,
                                          StagedFlush flush = StagedFlush::EachFile) {
    // The partial file is written anew for each call, so one test can run many cases at index 0.
    // The open file is then moved into verify_staged_file, which takes over the handle.
    test::write_file(staged_file(staging, 0, "part"), transport);
    auto partial = platform::File::open_read(staged_file(staging, 0, "part"));
    EXPECT_TRUE(partial);
    // transport_size is passed apart from the real length of the partial file, so a test can make
    // the two disagree.
    return verify_staged_file(std::move(*partial), entry, staging, 0, transport_size, cancel, flush);
  }
  bool exists(std::string_view suffix) const { return fs::exists(staged_file(staging, 0, suffix)); }

  test::TempDir dir;
  fs::path staging;
  std::atomic<bool> cancel{false};
};

// Two folders made by one process must differ, although they share the process id at the start of
// the name.
TEST_F(StagingFolder, FoldersAreNewAndNamedByProcessTimeAndCounter) {
  auto second = create_staging_dir();
  ASSERT_TRUE(second);
  EXPECT_NE(staging, *second);
  EXPECT_EQ(staging.parent_path(), dir / "appdata/MIRVAL-Korund-Prototype/staging");
  const std::string name = staging.filename().native();
  EXPECT_TRUE(name.starts_with(std::to_string(::getpid()) + "-")) << name;
  EXPECT_TRUE(fs::is_empty(staging));
  ::setenv("LOCALAPPDATA", "/dev/null", 1);  // no folder can be made below it
  // Error 17 is EEXIST on Linux: the name /dev/null is already taken by something that is not a
  // folder.
  EXPECT_EQ(create_staging_dir().error(), "File exists (os error 17)");
}

TEST_F(StagingFolder, PlainAndZstdTransportsVerify) {
  // Three full copy buffers and 17 bytes make the copy loop run several times and end on a short
  // block.
  const std::string content = test::sample_bytes(3 * kCopyBufferSize + 17);
  ASSERT_TRUE(verify(content, entry_for(content, Compression::None), content.size()));
  EXPECT_EQ(test::read_file(staged_file(staging, 0, "verified")), content);
  EXPECT_FALSE(exists("transport"));

  // Without this removal the next check could pass on the verified file left by the plain
  // transport, since both hold the same content.
  fs::remove(staged_file(staging, 0, "verified"));
  const std::string frame = test::zstd_compress(content);
  ASSERT_TRUE(verify(frame, entry_for(content, Compression::Zstd, frame.size()), frame.size()));
  EXPECT_EQ(test::read_file(staged_file(staging, 0, "verified")), content);
  EXPECT_FALSE(exists("transport"));
}

#ifdef MIRVAL_TEST_HOOKS
// With EachFile, verification flushes twice, once for the transport copy and once for the verified
// file. With ByCaller it flushes nothing and the caller has to make the data durable; the
// resulting files are the same.
TEST_F(StagingFolder, FlushesAreTheCallersWhenItFlushesTheVolume) {
  const std::string content = test::sample_bytes(kCopyBufferSize + 5);
  const std::string frame = test::zstd_compress(content);
  for (const auto& [flush, flushes] : {std::pair{StagedFlush::EachFile, 2}, std::pair{StagedFlush::ByCaller, 0}}) {
    // On the first pass there is nothing to remove, which fs::remove reports by returning false
    // and not as an error.
    fs::remove(staged_file(staging, 0, "verified"));
    // The counters are reset before each pass, so that the ByCaller pass does not see the two
    // flushes of the pass before it.
    platform::fault::clear();
    ASSERT_TRUE(verify(frame, entry_for(content, Compression::Zstd, frame.size()), frame.size(), flush));
    EXPECT_EQ(platform::fault::calls(platform::fault::Op::Flush), flushes) << "the transport file's and the verified file's";
    EXPECT_EQ(test::read_file(staged_file(staging, 0, "verified")), content);
    EXPECT_FALSE(exists("transport"));
  }
}
#endif

// Feeds verify() with transports and entries that disagree in one way each, and checks both the
// reason given and that neither output file survives.
TEST_F(StagingFolder, FailedVerificationsLeaveNoVerifiedOrTransportFile) {
  const std::string content = test::sample_bytes(200'000);
  const std::string frame = test::zstd_compress(content);
  struct Case {
    std::string name, transport;
    FileEntry entry;
    std::uint64_t transport_size;
    std::string error_prefix;
  };
  FileEntry wrong_hash = entry_for(content, Compression::None);
  // The content and its size are right, so only the hash comparison can fail.
  wrong_hash.hash = test::repeated_hash('0');
  FileEntry one_short = entry_for(content, Compression::Zstd, frame.size());
  one_short.original_size -= 1;  // the frame decodes to one byte more than announced
  std::string corrupt = frame;
  corrupt[corrupt.size() / 2] ^= 0x5a;
  corrupt[corrupt.size() / 2 + 1] ^= 0x33;
  // Large enough for the copy that writes and hashes on a second thread.
  const std::string large = test::sample_bytes(9 * kCopyBufferSize + 5);
  const std::string large_frame = test::zstd_compress(large);
  // These two repeat the size and hash failures on the large input, because an error there has to
  // come back from the copy that uses a second thread.
  FileEntry large_short = entry_for(large, Compression::Zstd, large_frame.size());
  large_short.original_size -= 1;
  FileEntry large_wrong = entry_for(large, Compression::Zstd, large_frame.size());
  large_wrong.hash = test::repeated_hash('1');
  // The window of 2^28 bytes is declared in the frame itself, so the decoder can refuse it before
  // it produces any content.
  const std::string wide = test::zstd_compress_with_window(content, 28);
  // An entry announced empty whose frame holds one byte: the copy's buffer is sized from the
  // announced size, and must still see the byte past it.
  const std::string one_byte_frame = test::zstd_compress("x");
  FileEntry announced_empty = entry_for("x", Compression::Zstd, one_byte_frame.size());
  announced_empty.original_size = 0;
  // For the plain cases transport_size stays 200000 while the partial file holds 199999 or 200001
  // bytes. The corrupt and truncated frames announce their real length instead: the frame cut by 9
  // bytes also says 9 fewer, so it passes the length check and it is the decoder that must object.
  const std::vector<Case> cases{
      {"shortened partial", content.substr(1), entry_for(content, Compression::None), content.size(),
       "Данные короче ожидаемого размера"},
      {"longer partial", content + "x", entry_for(content, Compression::None), content.size(),
       "Данные превышают ожидаемый размер"},
      {"hash", content, wrong_hash, content.size(), "SHA-256 не совпадает: system/file.dat"},
      {"one byte too long", frame, one_short, frame.size(), "Данные превышают ожидаемый размер"},
      {"announced empty, one byte", one_byte_frame, announced_empty, one_byte_frame.size(),
       "Данные превышают ожидаемый размер"},
      {"corrupt frame", corrupt, entry_for(content, Compression::Zstd, corrupt.size()), corrupt.size(), "zstd: "},
      {"truncated frame", frame.substr(0, frame.size() - 9), entry_for(content, Compression::Zstd, frame.size() - 9),
       frame.size() - 9, "zstd: "},
      {"large, one byte too long", large_frame, large_short, large_frame.size(), "Данные превышают ожидаемый размер"},
      {"large, hash", large_frame, large_wrong, large_frame.size(), "SHA-256 не совпадает: system/file.dat"},
      {"window 2^28", wide, entry_for(content, Compression::Zstd, wide.size()), wide.size(),
       "zstd: Frame requires too much memory for decoding"},
  };
  for (const Case& c : cases) {
    auto result = verify(c.transport, c.entry, c.transport_size);
    ASSERT_FALSE(result) << c.name;
    // Compared by prefix, because the decoder's own words after "zstd: " are not fixed for the
    // damaged frames.
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << c.name << ": " << result.error();
    EXPECT_FALSE(exists("verified")) << c.name;
    EXPECT_FALSE(exists("transport")) << c.name;
  }
  // The same 2^28 frame decodes with a wider limit: the refusal is the window, not the frame.
  EXPECT_GT(wide.size(), 0u);
  // The thread's decoder, kept after the failed frames above, decodes a good one whole.
  ASSERT_TRUE(verify(frame, entry_for(content, Compression::Zstd, frame.size()), frame.size()));
  EXPECT_EQ(test::read_file(staged_file(staging, 0, "verified")), content);
}

TEST_F(StagingFolder, CopyStopsWhenCancelled) {
  const std::string content = test::sample_bytes(1000);
  // The flag is up before the copy starts, so even a transport of 1000 bytes must be given up, and
  // its transport copy must not stay behind.
  cancel = true;
  EXPECT_EQ(verify(content, entry_for(content, Compression::None), content.size()).error(), "Отменено");
  EXPECT_FALSE(exists("transport"));
}

TEST_F(StagingFolder, ArtifactRecordIsResumedOnlyWhileItMatches) {
  const FileEntry entry = entry_for("abc", Compression::None);
  // With no record in the folder, prepare_artifact writes one from the entry. Its exact text is
  // compared below, which pins the field names, their order and the null for a missing entity tag.
  auto fresh = prepare_artifact(staging, 0, entry);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->etag);
  EXPECT_EQ(test::read_file(staged_file(staging, 0, "meta")),
            R"({"version":1,"url":"https://svc.test/client/files/system/file.dat","hash":")" + entry.hash.hex() +
                R"(","original_size":3,"compressed_size":0,"compression":"None","etag":null})");

  // A recorded entity tag and partial bytes survive while the entry is unchanged.
  Artifact tagged = *fresh;
  // An entity tag includes its own double quotes, so they are part of the value and must survive
  // being escaped in the JSON and read back.
  tagged.etag = "\"v1\"";
  ASSERT_TRUE(write_artifact_meta(staged_file(staging, 0, "meta"), tagged));
  // Stands for a download broken off after 2 of its 3 bytes.
  test::write_file(staged_file(staging, 0, "part"), "ab");
  auto resumed = prepare_artifact(staging, 0, entry);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->etag, "\"v1\"");
  EXPECT_TRUE(exists("part"));

  // A changed hash discards every byte staged for the index.
  test::write_file(staged_file(staging, 0, "transport"), "t");
  test::write_file(staged_file(staging, 0, "verified"), "v");
  FileEntry changed = entry;
  // Only the hash changes; address, sizes and compression still agree with the record. That one
  // difference has to drop the entity tag as well as the files, since the tag belongs to the old
  // bytes.
  changed.hash = test::repeated_hash('b');
  auto reset = prepare_artifact(staging, 0, changed);
  ASSERT_TRUE(reset);
  EXPECT_FALSE(reset->etag);
  EXPECT_FALSE(exists("part"));
  EXPECT_FALSE(exists("transport"));
  EXPECT_FALSE(exists("verified"));
  // The record on disk is already rewritten for the new entry, so a later call with that entry can
  // resume from it.
  EXPECT_EQ(Artifact::from_json(test::read_file(staged_file(staging, 0, "meta")))->hash, changed.hash.hex());
}

// from_json gives no value for a record it cannot accept, and the caller can then treat it like a
// missing one. A missing or null etag and an unknown key are tolerated.
TEST(ArtifactRecord, DefectsCountAsAbsent) {
  const std::string good =
      R"({"version":1,"url":"u","hash":"h","original_size":1,"compressed_size":2,"compression":"Zstd","etag":"\"e\""})";
  ASSERT_TRUE(Artifact::from_json(good));
  EXPECT_EQ(Artifact::from_json(good)->etag, "\"e\"");
  EXPECT_FALSE(Artifact::from_json(
                   R"({"version":1,"url":"u","hash":"h","original_size":1,"compressed_size":2,"compression":"Zstd"})")
                   ->etag);
  EXPECT_TRUE(Artifact::from_json(
      R"({"x":[1],"version":1,"url":"u","hash":"h","original_size":1,"compressed_size":2,"compression":"None","etag":null})"));
  // In turn: text that is not JSON, no compression field, a repeated key, a compression name in
  // the wrong case, and an etag that is a number.
  for (const std::string& bad : {
           std::string("not json"),
           std::string(R"({"version":1,"url":"u","hash":"h","original_size":1,"compressed_size":2})"),
           std::string(R"({"version":1,"version":1,"url":"u","hash":"h","original_size":1,"compressed_size":2,"compression":"None"})"),
           std::string(R"({"version":1,"url":"u","hash":"h","original_size":1,"compressed_size":2,"compression":"zstd"})"),
           std::string(R"({"version":1,"url":"u","hash":"h","original_size":1,"compressed_size":2,"compression":"None","etag":5})"),
       }) {
    EXPECT_FALSE(Artifact::from_json(bad)) << bad;
  }
  // Version 2 reads, but never matches an entry.
  const std::string hash(64, 'f');
  auto v2 = Artifact::from_json(R"({"version":2,"url":"u","hash":")" + hash +
                                R"(","original_size":1,"compressed_size":2,"compression":"Zstd"})");
  FileEntry e;
  e.url = "u";
  e.hash = test::hash_from_text(hash);
  e.original_size = 1;
  e.compressed_size = 2;
  e.compression = Compression::Zstd;
  ASSERT_TRUE(v2);
  EXPECT_FALSE(v2->matches(e));
  // Only the version is changed, so the match that follows proves that the version was the sole
  // reason for the mismatch.
  v2->version = 1;
  EXPECT_TRUE(v2->matches(e));
}

TEST(StagingSpace, EstimateAndOverflow) {
  FileEntry small;
  small.original_size = 10;
  small.compressed_size = 4;
  // 67108864 bytes (64 MiB) are reserved even for an empty list. The other 38 fit three times the
  // original size plus twice the compressed size: 3 * 10 + 2 * 4.
  EXPECT_EQ(estimate_required_space({small}), 67'108'902u);
  EXPECT_EQ(estimate_required_space({}), 67'108'864u);
  FileEntry huge;
  // Three times this value is just past the 64-bit range, so the multiplication itself overflows
  // and the estimate gives no value.
  huge.original_size = UINT64_MAX / 3 + 1;
  EXPECT_FALSE(estimate_required_space({huge}));
  // UINT64_MAX is divisible by 3, so three times this value is exactly UINT64_MAX and still fits;
  // adding the 64 MiB reserve is what overflows.
  huge.original_size = UINT64_MAX / 3;
  EXPECT_FALSE(estimate_required_space({huge}));
}

TEST_F(StagingFolder, VerifiedFilesList) {
  FileEntry a = entry_for("a", Compression::None);
  FileEntry b = entry_for("b", Compression::Zstd);
  b.path = "b/c.txt";
  // The number in each line is the entry's position in the list, the same index that names its
  // staged file, so the order of the entries matters. Fields are separated by tabs, and the last
  // line ends in a newline too.
  ASSERT_TRUE(write_verified_files_list(staging, {a, b}));
  EXPECT_EQ(test::read_file(staging / "verified-files.tsv"),
            "0.verified\t" + a.hash.hex() + "\tsystem/file.dat\n1.verified\t" + b.hash.hex() + "\tb/c.txt\n");
}

TEST(DownloadUrl, OnlyHttpsOnTheServiceHost) {
  // The first host is the one requested; the second is the former host, whose addresses are
  // rewritten to the first when they qualify.
  const DownloadHosts hosts{"svc.test", "old.svc.test"};
  const std::string refused = "Загрузка разрешена только с HTTPS svc.test";
  struct Case {
    std::string url;
    std::string expected;  // the URL to request, or the refusal
  };
  // Accepted addresses come back normalised: scheme and host in lower case, port 443 dropped, an
  // empty path made "/", while another port, the query and the fragment are kept. The host is
  // compared whole, so svc.test.evil does not pass as svc.test. The former host qualifies only
  // over https, on the default port, without a user name and below /client/files/.
  for (const Case& c : std::vector<Case>{
           {"https://svc.test/client/files/a.bin", "https://svc.test/client/files/a.bin"},
           {"HTTPS://SVC.Test/client/files/a.bin", "https://svc.test/client/files/a.bin"},
           {"https://svc.test:443/a", "https://svc.test/a"},
           {"https://svc.test:8443/a?x=1#frag", "https://svc.test:8443/a?x=1#frag"},
           {"https://svc.test", "https://svc.test/"},
           {"http://svc.test/client/files/a.bin", refused},
           {"https://user@svc.test/a", refused},
           {"https://user:pw@svc.test/a", refused},
           {"https://:pw@svc.test/a", refused},
           {"https://other.test/a", refused},
           {"https://svc.test.evil/a", refused},
           {"https://old.svc.test/client/files/a.bin", "https://svc.test/client/files/a.bin"},
           {"https://OLD.svc.test:443/client/files/a.bin", "https://svc.test/client/files/a.bin"},
           {"https://old.svc.test/other/a.bin", refused},
           {"https://old.svc.test:8443/client/files/a.bin", refused},
           {"https://u@old.svc.test/client/files/a.bin", refused},
           {"http://old.svc.test/client/files/a.bin", refused},
       }) {
    auto result = allowed_download_url(c.url, hosts);
    EXPECT_EQ(result ? *result : result.error(), c.expected) << c.url;
  }
  // An address that cannot be parsed must give an error of its own and not the host refusal, so
  // that the two causes can be told apart.
  for (std::string_view unparsable : {"", "svc.test/a", "https://", "https://sv c.test/"}) {
    auto result = allowed_download_url(unparsable, hosts);
    ASSERT_FALSE(result) << unparsable;
    EXPECT_NE(result.error(), refused) << unparsable;
  }
}

}  // namespace
}  // namespace mirval
