#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "updater/update_feed.h"
#include "updater/updater_error.h"

namespace mirval::updater {

// The bytes an update signature covers: "MIRVAL-UPDATER-v1\n" and the compact JSON array
// [version, architecture, url, size, hash, SHA-256 of `package` computed here]. Fails
// only when a record text is not valid UTF-8.
UpdaterResult<std::string> build_signed_message(std::string_view package, const UpdateFeed& feed);

// Checks the record's "signature" ("<base64 key>|<base64 signature>") against the trusted
// key: the embedded key must be byte for byte the trusted one, and the signature an RSA
// PKCS #1 v1.5 SHA-256 signature of the signed message, least significant byte first.
// Keys are public-key blobs (little-endian RSA public key behind an 8-byte header and
// the "RSA1" key header).
UpdaterResult<void> verify_update_signature(std::string_view trusted_key_base64, std::string_view package,
                                            const UpdateFeed& feed);

}  // namespace mirval::updater
