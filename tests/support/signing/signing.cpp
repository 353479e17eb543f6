/*
 * Makes RSA key pairs for tests and uses them to produce signed update records and their YAML and
 * JSON texts. A key's public half is laid out as a binary blob by `blob_of`, whether it comes from
 * a generated key or from PEM text. `make_signed_feed` fills a record, has the updater build the
 * message to sign from it, and stores blob and signature joined in one field. OpenSSL failures
 * that are checked for surface as `std::runtime_error`.
 */
#include "support/signing/signing.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "core/common/base64.h"
#include "core/common/sha256.h"
#include "core/common/strict_json.h"
#include "updater/update_signature.h"

namespace mirval::test {
namespace {

// Lowest byte first whatever the host's own order: 0xA400 is appended as 00 A4 00 00.
void append_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

// The result is 20 bytes of header followed by the modulus, so a 3072-bit key gives 20 + 384 = 404
// bytes.
std::string blob_of(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // Given null pointers, OpenSSL allocates both numbers, and they belong to this function until
  // the BN_free calls.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    throw std::runtime_error("cannot read the RSA key");
  }
  const int bits = EVP_PKEY_get_bits(key);
  std::string modulus(static_cast<std::size_t>(bits / 8), '\0');
  // The padded form fills the whole width with zeros at the high end, so the modulus keeps the
  // length that the bit count in the header implies.
  BN_bn2lebinpad(n, reinterpret_cast<unsigned char*>(modulus.data()), static_cast<int>(modulus.size()));
  std::uint32_t exponent = static_cast<std::uint32_t>(BN_get_word(e));
  BN_free(n);
  BN_free(e);
  std::string blob;
  blob += '\x06';  // public-key blob
  blob += '\x02';  // version 2
  blob += std::string(2, '\0');
  append_le32(blob, 0xA400);  // RSA key exchange
  blob += "RSA1";
  append_le32(blob, static_cast<std::uint32_t>(bits));
  append_le32(blob, exponent);
  return blob + modulus;
}

}  // namespace

void SigningKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

SigningKey SigningKey::generate(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!key) throw std::runtime_error("RSA key generation failed");
  SigningKey out;
  // Copies of a `SigningKey` share one OpenSSL key, which `Free` releases with the last of them.
  out.key_ = std::shared_ptr<EVP_PKEY>(key, Free{});
  return out;
}

const SigningKey& SigningKey::shared() {
  // A local static is initialised once even when several threads arrive together.
  static const SigningKey key = generate();
  return key;
}

const SigningKey& SigningKey::shared_other() {
  // A static of its own, so this key differs from the one `shared()` returns, for tests that need
  // a signature by the wrong key.
  static const SigningKey key = generate();
  return key;
}

std::string SigningKey::public_key_blob() const { return blob_of(key_.get()); }
std::string SigningKey::public_key_blob_base64() const { return base64_encode(public_key_blob()); }

// `EVP_DigestSign` runs twice: with no buffer it reports the room needed (384 bytes for 3072
// bits), then it writes the signature.
std::string SigningKey::sign(std::string_view message, bool big_endian) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t length = 0;
  std::string signature;
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // The second call sets `length` to the bytes really written, which may be fewer than the room
    // asked for.
    signature.resize(length);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("signing failed");
  // OpenSSL writes RSA signatures most significant byte first, so the little-endian form is the
  // plain reversal.
  if (!big_endian) std::reverse(signature.begin(), signature.end());
  return signature;
}

std::string public_key_blob_from_pem(std::string_view pem) {
  // The BIO reads straight from the caller's memory with an explicit length, so `pem` needs no
  // terminating zero.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) throw std::runtime_error("not a PEM public key");
  std::string blob = blob_of(key);
  EVP_PKEY_free(key);
  return blob;
}

std::string signature_field(const SigningKey& key, std::string_view message, bool big_endian) {
  return key.public_key_blob_base64() + "|" + base64_encode(key.sign(message, big_endian));
}

updater::UpdateFeed make_signed_feed(const SigningKey& key, std::string_view package, std::string version,
                                     std::string url) {
  updater::UpdateFeed feed;
  feed.version = std::move(version);
  feed.architecture = std::string(updater::kUpdateArchitecture);
  feed.url = std::move(url);
  feed.size = package.size();
  feed.hash = sha256_hex(package);
  // The message is built from the record, so the other fields must be filled first; the signature
  // is still empty here and is set last.
  auto message = updater::build_signed_message(package, feed);
  if (!message) throw std::runtime_error(message.error().text());
  feed.signature = signature_field(key, *message);
  return feed;
}

// `manifest_version` fills the top-level version and is independent of `feed.version`, which goes
// into the nested record.
std::string latest_yml(const updater::UpdateFeed& feed, std::string_view manifest_version) {
  // Strings single-quoted so that any text survives as written.
  auto quoted = [](std::string_view text) {
    std::string out = "'";
    // In a single-quoted YAML string the quote is the one character to escape, by doubling: it's
    // becomes 'it''s'.
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  return fmt::format(
      "version: {}\n"
      "files:\n  - url: MIRVAL-Setup.exe\n    sha512: abc\n"
      "korundLauncher:\n"
      "  version: {}\n  architecture: {}\n  url: {}\n  size: {}\n  hash: {}\n  signature: {}\n",
      manifest_version, quoted(feed.version), quoted(feed.architecture), quoted(feed.url), feed.size,
      quoted(feed.hash), quoted(feed.signature));
}

// The size stays a JSON number, while the other fields are strings.
std::string feed_json(const updater::UpdateFeed& feed) {
  Json json = Json::object();
  json["version"] = feed.version;
  json["architecture"] = feed.architecture;
  json["url"] = feed.url;
  json["size"] = feed.size;
  json["hash"] = feed.hash;
  json["signature"] = feed.signature;
  return json.dump();
}

}  // namespace mirval::test
