// The crypto layer: id translation, defaults and one result convention over
// the toolkit's CSP family. No state; every failure resets the output.
#include <oskel/crypto.h>

#include <Tarvok.h>
#include <plat/guard.h>
#include <plat/secure.h>

#include <array>
#include <cstring>

namespace {

struct SignRow {
  int id;
  int kind;
  int digest;
};
// Signature ids with key kind and digest (0: no digest step).
constexpr SignRow kSignTable[] = {
    {1, KTO_KEY_RSA, KTO_DIGEST_MD2},         {2, KTO_KEY_RSA, KTO_DIGEST_MD5},
    {3, KTO_KEY_RSA, KTO_DIGEST_SHA1},        {4, KTO_KEY_RSA, KTO_DIGEST_SHA256},
    {5, KTO_KEY_RSA, KTO_DIGEST_SHA384},      {6, KTO_KEY_RSA, KTO_DIGEST_SHA512},
    {9, KTO_KEY_RSA, KTO_DIGEST_NONE},        {15, KTO_KEY_DSA, KTO_DIGEST_SHA1},
    {16, KTO_KEY_ECDSA, KTO_DIGEST_SHA1},     {21, KTO_KEY_KCDSA, KTO_DIGEST_SHA1},
    {22, KTO_KEY_KCDSA, KTO_DIGEST_HAS160},   {23, KTO_KEY_ECKCDSA, KTO_DIGEST_SHA1},
    {24, KTO_KEY_ECKCDSA, KTO_DIGEST_HAS160}, {27, KTO_KEY_KCDSA, KTO_DIGEST_SHA256},
    {28, KTO_KEY_KCDSA, KTO_DIGEST_SHA384},   {29, KTO_KEY_KCDSA, KTO_DIGEST_SHA512},
};

const SignRow* sign_row(int id) {
  for (const auto& r : kSignTable)
    if (r.id == id) return &r;
  return nullptr;
}

bool kcdsa_family(int id) { return id == 21 || id == 22 || (id >= 27 && id <= 29); }

// The ids the software signature calls sign and verify.
bool software_signable(int id) { return (id >= 1 && id <= 6) || id == 9 || id == 15 || kcdsa_family(id); }

bool given(const KTO_BIN* b) { return b && b->data && b->length; }

// Block size, which is also the IV length, of a cipher id; 0 when the layer
// does not know the id.
uint32_t block_size(int cipherId) {
  switch (cipherId) {
    case 2:
    case 6:
    case 7:
    case 8:
    case 12:
    case 21: return 16;
    case 4:
    case 5:
    case 9: return 8;
    default: return 0;
  }
}

// Local buffers the layer fills itself are released on every path.
int cipher(bool encrypt, KTO_BIN* out, const KTO_BIN* in, const KTO_BIN* key, KTO_CIPHER_PARAM* param, KTO_BIN* iv,
           int cipherId, int mode) {
  KTO_CIPHER_PARAM local{};
  if (!param) param = &local;
  param->mode = mode;
  if (encrypt || param->padding == 0) param->padding = KTO_PAD_PKCS7;
  std::array<unsigned char, 16> zeros{};
  KTO_BIN zeroIv{};
  bool usedZero = false;
  if (iv) {
    // The vector is cut to the cipher's block size. A shorter vector keeps its
    // length (it is never stretched past the bytes the caller holds); the
    // toolkit then refuses it.
    uint32_t block = block_size(cipherId);
    if (block && iv->length >= block) iv->length = block;
    param->iv = iv;
  } else if (!param->iv) {
    zeroIv.data = zeros.data();
    zeroIv.length = (cipherId == 4 || cipherId == 5 || cipherId == 9) ? 8 : 16;
    param->iv = &zeroIv;
    usedZero = true;
  }
  int rc = encrypt ? KTO_CSP_Encrypt(out, in, key, cipherId, param) : KTO_CSP_Decrypt(out, in, key, cipherId, param);
  if (usedZero) param->iv = nullptr;
  if (rc) {
    KTO_BIN_Reset(out);
    return -3;
  }
  return 0;
}

int sign_or_verify(bool sign, KTO_BIN* sigOut, const KTO_BIN* sigIn, const KTO_BIN* key, const KTO_BIN* publicKey,
                   const KTO_BIN* domainParams, const KTO_BIN* data, int signAlgId) {
  if (sign) KTO_BIN_Reset(sigOut);
  if (!software_signable(signAlgId)) return -1;
  const SignRow* row = sign_row(signAlgId);
  KTO_KCDSA_PARAM record{};
  const KTO_KCDSA_PARAM* rec = nullptr;
  const KTO_BIN* input = data;
  tarvok::OwnedBin digest;
  if (kcdsa_family(signAlgId)) {
    if (!given(publicKey) || !given(domainParams)) return -3;
    record.domainParams = const_cast<KTO_BIN*>(domainParams);
    record.publicKey = const_cast<KTO_BIN*>(publicKey);
    rec = &record;
  } else if (row->digest != KTO_DIGEST_NONE) {
    if (!data || KTO_CSP_Hash(digest.get(), data, row->digest)) return -2;
    input = digest.get();
  }
  if (sign) {
    if (KTO_CSP_ComputeSignature(sigOut, input, key, signAlgId, rec)) {
      KTO_BIN_Reset(sigOut);
      return -3;
    }
    return 0;
  }
  return KTO_CSP_VerifySignature(sigIn, input, key, signAlgId, rec) ? -3 : 0;
}

// One public-key encoding from a key object the layer builds itself.
int encode_key(ZRC_PKEY_PUBLICKEY* key, int bufferLength, KTO_BIN* out) {
  auto* work = static_cast<unsigned char*>(KTO_calloc(static_cast<size_t>(bufferLength), 1));
  if (!work) {
    ZRC_PKEY_PublicKey_Free(key);
    return -1;
  }
  int len = bufferLength;
  int rc = ZRC_PKEY_PublicKey_ToBinary(key, work, &len);
  ZRC_PKEY_PublicKey_Free(key);
  if (rc == 0) rc = KTO_BIN_Set(out, work, static_cast<uint32_t>(len));
  KTO_free(work);
  if (rc) {
    KTO_BIN_Reset(out);
    return -2;
  }
  return 0;
}

}  // namespace

// ---- digests, MACs, random bytes ----

OSKEL_API int KTO_Hash(KTO_BIN* out, const KTO_BIN* in, int digestId) {
  return plat::Guarded(-2, [&]() -> int {
    if (KTO_CSP_Hash(out, in, digestId)) {
      KTO_BIN_Reset(out);
      return -2;
    }
    return 0;
  });
}

OSKEL_API int KTO_GetDigestAlgFromSignAlg(int signAlgId) {
  return plat::Guarded(-1, [&]() -> int {
    const SignRow* row = sign_row(signAlgId);
    return row ? row->digest : -1;
  });
}

OSKEL_API int KTO_MakeDigest(KTO_BIN* out, const KTO_BIN* in, int signAlgId) {
  return plat::Guarded(-2, [&]() -> int {
    int d = KTO_GetDigestAlgFromSignAlg(signAlgId);
    if (d < 1) return d;
    if (KTO_CSP_Hash(out, in, d)) {
      KTO_BIN_Reset(out);
      return -2;
    }
    return 0;
  });
}

OSKEL_API int KTO_GetSignAlgFromDigestIDnKeyID(int digestId, int keyKind) {
  return plat::Guarded(-1, [&]() -> int {
    switch (keyKind) {
      case KTO_KEY_RSA:
        switch (digestId) {
          case 1: return 1;
          case 2: return 2;
          case 3: return 3;
          case 6: return 4;
          case 7: return 5;
          case 8: return 6;
          default: return 9;
        }
      case KTO_KEY_KCDSA:
        switch (digestId) {
          case 3: return 21;
          case 4: return 22;
          case 6: return 27;
          case 7: return 28;
          case 8: return 29;
          default: return -1;
        }
      case KTO_KEY_DSA: return digestId == 3 ? 15 : -1;
      case KTO_KEY_ECDSA: return digestId == 3 ? 16 : -1;
      case KTO_KEY_ECKCDSA: return digestId == 3 ? 23 : digestId == 4 ? 24 : -1;
      default: return -1;
    }
  });
}

OSKEL_API int KTO_Mac(KTO_BIN* out, const KTO_BIN* first, const KTO_BIN* second, int macAlg) {
  return plat::Guarded(KTO_ERR_CSP_MEMORY, [&]() -> int {
    // The toolkit takes the data first and the key second.
    int rc = KTO_CSP_MAC(out, second, first, macAlg, nullptr);
    if (rc) KTO_BIN_Reset(out);
    return rc;
  });
}

OSKEL_API int KTO_MacVerify(const KTO_BIN* expected, const KTO_BIN* first, const KTO_BIN* second, int macAlg) {
  return plat::Guarded(-2, [&]() -> int {
    tarvok::OwnedBin mac;
    if (KTO_CSP_MAC(mac.get(), second, first, macAlg, nullptr)) return -2;
    // Compared in constant time: how far a forged value matches must not show.
    if (expected && expected->data &&
        plat::EqualConstantTime(expected->data, expected->length, mac.get()->data, mac.get()->length))
      return 0;
    // Values made with the newer MAC are accepted where the older one is asked.
    if (macAlg == KTO_MAC_HMAC_SHA1) return KTO_MacVerify(expected, first, second, KTO_MAC_HMAC_SHA256);
    return -3;
  });
}

OSKEL_API int KTO_Random(KTO_BIN* out, int length) {
  return plat::Guarded(-1, [&]() -> int {
    if (KTO_CSP_GenerateRandom(out, length)) {
      KTO_BIN_Reset(out);
      return -1;
    }
    return 0;
  });
}

// ---- ciphers ----

OSKEL_API int KTO_Encryption(KTO_BIN* out, const KTO_BIN* in, const KTO_BIN* key, KTO_CIPHER_PARAM* param, KTO_BIN* iv,
                             int cipherId, int mode) {
  return plat::Guarded(-3, [&]() -> int {
    return cipher(true, out, in, key, param, iv, cipherId, mode);
  });
}

OSKEL_API int KTO_Decryption(KTO_BIN* out, const KTO_BIN* in, const KTO_BIN* key, KTO_CIPHER_PARAM* param, KTO_BIN* iv,
                             int cipherId, int mode) {
  return plat::Guarded(-3, [&]() -> int {
    return cipher(false, out, in, key, param, iv, cipherId, mode);
  });
}

OSKEL_API int KTO_Public_Encrypt(KTO_BIN* out, const KTO_BIN* in, const KTO_BIN* publicKey, void* schemeParam) {
  return plat::Guarded(-1, [&]() -> int {
    if (KTO_CSP_PublicEncrypt(out, in, publicKey, schemeParam ? KTO_RSA_SCHEME_OAEP : KTO_RSA_SCHEME_PKCS1,
                              schemeParam)) {
      KTO_BIN_Reset(out);
      return -1;
    }
    return 0;
  });
}

OSKEL_API int KTO_Private_Decrypt(KTO_BIN* out, const KTO_BIN* in, const KTO_BIN* privateKey, void* schemeParam) {
  return plat::Guarded(-1, [&]() -> int {
    if (KTO_CSP_PrivateDecrypt(out, in, privateKey, schemeParam ? KTO_RSA_SCHEME_OAEP : KTO_RSA_SCHEME_PKCS1,
                               schemeParam)) {
      KTO_BIN_Reset(out);
      return -1;
    }
    return 0;
  });
}

// ---- keys ----

OSKEL_API int KTO_GenerateKeyPair(KTO_BIN* publicKey, KTO_BIN* privateKey, KTO_BIN* domainParams, int keyType,
                                  int bits) {
  return plat::Guarded(-3, [&]() -> int {
    KTO_BIN_Reset(publicKey);
    KTO_BIN_Reset(privateKey);
    KTO_KEYGEN_PARAM record{};
    tarvok::OwnedBin generated;
    if (keyType == KTO_KEY_RSA) {
      record.modulusBytes = bits / 8;
      record.publicExponent = 65537;
    } else if (keyType == KTO_KEY_DSA || keyType == KTO_KEY_KCDSA) {
      if (given(domainParams)) {
        record.domainParams = domainParams;
      } else {
        const int32_t pBytes = 128;
        if (KTO_CSP_GenerateParam(generated.get(), keyType, &pBytes)) return -1;
        record.domainParams = generated.get();
      }
    } else {
      return -2;
    }
    if (!publicKey || !privateKey || KTO_CSP_GenerateKeyPair(privateKey, publicKey, keyType, &record)) {
      KTO_BIN_Reset(publicKey);
      KTO_BIN_Reset(privateKey);
      return -3;
    }
    if (!generated.empty() && domainParams && !given(domainParams)) {
      // The caller's empty buffer takes the generated parameters.
      generated.Release(domainParams);
    }
    return 0;
  });
}

OSKEL_API int KTO_RsaPublicKeyInfo(unsigned char* modulus, int* modulusLength, unsigned char* exponent,
                                   int* exponentLength, const KTO_BIN* publicKey) {
  return plat::Guarded(-1, [&]() -> int {
    if (!modulus || !modulusLength || !exponent || !exponentLength || !publicKey) return -1;
    ZRC_PKEY_PUBLICKEY* key = ZRC_PKEY_PublicKey_New();
    if (!key) return -1;
    if (ZRC_PKEY_PublicKey_FromBinary(key, KTO_KEY_RSA, publicKey->data, static_cast<int>(publicKey->length),
                                      nullptr)) {
      ZRC_PKEY_PublicKey_Free(key);
      return -2;
    }
    *modulusLength = KTO_BigInt_GetByteLength(key->num1);
    *exponentLength = KTO_BigInt_GetByteLength(key->num2);
    KTO_BigInt_GetByteArray(key->num1, modulus, *modulusLength);
    KTO_BigInt_GetByteArray(key->num2, exponent, *exponentLength);
    ZRC_PKEY_PublicKey_Free(key);
    return 0;
  });
}

OSKEL_API int KTO_GetPubKeyLength(int* bits, int keyKind, const KTO_BIN* publicKey, const KTO_BIN* domainParams) {
  return plat::Guarded(-1, [&]() -> int {
    if (!bits) return -1;
    int rc = KTO_CSP_GetKeyLength(bits, keyKind, domainParams, publicKey);
    *bits *= 8;
    return rc ? -1 : 0;
  });
}

OSKEL_API int KTO_GetPubKey_PKCS1(int exponent, int modulusBits, int bufferLength, const unsigned char* modulus,
                                  KTO_BIN* out) {
  return plat::Guarded(-1, [&]() -> int {
    if (!modulus || !out || bufferLength <= 0 || modulusBits < 8) return -1;
    ZRC_PKEY_PUBLICKEY* key = ZRC_PKEY_PublicKey_New();
    if (!key) return -1;
    key->keyKind = KTO_KEY_RSA;
    key->num2 = KTO_BigInt_New(2);
    key->num1 = KTO_BigInt_New(modulusBits / 32);
    if (!key->num1 || !key->num2 || KTO_BigInt_SetWord(key->num2, static_cast<uint32_t>(exponent)) ||
        KTO_BigInt_SetByteArray(key->num1, modulus, modulusBits / 8)) {
      ZRC_PKEY_PublicKey_Free(key);
      return -1;
    }
    return encode_key(key, bufferLength, out);
  });
}

OSKEL_API int KTO_GetPubKey_KCDSA(int keyBits, int bufferLength, const unsigned char* value, KTO_BIN* out) {
  return plat::Guarded(-1, [&]() -> int {
    if (!value || !out || bufferLength <= 0 || keyBits < 8) return -1;
    ZRC_PKEY_PUBLICKEY* key = ZRC_PKEY_PublicKey_New();
    if (!key) return -1;
    key->keyKind = KTO_KEY_KCDSA;
    key->num1 = KTO_BigInt_New(keyBits / 32);
    key->num2 = key->num1;  // one public value, held in both places
    if (!key->num1 || KTO_BigInt_SetByteArray(key->num1, value, keyBits / 8)) {
      ZRC_PKEY_PublicKey_Free(key);
      return -1;
    }
    return encode_key(key, bufferLength, out);
  });
}

// ---- software signatures ----

OSKEL_API int KTO_GenSignature(KTO_BIN* signature, const KTO_BIN* privateKey, const KTO_BIN* publicKey,
                               const KTO_BIN* domainParams, const KTO_BIN* data, int signAlgId) {
  return plat::Guarded(-3, [&]() -> int {
    return sign_or_verify(true, signature, nullptr, privateKey, publicKey, domainParams, data, signAlgId);
  });
}

OSKEL_API int KTO_VerifySign(const KTO_BIN* signature, const KTO_BIN* publicKey, const KTO_BIN* domainParams,
                             const KTO_BIN* data, int signAlgId) {
  return plat::Guarded(-3, [&]() -> int {
    return sign_or_verify(false, nullptr, signature, publicKey, publicKey, domainParams, data, signAlgId);
  });
}

OSKEL_API int KTO_GenSignatureWithHash(KTO_BIN* signature, const KTO_BIN* privateKey, const KTO_BIN* publicKey,
                                       const KTO_BIN* domainParams, const KTO_BIN* digest, int signAlgId) {
  return plat::Guarded(-3, [&]() -> int {
    KTO_KCDSA_PARAM record{};
    const KTO_KCDSA_PARAM* rec = nullptr;
    if (kcdsa_family(signAlgId)) {
      if (!given(publicKey) || !given(domainParams)) {
        KTO_BIN_Reset(signature);
        return -3;
      }
      record = {const_cast<KTO_BIN*>(domainParams), const_cast<KTO_BIN*>(publicKey), const_cast<KTO_BIN*>(digest)};
      rec = &record;
    }
    if (KTO_CSP_ComputeSignature(signature, digest, privateKey, signAlgId, rec)) {
      KTO_BIN_Reset(signature);
      return -3;
    }
    return 0;
  });
}

OSKEL_API int KTO_VerifySignWithHash(const KTO_BIN* signature, const KTO_BIN* publicKey, const KTO_BIN* domainParams,
                                     const KTO_BIN* digest, int signAlgId) {
  return plat::Guarded(-3, [&]() -> int {
    KTO_KCDSA_PARAM record{};
    if (kcdsa_family(signAlgId)) {
      record = {const_cast<KTO_BIN*>(domainParams), const_cast<KTO_BIN*>(publicKey), const_cast<KTO_BIN*>(digest)};
    } else if (signAlgId < 1 || signAlgId > 6) {
      return -1;
    }
    return KTO_CSP_VerifySignature(signature, digest, publicKey, signAlgId, &record) ? -3 : 0;
  });
}
