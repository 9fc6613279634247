// Opening envelopes: the key callback of media keys and the court CA test.
#pragma once
#include <NimbraUtil_QM.h>

namespace util {

// The CMS context's key-decrypt callback for PKCS#11 and CSP keys. 0 or -1.
int _do_key_decrypt(KTO_CMS_CTX* ctx, KTO_BIN* contentKey, KTO_BIN* encryptedKey, KTO_BIN* privateKey, int mode,
                    void* param);
// 1 with the kind (2 corporate registry, 1 the others) for a court CA's DN.
int CourtKind(const char* issuerDN, int* kind);

}  // namespace util
