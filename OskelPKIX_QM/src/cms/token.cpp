/*
 * Signs CMS content with a key on a PKCS#11 token, reached through the context's keyContext.
 * Content in memory goes whole to the toolkit's token signing call; other kinds are digested
 * first, and the digest is signed raw for KCDSA or wrapped first otherwise.
 */
#include "cms/token.h"

#include <plat/secure.h>

#include "cms/cms_internal.h"
#include "pkcs11/tokensign.h"

namespace oskel::cms {

int TokenSignature(KTO_CMS_CTX* ctx, KTO_CMS_DATA* content, KTO_BIN* signature, KTO_BIN* publicKey,
                   KTO_BIN* domainParams, int signAlgId) {
  auto* token = static_cast<KTO_PKCS11_CTX*>(ctx->keyContext);
  if (content->kind == KTO_CMS_KIND_MEMORY)
    return KTO_GenSignature_PKCS11(signature, token, &content->data, signAlgId, domainParams);
  if (!token) return -1;
  tarvok::OwnedBin digest;
  int rc = DefaultDigestWithZ(ctx, content, digest.get(), publicKey, domainParams, signAlgId);
  // Digest errors reach the caller unchanged, before the token is used.
  if (rc != 0) return rc;
  // A bare digest under PKCS #1 padding verifies nowhere: RSA signs its DigestInfo.
  plat::SecureBytes input;
  if (p11::IsKcdsaSignature(signAlgId)) {
    input.assign(digest.view().begin(), digest.view().end());
  } else if ((rc = p11::WrapDigest(signAlgId, digest.view(), input)) != 0) {
    return rc;
  }
  unsigned char* sig = nullptr;
  int sigLength = 0;
  rc = KTO_PKCS11_SignData(token, 0, input.data(), static_cast<int>(input.size()), &sig, &sigLength, signAlgId,
                           nullptr);
  // A result that cannot be stored turns success into -1; sig is released either way.
  if (rc == 0 && KTO_BIN_Set(signature, sig, static_cast<uint32_t>(sigLength)) != 0) rc = -1;
  KTO_PKCS11_Free(sig);
  return rc;
}

}  // namespace oskel::cms
