#include "core/net/lazy_ca_bundle.h"

#include <mutex>

#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace mirval::net {
namespace {

struct LazyBundle {
  std::string file;
  std::once_flag loaded;
};

int lazy_bundle_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* result) {
  auto* bundle = static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
  if (!bundle || !name) return 0;
  std::call_once(bundle->loaded, [&] {
    X509_load_cert_crl_file(lookup, bundle->file.c_str(), X509_FILETYPE_PEM);
    ERR_clear_error();
  });
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (!X509_STORE_lock(store)) return 0;
  X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  // The caller takes its own reference to what a lookup hands back and never frees the
  // lookup's answer, so the answer borrows the store's object, as OpenSSL's own folder
  // lookup does: the reference the setter takes is given back at once.
  int ok = 0;
  if (found) {
    if (type == X509_LU_X509) {
      X509* cert = X509_OBJECT_get0_X509(found);
      ok = X509_OBJECT_set1_X509(result, cert);
      if (ok) X509_free(cert);
    } else if (type == X509_LU_CRL) {
      X509_CRL* crl = X509_OBJECT_get0_X509_CRL(found);
      ok = X509_OBJECT_set1_X509_CRL(result, crl);
      if (ok) X509_CRL_free(crl);
    }
  }
  X509_STORE_unlock(store);
  return ok;
}

}  // namespace

bool add_lazy_ca_bundle(X509_STORE* store, const std::string& file) {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("mirval lazy bundle");
    if (made) {
      X509_LOOKUP_meth_set_free(made, [](X509_LOOKUP* lookup) {
        delete static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
      });
      X509_LOOKUP_meth_set_get_by_subject(made, &lazy_bundle_by_subject);
    }
    return made;
  }();
  if (!method || ::access(file.c_str(), R_OK) != 0) return false;  // as an unreadable bundle did
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
  if (!lookup) return false;
  X509_LOOKUP_set_method_data(lookup, new LazyBundle{file, {}});
  return true;
}

}  // namespace mirval::net
