// The identification-number envelope: the number and the VID random under a
// session key for the server's certificate, as one lower-case hex text.
#include <tarvok/asn1.h>
#include <tarvok/cipher.h>
#include <tarvok/hex.h>
#include <tarvok/mem.h>
#include <tarvok/pkc.h>
#include <tarvok/rand.h>
#include <tarvok/rsa.h>
#include <plat/guard.h>

#include <cstring>

#include "cms/cms_internal.h"
#include "envelope/envelope_internal.h"
#include "frame/frame.h"

namespace oskel::envelope {
namespace {

// The server key is 1,024 bits: the encrypted session key takes 128 bytes.
constexpr size_t kEncryptedKeyBytes = 128;
// SEED takes a 128-bit key. Seal generates this many bytes, and Open refuses a decrypted session
// key of any other length.
constexpr size_t kSessionKeyBytes = 16;

// SEED, CBC, PKCS #7 padding, zero IV: the format fixes all four.
int SessionCrypt(bool encrypt, View key, View in, KTO_BIN* out) {
  KTO_BIN keyBin{static_cast<uint32_t>(key.size()), const_cast<uint8_t*>(key.data())};
  KTO_BIN inBin{static_cast<uint32_t>(in.size()), const_cast<uint8_t*>(in.data())};
  // Zeroing the record leaves the IV unset, which gives the zero IV. Seal and Open share this
  // function, so both directions agree on it.
  KTO_CIPHER_PARAM param{};
  param.mode = KTO_MODE_CBC;
  param.padding = KTO_PAD_PKCS7;
  int rc = encrypt ? KTO_CSP_Encrypt(out, &inBin, &keyBin, KTO_CIPHER_SEED, &param)
                   : KTO_CSP_Decrypt(out, &inBin, &keyBin, KTO_CIPHER_SEED, &param);
  // Clears whatever a failed call left in out, so callers get an empty record along with the
  // error.
  if (rc != 0) KTO_BIN_Reset(out);
  return rc;
}

// Encrypts the DER of number and random under a fresh session key, encrypts that key for the
// certificate and joins the two as hex. out is written at the very end, so a failed call leaves it
// untouched.
int Seal(const char* idn, KTO_BIN* random, KTO_BIN* serverCert, KTO_IDN_ENVELOPE* out) {
  if (!idn || !random || !serverCert || !out) return KTO_ENV_ERR_INVALID_INPUT;
  tarvok::OwnedBin sessionKey;
  if (KTO_CSP_GenerateRandom(sessionKey.get(), kSessionKeyBytes) != 0) return KTO_ENV_ERR_NO_CONTENT_KEY;
  KTO_IDNandRandom pdu{};
  // The structure borrows the caller's memory and is not released as a PDU. An empty idn is
  // encoded with length 0, and Open then falls back on its own idn argument.
  pdu.idn = KTO_BIN{static_cast<uint32_t>(std::strlen(idn)), reinterpret_cast<unsigned char*>(const_cast<char*>(idn))};
  pdu.random = *random;
  tarvok::OwnedBin der, sealed;
  if (KTO_ASN_EncodePDU(der.get(), &pdu, KTO_PDU_IDN_RANDOM) != 0) return KTO_ENV_ERR_IDN_CODING;
  if (SessionCrypt(true, sessionKey.view(), der.view(), sealed.get()) != 0) return KTO_ENV_ERR_ENCRYPT;
  cms::Cert cert;
  if (cms::LoadCert(ViewOf(serverCert), cert) != 0 || cert.keyKind != KTO_KEY_RSA) return KTO_ENV_ERR_SERVER_CERT;
  KTO_BIN pub{static_cast<uint32_t>(cert.publicKey.size()), cert.publicKey.data()};
  tarvok::OwnedBin encryptedKey;
  if (KTO_CSP_PublicEncrypt(encryptedKey.get(), sessionKey.get(), &pub, KTO_RSA_SCHEME_PKCS1, nullptr) != 0)
    return KTO_ENV_ERR_SESSION_KEY_ENCRYPT;
  // The opening side takes exactly the first 128 bytes as the encrypted
  // session key: an envelope for any other key size opens nowhere, so the
  // server's certificate is not one this envelope can be made for.
  if (encryptedKey.view().size() != kEncryptedKeyBytes) return KTO_ENV_ERR_SERVER_CERT;
  // The encrypted key comes first at its fixed length, so no length field is needed. A 40-byte DER
  // is padded to 48 bytes, which gives 128 + 48 = 176 bytes and 352 hex characters.
  Bytes whole(encryptedKey.view().begin(), encryptedKey.view().end());
  whole.insert(whole.end(), sealed.view().begin(), sealed.view().end());
  char* text = nullptr;
  if (KTO_BinToHex(&text, whole.data(), static_cast<uint32_t>(whole.size())) != 0) return KTO_ENV_ERR_MEMORY;
  out->length = static_cast<int32_t>(std::strlen(text));
  // The text now belongs to the caller; the length beside it leaves out the terminating zero.
  out->text = text;
  return 0;
}

// Reverses Seal, then computes the VID from the number and the random found inside. The VID is
// returned and not compared with anything. Null output pointers are accepted, but the VID is
// computed regardless and its errors still end the call.
int Open(const KTO_IDN_ENVELOPE* in, KTO_BIN* privateKey, char** idnOut, KTO_BIN* vidOut, const char* idn,
         KTO_BIN** randomOut) {
  if (!in || !in->text || in->length <= 0) return KTO_ENV_ERR_NO_ENVELOPE;
  if (!Given(privateKey)) return KTO_ENV_ERR_INVALID_INPUT;
  tarvok::OwnedBin bytes;
  KTO_BIN hex{static_cast<uint32_t>(in->length), reinterpret_cast<unsigned char*>(in->text)};
  // 256 hex characters hold the encrypted key alone and are refused, as nothing would be left to
  // decrypt.
  if (KTO_StrToBin(bytes.get(), &hex) != 0 || bytes.view().size() <= kEncryptedKeyBytes)
    return KTO_ENV_ERR_SHORT_ENVELOPE;
  View all = bytes.view();
  KTO_BIN encryptedKey{kEncryptedKeyBytes, const_cast<uint8_t*>(all.data())};
  tarvok::OwnedBin sessionKey, der;
  if (KTO_CSP_PrivateDecrypt(sessionKey.get(), &encryptedKey, privateKey, KTO_RSA_SCHEME_PKCS1, nullptr) != 0 ||
      sessionKey.view().size() != kSessionKeyBytes)
    return KTO_ENV_ERR_SESSION_KEY_DECRYPT;
  if (SessionCrypt(false, sessionKey.view(), all.subspan(kEncryptedKeyBytes), der.get()) != 0)
    return KTO_ENV_ERR_DECRYPT;
  Pdu<KTO_PDU_IDN_RANDOM, KTO_IDNandRandom> pdu;
  if (pdu.Decode(der.view()) != 0) return KTO_ENV_ERR_IDN_CODING;
  // An envelope without a number stands for the caller's.
  plat::SecureString number;
  if (pdu.p->idn.length)
    number.assign(reinterpret_cast<const char*>(pdu.p->idn.data), pdu.p->idn.length);
  else if (idn)
    number.assign(idn);
  // The number is passed on as a C string, so a zero byte inside would cut it short: 12, a zero
  // byte and 34 would count as 12.
  if (number.find('\0') != plat::SecureString::npos) return KTO_ENV_ERR_IDN_CODING;
  tarvok::OwnedBin vid;
  int rc = KTO_PKC_ComputeVID(vid.get(), KTO_DIGEST_SHA1, number.c_str(), &pdu.p->random);
  if (rc != 0) return rc;
  char* copy = nullptr;
  // Both copies are made before any output is written, so a memory failure leaves the caller's
  // variables unchanged.
  if (idnOut && !(copy = KTO_strdup(number.c_str()))) return KTO_ENV_ERR_MEMORY;
  KTO_BIN* random = nullptr;
  if (randomOut && (!(random = KTO_BIN_New()) || KTO_BIN_Copy(random, &pdu.p->random) != 0)) {
    KTO_BIN_Free(random);
    if (copy) {
      // The copy holds the identification number, so it is overwritten before its memory is freed.
      KTO_cleanse(copy, std::strlen(copy));
      KTO_free(copy);
    }
    return KTO_ENV_ERR_MEMORY;
  }
  // No step after this point returns an error, so the outputs are set together.
  if (vidOut) {
    KTO_BIN_Reset(vidOut);
    vid.Release(vidOut);
  }
  if (idnOut) *idnOut = copy;
  if (randomOut) *randomOut = random;
  return 0;
}

}  // namespace
}  // namespace oskel::envelope

using namespace oskel::envelope;

OSKEL_API int KTO_CMS_EnvIDNandRandom(const char* idn, KTO_BIN* random, KTO_BIN* serverCert, KTO_IDN_ENVELOPE* out) {
  OSKEL_TRACE(2, "[KTO_CMS_EnvIDNandRandom] Start");
  return plat::Guarded(KTO_ENV_ERR_MEMORY, [&] { return Seal(idn, random, serverCert, out); });
}

OSKEL_API int KTO_CMS_DecIDNandRandom(const KTO_IDN_ENVELOPE* in, KTO_BIN* privateKey, char** idnOut,
                                      KTO_BIN* vidOut, const char* idn) {
  OSKEL_TRACE(2, "[KTO_CMS_DecIDNandRandom] Start");
  return plat::Guarded(KTO_ENV_ERR_MEMORY, [&] { return Open(in, privateKey, idnOut, vidOut, idn, nullptr); });
}

// On success *randomOut is a newly allocated KTO_BIN that the caller has to free. A null randomOut
// gives the behaviour of KTO_CMS_DecIDNandRandom.
OSKEL_API int KTO_CMS_DecIDNandRandomEx(const KTO_IDN_ENVELOPE* in, KTO_BIN* privateKey, char** idnOut,
                                        KTO_BIN* vidOut, const char* idn, KTO_BIN** randomOut) {
  OSKEL_TRACE(2, "[KTO_CMS_DecIDNandRandomEx] Start");
  return plat::Guarded(KTO_ENV_ERR_MEMORY, [&] { return Open(in, privateKey, idnOut, vidOut, idn, randomOut); });
}
