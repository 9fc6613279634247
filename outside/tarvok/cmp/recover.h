// Operation 7: key recovery (RFC 4210 krr/krp) under PBM.
#pragma once
#include <tarvok/cmp.h>

#include <openssl/cmp.h>

#include "internal/util.h"

#include <string>

namespace tarvok::cmp {

// Sends a krr on fd (HTTP host text `host`) protected under the reference
// number and authorisation code of request fields 192 and 196, takes a krp
// whose PBM verifies under the same secret and answers this transaction, and
// fills result fields 128, 132 and 140. ctx carries the PBM secret. 0 or a
// code of the CMP range; on a rejection or a bad answer the texts at 152 and
// 160 are filled.
int RecoverKeys(OSSL_CMP_CTX* ctx, int fd, const std::string& host, const KTO_CMP_REQUEST& q, KTO_CMP_RESULT& r);

// The content of a krp body (KeyRecRepContent) into the result: status,
// caCerts and keyPairHist, keys opened under secret. 0 or a code.
int ReadRecoveryContent(Bytes content, const char* secret, KTO_CMP_RESULT& r);

// Frees a recovery list, wiping every buffer.
void FreeKeyPairs(KTO_CMP_KEY_PAIR* list);

}  // namespace tarvok::cmp
