/*
 * Parses a DER certificate and reports its public key bits, algorithm parameters and key kind,
 * each only if the caller gave a place for it. The key and parameter pointers belong to the parsed
 * X509, so they go through set_bin before it is freed at the end.
 */
#include <tarvok/bin.h>
#include <tarvok/pkc.h>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>

#include "internal/util.h"

namespace {

constexpr char kKcdsaOid[] = "1.2.410.200004.1.1";

int KindOf(const ASN1_OBJECT* alg) {
  switch (OBJ_obj2nid(alg)) {
    case NID_rsaEncryption: return 1;
    case NID_dsa: return 3;
    default: break;
  }
  // KCDSA is matched by its dotted text; the last argument of OBJ_obj2txt asks for numbers instead
  // of a name.
  char text[64] = {};
  OBJ_obj2txt(text, sizeof text, alg, 1);
  return std::strcmp(text, kKcdsaOid) == 0 ? 11 : 0;
}

}  // namespace

KTO_API int KTO_PKC_GetPubKeyInfo(const KTO_BIN* certificate, KTO_BIN* publicKey, KTO_BIN* params, int* keyKind) {
  auto der = tarvok::view(certificate);
  if (der.empty()) return 36001;
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return 36002;
  int rc = 0;
  ASN1_OBJECT* alg = nullptr;
  const unsigned char* key = nullptr;
  int keyLength = 0;
  X509_ALGOR* algor = nullptr;
  if (!X509_PUBKEY_get0_param(&alg, &key, &keyLength, &algor, X509_get_X509_PUBKEY(cert))) {
    rc = 36002;
  } else {
    if (keyKind) *keyKind = KindOf(alg);
    if (publicKey && !tarvok::set_bin(publicKey, tarvok::Bytes(key, static_cast<size_t>(keyLength)))) rc = 36001;
    if (params && !rc) {
      const ASN1_OBJECT* o = nullptr;
      int ptype = V_ASN1_UNDEF;
      const void* pval = nullptr;
      X509_ALGOR_get0(&o, &ptype, &pval, algor);
      tarvok::reset_bin(params);
      // Only SEQUENCE parameters are handed on, as their full DER. RSA's usual NULL leaves params
      // reset.
      if (ptype == V_ASN1_SEQUENCE && pval) {
        const ASN1_STRING* s = static_cast<const ASN1_STRING*>(pval);
        if (!tarvok::set_bin(params, tarvok::Bytes(ASN1_STRING_get0_data(s), static_cast<size_t>(ASN1_STRING_length(s)))))
          rc = 36001;
      }
    }
  }
  X509_free(cert);
  return rc;
}
