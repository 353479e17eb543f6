/*
 * Computes SHA-256 through OpenSSL's EVP interface, keeping the digest context started between
 * calls: the constructor starts it and finish() starts it again. sha256_hex() runs the whole
 * sequence for one text.
 */
#include "core/common/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/common/hex_digest.h"

namespace mirval {
namespace {

// The provider's SHA-256, looked up once: named by EVP_sha256(), it is looked up again at
// every start of a digest under a lock that every hashing thread shares.
const EVP_MD* sha256_method() {
  // A local static is initialised once even when several threads arrive together. The fetched
  // method is kept for the life of the process.
  static const EVP_MD* const method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return method;
}

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
  // A context that could not be allocated shows up here as a null pointer, so this one test covers
  // both failures.
  void reset() {
    if (!ctx || EVP_DigestInit_ex2(ctx, sha256_method(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 unavailable");
    }
  }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) { context_->reset(); }
Sha256::~Sha256() = default;
// Moving hands over the context, so a moved-from object may only be assigned to or destroyed.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> data) {
  EVP_DigestUpdate(context_->ctx, data.data(), data.size());
}

void Sha256::update(std::string_view data) { EVP_DigestUpdate(context_->ctx, data.data(), data.size()); }

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, digest.data(), &length);
  // A finalised context takes no more data until it is initialised again; this lets the same
  // object start its next digest.
  context_->reset();
  return digest;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string text(bytes.size() * 2, '\0');
  write_hex(bytes, text);
  return text;
}

std::string sha256_hex(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return to_hex(hash.finish());
}

// Stricter than is_hex_digits(): upper-case digits are refused.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace mirval
