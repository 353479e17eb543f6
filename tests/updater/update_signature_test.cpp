/*
 * Checks the exact bytes of the message that an update's signature covers, and which signature
 * fields are accepted for it. The first test pins the message text, the second verifies stored
 * files, and the fixture tests sign with a shared test key and then spoil one thing at a time.
 * Verification takes the trusted key text, the package bytes and the feed, whose signature field
 * is '<base64 key>|<base64 signature>'. Refusals are told apart by their exact error text, so
 * rewording an error in the verifier breaks these tests.
 */
#include "updater/update_signature.h"

#include <gtest/gtest.h>

#include "core/common/base64.h"
#include "core/common/sha256.h"
#include "support/signing/signing.h"
#include "support/temp_dir.h"

namespace mirval::updater {
namespace {

std::string vector_file(const char* name) { return test::read_file(std::filesystem::path(MIRVAL_SIGNING_VECTOR_DIR) / name); }

TEST(SignedMessage, HasTheExactBytes) {
  // Neither the size 1024 nor the 'f' digest belongs to the three bytes of "pkg": the builder
  // copies the feed's values without comparing them and appends the package's own digest as the
  // last element. The feed's signature text stays out of the message.
  UpdateFeed feed{"1.2.3-rc.1", "x86_64-pc-windows-msvc", "https://h/a b/\"q\"\\/\x01\x1f\b\t\n\f\r\xD0\xAF", 1024,
                  std::string(64, 'f'), "ignored|ignored"};
  auto message = build_signed_message("pkg", feed);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message,
            "MIRVAL-UPDATER-v1\n[\"1.2.3-rc.1\",\"x86_64-pc-windows-msvc\","
            "\"https://h/a b/\\\"q\\\"\\\\/\\u0001\\u001f\\b\\t\\n\\f\\r\xD0\xAF\",1024,\"" +
                std::string(64, 'f') + "\",\"" + sha256_hex("pkg") + "\"]");
}

TEST(UpdateSignature, AcceptsTheKnownAnswerVectorMadeByOpenSslAlone) {
  const std::string blob = vector_file("public_key.blob");
  ASSERT_EQ(blob.size(), 404u);
  // Our own blob writer gives the same bytes for the same key.
  EXPECT_EQ(test::public_key_blob_from_pem(vector_file("public_key.pem")), blob);

  const std::string record = vector_file("record.txt");
  // The record holds URL, size and digest, one per line in this order. Version and target are
  // literals below and must stay as they are, because the stored signature covers them too.
  std::istringstream lines(record);
  std::string url, size, hash;
  std::getline(lines, url);
  std::getline(lines, size);
  std::getline(lines, hash);
  const std::string package = vector_file("package.bin");
  const std::string signature = vector_file("signature.le");
  ASSERT_EQ(signature.size(), 384u);
  const std::string key_text = base64_encode(blob);
  ASSERT_EQ(key_text.size(), 540u);
  UpdateFeed feed{"1.2.3", "x86_64-pc-windows-msvc", url, std::stoull(size), hash,
                  key_text + "|" + base64_encode(signature)};
  auto ok = verify_update_signature(key_text, package, feed);
  EXPECT_TRUE(ok) << ok.error().text();

  // The reversed bytes still decode and still travel with the right key, so the refusal comes from
  // the signature check itself: the verifier does not try the other byte order.
  std::string reversed(signature.rbegin(), signature.rend());
  feed.signature = key_text + "|" + base64_encode(reversed);
  auto big_endian = verify_update_signature(key_text, package, feed);
  ASSERT_FALSE(big_endian);
  EXPECT_EQ(big_endian.error().message(), "signature verification failed");
}

// The feed is signed from key and package, so both must stay declared above it. GoogleTest builds
// a new fixture for each test, so each starts from a valid feed.
struct SignatureFixture : ::testing::Test {
  const test::SigningKey& key = test::SigningKey::shared();
  std::string package = "a launcher executable, in short";
  UpdateFeed feed = test::make_signed_feed(key, package, "0.2.0", "https://updates.example/brightgate.exe");
  std::string trusted = key.public_key_blob_base64();

  std::string verify_error(const UpdateFeed& f, std::string_view trusted_key, std::string_view bytes) {
    auto result = verify_update_signature(trusted_key, bytes, f);
    return result ? std::string("ok") : result.error().message();
  }
  std::string with_signature(std::string_view message, bool big_endian = false) {
    return test::signature_field(key, message, big_endian);
  }
};

TEST_F(SignatureFixture, RefusesEveryFormAndKeyFault) {
  // The untouched feed has to pass first; otherwise the refusals below would not prove that their
  // own change caused them.
  EXPECT_EQ(verify_error(feed, trusted, package), "ok");
  EXPECT_EQ(trusted.size(), 540u);
  const std::string sig_part = feed.signature.substr(feed.signature.find('|') + 1);
  const std::string other = test::SigningKey::shared_other().public_key_blob_base64();
  struct Case {
    std::string signature;
    std::string trusted;
    const char* error;
  };
  // Some rows pin a less obvious rule. Cutting one character leaves 539, which is not a multiple
  // of four; a trailing newline is not skipped when decoding; an empty key is refused even where
  // the trusted key is empty too and the two are equal. The last row puts the same text on both
  // sides to get past the key comparison and reach the import.
  const Case cases[] = {
      {trusted + sig_part, trusted, "invalid signature format: expected '<base64_key>|<base64_signature>'"},
      {trusted + "|" + sig_part + "|", trusted, "invalid signature format: expected '<base64_key>|<base64_signature>'"},
      {feed.signature, trusted.substr(0, trusted.size() - 1), "failed to decode trusted public key blob"},
      {feed.signature, trusted + "\n", "failed to decode trusted public key blob"},
      {trusted.substr(0, trusted.size() - 1) + "|" + sig_part, trusted, "failed to decode public key blob from base64"},
      {"|" + sig_part, trusted, "update signature key does not match trusted public key"},
      {"|" + sig_part, "", "update signature key does not match trusted public key"},
      {other + "|" + sig_part, trusted, "update signature key does not match trusted public key"},
      {trusted + "|" + sig_part + "=", trusted, "failed to decode signature from base64"},
      {base64_encode("not a key") + "|" + sig_part, base64_encode("not a key"), "failed to import public key"},
  };
  for (const Case& c : cases) {
    UpdateFeed f = feed;
    f.signature = c.signature;
    EXPECT_EQ(verify_error(f, c.trusted, package), c.error) << c.signature.substr(0, 40);
  }
}

TEST_F(SignatureFixture, RefusesSignaturesOverAnyOtherMessage) {
  // Signed by another key but carrying the trusted key: refused by the signature itself.
  const auto& other = test::SigningKey::shared_other();
  auto message = build_signed_message(package, feed).value();
  UpdateFeed f = feed;
  f.signature = trusted + "|" + base64_encode(other.sign(message));
  EXPECT_EQ(verify_error(f, trusted, package), "signature verification failed");

  f.signature = with_signature(message, /*big_endian=*/true);
  EXPECT_EQ(verify_error(f, trusted, package), "signature verification failed");

  // Near-miss spellings of the signed message.
  const std::string size_text = "," + std::to_string(feed.size) + ",";
  // Each spelling is signed with the right key and differs by one added character: with a size of
  // 31, ",31," becomes ",031," or ", 31,". The commas in the search text keep it from matching
  // digits inside another value.
  for (auto [from, to] : std::initializer_list<std::pair<std::string, std::string>>{
           {size_text, ",0" + std::to_string(feed.size) + ","},
           {size_text, ", " + std::to_string(feed.size) + ","},
           {"]", "]\n"}}) {
    std::string altered = message;
    altered.replace(altered.find(from), from.size(), to);
    f.signature = with_signature(altered);
    EXPECT_EQ(verify_error(f, trusted, package), "signature verification failed") << to;
  }
  // The package itself is part of the message through its digest.
  EXPECT_EQ(verify_error(feed, trusted, package + "x"), "signature verification failed");
}

}  // namespace
}  // namespace mirval::updater
