// PKCS #12 family: decoding of password-protected certificate and key files.
// OpenSSL reads the structures and runs the ciphers; the checks that make a
// file from outside safe to open are ours and come first: the nesting of the
// outer BER is bounded, every iteration count is bounded before any key is
// derived, and the MAC is compared in constant time.
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/mem.h>
#include <tarvok/pkc.h>
#include <tarvok/pkcs12.h>
#include <tarvok/pkcs8.h>
#include <tarvok/sign.h>
#include <plat/bytes.h>
#include <plat/guard.h>
#include <plat/secure.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/owners.h"

namespace tarvok::pkcs12 {

constexpr size_t kMaxFile = 1 << 20;
constexpr int kMaxDepth = 24;
constexpr long kMaxIterations = 1000000;

// Walks the BER of one element (and all it contains) without building
// anything: false when it runs past the end, nests deeper than kMaxDepth or
// uses a length form we do not read.
bool ScanElement(plat::ByteReader& r, int depth) {
  if (depth > kMaxDepth) return false;
  uint8_t id = 0;
  if (!r.U8(id)) return false;
  if ((id & 0x1f) == 0x1f) {  // high tag number: at most four more octets
    uint8_t b = 0x80;
    for (int i = 0; (b & 0x80) != 0; ++i) {
      if (i == 4 || !r.U8(b)) return false;
    }
  }
  const bool constructed = (id & 0x20) != 0;
  uint8_t first = 0;
  if (!r.U8(first)) return false;
  if (first == 0x80) {  // indefinite: constructed only, children up to 00 00
    if (!constructed) return false;
    for (;;) {
      plat::ByteView rest = r.rest();
      if (rest.size() >= 2 && rest[0] == 0 && rest[1] == 0) return r.Skip(2);
      if (!ScanElement(r, depth + 1)) return false;
    }
  }
  size_t length = first;
  if (first & 0x80) {
    const int n = first & 0x7f;
    if (n == 0 || n > 4) return false;
    length = 0;
    for (int i = 0; i < n; ++i) {
      uint8_t b = 0;
      if (!r.U8(b)) return false;
      length = (length << 8) | b;
    }
  }
  plat::ByteView content;
  if (!r.Bytes(length, content)) return false;
  if (!constructed) return true;
  plat::ByteReader inner(content);
  while (!inner.empty()) {
    if (!ScanElement(inner, depth + 1)) return false;
  }
  return true;
}

bool ScanBer(plat::ByteView b) {
  plat::ByteReader r(b);
  return ScanElement(r, 0) && r.empty();
}

namespace {


struct Password {
  const char* text;
  int length;
};

int CheckCount(const ASN1_INTEGER* iter) {
  if (!iter) return 0;  // absent: one iteration
  long n = ASN1_INTEGER_get(iter);
  if (n < 1) return KTO_PKCS12_ERR_ALGORITHM;
  return n > kMaxIterations ? KTO_PKCS12_ERR_ITERATIONS : 0;
}

// The password-based scheme of a safe or a shrouded key, refused before any
// key derivation when it is unknown or asks for too many iterations.
int CheckScheme(const X509_ALGOR* alg) {
  const ASN1_OBJECT* oid = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&oid, &ptype, &pval, alg);
  if (ptype != V_ASN1_SEQUENCE || !pval) return KTO_PKCS12_ERR_ALGORITHM;
  const auto* param = static_cast<const ASN1_STRING*>(pval);
  ASN1_TYPE wrapped{};
  wrapped.type = V_ASN1_SEQUENCE;
  wrapped.value.sequence = const_cast<ASN1_STRING*>(param);
  const int nid = OBJ_obj2nid(oid);
  if (nid == NID_pbes2) {
    Pbe2Param pbe2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), &wrapped)));
    if (!pbe2 || !pbe2->keyfunc || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2 ||
        !pbe2->keyfunc->parameter || pbe2->keyfunc->parameter->type != V_ASN1_SEQUENCE)
      return KTO_PKCS12_ERR_ALGORITHM;
    Pbkdf2Param kdf(static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    if (!kdf) return KTO_PKCS12_ERR_ALGORITHM;
    return CheckCount(kdf->iter);
  }
  switch (nid) {
    case NID_pbe_WithSHA1And128BitRC4:
    case NID_pbe_WithSHA1And40BitRC4:
    case NID_pbe_WithSHA1And3_Key_TripleDES_CBC:
    case NID_pbe_WithSHA1And2_Key_TripleDES_CBC:
    case NID_pbe_WithSHA1And128BitRC2_CBC:
    case NID_pbe_WithSHA1And40BitRC2_CBC:
    case NID_pbeWithSHA1AndDES_CBC:
    case NID_pbeWithMD5AndDES_CBC:
    case NID_pbeWithSHA1AndRC2_CBC:
    case NID_pbeWithMD5AndRC2_CBC:
      break;
    default:
      return KTO_PKCS12_ERR_ALGORITHM;
  }
  PbeParam pbe(
      static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), &wrapped)));
  if (!pbe) return KTO_PKCS12_ERR_ALGORITHM;
  return CheckCount(pbe->iter);
}

int CheckMac(PKCS12* p12, Password pw) {
  if (!PKCS12_mac_present(p12)) return 0;  // nothing to check: decryption tells a wrong password
  const ASN1_OCTET_STRING* expected = nullptr;
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* salt = nullptr;
  const ASN1_INTEGER* iter = nullptr;
  PKCS12_get0_mac(&expected, &alg, &salt, &iter, p12);
  if (int rc = CheckCount(iter); rc != 0) return rc;
  if (!expected) return KTO_PKCS12_ERR_DECODE;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!PKCS12_gen_mac(p12, pw.text, pw.length, mac, &length)) return KTO_PKCS12_ERR_ALGORITHM;
  const bool same = static_cast<unsigned int>(ASN1_STRING_length(expected)) == length &&
                    CRYPTO_memcmp(mac, ASN1_STRING_get0_data(expected), length) == 0;
  OPENSSL_cleanse(mac, sizeof mac);
  return same ? 0 : KTO_PKCS12_ERR_PASSWORD;
}

struct Item {
  plat::SecureBytes der;
  std::vector<uint8_t> keyId;
};

std::vector<uint8_t> LocalKeyId(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* t = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  if (!t || t->type != V_ASN1_OCTET_STRING) return {};
  const ASN1_OCTET_STRING* s = t->value.octet_string;
  const unsigned char* d = ASN1_STRING_get0_data(s);
  return std::vector<uint8_t>(d, d + ASN1_STRING_length(s));
}

// Plain PrivateKeyInfo DER in a wiping buffer.
bool KeyDer(const PKCS8_PRIV_KEY_INFO* p8, plat::SecureBytes& out) {
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  if (n <= 0) return false;
  out.assign(der, der + n);
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return true;
}

int CollectBags(const STACK_OF(PKCS12_SAFEBAG) * bags, Password pw, std::vector<Item>& keys,
                std::vector<Item>& certs, int depth) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag: {
        Item k;
        if (!KeyDer(PKCS12_SAFEBAG_get0_p8inf(bag), k.der)) return KTO_PKCS12_ERR_CONTENT;
        k.keyId = LocalKeyId(bag);
        keys.push_back(std::move(k));
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        const X509_ALGOR* alg = nullptr;
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        if (!alg) return KTO_PKCS12_ERR_CONTENT;
        if (int rc = CheckScheme(alg); rc != 0) return rc;
        P8Info p8(PKCS12_decrypt_skey(bag, pw.text, pw.length));
        if (!p8) return KTO_PKCS12_ERR_PASSWORD;
        Item k;
        if (!KeyDer(p8.get(), k.der)) return KTO_PKCS12_ERR_CONTENT;
        k.keyId = LocalKeyId(bag);
        keys.push_back(std::move(k));
        break;
      }
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        X509Ptr x(PKCS12_SAFEBAG_get1_cert(bag));
        unsigned char* der = nullptr;
        const int n = x ? i2d_X509(x.get(), &der) : 0;
        if (n <= 0) return KTO_PKCS12_ERR_CONTENT;
        Item c;
        c.der.assign(der, der + n);
        OPENSSL_free(der);
        c.keyId = LocalKeyId(bag);
        certs.push_back(std::move(c));
        break;
      }
      case NID_safeContentsBag:
        if (depth >= 2) return KTO_PKCS12_ERR_CONTENT;
        if (int rc = CollectBags(PKCS12_SAFEBAG_get0_safes(bag), pw, keys, certs, depth + 1); rc != 0) return rc;
        break;
      default:
        break;  // CRLs, secrets and other bags are not ours
    }
  }
  return 0;
}

// Whether the certificate carries the key's public half: a signature the key
// makes verifies under the certificate's key. The toolkit's own signing is
// used, which wipes what it decodes (OpenSSL's key decoding does not), and
// knows the KCDSA keys OpenSSL does not.
bool SamePublicKey(const Item& key, const Item& cert) {
  KTO_BIN keyDer{static_cast<uint32_t>(key.der.size()), const_cast<uint8_t*>(key.der.data())};
  KTO_BIN certDer{static_cast<uint32_t>(cert.der.size()), const_cast<uint8_t*>(cert.der.data())};
  KTO_ENC_PRIVKEY_INFO info{};
  tarvok::OwnedBin publicKey, params, signature;
  int kind = 0;
  bool same = false;
  // 32 bytes: a SHA-256 digest's length, which the RSA signature takes as its input.
  static const unsigned char kProbe[] = "a key belongs to its certificate";
  static_assert(sizeof kProbe == 33);
  KTO_BIN probe{32, const_cast<unsigned char*>(kProbe)};
  if (KTO_PKCS8_DecodePrivKeyInfo(&info, &keyDer) == 0 && info.privateKey &&
      KTO_PKC_GetPubKeyInfo(&certDer, publicKey.get(), params.get(), &kind) == 0 && kind == info.keyKind) {
    if (kind == KTO_KEY_RSA) {
      same = KTO_CSP_ComputeSignature(signature.get(), &probe, info.privateKey, KTO_SIGN_RSA_SHA256, nullptr) == 0 &&
             KTO_CSP_VerifySignature(signature.get(), &probe, publicKey.get(), KTO_SIGN_RSA_SHA256, nullptr) == 0;
    } else if (kind == KTO_KEY_KCDSA) {
      KTO_KCDSA_PARAM record{params.empty() && info.keyParams ? info.keyParams : params.get(), publicKey.get(),
                             nullptr};
      same = KTO_CSP_ComputeSignature(signature.get(), &probe, info.privateKey, KTO_SIGN_KCDSA_SHA256, &record) == 0 &&
             KTO_CSP_VerifySignature(signature.get(), &probe, publicKey.get(), KTO_SIGN_KCDSA_SHA256, &record) == 0;
    }
  }
  KTO_PKCS8_ResetEncPrivKeyInfo(&info);
  return same;
}

// The certificate of a key is one that carries its public key; of several
// such, the one with its localKeyId. A label is only text the file's maker
// chose: a key labelled as another certificate is not that certificate's.
const Item* CertificateOf(const Item& key, const std::vector<Item>& certs) {
  const Item* holder = nullptr;
  for (const Item& c : certs) {
    if (!SamePublicKey(key, c)) continue;
    if (!key.keyId.empty() && c.keyId == key.keyId) return &c;
    if (!holder) holder = &c;
  }
  return holder;
}

bool SetBin(KTO_BIN& bin, std::span<const uint8_t> v) {
  return KTO_BIN_Set(&bin, v.data(), static_cast<uint32_t>(v.size())) == 0;
}

int Decode(KTO_PKCS12_BAG& chain, plat::ByteView pfx, Password pw) {
  if (pfx.empty() || pfx.size() > kMaxFile || !ScanBer(pfx)) return KTO_PKCS12_ERR_DECODE;
  const unsigned char* p = pfx.data();
  P12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(pfx.size())));
  if (!p12) return KTO_PKCS12_ERR_DECODE;
  if (int rc = CheckMac(p12.get(), pw); rc != 0) return rc;
  Pkcs7Stack safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return KTO_PKCS12_ERR_CONTENT;
  std::vector<Item> keys, certs;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    SafeBagStack bags;
    const int nid = OBJ_obj2nid(p7->type);
    if (nid == NID_pkcs7_data) {
      bags.reset(PKCS12_unpack_p7data(p7));
    } else if (nid == NID_pkcs7_encrypted) {
      if (!p7->d.encrypted || !p7->d.encrypted->enc_data || !p7->d.encrypted->enc_data->algorithm)
        return KTO_PKCS12_ERR_CONTENT;
      if (int rc = CheckScheme(p7->d.encrypted->enc_data->algorithm); rc != 0) return rc;
      bags.reset(PKCS12_unpack_p7encdata(p7, pw.text, pw.length));
      if (!bags) return KTO_PKCS12_ERR_PASSWORD;
    } else {
      continue;  // enveloped (public-key) safes are not read
    }
    if (!bags) return KTO_PKCS12_ERR_CONTENT;
    if (int rc = CollectBags(bags.get(), pw, keys, certs, 0); rc != 0) return rc;
  }

  KTO_PKCS12_BAG* tail = nullptr;
  for (const Item& key : keys) {
    const Item* cert = CertificateOf(key, certs);
    if (!cert) continue;
    KTO_PKCS12_BAG* node = &chain;
    if (tail) {
      node = static_cast<KTO_PKCS12_BAG*>(KTO_calloc(1, sizeof(KTO_PKCS12_BAG)));
      if (!node) return KTO_PKCS12_ERR_MEMORY;
      tail->next = node;
    }
    tail = node;
    if (!SetBin(node->privateKey, key.der) || !SetBin(node->certificate, cert->der)) return KTO_PKCS12_ERR_MEMORY;
  }
  return tail ? 0 : KTO_PKCS12_ERR_NO_PAIR;
}

}  // namespace
}  // namespace tarvok::pkcs12

KTO_API void KTO_PKCS12_ResetParam(KTO_PKCS12_BAG* chain) {
  if (!chain) return;
  KTO_PKCS12_BAG* next = chain->next;
  KTO_BIN_Reset(&chain->privateKey);
  KTO_BIN_Reset(&chain->certificate);
  chain->next = nullptr;
  while (next) {
    KTO_PKCS12_BAG* after = next->next;
    KTO_BIN_Reset(&next->privateKey);
    KTO_BIN_Reset(&next->certificate);
    KTO_free(next);
    next = after;
  }
}

KTO_API int KTO_PKCS12_DecodePFXEx(KTO_PKCS12_BAG* chain, const KTO_BIN* pfx, const KTO_BIN* password,
                                   const void* reserved1, const void* reserved2, const void* reserved3,
                                   const void* reserved4, const void* reserved5) {
  return plat::Guarded(KTO_PKCS12_ERR_MEMORY, [&] {
    if (!chain || !pfx || !pfx->data || !password || reserved1 || reserved2 || reserved3 || reserved4 || reserved5)
      return KTO_PKCS12_ERR_ARGUMENT;
    std::memset(chain, 0, sizeof *chain);
    // The password as OpenSSL reads it: text and length (it may hold no NUL).
    plat::SecureBytes text(password->data ? password->data : nullptr,
                           password->data ? password->data + password->length : nullptr);
    text.push_back(0);
    const tarvok::pkcs12::Password pw{reinterpret_cast<const char*>(text.data()),
                                      static_cast<int>(password->length)};
    int rc = tarvok::pkcs12::Decode(*chain, plat::ByteView(pfx->data, pfx->length), pw);
    if (rc != 0) KTO_PKCS12_ResetParam(chain);
    return rc;
  });
}

KTO_API const char* KTO_PKCS12_GetErrorReason(int code, int) {
  switch (code) {
    case KTO_PKCS12_ERR_ARGUMENT: return "Invalid Input";
    case KTO_PKCS12_ERR_MEMORY: return "Failed to Allocate Memory";
    case KTO_PKCS12_ERR_DECODE: return "Failed to decode PFX";
    case KTO_PKCS12_ERR_ITERATIONS: return "Iteration count too large";
    case KTO_PKCS12_ERR_ALGORITHM: return "Unsupported algorithm";
    case KTO_PKCS12_ERR_CONTENT: return "Failed to decode SafeContents";
    case KTO_PKCS12_ERR_PASSWORD: return "Invalid password";
    case KTO_PKCS12_ERR_NO_PAIR: return "No certificate with its private key";
    case KTO_PKCS12_ERR_CERT_SIZE: return "Certificate too large";
    case KTO_PKCS12_ERR_KEY_SIZE: return "Private key too large";
    default: return "Unknown error";
  }
}
