// The import's only call into the password-based key family.
#include <OskelPKIX_QM.h>

#include "pkcs11/import.h"

namespace oskel::p11 {

// Decrypts through the toolkit and copies key kind, key and random into out. Success without key
// bytes counts as failure, and every failure becomes one code. A missing random leaves vidRandom
// empty.
int DecryptImportKey(std::span<const uint8_t> encrypted, const char* password, ImportKey& out) {
  KTO_ENC_PRIVKEY_INFO info{};
  KTO_BIN in{static_cast<uint32_t>(encrypted.size()), const_cast<uint8_t*>(encrypted.data())};
  int rc = KTO_DecryptPrivateKey(&info, nullptr, nullptr, nullptr, &in, password);
  if (rc == 0 && info.privateKey && info.privateKey->data && info.privateKey->length) {
    out.keyKind = info.keyKind;
    out.privateKey.assign(info.privateKey->data, info.privateKey->data + info.privateKey->length);
    if (info.vidRandom && info.vidRandom->data)
      out.vidRandom.assign(info.vidRandom->data, info.vidRandom->data + info.vidRandom->length);
  } else {
    rc = -1;
  }
  // Runs on both paths, after the copies are made, because out must not point into info.
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  return rc == 0 ? 0 : KTO_PKCS11_ERR_DECODE;
}

}  // namespace oskel::p11
