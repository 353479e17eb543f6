#include "updater/package_download.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/common/sha256.h"
#include "platform/fault_injection.h"
#include "platform/file_system.h"
#include "support/signing/signing.h"
#include "support/temp_dir.h"
#include "updater/local_http.h"
#include "updater/update_signature.h"

namespace mirval::updater {
namespace {

namespace fs = std::filesystem;

const char kUrl[] = "https://updates.example/brightgate-0.2.0.exe";

struct DownloadFixture : ::testing::Test {
  test::TempDir dir;
  std::string package = make_package(300'000);
  const test::SigningKey& key = test::SigningKey::shared();
  UpdateFeed feed = test::make_signed_feed(key, package, "0.2.0", kUrl);
  UpdateOptions options;
  std::unique_ptr<UpdaterContext> context;
  test::LocalHttp http;
  std::vector<int> progress;

  static std::string make_package(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    return bytes;
  }

  void SetUp() override {
    options.feed_url = "https://updates.example/launcher-updates/latest.yml";
    options.launcher_exe = dir / "brightgate";
    options.install_dir = dir.path();
    options.current_version = "0.1.5";
    options.public_key_blob = key.public_key_blob_base64();
    context = std::make_unique<UpdaterContext>(options);
    serve(package);
  }
  void serve(std::string body, int status = 200, std::optional<std::string> encoding = std::nullopt,
             std::optional<std::uint64_t> length = std::nullopt) {
    http.answers[kUrl] = {.head = {status, std::move(encoding), length}, .body = std::move(body), .chunk = 65536};
  }
  UpdaterResult<fs::path> download(const UpdateFeed& f) {
    return download_and_verify_package(*context, f, [this](std::uint8_t p) { progress.push_back(p); }, http.factory());
  }
  std::vector<std::string> install_folder() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(DownloadFixture, KeepsAGoodPackageFlushedAndRemembered) {
  serve(package, 200, "identity", package.size());
  auto path = download(feed);
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, platform::canonical_path(*path).value());
  EXPECT_EQ(path->parent_path(), platform::canonical_path(dir.path()).value());
  const std::string name = path->filename().string();
  ASSERT_EQ(name.size(), std::string(".launcher-update-.tmp").size() + 32);
  EXPECT_TRUE(name.starts_with(".launcher-update-") && name.ends_with(".tmp"));
  EXPECT_TRUE(is_lower_hex_digest(name.substr(17, 32) + std::string(32, '0')));
  EXPECT_EQ(name[17 + 12], '4');  // version-4 UUID
  EXPECT_EQ(test::read_file(*path), package);
  EXPECT_EQ(http.requests.back().headers, (std::vector<HttpHeader>{{"Accept-Encoding", "identity"}}));
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(std::adjacent_find(progress.begin(), progress.end()), progress.end());
  EXPECT_GT(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);

  auto taken = context->take_verified();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->path, *path);
  EXPECT_EQ(taken->feed, feed);
}

TEST_F(DownloadFixture, RefusesEveryBadPackageAndLeavesNoFile) {
  std::string tampered = package;
  tampered[1234] ^= 1;
  UpdateFeed wrong_hash = feed;
  wrong_hash.hash = sha256_hex("something else");
  UpdateFeed other_key = test::make_signed_feed(test::SigningKey::shared_other(), package, "0.2.0", kUrl);
  other_key.signature = key.public_key_blob_base64() + other_key.signature.substr(other_key.signature.find('|'));
  UpdateFeed big_endian = feed;
  big_endian.signature =
      test::signature_field(key, build_signed_message(package, feed).value(), /*big_endian=*/true);
  UpdateFeed older = feed;
  older.version = "0.1.5";

  struct Case {
    const char* name;
    UpdateFeed feed;
    std::string body;
    int status;
    std::optional<std::string> encoding;
    std::optional<std::uint64_t> length;
    std::string error;
  };
  const std::uint64_t n = package.size();
  const Case cases[] = {
      {"tampered byte", feed, tampered, 200, {}, {}, "package size or SHA-256 mismatch"},
      {"one byte short", feed, package.substr(1), 200, {}, {}, "package size or SHA-256 mismatch"},
      {"one byte long", feed, package + "x", 200, {}, {}, "package is larger than the feed claims"},
      {"length announced long", feed, package, 200, {}, n + 1, "invalid package response"},
      {"length announced short", feed, package, 200, {}, n - 1, "invalid package response"},
      {"wrong hash", wrong_hash, package, 200, {}, {}, "package size or SHA-256 mismatch"},
      {"other key", other_key, package, 200, {}, {}, "signature verification failed"},
      {"big-endian signature", big_endian, package, 200, {}, {}, "signature verification failed"},
      {"gzip", feed, package, 200, "gzip", {}, "unexpected content encoding"},
      {"Identity", feed, package, 200, "Identity", {}, "unexpected content encoding"},
      {"status 206", feed, package, 206, {}, {}, "invalid package response"},
      {"status 204", feed, "", 204, {}, {}, "invalid package response"},
      {"status 404", feed, "", 404, {}, {}, std::string("HTTP status client error (404) for url (") + kUrl + ")"},
      {"not newer", older, package, 200, {}, {}, "update is not newer"},
  };
  for (const Case& c : cases) {
    serve(c.body, c.status, c.encoding, c.length);
    auto result = download(c.feed);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
    EXPECT_TRUE(install_folder().empty()) << c.name;
    EXPECT_FALSE(context->take_verified()) << c.name;
  }
}

TEST_F(DownloadFixture, ReportsProgressOnlyWhenTheWholePercentRises) {
  DownloadProgress tracker(1'000'000);
  std::vector<int> seen;
  for (std::uint64_t received = 262'144; ; received = std::min<std::uint64_t>(received + 262'144, 1'000'000)) {
    if (auto p = tracker.advance(received)) seen.push_back(*p);
    if (received == 1'000'000) break;
  }
  EXPECT_EQ(seen, (std::vector<int>{26, 52, 78, 100}));
  DownloadProgress small(1000);
  EXPECT_FALSE(small.advance(9));  // still 0 %
  EXPECT_EQ(small.advance(10), 1);
  EXPECT_FALSE(small.advance(19));
}

TEST_F(DownloadFixture, InstallsOnlyTheVerifiedFileOnce) {
  int replacements = 0;
  LauncherReplacer replace = [&](const ReplacementRequest& request) -> UpdaterResult<void> {
    ++replacements;
    EXPECT_EQ(request.package_sha256, feed.hash);
    EXPECT_EQ(request.launcher_exe, options.launcher_exe);
    return {};
  };
  auto path = download(feed).value();
  fs::path copy = dir / "copy.exe";
  fs::copy_file(path, copy);
  auto wrong = install_verified_package(*context, copy, options, feed, replace);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "unverified package path");
  auto after = install_verified_package(*context, path, options, feed, replace);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "package has not been verified by this updater");

  path = download(feed).value();
  ASSERT_TRUE(install_verified_package(*context, path, options, feed, replace));
  EXPECT_FALSE(fs::exists(path));
  auto twice = install_verified_package(*context, path, options, feed, replace);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "package has not been verified by this updater");
  EXPECT_EQ(replacements, 1);
}

TEST_F(DownloadFixture, PackageThatWillNotGoAwayAfterAReplacementIsNoFailure) {
  auto path = download(feed).value();
  platform::fault::inject(platform::fault::Op::Unlink, EACCES, 1, ".launcher-update-");
  ::testing::internal::CaptureStderr();
  auto result = install_verified_package(*context, path, options, feed,
                                         [](const ReplacementRequest&) -> UpdaterResult<void> { return {}; });
  std::string err = ::testing::internal::GetCapturedStderr();
  platform::fault::clear();
  EXPECT_TRUE(result) << result.error().text();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(err.starts_with("update succeeded but package cleanup failed: ")) << err;
}

}  // namespace
}  // namespace mirval::updater
