/*
 * Runs download_verified_file from end to end: a test HTTPS server offers the bytes, a client
 * fetches them, and the assertions read what is left in the staging folder. serve() registers a
 * file and builds its FileEntry, a test may then spoil the entry or queue replies that fail, and
 * stage() runs the download for one index. Results are seen through staged files named by index
 * and suffix, and through the server's request log. The pause and cancel flags belong to the
 * fixture, so a flag raised during one call is still up for the next call in the same test.
 */
#include "core/repair/downloads/staged_download.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/net/service_hosts.h"
#include "core/repair/downloads/staging.h"
#include "support/file_hashes.h"
#include "support/https_server/https_test_server.h"
#include "support/private_mount.h"
#include "support/temp_dir.h"
#include "zstd_vectors.h"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Reply;

// A valid zstd transport of exactly `size` bytes: one frame, padded with a skippable frame.
std::string zstd_transport_of_size(const std::string& content, std::size_t size) {
  // The content must compress to at most size - 8 bytes, since the skippable frame's header takes
  // 8: a 4-byte magic and a 4-byte length. For a size of 4194304 and a frame of 3000000 bytes, the
  // padding is 1194296 zeros.
  std::string frame = test::zstd_compress(content, 19);
  EXPECT_LE(frame.size() + 8, size);
  const std::uint32_t pad = static_cast<std::uint32_t>(size - frame.size() - 8);
  // A zstd decoder skips a frame with this magic, so the padding changes the transport's size but
  // not the decoded content. The format stores both header fields little-endian, and they are
  // copied here as they lie in memory, which relies on a little-endian host.
  const std::uint32_t magic = 0x184D2A50;
  frame.append(reinterpret_cast<const char*>(&magic), 4);
  frame.append(reinterpret_cast<const char*>(&pad), 4);
  frame.append(pad, '\0');
  return frame;
}

// Gives each test its own server, client and staging folder. The client is optional because it is
// built only in SetUp, from the server's routing; being declared after the server, it is destroyed
// before it.
class StagedDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = net::build_blocking_http_client(server.routing());
    ASSERT_TRUE(built) << built.error();
    client.emplace(std::move(*built));
  }

  // Serves `transport` at `path` and gives the matching entry.
  FileEntry serve(const std::string& path, const std::string& content, const std::string& transport,
                  Compression compression) {
    server.add_file(path, transport);
    FileEntry e;
    // The path must begin with /client/files/, because its first 14 characters are cut off
    // unchecked: /client/files/a.bin becomes a.bin, the name that the error messages show.
    e.path = path.substr(std::string("/client/files/").size());
    e.hash = test::hash_of(content);
    e.original_size = content.size();
    // Hash and original size describe the decoded content, while this is the size on the wire. A
    // plain file records 0 here, so its transport size has to come from original_size.
    e.compressed_size = compression == Compression::None ? 0 : transport.size();
    e.url = net::service_url(path);
    e.compression = compression;
    return e;
  }

  std::expected<void, std::string> stage(const FileEntry& entry, std::uint64_t index = 0) {
    return stage_in(dir.path(), entry, index);
  }
  std::expected<void, std::string> stage_in(const fs::path& staging, const FileEntry& entry, std::uint64_t index = 0) {
    // The flags go in by way of the control, so a test can raise cancel before the call or see
    // afterwards that the download raised it. Progress reports are dropped.
    return download_verified_file(*client, entry, staging, index, TransferControl{pause, cancel, 30s, 1ms},
                                  [](std::uint64_t) {});
  }
  bool exists(std::string_view suffix, std::uint64_t index = 0) const {
    return fs::exists(staged_file(dir.path(), index, suffix));
  }

  test::HttpsTestServer server;
  std::optional<net::HttpClient> client;
  test::TempDir dir;
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
};

TEST_F(StagedDownload, SmallZstdGoesThroughMemoryEverythingElseIsStreamed) {
  const std::string content = test::sample_bytes(6'000'000);
  struct Case {
    std::string name;
    std::string transport;
    Compression compression;
    bool streamed;
  };
  // 4194304 bytes is 4 MiB, the largest zstd transport that is decoded from memory; one byte more
  // is streamed. Both frames decode to the same 6000000 bytes, so the transport size decides and
  // not the decoded size.
  const std::vector<Case> cases{
      {"zstd of exactly 4 MiB", zstd_transport_of_size(content, 4'194'304), Compression::Zstd, false},
      {"zstd one byte longer", zstd_transport_of_size(content, 4'194'305), Compression::Zstd, true},
      {"plain", content, Compression::None, true},
  };
  std::uint64_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileEntry entry = serve("/client/files/f" + std::to_string(index), content, c.transport, c.compression);
    auto result = stage(entry, index);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::read_file(staged_file(dir.path(), index, "verified")), content);
    // A meta record is left only by a streamed download, so its presence tells which route was
    // taken.
    EXPECT_EQ(exists("meta", index), c.streamed);
    EXPECT_FALSE(exists("part", index));
    EXPECT_FALSE(exists("transport", index));
    ++index;
  }
  // Index 9 lies outside the 0 to 2 used by the loop, so the meta record found for it cannot be a
  // leftover.
  const FileEntry one = serve("/client/files/one", "x", "x", Compression::None);
  ASSERT_TRUE(stage(one, 9));
  EXPECT_TRUE(exists("meta", 9)) << "a plain file of 1 byte is streamed";
}

// Each entry differs from a good one in a single respect, so the error text shows which check
// refused it, and the request count shows that nothing reached the server.
TEST_F(StagedDownload, RefusalsComeBeforeAnyRequest) {
  FileEntry entry = serve("/client/files/a.bin", "abc", "abc", Compression::None);
  struct Case {
    std::string name;
    FileEntry entry;
    std::string text;
  };
  std::vector<Case> cases;
  FileEntry no_hash = entry;
  no_hash.hash.clear();
  cases.push_back({"no hash", no_hash, "Нет SHA-256: a.bin"});
  FileEntry lz4 = entry;
  lz4.compression = Compression::Lz4Frame;
  cases.push_back({"lz4", lz4, "LZ4 пока не подключён"});
  const std::string refused = "Загрузка разрешена только с HTTPS " + std::string(net::service_web_host());
  const std::string service(net::service_web_host());
  const std::string former(net::former_web_host());
  // In turn: plain http, a user name in the address, a foreign host, the former host outside
  // /client/files/, and the former host on another port. The refusal names the current service
  // host in all five cases.
  for (const std::string& url : {fmt::format("http://{}/client/files/a.bin", service),
                                 fmt::format("https://user@{}/client/files/a.bin", service),
                                 std::string("https://other.example/client/files/a.bin"),
                                 fmt::format("https://{}/other/a.bin", former),
                                 fmt::format("https://{}:8443/client/files/a.bin", former)}) {
    FileEntry e = entry;
    e.url = url;
    cases.push_back({url, e, refused});
  }
  FileEntry empty = entry;
  empty.original_size = 0;
  cases.push_back({"size 0", empty, "Не указан транспортный размер"});
  for (const Case& c : cases) EXPECT_EQ(stage(c.entry).error(), c.text) << c.name;
  EXPECT_EQ(server.request_count("/client/files/a.bin"), 0u);
  // Raised last, because the flag stays up for the rest of the test and the cases above must fail
  // for their own reasons.
  cancel = true;
  EXPECT_EQ(stage(entry).error(), "Отменено");
}

// An address on the former host is still accepted, but the request goes to the current service
// host with the path unchanged.
TEST_F(StagedDownload, AFormerHostAddressIsFetchedFromTheServiceHost) {
  FileEntry entry = serve("/client/files/a.bin", "abc", "abc", Compression::None);
  entry.url = fmt::format("https://{}/client/files/a.bin", net::former_web_host());
  ASSERT_TRUE(stage(entry));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path(), "/client/files/a.bin");
  EXPECT_EQ(log[0].header("Host"), std::string(net::service_web_host()));
  // The record keeps the address as the plan gives it.
  EXPECT_EQ(Artifact::from_json(test::read_file(staged_file(dir.path(), 0, "meta")))->url, entry.url);
}

// An address a browser would accept, with blanks around it, backslashes, a blank, a
// Cyrillic name and braces, reaches the server as the escaped path a browser would send.
TEST_F(StagedDownload, AnAddressWrittenLooselyIsRequestedInItsEscapedForm) {
  FileEntry entry = serve("/client/files/а b/c{d}|e.bin", "abc", "abc", Compression::None);
  // The doubled braces are fmt's escape for a literal {d}. The backslashes must turn into slashes,
  // the /./ step must vanish, and the tab, blank and newline at the ends must be dropped.
  entry.url = fmt::format(" \thttps://{}\\client\\files\\а b/./c{{d}}|e.bin\n", net::service_web_host());
  auto staged = stage(entry);
  ASSERT_TRUE(staged) << staged.error();
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  // The Cyrillic letter is sent as its two UTF-8 bytes, D0 B0, and the blank and braces are
  // escaped too, while the vertical bar goes out as it is.
  EXPECT_EQ(log[0].target, "/client/files/%D0%B0%20b/c%7Bd%7D|e.bin");
  EXPECT_EQ(test::read_file(staged_file(dir.path(), 0, "verified")), "abc");
  EXPECT_EQ(Artifact::from_json(test::read_file(staged_file(dir.path(), 0, "meta")))->url, entry.url);
}

TEST_F(StagedDownload, ASecondCallResumesUntilTheEntryChanges) {
  const std::string content = test::sample_bytes(500'000);
  const std::string path = "/client/files/big.bin";
  FileEntry entry = serve(path, content, content, Compression::None);
  Reply dropped;
  // The drop after 200000 bytes makes the download ask again within the same call, and the queued
  // 404 ends that second attempt. The call fails, but 200000 of the 500000 bytes stay for the next
  // call.
  dropped.drop_after = 200'000;
  server.queue(path, dropped);
  server.queue(path, Reply::with_status(404));
  EXPECT_EQ(stage(entry).error(), "HTTP 404 Not Found");
  EXPECT_EQ(fs::file_size(staged_file(dir.path(), 0, "part")), 200'000u);
  const std::string etag = server.etag_of(path);
  EXPECT_EQ(Artifact::from_json(test::read_file(staged_file(dir.path(), 0, "meta")))->etag, etag);

  server.clear_requests();
  ASSERT_TRUE(stage(entry));
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  // The next call asks only for the missing 300000 bytes. If-Range carries the recorded entity
  // tag, so a server whose file has changed would send the whole file instead of a tail that does
  // not fit the kept bytes.
  EXPECT_EQ(log[0].header("Range"), "bytes=200000-");
  EXPECT_EQ(log[0].header("If-Range"), etag);
  EXPECT_EQ(test::read_file(staged_file(dir.path(), 0, "verified")), content);

  // The plan's hash changed: old partial, transport and verified files go, the new file
  // is fetched from its first byte.
  fs::remove(staged_file(dir.path(), 0, "verified"));
  // The same drop and 404 leave a fresh partial file, so that the changed entry below has
  // something to discard.
  server.queue(path, dropped);
  server.queue(path, Reply::with_status(404));
  EXPECT_FALSE(stage(entry));
  const std::string changed_content = test::sample_bytes(500'000, 7);
  // Address, size and compression stay the same and only the bytes and their hash differ, so the
  // hash alone must be enough to discard the old state.
  FileEntry changed = serve(path, changed_content, changed_content, Compression::None);
  test::write_file(staged_file(dir.path(), 0, "transport"), "stale");
  server.clear_requests();
  ASSERT_TRUE(stage(changed));
  log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  // A Range header here would mean that old bytes were about to be joined to the new file.
  EXPECT_FALSE(log[0].header("Range"));
  EXPECT_EQ(test::read_file(staged_file(dir.path(), 0, "verified")), changed_content);
}

TEST_F(StagedDownload, BadZstdInMemoryLeavesNoVerifiedFile) {
  const std::string content = test::sample_bytes(100'000);
  const std::string frame = test::zstd_compress(content);
  FileEntry long_by_one = serve("/client/files/z1", content, frame, Compression::Zstd);
  // The frame decodes to 100000 bytes against 99999 announced, so the decoder must notice the one
  // byte too many.
  long_by_one.original_size -= 1;
  EXPECT_EQ(stage(long_by_one).error(), "Данные превышают ожидаемый размер");
  EXPECT_FALSE(exists("verified"));

  std::string corrupt = frame;
  // XOR with a nonzero value is certain to change each byte. Only the zstd prefix of the error is
  // compared, since the rest depends on where the decoder trips.
  corrupt[corrupt.size() / 2] ^= 0x5a;
  corrupt[corrupt.size() / 2 + 1] ^= 0x33;
  FileEntry damaged = serve("/client/files/z2", content, corrupt, Compression::Zstd);
  auto result = stage(damaged);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("zstd: ")) << result.error();
  EXPECT_FALSE(exists("verified"));

  // The frame asks for a window of 2^28 bytes (256 MiB) although its content is small, so the
  // refusal comes from the declared window and not from the amount of data.
  const std::string wide = test::zstd_compress_with_window(content, 28);
  FileEntry window = serve("/client/files/z3", content, wide, Compression::Zstd);
  EXPECT_EQ(stage(window).error(), "zstd: Frame requires too much memory for decoding");
  EXPECT_FALSE(exists("verified"));

  FileEntry other = serve("/client/files/z4", content, frame, Compression::Zstd);
  // The frame decodes without error and to the right size, which leaves the hash as the one check
  // that can refuse it.
  other.hash = test::hash_of("something else");
  EXPECT_EQ(stage(other).error(), "SHA-256 не совпадает: z4");
  EXPECT_FALSE(exists("verified"));
}

// The staged copies meet a full disk after the download itself fitted: the job stops with
// the same plain words as a download's own write, the cancel flag raised for the other
// transfers, and no half-written copy is left taking the space.
TEST_F(StagedDownload, AFullDiskWhileStagingStopsTheJobWithTheDownloadsWords) {
  MIRVAL_RUN_IN_PRIVATE_MOUNT_NAMESPACE();
  constexpr std::uint64_t MiB = 1024 * 1024;
  const std::string content = test::sample_bytes(6'000'000);
  struct Case {
    std::string name;
    std::string transport;
    Compression compression;
    std::uint64_t volume;
  };
  // 6000000 bytes do not fit in 2 MiB (2097152). In 8 MiB (8388608) one copy fits but two,
  // 12000000, do not. In 10 MiB (10485760) two transports take 8388610 and leave 2097150, too
  // little for the decoded file.
  const std::vector<Case> cases{
      // The small frame is decoded from memory into a verified file larger than the volume.
      {"in memory, the verified file", test::zstd_compress(content), Compression::Zstd, 2 * MiB},
      // The downloaded 6 MB fit; their transport copy does not.
      {"streamed, the transport copy", content, Compression::None, 8 * MiB},
      // Download and transport copy (4 MiB and a byte each) fit; the decoded 6 MB do not.
      {"streamed, the verified file", zstd_transport_of_size(content, 4'194'305), Compression::Zstd, 10 * MiB},
  };
  std::uint64_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path staging = dir / fmt::format("volume{}", index);
    fs::create_directories(staging);
    test::TmpfsMount volume(staging, c.volume);
    // The previous case ended with the flag raised; left up, it would cancel this download before
    // it could fill the volume.
    cancel = false;
    const FileEntry entry = serve("/client/files/full" + std::to_string(index), content, c.transport, c.compression);
    auto result = stage_in(staging, entry, index);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "На диске закончилось место — обновление остановлено. Освободите место и повторите обновление");
    EXPECT_TRUE(cancel.load());
    EXPECT_FALSE(fs::exists(staged_file(staging, index, "verified")));
    EXPECT_FALSE(fs::exists(staged_file(staging, index, "transport")));
    ++index;
  }
}

}  // namespace
}  // namespace mirval
