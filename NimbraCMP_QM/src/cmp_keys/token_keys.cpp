/*
 * Makes a signing pair on a PKCS#11 token and, unless a single key is wanted, an RSA
 * key-management pair beside it. MakeTokenKeys resets the shared key state, settles the KCDSA
 * parameters, looks up the old key for an update, then generates and encodes each pair. The new
 * handles live in the shared state, where the callbacks find them and cleanup sees what to delete.
 */
#include <tarvok/cmp.h>
#include <tarvok/pkc.h>
#include <tarvok/rand.h>

#include <cstring>

#include "cmp_keys/callbacks.h"
#include "cmp_keys/media_keys.h"

namespace nimbra::cmp {
namespace {

int Fail(int* errCode, int code) {
  // A code already set by the certificate manager is kept, so *errCode must be 0 on entry for this
  // one to be recorded.
  if (errCode && !*errCode) *errCode = code;
  return -1;
}

}  // namespace

int MakeTokenKeys(const TokenKeyRequest& req, TokenKeys& out, int* errCode, char* errMsg) {
  ResetTokenState(req.token);
  KeyState& k = Keys();
  if (!req.token) return Fail(errCode, kErrBadInput);
  k.domainParams.Reset();
  if (req.keyID == kAlgKcdsa) {
    if (req.oldCert) {
      tarvok::OwnedBin publicKey;
      int kind = 0;
      if (int rc = KTO_PKC_GetPubKeyInfo(req.oldCert, publicKey.get(), k.domainParams.get(), &kind))
        return Fail(errCode, rc);
    } else {
      k.domainParams.Set(BuiltInKcdsaParams());
    }
  }
  if (req.oldKeyId) {
    const unsigned char* id = req.oldKeyId->data;
    int idLength = static_cast<int>(req.oldKeyId->length);
    if (ZRQV_GetPrivKeyHandleFromPKCS11(req.token, id, idLength, 0, &k.oldPriv, errCode, errMsg) != 0) return -1;
    // Only KCDSA looks up the old public handle; for RSA oldPub stays 0.
    if (req.keyID == kAlgKcdsa &&
        ZRQV_GetPubKeyHandleFromPKCS11(req.token, id, idLength, 0, &k.oldPub, errCode, errMsg) != 0)
      return -1;
  }

  // Any failure from here deletes what was made and closes the session.
  auto cleanup = [&] {
    int code = 0;
    char text[1024] = {};
    for (unsigned long h : {k.signPub, k.signPriv, k.kmPub, k.kmPriv})
      if (h) ZRQV_DeleteKeyFromPKCS11(req.token, h, nullptr, 0, nullptr, &code, text);
    k.signPub = k.signPriv = k.kmPub = k.kmPriv = 0;
    ZRQV_ClosePKCS11(req.token, &code, text);
    return -1;
  };
  // Here pub and priv refer straight into the shared state, so cleanup can delete a pair whose
  // generation worked but whose encoding failed.
  auto generate = [&](int alg, int usage, unsigned long& pub, unsigned long& priv, tarvok::OwnedBin& id,
                      tarvok::OwnedBin& encoded) {
    bool kcdsa = alg == kAlgKcdsa;
    unsigned char* idBytes = nullptr;
    int idLength = 0;
    int rc = ZRQV_GenKeyPairFromPKCS11(req.token, alg, usage, kKeyBitsBefore,
                                       kcdsa ? k.domainParams.get()->data : nullptr,
                                       kcdsa ? static_cast<int>(k.domainParams.get()->length) : 0, &pub, &priv,
                                       &idBytes, &idLength, errCode, errMsg);
    if (rc != 0) return false;
    if (idBytes) {
      id.Set(std::span<const uint8_t>(idBytes, static_cast<size_t>(idLength > 0 ? idLength : 0)));
      KTO_free(idBytes);
    }
    rc = EncodeTokenPublicKey(alg, pub, kKeyBitsBefore, encoded.get(), errCode, errMsg);
    if (rc != 0) Fail(errCode, rc);
    return rc == 0;
  };

  if (!generate(req.keyID, kUsageSign, k.signPub, k.signPriv, out.signId, out.signPublic)) return cleanup();
  unsigned char* random = nullptr;
  int code = 0;
  char text[1024] = {};
  // The toolkit's generator is the fallback, so a token without random numbers is no error; its
  // code and text stay local and do not reach the caller.
  if (ZRQV_GenRandomFromPKCS11(req.token, &random, 20, &code, text) == 0 && random) {
    out.random.Set(std::span<const uint8_t>(random, 20));
    KTO_free(random);
  } else if (KTO_CSP_GenerateRandom(out.random.get(), 20) != 0) {
    Fail(errCode, kErrRandom);
    return cleanup();
  }
  out.kmKeyID = req.keyID;
  if (!req.singleKey) {
    if (!generate(kAlgRsa, kUsageKm, k.kmPub, k.kmPriv, out.kmId, out.kmPublic)) return cleanup();
    out.kmKeyID = kAlgRsa;
  }
  return 0;
}

}  // namespace nimbra::cmp
