#pragma once

// A certificate bundle (PEM) that a trust store parses only when a verification first asks
// it for a certificate the store does not hold yet: a process whose connections all chain to
// other certificates (or that never connects) skips parsing the few hundred certificates,
// and one that connects parses them on the connecting thread at its first handshake, not
// while it starts. Once loaded, the store holds the same certificates as if the bundle had
// been read up front.

#include <string>

#include <openssl/x509_vfy.h>

namespace mirval::net {

// Adds `file` to `store` that way. False when the file cannot be read (as reading it up front
// would have failed) or the lookup cannot be made.
bool add_lazy_ca_bundle(X509_STORE* store, const std::string& file);

}  // namespace mirval::net
