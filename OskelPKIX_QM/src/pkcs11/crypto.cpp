// What a key on the token does itself: signing and verifying, RSA encryption
// and decryption, random numbers, key-pair generation and public-key export.
#include <plat/guard.h>
#include <plat/secure.h>
#include <tarvok/mem.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "pkcs11/p11.h"

namespace oskel::p11 {
namespace {

// Runs key operations inside the token's session and hands the results out as toolkit buffers.
// Each exported function rejects a null context, wraps its raw pointers in spans and calls an
// internal function through plat::Guarded. That function checks its arguments, finds the key,
// starts the operation with the matching Init call and then performs it. Failures go through Fail,
// so the caller gets -1 and reads the reason from nLastError. An Init and the call that follows it
// share the session's state and must not be interleaved with another operation of the same kind.
constexpr char kGenLabel[] = "Brenmoor GenKey";
constexpr int kKeyKindKcdsa = 5;

// The mechanism of a signature id: the vendor KCDSA mechanisms, else RSA PKCS #1.
CK_MECHANISM_TYPE MechanismOf(int signAlg) {
  switch (signAlg) {
    case 22: return 0x81;
    case 21: return 0x82;
    case 27: return 0x83;
    case 28: return 0x84;
    case 29: return 0x85;
    default: return CKM_RSA_PKCS;
  }
}

// Hands a module's output to the caller as a toolkit buffer.
int Deliver(KTO_PKCS11_CTX* ctx, std::span<const uint8_t> bytes, unsigned char** out, int* outLength) {
  // The outputs are written only after the copy succeeded, so a failure here leaves the caller's
  // pointer and length as they were.
  unsigned char* copy = ToolkitCopy(bytes);
  if (!copy) return Fail(ctx, KTO_PKCS11_ERR_MEMORY);
  *out = copy;
  *outLength = static_cast<int>(bytes.size());
  return 0;
}

// A two-round single-part operation (sign, encrypt): the first round asks the
// length, the second fills a buffer of that length. The module's answers are
// checked: a length of 0 or beyond reason, or a second answer longer than
// the buffer, is refused.
template <class Op>
int TwoRound(KTO_PKCS11_CTX* ctx, Op op, unsigned char** out, int* outLength) {
  CK_ULONG len = 0;
  // Asking for the length with a null buffer does not end a PKCS#11 operation, which is why one
  // Init call covers both rounds.
  CK_RV rv = op(static_cast<CK_BYTE*>(nullptr), &len);
  if (rv != CKR_OK) return Fail(ctx, static_cast<long>(rv));
  if (len == 0 || len > kMaxModuleLength) return Fail(ctx, CKR_GENERAL_ERROR);
  plat::SecureBytes buf(len);
  // The variable goes in as the room available and comes back as the bytes written. The first
  // answer may be an upper bound, so a smaller second one is fine: 256 asked and 250 written
  // delivers 250 bytes.
  CK_ULONG got = len;
  rv = op(buf.data(), &got);
  if (rv != CKR_OK) return Fail(ctx, static_cast<long>(rv));
  if (got > len) return Fail(ctx, CKR_GENERAL_ERROR);
  return Deliver(ctx, std::span<const uint8_t>(buf.data(), got), out, outLength);
}

// Signs data in one piece. CKM_RSA_PKCS pads but does not hash, so for RSA the caller passes the
// finished DigestInfo, not the message itself.
int Sign(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, std::span<const uint8_t> data, unsigned char** sig, int* sigLen,
         int signAlg) {
  CK_FUNCTION_LIST* f = Functions(ctx);
  if (!f || data.empty() || !sig || !sigLen) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  // A handle of 0 means the private key remembered in the context.
  if (key == 0) key = ctx->hPrivKey;
  CK_MECHANISM mech{MechanismOf(signAlg), nullptr, 0};
  CK_RV rv = Call(f->C_SignInit, ctx->hSession, &mech, key);
  if (rv != CKR_OK) return Fail(ctx, static_cast<long>(rv));
  auto op = [&](CK_BYTE* o, CK_ULONG* n) {
    // The PKCS#11 prototypes take non-const input pointers, hence the cast.
    return Call(f->C_Sign, ctx->hSession, const_cast<CK_BYTE*>(data.data()), static_cast<CK_ULONG>(data.size()), o, n);
  };
  return TwoRound(ctx, op, sig, sigLen);
}

// Returns 0 only when the module accepts the signature. A wrong signature and a technical failure
// both give -1, and nLastError holds the module's code that tells them apart. The data must be in
// the form that was given to Sign, under the same signature id.
int Verify(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, std::span<const uint8_t> data, std::span<const uint8_t> sig,
           int signAlg) {
  CK_FUNCTION_LIST* f = Functions(ctx);
  if (!f || data.empty() || sig.empty()) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  if (key == 0) key = ctx->hPubKey;
  CK_MECHANISM mech{MechanismOf(signAlg), nullptr, 0};
  CK_RV rv = Call(f->C_VerifyInit, ctx->hSession, &mech, key);
  if (rv != CKR_OK) return Fail(ctx, static_cast<long>(rv));
  rv = Call(f->C_Verify, ctx->hSession, const_cast<CK_BYTE*>(data.data()), static_cast<CK_ULONG>(data.size()),
            const_cast<CK_BYTE*>(sig.data()), static_cast<CK_ULONG>(sig.size()));
  return rv == CKR_OK ? 0 : Fail(ctx, static_cast<long>(rv));
}

// The key given, else the key of class whose CKA_ID is the identifier.
int ResolveKey(KTO_PKCS11_CTX* ctx, CK_OBJECT_CLASS cls, CK_OBJECT_HANDLE& key, std::span<const uint8_t> id) {
  // A given handle wins and the identifier is then not looked at.
  if (key != 0) return 0;
  if (id.empty()) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  Template t;
  t.AddUlong(CKA_CLASS, cls);
  t.Add(CKA_ID, id);
  // FindObject reports success even when nothing matches, leaving key at 0; the next line turns
  // that into KTO_PKCS11_ERR_NO_OBJECT.
  if (long rv = FindObject(ctx, t, &key)) return Fail(ctx, rv);
  return key ? 0 : Fail(ctx, KTO_PKCS11_ERR_NO_OBJECT);
}

// The mechanism is fixed to RSA with PKCS #1 v1.5 padding, which takes at least 11 bytes of the
// block: a 2,048-bit key accepts up to 256 - 11 = 245 bytes of input.
int Encrypt(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, std::span<const uint8_t> id, std::span<const uint8_t> in,
            unsigned char** out, int* outLength) {
  CK_FUNCTION_LIST* f = Functions(ctx);
  if (!f || in.empty() || !out || !outLength) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  if (ResolveKey(ctx, CKO_PUBLIC_KEY, key, id) != 0) return -1;
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  CK_RV rv = Call(f->C_EncryptInit, ctx->hSession, &mech, key);
  if (rv != CKR_OK) return Fail(ctx, static_cast<long>(rv));
  // The output is sized by the module, so keys over 1,024 bits work.
  auto op = [&](CK_BYTE* o, CK_ULONG* n) {
    return Call(f->C_Encrypt, ctx->hSession, const_cast<CK_BYTE*>(in.data()), static_cast<CK_ULONG>(in.size()), o, n);
  };
  return TwoRound(ctx, op, out, outLength);
}

// The mirror of Encrypt, with the private key of the same identifier.
int Decrypt(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, std::span<const uint8_t> id, std::span<const uint8_t> in,
            unsigned char** out, int* outLength) {
  CK_FUNCTION_LIST* f = Functions(ctx);
  if (!f || in.empty() || !out || !outLength) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  if (ResolveKey(ctx, CKO_PRIVATE_KEY, key, id) != 0) return -1;
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  CK_RV rv = Call(f->C_DecryptInit, ctx->hSession, &mech, key);
  if (rv != CKR_OK) return Fail(ctx, static_cast<long>(rv));
  // One round is enough here: removing the padding makes the result shorter than the ciphertext,
  // so a buffer of the input's size holds it. For 256 bytes in, at most 245 come out.
  plat::SecureBytes buf(in.size());
  CK_ULONG got = static_cast<CK_ULONG>(buf.size());
  rv = Call(f->C_Decrypt, ctx->hSession, const_cast<CK_BYTE*>(in.data()), static_cast<CK_ULONG>(in.size()),
            buf.data(), &got);
  if (rv != CKR_OK) return Fail(ctx, static_cast<long>(rv));
  if (got > buf.size()) return Fail(ctx, CKR_GENERAL_ERROR);
  return Deliver(ctx, std::span<const uint8_t>(buf.data(), got), out, outLength);
}

// The result is count random bytes plus a zero byte that is not counted. The random bytes may
// contain zeros themselves, so the length must come from count, not from strlen.
int GenRandom(KTO_PKCS11_CTX* ctx, unsigned char** out, int count) {
  CK_FUNCTION_LIST* f = Functions(ctx);
  if (!f || !out || count <= 0) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  *out = nullptr;
  // The sum is made in size_t, since count + 1 in int would overflow for the largest count.
  auto* buf = static_cast<unsigned char*>(KTO_malloc(static_cast<size_t>(count) + 1));
  if (!buf) return Fail(ctx, KTO_PKCS11_ERR_MEMORY);
  CK_RV rv = Call(f->C_GenerateRandom, ctx->hSession, buf, static_cast<CK_ULONG>(count));
  if (rv != CKR_OK) {
    KTO_free(buf);
    return Fail(ctx, static_cast<long>(rv));
  }
  buf[count] = 0;
  *out = buf;
  return 0;
}

// Creates a key pair that stays on the token, both halves carrying the same label and CKA_ID. The
// bits argument matters only for RSA and params only for KCDSA. *id goes in as null or as a
// toolkit buffer, because this function may free and replace it; on success it holds the CKA_ID as
// read back from the token.
int GenKeyPair(KTO_PKCS11_CTX* ctx, int keyKind, int usage, int bits, std::span<const uint8_t> params,
               CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv, unsigned char** id, int* idLength) {
  CK_FUNCTION_LIST* f = Functions(ctx);
  if (!f || !pub || !priv || !id || !idLength) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  const bool kcdsa = keyKind == kKeyKindKcdsa;
  const CK_KEY_TYPE type = kcdsa ? KTO_CKK_KCDSA : CKK_RSA;
  CK_MECHANISM mech{kcdsa ? KTO_CKM_KCDSA_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  // Without a usable identifier from the caller, 20 random bytes are drawn as its source.
  if (!*id || *idLength < 1) {
    if (GenRandom(ctx, id, 20) != 0) return -1;
    *idLength = 20;
  }
  std::string hex = LowerHex(std::span<const uint8_t>(*id, static_cast<size_t>(*idLength)));
  // The hex text is cut to the byte count of the identifier, so CKA_ID keeps that length but
  // consists of characters. The two bytes 0A FF give "0aff", cut to "0a", which is stored as the
  // bytes 30 61.
  std::string ckaId = hex.substr(0, static_cast<size_t>(*idLength));
  // KCDSA is a signature algorithm, so its keys are signing keys whatever usage says. For RSA, 1
  // means signing and every other value means encryption and key wrapping.
  const bool signing = kcdsa || usage == 1;

  Template pubT, privT;
  pubT.AddUlong(CKA_CLASS, CKO_PUBLIC_KEY);
  pubT.AddUlong(CKA_KEY_TYPE, type);
  pubT.AddBool(CKA_TOKEN, true);
  pubT.AddText(CKA_LABEL, kGenLabel);
  pubT.AddText(CKA_ID, ckaId);
  pubT.AddBool(CKA_PRIVATE, false);
  if (signing) {
    pubT.AddBool(CKA_VERIFY, true);
    pubT.AddBool(CKA_WRAP, false);
  } else {
    pubT.AddBool(CKA_WRAP, true);
    pubT.AddBool(CKA_VERIFY, false);
  }
  if (kcdsa) {
    pubT.Add(KTO_CKA_KCDSA_PARAMS, params);
  } else {
    pubT.AddUlong(CKA_MODULUS_BITS, static_cast<CK_ULONG>(bits));
    // The usual RSA exponent 65537 as a big-endian number, the form PKCS#11 uses for big integers.
    static const uint8_t kExponent[] = {0x01, 0x00, 0x01};
    pubT.Add(CKA_PUBLIC_EXPONENT, kExponent);
    pubT.AddBool(CKA_ENCRYPT, usage != 1);
  }
  privT.AddUlong(CKA_CLASS, CKO_PRIVATE_KEY);
  privT.AddUlong(CKA_KEY_TYPE, type);
  privT.AddBool(CKA_TOKEN, true);
  privT.AddText(CKA_LABEL, kGenLabel);
  privT.AddText(CKA_ID, ckaId);
  // Sensitive keeps the key's value from being read out in plain text, and private ties its use to
  // a logged-in session.
  privT.AddBool(CKA_SENSITIVE, true);
  privT.AddBool(CKA_PRIVATE, true);
  if (signing) {
    privT.AddBool(CKA_SIGN, true);
    privT.AddBool(CKA_UNWRAP, false);
  } else {
    privT.AddBool(CKA_UNWRAP, true);
    privT.AddBool(CKA_SIGN, false);
  }
  // Mirrors the public template: the KCDSA parameters go into both halves, while the decrypt flag
  // exists only for RSA and is the counterpart of the encrypt flag.
  if (kcdsa)
    privT.Add(KTO_CKA_KCDSA_PARAMS, params);
  else
    privT.AddBool(CKA_DECRYPT, usage != 1);

  CK_RV rv = Call(f->C_GenerateKeyPair, ctx->hSession, &mech, pubT.data(), pubT.size(), privT.data(), privT.size(),
                  pub, priv);
  if (rv != CKR_OK) {
    // The identifier is released even if the caller supplied it, and the pointer is cleared so
    // that it is not freed twice.
    KTO_free(*id);
    *id = nullptr;
    return Fail(ctx, static_cast<long>(rv));
  }
  // The identifier is read back because the token has the last word on it, and later lookups by
  // CKA_ID compare against the stored bytes.
  Attrs a = MakeAttrs({CKA_ID});
  if (long r = GetAttributes(ctx, *pub, a)) return Fail(ctx, r);
  std::span<const uint8_t> tokenId = ValueOf(a, CKA_ID);
  if (tokenId.empty()) return Fail(ctx, CKR_ATTRIBUTE_TYPE_INVALID);
  std::span<const uint8_t> given(*id, static_cast<size_t>(*idLength));
  // Continuing the example, the given bytes 0A FF differ from the stored 30 61, so the caller
  // receives the stored form, which ResolveKey can find later.
  if (tokenId.size() != given.size() || memcmp(tokenId.data(), given.data(), given.size()) != 0) {
    // The copy is made before the old buffer is freed, so running out of memory leaves *id valid.
    unsigned char* copy = ToolkitCopy(tokenId);
    if (!copy) return Fail(ctx, KTO_PKCS11_ERR_MEMORY);
    KTO_free(*id);
    *id = copy;
    *idLength = static_cast<int>(tokenId.size());
  }
  return 0;
}

// Reads the attributes in one go and copies out what belongs to the key kind: modulus and exponent
// for RSA, the public value for KCDSA. The outputs of the other kind are not written. Each buffer
// handed out is the caller's to free.
int ExportPubKey(KTO_PKCS11_CTX* ctx, bool kcdsa, CK_OBJECT_HANDLE key, unsigned char** modulus, int* modulusLength,
                 unsigned char** exponent, int* exponentLength, int* bits, unsigned char** value, int* valueLength) {
  if (!Functions(ctx)) return Fail(ctx, KTO_PKCS11_ERR_INVALID_INPUT);
  Attrs a = MakeAttrs({CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE, CKA_LABEL, CKA_KEY_TYPE, CKA_ID,
                       CKA_START_DATE, CKA_END_DATE, CKA_DERIVE, CKA_LOCAL, CKA_KEY_GEN_MECHANISM, CKA_SUBJECT,
                       CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_TRUSTED});
  if (kcdsa) {
    a.push_back(Attr{KTO_CKA_KCDSA_PARAMS});
    a.push_back(Attr{CKA_VALUE});
  } else {
    a.push_back(Attr{CKA_MODULUS});
    a.push_back(Attr{CKA_MODULUS_BITS});
    a.push_back(Attr{CKA_PUBLIC_EXPONENT});
  }
  if (long rv = GetAttributes(ctx, key, a)) return Fail(ctx, rv);
  auto give = [&](std::span<const uint8_t> v, unsigned char** o, int* n) {
    // A caller that does not want a value passes null for its pointer or length; that counts as
    // success.
    if (!o || !n) return true;
    unsigned char* copy = ToolkitCopy(v);
    if (!copy) return false;
    *o = copy;
    *n = static_cast<int>(v.size());
    return true;
  };
  // A key whose values the module does not give (absent, or named with a
  // length it then does not keep) is no public key: an export without them
  // would be taken for one of 1,024 bits with no modulus.
  if (kcdsa) {
    std::span<const uint8_t> v = ValueOf(a, CKA_VALUE);
    if (v.empty()) return Fail(ctx, KTO_PKCS11_ERR_PUBLIC_KEY);
    if (!give(v, value, valueLength)) return Fail(ctx, KTO_PKCS11_ERR_MEMORY);
  } else {
    std::span<const uint8_t> m = ValueOf(a, CKA_MODULUS), e = ValueOf(a, CKA_PUBLIC_EXPONENT);
    if (m.empty() || e.empty()) return Fail(ctx, KTO_PKCS11_ERR_PUBLIC_KEY);
    if (!give(m, modulus, modulusLength) || !give(e, exponent, exponentLength)) {
      if (modulus) {
        KTO_free(*modulus);
        *modulus = nullptr;
      }
      return Fail(ctx, KTO_PKCS11_ERR_MEMORY);
    }
  }
  if (bits) {
    // The size comes from the module only for RSA and only between 1 and 65536. A stated 2048 is
    // passed on, while a missing value, 0 or 70000 gives 1024, as does any KCDSA key.
    std::optional<CK_ULONG> b = kcdsa ? std::nullopt : UlongOf(a, CKA_MODULUS_BITS);
    *bits = (b && *b > 0 && *b <= 65536) ? static_cast<int>(*b) : 1024;
  }
  return 0;
}

}  // namespace
}  // namespace oskel::p11

using namespace oskel::p11;

// The last parameter is unnamed and has no effect. Signing and verifying accept a key handle of 0
// and then use the context's own key.
OSKEL_API int KTO_PKCS11_SignData(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, const unsigned char* data, int length,
                                  unsigned char** signature, int* signatureLength, int signAlg, void*) {
  if (!ctx) return -1;
  return plat::Guarded(-1, [&] { return Sign(ctx, key, ByteSpan(data, length), signature, signatureLength, signAlg); });
}

OSKEL_API int KTO_PKCS11_VerifyData(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, const unsigned char* data, int length,
                                    const unsigned char* signature, int signatureLength, int signAlg) {
  if (!ctx) return -1;
  return plat::Guarded(
      -1, [&] { return Verify(ctx, key, ByteSpan(data, length), ByteSpan(signature, signatureLength), signAlg); });
}

// Unlike signing, a key handle of 0 here requires an identifier, as there is no fallback to the
// context's key. The unnamed int after idLength is ignored.
OSKEL_API int KTO_PKCS11_EncryptWithPublicKey(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, const unsigned char* id,
                                              int idLength, int, const unsigned char* in, int inLength,
                                              unsigned char** out, int* outLength) {
  if (!ctx) return -1;
  return plat::Guarded(
      -1, [&] { return Encrypt(ctx, key, ByteSpan(id, idLength), ByteSpan(in, inLength), out, outLength); });
}

OSKEL_API int KTO_PKCS11_DecryptWithPrivateKey(KTO_PKCS11_CTX* ctx, CK_OBJECT_HANDLE key, const unsigned char* id,
                                               int idLength, int, const unsigned char* in, int inLength,
                                               unsigned char** out, int* outLength) {
  if (!ctx) return -1;
  return plat::Guarded(
      -1, [&] { return Decrypt(ctx, key, ByteSpan(id, idLength), ByteSpan(in, inLength), out, outLength); });
}

OSKEL_API int KTO_PKCS11_GenRandom(KTO_PKCS11_CTX* ctx, unsigned char** out, int count) {
  if (!ctx) return -1;
  return plat::Guarded(-1, [&] { return GenRandom(ctx, out, count); });
}

// The id and idLength arguments work in both directions, so both must be set before the call, to
// null and 0 if the identifier is to be generated.
OSKEL_API int KTO_PKCS11_GenKeyPair(KTO_PKCS11_CTX* ctx, int keyKind, int usage, int bits, const unsigned char* params,
                                    int paramsLength, CK_OBJECT_HANDLE* pubKey, CK_OBJECT_HANDLE* privKey,
                                    unsigned char** id, int* idLength) {
  if (!ctx) return -1;
  return plat::Guarded(-1, [&] {
    return GenKeyPair(ctx, keyKind, usage, bits, ByteSpan(params, paramsLength), pubKey, privKey, id, idLength);
  });
}

OSKEL_API int KTO_PKCS11_ExportPubKey(KTO_PKCS11_CTX* ctx, int isKcdsa, CK_OBJECT_HANDLE key, unsigned char** modulus,
                                     int* modulusLength, unsigned char** exponent, int* exponentLength, int* bits,
                                     unsigned char** value, int* valueLength) {
  if (!ctx) return -1;
  return plat::Guarded(-1, [&] {
    return ExportPubKey(ctx, isKcdsa != 0, key, modulus, modulusLength, exponent, exponentLength, bits, value,
                        valueLength);
  });
}
