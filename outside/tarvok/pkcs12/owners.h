// Owners of the OpenSSL objects that reading and writing PKCS #12 files share.
#pragma once
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace tarvok::pkcs12 {

struct P12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct SafesFree {
  void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct BagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

}  // namespace tarvok::pkcs12
