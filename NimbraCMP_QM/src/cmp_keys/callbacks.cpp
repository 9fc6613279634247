/*
 * Signs, decrypts and generates keys on a Windows CSP or a PKCS#11 token when the toolkit calls
 * back during an exchange. Signing and decryption receive no key handle, at most a selector: they
 * read the handles from the process-wide state of Keys(), which must therefore be filled before
 * the toolkit runs. Key-pair generation writes its new handles back into that state for later
 * callbacks. Token numbers are byte-reversed before they reach the toolkit's encoders.
 */
#include "cmp_keys/callbacks.h"

#include <oskel/crypto.h>
#include <plat/secure.h>

#include <cstring>

#include "cmp_keys/key_state.h"
#include "cmp_ops/frame.h"

namespace nimbra::cmp {
namespace {

// Frees a toolkit buffer (wiped first) on every way out.
struct ToolkitBytes {
  // Set p to null once the buffer has been handed on; otherwise the destructor wipes and frees
  // memory that now belongs to a KTO_BIN.
  unsigned char* p = nullptr;
  int n = 0;
  ~ToolkitBytes() {
    if (p) {
      plat::Wipe(p, n > 0 ? static_cast<size_t>(n) : 0);
      KTO_free(p);
    }
  }
};

// Hands a toolkit buffer to a KTO_BIN (which must be empty).
void Adopt(KTO_BIN* out, unsigned char* p, int n) {
  // Ownership moves without a copy, and the old data pointer is overwritten, not freed, so callers
  // reset the KTO_BIN first.
  out->data = p;
  out->length = static_cast<uint32_t>(n > 0 ? n : 0);
}

// The CSP digest of a toolkit signature code; 0 for codes a CSP cannot sign with.
int CspDigest(int code) {
  // Codes 1 and 5 share digest 3. Zero doubles as the refusal, so no usable code may map to it.
  switch (code) {
    case 1: case 5: return 3;
    case 6: return 4;
    case 7: return 6;
    case 8: return 7;
    case 9: return 8;
    default: return 0;
  }
}

int TokenMechanism(int code) {
  // Codes 6 and 5 give 22 and 21, the two mechanisms signPKCS11_callback treats as KCDSA; code 1
  // reaches 3 through the default.
  switch (code) {
    case 6: return 22;
    case 5: return 21;
    case 7: return 4;
    case 8: return 5;
    case 9: return 6;
    default: return 3;
  }
}

// Deletes both new key objects and closes the session (a failed key-pair step).
void DropPair(unsigned long pub, unsigned long priv) {
  KeyState& k = Keys();
  // Local code and text keep the cleanup calls from overwriting the error the caller is about to
  // return.
  int code = 0;
  char text[kErrTextSize] = {};
  if (pub) ZRQV_DeleteKeyFromPKCS11(k.token, pub, nullptr, 0, nullptr, &code, text);
  if (priv) ZRQV_DeleteKeyFromPKCS11(k.token, priv, nullptr, 0, nullptr, &code, text);
  ZRQV_ClosePKCS11(k.token, &code, text);
}

}  // namespace

int ReverseBytes(const unsigned char* source, int length, unsigned char** out, int* outLength) {
  if (!out || !outLength) return -1;
  *outLength = length;
  // On -1, *out is untouched although *outLength is already set, so a ToolkitBytes that started
  // empty still frees nothing.
  if (!source || length <= 0) return -1;
  auto* p = static_cast<unsigned char*>(KTO_calloc(static_cast<size_t>(length), 1));
  if (!p) return -1;
  for (int i = 0; i < length; ++i) p[i] = source[length - 1 - i];
  *out = p;
  return 0;
}

int signCSP_callback(KTO_BIN* signature, KTO_BIN* data, int signatureCode, int keySelector) {
  // The output is emptied before any check, so a refused call cannot leave an earlier signature in
  // it.
  if (signature) KTO_BIN_Reset(signature);
  if (!signature || !data) return kErrBadInput;
  // Codes other than the toolkit's six would sign under a digest nobody asked for.
  int digest = CspDigest(signatureCode);
  if (!digest) return kErrBadInput;
  KeyState& k = Keys();
  // Selector 2 means the old provider, recorded by MakeCspKeys for a key update; any other value
  // uses the new signing provider.
  HCRYPTPROV provider = keySelector == 2 ? k.oldProvider : k.signProvider;
  return CSP_HashNSign(provider, digest, signature, data);
}

int signPKCS11_callback(KTO_BIN* signature, KTO_BIN* data, int signatureCode, int keySelector) {
  if (signature) KTO_BIN_Reset(signature);
  if (!signature || !data) return kErrBadInput;
  KeyState& k = Keys();
  if (!k.token) return kErrBadInput;
  bool old = keySelector == 2;
  unsigned long pub = old ? k.oldPub : k.signPub, priv = old ? k.oldPriv : k.signPriv;
  // The signing call takes only the private handle, so the public one travels in the token
  // context.
  k.token->hPubKey = pub;
  int mechanism = TokenMechanism(signatureCode);
  tarvok::OwnedBin params;
  bool kcdsa = mechanism == 21 || mechanism == 22;
  if (kcdsa && !k.domainParams.empty()) params.Set(k.domainParams.view());
  ToolkitBytes sig;
  int code = 0;
  char text[kErrTextSize] = {};
  int rc = ZRQV_SignDataFromPKCS11(k.token, priv, nullptr, 0, 0, params.empty() ? nullptr : params.get(),
                                   mechanism, data->data, static_cast<int>(data->length), &sig.p, &sig.n,
                                   &code, text);
  if (rc == 0) {
    Adopt(signature, sig.p, sig.n);
    sig.p = nullptr;
  }
  return rc;
}

int decryptCSP_callback(KTO_BIN* plain, KTO_BIN* cipher) {
  if (!plain || !cipher || !cipher->data || cipher->length == 0) return kErrBadInput;
  // CryptoAPI takes the cipher text least significant byte first.
  ToolkitBytes reversed;
  if (CSP_InvertSignature(cipher->data, static_cast<int>(cipher->length), &reversed.p, &reversed.n) != 0)
    return -1;
  unsigned char* out = nullptr;
  int outLength = 0;
  if (!CSP_CryptDecrypt(Keys().kmKey, 0, TRUE, 0, reversed.p, reversed.n, &out, &outLength)) return -1;
  // Plain is replaced only after decryption succeeded, so a failure leaves its former contents.
  KTO_BIN_Reset(plain);
  Adopt(plain, out, outLength);
  return 0;
}

int decryptPKCS11_callback(KTO_BIN* plain, KTO_BIN* cipher) {
  if (!plain || !cipher || !cipher->data) return kErrBadInput;
  KeyState& k = Keys();
  unsigned char* out = nullptr;
  int outLength = 0, code = 0;
  char text[kErrTextSize] = {};
  // The cipher text goes to the token in the order it arrived, without the reversal the CSP path
  // needs.
  int rc = ZRQV_DecryptWithPrivateKeyFromPKCS11(k.token, k.kmPriv, nullptr, 0, 0, cipher->data,
                                                static_cast<int>(cipher->length), &out, &outLength, &code, text);
  if (rc == 0) {
    KTO_BIN_Reset(plain);
    Adopt(plain, out, outLength);
  }
  return rc;
}

int EncodeTokenPublicKey(int keyAlgorithm, unsigned long publicHandle, int keyBits, KTO_BIN* out, int* errCode,
                         char* errMsg) {
  KeyState& k = Keys();
  ToolkitBytes modulus, exponent, value;
  int bits = 0;
  int rc = ZRQV_ExportPubKeyFromPKCS11(k.token, keyAlgorithm, publicHandle, &modulus.p, &modulus.n, &exponent.p,
                                       &exponent.n, &bits, &value.p, &value.n, errCode, errMsg);
  if (rc != 0) return rc;
  if (keyAlgorithm == kAlgKcdsa) {
    ToolkitBytes y;
    // The encoder reads bits/8 bytes: a value of any other length is padded
    // to it (a token may drop leading zero bytes), one past 256 refused.
    if (value.n > 256 || ReverseBytes(value.p, value.n, &y.p, &y.n) != 0) return kErrBadInput;
    // A 127-byte value selects 1024 bits and gets one zero byte to reach 128. The zeros go at the
    // end because the reversed value has its most significant byte last.
    const int bits = value.n > 128 ? 2048 : 1024;
    plat::SecureBytes padded(y.p, y.p + y.n);
    padded.resize(static_cast<size_t>(bits / 8), 0);
    return KTO_GetPubKey_KCDSA(bits, kKeyBitsBefore, padded.data(), out);
  }
  // The encoder's exponent is a 32-bit field: a longer one cannot be represented.
  if (exponent.n <= 0 || exponent.n > 4) return kErrBadInput;
  ToolkitBytes n, e;
  if (ReverseBytes(modulus.p, modulus.n, &n.p, &n.n) != 0 || ReverseBytes(exponent.p, exponent.n, &e.p, &e.n) != 0)
    return kErrBadInput;
  uint32_t exp = 0;
  // After the reversal the top byte is last, so the loop runs downwards: 01 00 01 gives 0x010001,
  // which is 65537.
  for (int i = e.n - 1; i >= 0; --i) exp = (exp << 8) | e.p[i];
  return KTO_GetPubKey_PKCS1(static_cast<int>(exp), modulus.n * 8, keyBits, n.p, out);
}

int genKeyPairPKCS11_callback(void* context, KTO_BIN* publicKey, KTO_BIN* domainParams, KTO_BIN* keyId,
                              void* publicHandle, void* privateHandle, int caKeyAlgorithm, int sizeCode,
                              KTO_CMP_KEY_PARAM* list, int keyAlgorithm, KTO_BIN* caDomainParams, void*,
                              int signingKey) {
  if (!context || !publicKey || !keyId || !publicHandle || !privateHandle || !list) return kErrBadInput;
  int bits = sizeCode == KTO_CMP_SIZE_PROFILE ? (caKeyAlgorithm == kAlgRsa ? 2048 : 1024) : sizeCode;
  KeyState& k = Keys();
  // Clearing the handles first means a failed generation leaves zeros, not the handles of an
  // earlier pair.
  if (signingKey == 1)
    k.signPub = k.signPriv = k.oldPub = k.oldPriv = 0;
  else
    k.kmPub = k.kmPriv = 0;
  if (keyAlgorithm != kAlgRsa && keyAlgorithm != kAlgKcdsa) return kErrKeyType;
  if (keyAlgorithm == kAlgKcdsa) {
    if (!domainParams) return kErrBadInput;
    const KTO_BIN* source = nullptr;
    if (caKeyAlgorithm == kAlgKcdsa) {
      source = caDomainParams;
    } else {
      // Up to four entries are read, so the list must hold four unless one of kind 5 comes sooner.
      for (int i = 0; i < 4 && !source; ++i)
        if (list[i].kind == 5) source = list[i].value;
    }
    // Without a kind-5 entry the parameters have no source: refused.
    if (!source) return kErrBadInput;
    if (int rc = KTO_BIN_Copy(domainParams, source)) return rc;
  }
  bool kcdsaSign = keyAlgorithm == kAlgKcdsa && signingKey == 1;
  unsigned long pub = 0, priv = 0;
  unsigned char* id = nullptr;
  int idLength = 0, code = 0;
  char text[kErrTextSize] = {};
  int rc = ZRQV_GenKeyPairFromPKCS11(k.token, keyAlgorithm, signingKey == 1 ? kUsageSign : kUsageKm, bits,
                                     kcdsaSign ? domainParams->data : nullptr,
                                     kcdsaSign ? static_cast<int>(domainParams->length) : 0, &pub, &priv, &id,
                                     &idLength, &code, text);
  if (rc != 0) {
    DropPair(pub, priv);
    return code ? code : rc;
  }
  KTO_BIN_Reset(keyId);
  Adopt(keyId, id, idLength);
  rc = EncodeTokenPublicKey(keyAlgorithm, pub, bits, publicKey, &code, text);
  if (rc != 0) {
    DropPair(pub, priv);
    // The code can still be 0 when the encoding refused the key, for example over a five-byte
    // exponent; rc then carries kErrBadInput.
    return code ? code : rc;
  }
  if (keyAlgorithm == kAlgKcdsa) k.domainParams.Set(std::span<const uint8_t>(domainParams->data, domainParams->length));
  // The handles are published only after the encoding succeeded, so the state never names a key
  // that DropPair has deleted.
  if (signingKey == 1) {
    k.signPub = pub;
    k.signPriv = priv;
  } else {
    k.kmPub = pub;
    k.kmPriv = priv;
  }
  return 0;
}

}  // namespace nimbra::cmp
