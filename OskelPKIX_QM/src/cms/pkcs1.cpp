// Bare PKCS #1 signatures with the CMS signer's key handling.
#include <OskelPKIX_QM.h>
#include <plat/guard.h>

#include "cms/cms_internal.h"
#include "frame/frame.h"

using namespace oskel;
using namespace oskel::cms;

// Signs with no SignedData around the result. The certificate is not written out, but it is
// required: its key kind and ctx->digestId together select the algorithm, and its public key and
// domain parameters go to the signer.
OSKEL_API int KTO_SignData_PKCS1(KTO_BIN* signatureOut, KTO_CMS_CTX* ctx, KTO_BIN* privateKey, KTO_BIN* signerCert,
                                 KTO_CMS_DATA* content) {
  OSKEL_TRACE(2, "[KTO_SignData_PKCS1] Start");
  if (!signatureOut || !ctx || !content || (!ctx->keyContext && !Given(privateKey))) return KTO_CMS_ERR_INVALID_INPUT;
  if (!Given(signerCert)) return -1;
  return plat::Guarded(-1, [&]() -> int {
    Cert cert;
    int rc = LoadCert(ViewOf(signerCert), cert);
    if (rc != 0) return rc;
    int signId = KTO_GetSignAlgFromDigestIDnKeyID(ctx->digestId, cert.keyKind);
    OwnedBin pub(cert.publicKey), params(cert.domainParams);
    // An empty key buffer is passed on as null, so a callback sees one form of "no key"; the
    // default signer then goes by ctx->keyKind.
    KTO_BIN* key = Given(privateKey) ? privateKey : nullptr;
    // A callback replaces the default signer entirely, including its check of a memory key's
    // signature against the certificate's public key.
    if (ctx->genSignature) return ctx->genSignature(signatureOut, ctx, key, pub.get(), params.get(), content, signId);
    return KTO_CMS_HSM_GenSignature(ctx, content, key, signatureOut, pub.get(), params.get(), signId);
  });
}

// A bare signature names no algorithm, so the caller must pass the digestId used for signing; the
// key kind comes from the certificate. Only a null data pointer is refused here, not an empty
// buffer.
OSKEL_API int KTO_VerifyData_PKCS1(KTO_BIN* signature, KTO_BIN* signerCert, KTO_BIN* data, int digestId) {
  OSKEL_TRACE(2, "[KTO_VerifyData_PKCS1] Start");
  if (!Given(signature) || !data) return KTO_CMS_ERR_INVALID_INPUT;
  if (!Given(signerCert)) return -1;
  return plat::Guarded(-1, [&]() -> int {
    Cert cert;
    int rc = LoadCert(ViewOf(signerCert), cert);
    if (rc != 0) return rc;
    OwnedBin pub(cert.publicKey), params(cert.domainParams);
    return KTO_VerifySign(signature, pub.get(), params.get(), data,
                          KTO_GetSignAlgFromDigestIDnKeyID(digestId, cert.keyKind));
  });
}
