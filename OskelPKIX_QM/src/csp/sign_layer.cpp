// The crypto layer's CSP routes: signatures (in process, or through the
// elevated CSP server below high integrity on NT 6), verification and key pairs.
#include <plat/guard.h>
#include <qvUACWrapper_QM.h>
#include <tarvok/bin.h>

#include "csp/csp_internal.h"
#include "frame/frame.h"

using namespace oskel::csp;

namespace {

// The digest CryptoAPI hashes with for a signature id.
int DigestOfSignAlg(int signAlgId) {
  // Ids 2, 4, 5 and 6 have digests of their own; 3 and every unknown id fall to digest 3, so a
  // wrong id is not reported as an error here.
  switch (signAlgId) {
    case 2: return 2;
    case 4: return 6;
    case 5: return 7;
    case 6: return 8;
    default: return 3;
  }
}

}  // namespace

// Both routes are reduced to 0 or -1, and the signature is reset when signing fails so that the
// caller does not pick up partial content.
OSKEL_API int KTO_GenSignature_CSP(KTO_BIN* signature, HCRYPTPROV provider, const KTO_BIN* data, int signAlgId) {
  return plat::Guarded<int>(-1, [&]() -> int {
    if (!signature) return -1;
    const int digest = DigestOfSignAlg(signAlgId);
    int rc;
    if (CheckVista(1) == 1) {
      // The key is reached through the CSP server the caller's selection connected;
      // the provider handle means nothing in this process.
      qvuac::BridgeSession broker;
      // The session object has to live until the signing call below has returned, which is why
      // both sit in the same block.
      if (!broker.Ensure()) return -1;
      rc = CSP_HashNSign4Vista(digest, signature, data) == -1 ? -1 : 0;
    } else {
      rc = CSP_HashNSign(provider, digest, signature, data) == -1 ? -1 : 0;
    }
    if (rc != 0) KTO_BIN_Reset(signature);
    OSKEL_TRACE(2, "[KTO_GenSignature_CSP] %d", rc);
    return rc;
  });
}

OSKEL_API int KTO_VerifySign_CSP(HCRYPTPROV provider, int signAlgId, const KTO_BIN* data, const KTO_BIN* signature,
                                 HCRYPTKEY publicKey) {
  // The signature is expected big-endian; CSP_HashNVerify turns it round. The same id must be used
  // as for signing, since it selects the digest.
  return plat::Guarded<int>(-1, [&]() -> int {
    return CSP_HashNVerify(provider, DigestOfSignAlg(signAlgId), data, signature, publicKey) != 0 ? -1 : 0;
  });
}

// Generates a pair, exports its public half and encodes that into a new KTO_BIN. The three outputs
// are written together at the end; on success the caller owns the name, the key handle and the
// public key.
OSKEL_API int KTO_GenerateKeyPair_CSP(void*, int bufferLength, int keyUse, KTO_BIN** publicKey, HCRYPTPROV provider,
                                      char** containerName, HCRYPTKEY* key) {
  return plat::Guarded<int>(-1, [&]() -> int {
    if (bufferLength <= 0 || !publicKey || !containerName || !key) return -1;
    char* name = nullptr;
    HCRYPTKEY k = CSP_GenerateRSAKeyPair(provider, keyUse, &name);
    if (!k) return -1;
    void* header = nullptr;
    void* rsa = nullptr;
    unsigned char* modulus = nullptr;
    // Frees the name and the exported parts on every way out. The last three start at null because
    // the export sets its pointers only when it succeeds.
    struct Free {
      void* p;
      ~Free() { KTO_free(p); }
    } f1{name}, f2{nullptr}, f3{nullptr}, f4{nullptr};
    if (CSP_ExportRSAKeyPair(provider, k, &header, &rsa, &modulus) != 0) {
      CSP_DestroyKey(k);
      return -1;
    }
    f2.p = header;
    f3.p = rsa;
    f4.p = modulus;
    uint32_t bits = 0, exponent = 0;
    // RSAPUBKEY is a 4-byte magic, the bit length and the exponent, both little-endian: the bytes
    // 01 00 01 00 read as 65,537.
    plat::ByteReader r(rsa, 12);
    r.Skip(4);
    r.U32LE(bits);
    r.U32LE(exponent);
    auto* out = static_cast<KTO_BIN*>(KTO_calloc(1, sizeof(KTO_BIN)));
    if (!out) {
      CSP_DestroyKey(k);
      return -1;
    }
    if (KTO_GetPubKey_PKCS1(int(exponent), int(bits), bufferLength, modulus, out) != 0) {
      KTO_free(out);
      CSP_DestroyKey(k);
      return -1;
    }
    // The generated name is released by f1 on return, so the caller needs a copy of its own. By
    // now out has been filled, hence KTO_BIN_Free below instead of the plain KTO_free above.
    char* copy = reinterpret_cast<char*>(MallocCopy(name, std::strlen(name) + 1));
    if (!copy) {
      KTO_BIN_Free(out);
      CSP_DestroyKey(k);
      return -1;
    }
    *containerName = copy;
    *key = k;
    *publicKey = out;
    return 0;
  });
}
