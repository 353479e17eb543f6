/*
 * Rebuilds the bytes a release signature covers and checks the signature over them with OpenSSL.
 * The check splits the record's signature text into key and signature, and requires that key to
 * equal the caller's. It then builds the message from the record and the package's digest, imports
 * the key from its blob, and verifies. Each step returns at its first failure, so success is
 * reached only after OpenSSL has confirmed the signature.
 */
#include "updater/update_signature.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/common/base64.h"
#include "core/common/sha256.h"
#include "core/common/unicode.h"

namespace mirval::updater {
namespace {

// These bytes are part of the signed message, so changing even the line break makes existing
// signatures fail.
constexpr std::string_view kSignedPrefix = "MIRVAL-UPDATER-v1\n";

// Escapes exactly as the signer does: quotation mark and reverse solidus escaped, the
// five short control escapes, other control characters as \u00xx, all else unchanged.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, pass the `<
    // 0x20` test and be escaped as control characters.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          // The digits are lowercase and padded to four, so 0x1F is written with 001f. Uppercase
          // digits would change the signed bytes.
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string openssl_error_text() {
  // Takes the oldest queued error as the text; the clear then drops the rest, so they cannot turn
  // up in the message of a later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// This deleter and those below let unique_ptr free the OpenSSL objects on the early returns.
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};

// Builds the value from the highest byte down: bytes 00 A4 00 00 give 0xA400. The caller must make
// sure that four bytes exist at `offset`.
std::uint32_t read_le32(std::string_view bytes, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
  return v;
}

// Reads a public-key blob strictly: blob type 6 (public key), version 2, reserved zero,
// an RSA key algorithm (key exchange 0xA400 or signature 0x2400), the magic "RSA1", a
// bit length in whole bytes, a non-zero exponent and exactly bitlen/8 modulus bytes.
std::expected<std::unique_ptr<EVP_PKEY, PkeyDeleter>, std::string> import_public_key_blob(std::string_view blob) {
  // The fixed headers take 20 bytes, so after this test the reads up to offset 16 stay in range
  // and the subtraction of 20 below cannot wrap.
  if (blob.size() < 20) return std::unexpected(std::string("public-key blob is too short"));
  if (blob[0] != 0x06 || blob[1] != 0x02 || blob[2] != 0 || blob[3] != 0) {
    return std::unexpected(std::string("not a version-2 public-key blob"));
  }
  std::uint32_t algorithm = read_le32(blob, 4);
  if (algorithm != 0xA400 && algorithm != 0x2400) return std::unexpected(std::string("not an RSA key"));
  if (blob.substr(8, 4) != "RSA1") return std::unexpected(std::string("not an RSA public key"));
  std::uint32_t bits = read_le32(blob, 12);
  std::uint32_t exponent = read_le32(blob, 16);
  if (bits == 0 || bits % 8 != 0 || exponent == 0) return std::unexpected(std::string("invalid RSA key header"));
  // A 2048-bit key needs 256 modulus bytes, so its blob must be exactly 276 bytes long.
  if (blob.size() - 20 != bits / 8) return std::unexpected(std::string("public-key blob has the wrong length"));

  // BN_bin2bn reads the most significant byte first, so a reversed copy is made for it.
  std::string modulus(blob.substr(20));
  std::reverse(modulus.begin(), modulus.end());  // little-endian in the blob
  std::unique_ptr<BIGNUM, BnDeleter> n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), static_cast<int>(modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, BnDeleter> e(BN_new());
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> builder(OSSL_PARAM_BLD_new());
  // The null tests come first, so no failed allocation is passed on. The builder keeps references
  // to n and e, which must therefore live until OSSL_PARAM_BLD_to_param has run.
  if (!n || !e || !builder || !BN_set_word(e.get(), exponent) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return std::unexpected(openssl_error_text());
  }
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(builder.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return std::unexpected(openssl_error_text());
  }
  // EVP_PKEY_fromdata allocated the key, and the returned pointer takes over its ownership.
  return std::unique_ptr<EVP_PKEY, PkeyDeleter>(key);
}

}  // namespace

UpdaterResult<std::string> build_signed_message(std::string_view package, const UpdateFeed& feed) {
  // Tests the texts that enter the message. The signature text does not enter it and is not tested
  // here.
  for (std::string_view text : {std::string_view(feed.version), std::string_view(feed.architecture),
                                std::string_view(feed.url), std::string_view(feed.hash)}) {
    if (!is_valid_utf8(text)) return fail("invalid UTF-8 in a signed record field");
  }
  std::string out(kSignedPrefix);
  // No spaces are written: version 1.2.0, architecture A, URL U, size 5, hash H and digest D give
  // ["1.2.0","A","U",5,"H","D"] after the prefix.
  out += '[';
  append_json_string(out, feed.version);
  out += ',';
  append_json_string(out, feed.architecture);
  out += ',';
  append_json_string(out, feed.url);
  out += ',';
  // The size is the record's own figure, written without quotes; the package enters through the
  // digest below.
  out += std::to_string(feed.size);
  out += ',';
  append_json_string(out, feed.hash);
  out += ',';
  append_json_string(out, sha256_hex(package));
  out += ']';
  return out;
}

UpdaterResult<void> verify_update_signature(std::string_view trusted_key_base64, std::string_view package,
                                            const UpdateFeed& feed) {
  std::string_view signature = feed.signature;
  std::size_t bar = signature.find('|');
  // Exactly one bar is accepted: `K|S` splits into K and S, while `KS` and `K|S|T` are refused.
  if (bar == std::string_view::npos || signature.find('|', bar + 1) != std::string_view::npos) {
    return fail("invalid signature format: expected '<base64_key>|<base64_signature>'");
  }
  auto trusted = base64_decode(trusted_key_base64);
  if (!trusted) return fail("failed to decode trusted public key blob", UpdaterError(trusted.error()));
  auto embedded = base64_decode(signature.substr(0, bar));
  if (!embedded) return fail("failed to decode public key blob from base64", UpdaterError(embedded.error()));
  // Compares decoded bytes, not base64 text. An empty trusted key is refused first, since an empty
  // embedded key would otherwise equal it.
  if (trusted->empty() || *trusted != *embedded) return fail("update signature key does not match trusted public key");
  auto signature_bytes = base64_decode(signature.substr(bar + 1));
  if (!signature_bytes) return fail("failed to decode signature from base64", UpdaterError(signature_bytes.error()));

  std::unique_ptr<EVP_MD, MdDeleter> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!sha256) return fail("failed to acquire cryptographic context", UpdaterError(openssl_error_text()));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) return fail("failed to create hash context", UpdaterError(openssl_error_text()));
  auto message = build_signed_message(package, feed);
  if (!message) return fail("failed to hash data", message.error());
  auto key = import_public_key_blob(*trusted);
  if (!key) return fail("failed to import public key", UpdaterError(key.error()));

  // The signature comes least significant byte first; OpenSSL wants it the other way.
  std::string big_endian = std::move(*signature_bytes);
  std::reverse(big_endian.begin(), big_endian.end());
  // No padding mode is set, so OpenSSL's default for RSA keys applies, which is PKCS #1 v1.5.
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key->get(), nullptr) != 1 ||
      EVP_DigestVerifyUpdate(ctx.get(), message->data(), message->size()) != 1) {
    return fail("failed to hash data", UpdaterError(openssl_error_text()));
  }
  int verified = EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(big_endian.data()),
                                       big_endian.size());
  // The result can be 0 or negative on failure, so it is compared with 1; a plain truth test would
  // accept a negative error code.
  if (verified != 1) {
    // Drops what the failed check may have queued, so a later openssl_error_text call on this
    // thread does not report it.
    ERR_clear_error();
    return fail("signature verification failed", UpdaterError("the signature does not match the signed message"));
  }
  return {};
}

}  // namespace mirval::updater
