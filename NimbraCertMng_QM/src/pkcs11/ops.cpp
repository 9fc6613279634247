// The token's objects and key operations in the certificate manager's style:
// each export calls the PKI core and turns its failure into errCode and
// errMsg.
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/secure.h>
#include <tarvok/bin.h>
#include <tarvok/mem.h>

#include <cstring>

#include "pkcs11/front.h"

namespace certmng::p11 {
namespace {

// Runs a PKI core call on a context; its failure is reported from the context.
template <class F>
int Run(KTO_PKCS11_CTX* ctx, int* errCode, char* errMsg, F&& call) {
  // Only the context is checked here; the other arguments of an export built on Run go to the PKI
  // core as they came.
  if (!ctx) return NoContext(errCode, errMsg);
  // Whatever nonzero value the call returns, the exports give -1 and take the real code from the
  // context's nLastError.
  return plat::Guarded(-1, [&] { return call() == 0 ? 0 : ReportContext(ctx, errCode, errMsg); });
}

// Hands the PKI core's buffer to the caller as a toolkit copy (wiped and
// released either way); an empty output is success with nothing returned.
int HandOver(unsigned char* core, int length, unsigned char** out, int* outLength, int* errCode, char* errMsg) {
  *out = nullptr;
  *outLength = 0;
  // The outputs are already null and 0 at this point, so callers must test the pointer or length
  // as well as the return value.
  if (!core || length <= 0) {
    KTO_PKCS11_Free(core);
    return 0;
  }
  auto* copy = static_cast<unsigned char*>(KTO_malloc(static_cast<size_t>(length)));
  if (copy) memcpy(copy, core, static_cast<size_t>(length));
  // Runs before the test of copy, so the core's buffer, which may hold decrypted data, is wiped
  // and released even when the allocation failed.
  plat::Wipe(core, static_cast<size_t>(length));
  KTO_PKCS11_Free(core);
  if (!copy) return Report(CERTMNG_ERR_NO_MEMORY, errCode, errMsg);
  *out = copy;
  *outLength = length;
  return 0;
}

// For these algorithm codes ZRQV_SignDataFromPKCS11 also looks up the public key. A new code of
// this family must be added here, or signing would go on with whatever hPubKey the context already
// holds.
bool IsKcdsa(int signAlg) { return signAlg == 21 || signAlg == 22 || signAlg == 27 || signAlg == 28 || signAlg == 29; }

}  // namespace
}  // namespace certmng::p11

using namespace certmng::p11;

CERTMNG_API int ZRQV_PutCertKeyToPKCS11(KTO_PKCS11_CTX* ctx, const unsigned char* signId, int signIdLength,
                                        const unsigned char* signCert, int signCertLength,
                                        const unsigned char* signKey, int signKeyLength, const unsigned char* kmId,
                                        int kmIdLength, const unsigned char* kmCert, int kmCertLength,
                                        const unsigned char* kmKey, int kmKeyLength, const char* password, int flags,
                                        unsigned char** outSignId, int* outSignIdLength, unsigned char** outKmId,
                                        int* outKmIdLength, int* errCode, char* errMsg) {
  return Run(ctx, errCode, errMsg, [&] {
    // The id outputs go straight to the core; no HandOver copy is made of them, unlike the random
    // value and the decrypted data below.
    return KTO_PKCS11_PutCertKey(ctx, signId, signIdLength, signCert, signCertLength, signKey, signKeyLength, kmId,
                                 kmIdLength, kmCert, kmCertLength, kmKey, kmKeyLength, password, flags, outSignId,
                                 outSignIdLength, outKmId, outKmIdLength);
  });
}

// The unnamed second argument is ignored; the core is given 0 in its place.
CERTMNG_API int ZRQV_DeleteCertKeyFromPKCS11(KTO_PKCS11_CTX* ctx, int, const unsigned char* signId, int signIdLength,
                                             const unsigned char* kmId, int kmIdLength, int* errCode, char* errMsg) {
  return Run(ctx, errCode, errMsg,
             [&] { return KTO_PKCS11_DeleteCertKey(ctx, 0, signId, signIdLength, kmId, kmIdLength); });
}

CERTMNG_API int ZRQV_GetRandomFromPKCS11(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength,
                                         unsigned char** out, int* outLength, int* errCode, char* errMsg) {
  if (!ctx) return NoContext(errCode, errMsg);
  if (!out || !outLength) return Report(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  return plat::Guarded(-1, [&] {
    unsigned char* random = nullptr;
    int length = 0;
    // On this failure HandOver is not reached, so out and outLength keep the values the caller had
    // in them.
    if (KTO_PKCS11_GetRandom(ctx, id, idLength, &random, &length) != 0) return ReportContext(ctx, errCode, errMsg);
    return HandOver(random, length, out, outLength, errCode, errMsg);
  });
}

// Signs data with a token key and returns the signature in a KTO_malloc buffer that the caller
// owns. The key comes from the handle or, when that is 0, from the identifier. The unnamed integer
// after idLength is ignored.
CERTMNG_API int ZRQV_SignDataFromPKCS11(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, const unsigned char* id,
                                        int idLength, int, KTO_BIN* domainParams, int signAlg,
                                        const unsigned char* data, int dataLength, unsigned char** signature,
                                        int* signatureLength, int* errCode, char* errMsg) {
  if (!ctx) return NoContext(errCode, errMsg);
  // Empty data is refused here, before the token is asked for anything.
  if (!signature || !signatureLength || !data || dataLength <= 0)
    return Report(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  return plat::Guarded(-1, [&] {
    // A zero handle means "look it up by identifier". A given handle is used as it is, but for the
    // codes in IsKcdsa the identifier is still needed for the public key.
    if (key == 0) {
      if (KTO_PKCS11_GetPrivKeyHandle(ctx, id, idLength, 0, &key) != 0) return ReportContext(ctx, errCode, errMsg);
    }
    // Signing is given the context and no key argument, so the handle must be stored here before
    // KTO_GenSignature_PKCS11 runs. It stays in the context after the call.
    ctx->hPrivKey = key;
    // Z comes from the public key of this identifier, never from a handle
    // left over from another key.
    if (IsKcdsa(signAlg) && KTO_PKCS11_GetPubKeyHandle(ctx, id, idLength, 0, &ctx->hPubKey) != 0)
      return ReportContext(ctx, errCode, errMsg);
    // Borrows the caller's bytes without copying them; the cast is there because KTO_BIN has no
    // const pointer.
    KTO_BIN in{static_cast<uint32_t>(dataLength), const_cast<unsigned char*>(data)};
    KTO_BIN sig{};
    int rc = KTO_GenSignature_PKCS11(&sig, ctx, &in, signAlg, domainParams);
    // A result of -1 means the reason is in the context; any other nonzero value is itself the
    // error code and is reported directly.
    if (rc != 0) return rc == -1 ? ReportContext(ctx, errCode, errMsg) : ReportCore(rc, errCode, errMsg);
    // Asks for at least one byte, so that a null copy can only mean lack of memory. An empty
    // signature thus comes back as a non-null buffer with length 0.
    unsigned char* copy = static_cast<unsigned char*>(KTO_malloc(sig.length ? sig.length : 1));
    if (copy && sig.length) memcpy(copy, sig.data, sig.length);
    *signatureLength = copy ? static_cast<int>(sig.length) : 0;
    *signature = copy;
    // Releases the core's signature on both paths, after the copy and before the result is chosen.
    // When memory ran out the caller gets null and 0 along with the error.
    KTO_BIN_Reset(&sig);
    return copy ? 0 : Report(CERTMNG_ERR_NO_MEMORY, errCode, errMsg);
  });
}

CERTMNG_API int ZRQV_PutRandomToPKCS11(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength,
                                       const unsigned char* random, int randomLength, int* errCode, char* errMsg) {
  return Run(ctx, errCode, errMsg, [&] { return KTO_PKCS11_PutRandom(ctx, id, idLength, random, randomLength); });
}

CERTMNG_API int ZRQV_ExportPubKeyFromPKCS11(KTO_PKCS11_CTX* ctx, int keyKind, CK_OBJECT_HANDLE key,
                                            unsigned char** modulus, int* modulusLength, unsigned char** exponent,
                                            int* exponentLength, int* bits, unsigned char** value,
                                            int* valueLength, int* errCode, char* errMsg) {
  return Run(ctx, errCode, errMsg, [&] {
    // Kind 5 is passed to the core as 1 and each other kind as 0, so an unknown kind is not
    // refused here. Which outputs get filled is the core's decision.
    return KTO_PKCS11_ExportPubKey(ctx, keyKind == 5 ? 1 : 0, key, modulus, modulusLength, exponent, exponentLength,
                                   bits, value, valueLength);
  });
}

CERTMNG_API int ZRQV_DecryptWithPrivateKeyFromPKCS11(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key,
                                                     const unsigned char* id, int idLength, int,
                                                     const unsigned char* in, int inLength, unsigned char** out,
                                                     int* outLength, int* errCode, char* errMsg) {
  // Written out instead of using Run because the output pointers must be checked too: HandOver
  // writes through both of them without a test.
  if (!ctx) return NoContext(errCode, errMsg);
  if (!out || !outLength) return Report(CERTMNG_ERR_INVALID_ARGUMENT, errCode, errMsg);
  return plat::Guarded(-1, [&] {
    unsigned char* plain = nullptr;
    int length = 0;
    if (KTO_PKCS11_DecryptWithPrivateKey(ctx, key, id, idLength, 0, in, inLength, &plain, &length) != 0)
      return ReportContext(ctx, errCode, errMsg);
    // Success with a null out is possible: a plaintext of length 0 is handed over as "nothing",
    // not as an error.
    return HandOver(plain, length, out, outLength, errCode, errMsg);
  });
}

CERTMNG_API int ZRQV_DeleteKeyFromPKCS11(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, const unsigned char* id,
                                         int idLength, const char* subjectDN, int* errCode, char* errMsg) {
  // Handle, identifier and subject are all forwarded; this layer does not decide which of them
  // selects the key.
  return Run(ctx, errCode, errMsg, [&] { return KTO_PKCS11_DeleteKey(ctx, key, id, idLength, subjectDN); });
}

CERTMNG_API int ZRQV_GetPrivKeyHandleFromPKCS11(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength, int,
                                                CK_OBJECT_HANDLE* handle, int* errCode, char* errMsg) {
  // The unnamed integer is dropped and 0 passed instead, the same value ZRQV_SignDataFromPKCS11
  // uses for its own lookup.
  return Run(ctx, errCode, errMsg, [&] { return KTO_PKCS11_GetPrivKeyHandle(ctx, id, idLength, 0, handle); });
}

CERTMNG_API int ZRQV_GetPubKeyHandleFromPKCS11(KTO_PKCS11_CTX* ctx, const unsigned char* id, int idLength, int,
                                               CK_OBJECT_HANDLE* handle, int* errCode, char* errMsg) {
  return Run(ctx, errCode, errMsg, [&] { return KTO_PKCS11_GetPubKeyHandle(ctx, id, idLength, 0, handle); });
}

CERTMNG_API int ZRQV_GenRandomFromPKCS11(KTO_PKCS11_CTX* ctx, unsigned char** out, int count, int* errCode,
                                         char* errMsg) {
  // The core writes to out directly, and no length is returned: the caller has to remember count.
  return Run(ctx, errCode, errMsg, [&] { return KTO_PKCS11_GenRandom(ctx, out, count); });
}

CERTMNG_API int ZRQV_GenKeyPairFromPKCS11(KTO_PKCS11_CTX* ctx, int keyKind, int usage, int bits,
                                          const unsigned char* params, int paramsLength, CK_OBJECT_HANDLE* pubKey,
                                          CK_OBJECT_HANDLE* privKey, unsigned char** id, int* idLength,
                                          int* errCode, char* errMsg) {
  return Run(ctx, errCode, errMsg, [&] {
    // Both handles and the new identifier come back through the caller's pointers; nothing is
    // stored in the context by this function itself.
    return KTO_PKCS11_GenKeyPair(ctx, keyKind, usage, bits, params, paramsLength, pubKey, privKey, id, idLength);
  });
}
