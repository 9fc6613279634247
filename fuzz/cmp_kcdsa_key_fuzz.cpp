// The CMP client's readers of KCDSA keys: a public key the caller's medium
// hands over (DER INTEGER y or SubjectPublicKeyInfo) and the domain
// parameters of a CA certificate a request carries.
#include <cstddef>
#include <cstdint>

#include "cmp/kcdsa_request.h"
#include "cmp/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvok::Bytes in(data, size);
  static const uint8_t kParams[] = {0x30, 0x09, 0x02, 0x01, 0x17, 0x02, 0x01, 0x0b, 0x02, 0x01, 0x02};
  tarvok::cmp::KcdsaKey key;
  if (tarvok::cmp::KcdsaFromPublic(in, kParams, key) == 0) {
    // A key read is one the request can carry and the certificate check can compare.
    std::vector<uint8_t> spki = tarvok::cmp::KcdsaPublicInfo(key);
    tarvok::cmp::KcdsaKey again;
    if (tarvok::cmp::KcdsaFromPublic(spki, {}, again) != 0 || again.publicKey != key.publicKey) __builtin_trap();
  }
  X509* cert = tarvok::cmp::DecodeCert(in);
  (void)tarvok::cmp::KcdsaParamsOf(cert);
  X509_free(cert);
  return 0;
}
