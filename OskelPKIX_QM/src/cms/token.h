// The CMS signer's route for a key on a PKCS#11 token (key kind 2).
#pragma once
#include <OskelPKIX_QM.h>

namespace oskel::cms {

// The context's digest maker, else the default one (with Z for KCDSA ids).
int DefaultDigestWithZ(KTO_CMS_CTX* ctx, KTO_CMS_DATA* content, KTO_BIN* digest, KTO_BIN* pub, KTO_BIN* params,
                       int signId);

// Content in memory is signed through KTO_GenSignature_PKCS11; file content
// by its digest, wrapped as a DigestInfo for RSA (KCDSA: the digest with Z).
int TokenSignature(KTO_CMS_CTX* ctx, KTO_CMS_DATA* content, KTO_BIN* signature, KTO_BIN* publicKey,
                   KTO_BIN* domainParams, int signAlgId);

}  // namespace oskel::cms
