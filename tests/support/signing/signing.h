#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "updater/update_feed.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace mirval::test {

// An RSA key pair for signing test updates the way the service signs real ones.
class SigningKey {
 public:
  // A fresh key; 3072 bits like the service's.
  static SigningKey generate(int bits = 3072);
  // One key per test process, made on first use (key generation is slow).
  static const SigningKey& shared();
  static const SigningKey& shared_other();

  // The public key as a public-key blob (type 6, version 2, RSA key exchange, "RSA1",
  // little-endian modulus) and that blob in base64.
  std::string public_key_blob() const;
  std::string public_key_blob_base64() const;

  // RSA PKCS #1 v1.5 over SHA-256 of `message`; least significant byte first unless
  // `big_endian`.
  std::string sign(std::string_view message, bool big_endian = false) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  std::shared_ptr<EVP_PKEY> key_;
};

// The public-key blob of an RSA public key given in PEM form.
std::string public_key_blob_from_pem(std::string_view pem);

// A release record for `package`, signed with `key`: "<blob base64>|<signature base64>".
updater::UpdateFeed make_signed_feed(const SigningKey& key, std::string_view package, std::string version,
                                     std::string url);
// Replaces the record's signature with one over `message` made by `key`.
std::string signature_field(const SigningKey& key, std::string_view message, bool big_endian = false);

// The feed in its YAML form ("latest.yml" with a "korundLauncher" record) and JSON form.
std::string latest_yml(const updater::UpdateFeed& feed, std::string_view manifest_version = "9.9.9");
std::string feed_json(const updater::UpdateFeed& feed);

}  // namespace mirval::test
