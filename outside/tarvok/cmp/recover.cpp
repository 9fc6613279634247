#include "cmp/recover.h"

#include <tarvok/der.h>
#include <tarvok/mem.h>

#include "cmp/frame.h"
#include "cmp/keys.h"
#include "internal/util.h"

#include <openssl/crmf.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

namespace tarvok::cmp {
namespace {

constexpr int kBodyKrr = 9, kBodyKrp = 10;
constexpr size_t kNonceBytes = 16;
// Bounds on what an answer's key derivation may ask for.
constexpr int kMaxIterations = 1000000;
constexpr size_t kMaxSalt = 64;
// Longest status text taken from an answer.
constexpr size_t kMaxStatusText = 1024;

// DER object identifiers (content octets).
const uint8_t kOidPbm[] = {0x2a, 0x86, 0x48, 0x86, 0xf6, 0x7d, 0x07, 0x42, 0x0d};          // 1.2.840.113533.7.66.13
const uint8_t kOidPbkdf2[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0c};       // 1.2.840.113549.1.5.12
const uint8_t kOidHmacSha256[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x09};         // 1.2.840.113549.2.9
const uint8_t kOidHmacSha1[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x07};           // 1.2.840.113549.2.7
const uint8_t kOidAes256Cbc[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2a};    // 2.16.840.1.101.3.4.1.42

Der Tlv(uint8_t tag, Bytes content) {
  Der out;
  der::Append(out, tag, content);
  return out;
}

bool Equal(Bytes a, Bytes b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

bool SetBin(KTO_BIN*& b, Bytes bytes) {
  b = static_cast<KTO_BIN*>(KTO_calloc(1, sizeof(KTO_BIN)));
  if (b && !set_bin(b, bytes)) {
    KTO_free(b);
    b = nullptr;
  }
  return b != nullptr;
}

// The krr: a PKIMessage with a PBM header, a CertReqMessages of one empty
// template (the CA knows the user by the reference number) and its MAC.
bool BuildRequest(const KTO_CMP_REQUEST& q, Bytes transactionId, Bytes nonce, SecureBytes& out) {
  OSSL_CRMF_PBMPARAMETER* pbmp = OSSL_CRMF_pbmp_new(nullptr, 16, NID_sha256, 500, NID_hmacWithSHA256);
  unsigned char* params = nullptr;
  int paramsLen = pbmp ? i2d_OSSL_CRMF_PBMPARAMETER(pbmp, &params) : 0;
  if (paramsLen <= 0) {
    OSSL_CRMF_PBMPARAMETER_free(pbmp);
    return false;
  }
  Der alg = Tlv(der::kOid, kOidPbm);
  alg.insert(alg.end(), params, params + paramsLen);
  OPENSSL_free(params);
  const Der emptyName = Tlv(0xA4, Tlv(der::kSequence, {}));
  const Der version = {0x02, 0x01, 0x02};
  const char* ref = q.recReferenceNumber;
  SecureBytes header(version.begin(), version.end());
  header.insert(header.end(), emptyName.begin(), emptyName.end());
  header.insert(header.end(), emptyName.begin(), emptyName.end());
  der::Append(header, 0xA1, Tlv(der::kSequence, alg));
  der::Append(header, 0xA2, Tlv(der::kOctetString, Bytes(reinterpret_cast<const uint8_t*>(ref), std::strlen(ref))));
  der::Append(header, 0xA4, Tlv(der::kOctetString, transactionId));
  der::Append(header, 0xA5, Tlv(der::kOctetString, nonce));
  // CertReqMessages { CertReqMsg { CertRequest { certReqId 0, certTemplate {} } } }
  const Der request = {0x02, 0x01, 0x00, 0x30, 0x00};
  Der body = Tlv(uint8_t(0xA0 | kBodyKrr), Tlv(der::kSequence, Tlv(der::kSequence, Tlv(der::kSequence, request))));
  SecureBytes part;
  der::Append(part, der::kSequence, header);
  part.insert(part.end(), body.begin(), body.end());
  SecureBytes protectedPart;
  der::Append(protectedPart, der::kSequence, part);
  unsigned char* mac = nullptr;
  size_t macLen = 0;
  const char* secret = q.recAuthorisationCode;
  bool ok = OSSL_CRMF_pbm_new(nullptr, nullptr, pbmp, protectedPart.data(), protectedPart.size(),
                              reinterpret_cast<const unsigned char*>(secret), std::strlen(secret), &mac,
                              &macLen) == 1;
  OSSL_CRMF_PBMPARAMETER_free(pbmp);
  if (!ok) return false;
  Der bits{0x00};
  bits.insert(bits.end(), mac, mac + macLen);
  OPENSSL_free(mac);
  der::Append(part, 0xA0, Tlv(der::kBitString, bits));
  out.clear();
  der::Append(out, der::kSequence, part);
  return true;
}

// The symmetric key of an EncryptedValue's keyAlg: PBKDF2 over the shared
// secret with the answer's salt, count and PRF (HMAC-SHA-256, or the default
// HMAC-SHA-1).
bool DeriveKey(Bytes keyAlg, const char* secret, SecureBytes& key) {
  der::Reader alg(keyAlg);
  der::Tlv oid, params, salt, count;
  if (!alg.Expect(der::kOid, oid) || !Equal(oid.content, kOidPbkdf2) || !alg.Expect(der::kSequence, params))
    return false;
  der::Reader p(params.content);
  int iterations = 0;
  if (!p.Expect(der::kOctetString, salt) || salt.content.empty() || salt.content.size() > kMaxSalt ||
      !p.Expect(der::kInteger, count) || !der::SmallInt(count.content, iterations) || iterations < 1 ||
      iterations > kMaxIterations)
    return false;
  der::Tlv length, prf;
  bool present = false;
  int keyLength = 32;
  if (!p.Optional(der::kInteger, length, present)) return false;
  if (present && (!der::SmallInt(length.content, keyLength) || keyLength != 32)) return false;
  const EVP_MD* md = EVP_sha1();
  if (!p.Optional(der::kSequence, prf, present)) return false;
  if (present) {
    der::Reader prfAlg(prf.content);
    der::Tlv prfOid;
    if (!prfAlg.Expect(der::kOid, prfOid)) return false;
    if (Equal(prfOid.content, kOidHmacSha256))
      md = EVP_sha256();
    else if (!Equal(prfOid.content, kOidHmacSha1))
      return false;
  }
  key.assign(32, 0);
  return PKCS5_PBKDF2_HMAC(secret, static_cast<int>(std::strlen(secret)), salt.content.data(),
                           static_cast<int>(salt.content.size()), iterations, md, 32, key.data()) == 1;
}

// An EncryptedValue (RFC 4211, implicit tags) holding a private key under a
// key derived from the secret: the key as DER RSAPrivateKey.
int DecryptKey(Bytes encryptedValue, const char* secret, SecureBytes& out) {
  der::Reader r(encryptedValue);
  der::Tlv t, symm, keyAlg, value;
  bool present = false;
  if (!r.Optional(0xA0, t, present) || !r.Expect(0xA1, symm)) return KTO_ERR_CMP_DECODE;
  if (r.peek() == 0x82) return KTO_ERR_CMP_UNSUPPORTED;  // a key wrapped for a recipient: not offered
  if (!r.Expect(0xA3, keyAlg) || !r.Optional(0x84, t, present) || !r.Expect(der::kBitString, value) || !r.empty())
    return KTO_ERR_CMP_DECODE;
  der::Reader s(symm.content);
  der::Tlv cipherOid, iv;
  if (!s.Expect(der::kOid, cipherOid) || !s.Expect(der::kOctetString, iv)) return KTO_ERR_CMP_DECODE;
  if (!Equal(cipherOid.content, kOidAes256Cbc) || iv.content.size() != 16) return KTO_ERR_CMP_UNSUPPORTED;
  if (value.content.size() < 2 || value.content[0] != 0) return KTO_ERR_CMP_DECODE;
  Bytes cipher = value.content.subspan(1);
  SecureBytes key;
  if (!DeriveKey(keyAlg.content, secret, key)) return KTO_ERR_CMP_UNSUPPORTED;
  SecureBytes plain(cipher.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  bool ok = c && EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv.content.data()) == 1 &&
            EVP_DecryptUpdate(c, plain.data(), &n1, cipher.data(), static_cast<int>(cipher.size())) == 1 &&
            EVP_DecryptFinal_ex(c, plain.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return KTO_ERR_CMP_KEY;
  plain.resize(static_cast<size_t>(n1 + n2));
  if (!NormalisePrivateKey(plain, out)) return KTO_ERR_CMP_KEY;
  return 0;
}

// PKIStatusInfo: the status, and its texts joined for the result.
bool ReadStatus(Bytes statusInfo, int& status, std::string& text) {
  der::Reader r(statusInfo);
  der::Tlv v, strings;
  bool present = false;
  if (!r.Expect(der::kInteger, v) || !der::SmallInt(v.content, status) ||
      !r.Optional(der::kSequence, strings, present))
    return false;
  if (present) {
    der::Reader s(strings.content);
    der::Tlv one;
    while (s.Expect(der::kUtf8, one)) {
      size_t room = kMaxStatusText - text.size();
      if (!text.empty() && room > 2) {
        text += "; ";
        room -= 2;
      }
      text.append(reinterpret_cast<const char*>(one.content.data()), std::min(room, one.content.size()));
    }
  }
  return true;
}

// keyPairHist: one node per CertifiedKeyPair, in order.
int ReadPairs(Bytes history, const char* secret, KTO_CMP_KEY_PAIR*& first) {
  der::Reader r(history);
  KTO_CMP_KEY_PAIR** link = &first;
  der::Tlv pair;
  while (r.Expect(der::kSequence, pair)) {
    auto* node = static_cast<KTO_CMP_KEY_PAIR*>(KTO_calloc(1, sizeof(KTO_CMP_KEY_PAIR)));
    if (!node) return KTO_ERR_CMP_MEMORY;
    *link = node;
    link = &node->next;
    der::Reader p(pair.content);
    der::Tlv certOrEnc, key;
    if (!p.Next(certOrEnc)) return KTO_ERR_CMP_DECODE;
    // An encrypted certificate ([1]) is left out: nothing here can open it.
    if (certOrEnc.tag == 0xA0) {
      der::Reader c(certOrEnc.content);
      der::Tlv cert;
      if (!c.Expect(der::kSequence, cert) || !c.empty()) return KTO_ERR_CMP_DECODE;
      if (!SetBin(node->certificate, cert.whole)) return KTO_ERR_CMP_MEMORY;
    } else if (certOrEnc.tag != 0xA1) {
      return KTO_ERR_CMP_DECODE;
    }
    bool present = false;
    if (!p.Optional(0xA0, key, present)) return KTO_ERR_CMP_DECODE;
    if (present) {
      der::Reader k(key.content);
      der::Tlv value;
      if (!k.Expect(der::kSequence, value) || !k.empty()) return KTO_ERR_CMP_DECODE;
      SecureBytes der;
      if (int rc = DecryptKey(value.content, secret, der)) return rc;
      if (!SetBin(node->privateKey, der)) return KTO_ERR_CMP_MEMORY;
    }
  }
  return r.empty() ? 0 : KTO_ERR_CMP_DECODE;
}

}  // namespace

// The krp's content into the result; the status decides.
int ReadRecoveryContent(Bytes content, const char* secret, KTO_CMP_RESULT& res) {
  der::Reader r(content);
  der::Tlv status, t;
  int code = 0;
  std::string text;
  if (!r.Expect(der::kSequence, status) || !ReadStatus(status.content, code, text)) return KTO_ERR_CMP_DECODE;
  res.status = code;
  if (code != OSSL_CMP_PKISTATUS_accepted && code != OSSL_CMP_PKISTATUS_grantedWithMods) {
    res.errorText1 = NewText(text.empty() ? "rejection" : text);
    return KTO_ERR_CMP_REJECTED;
  }
  bool present = false;
  if (!r.Optional(0xA0, t, present)) return KTO_ERR_CMP_DECODE;  // newSigCert: not asked for
  if (!r.Optional(0xA1, t, present)) return KTO_ERR_CMP_DECODE;
  if (present) {
    der::Reader list(t.content), certs;
    der::Tlv seq, cert;
    if (!list.Expect(der::kSequence, seq)) return KTO_ERR_CMP_DECODE;
    certs = der::Reader(seq.content);
    KTO_BIN** slots[] = {&res.reCaCert1, &res.reCaCert2};
    for (KTO_BIN** slot : slots) {
      if (!certs.Expect(der::kSequence, cert)) break;
      if (!SetBin(*slot, cert.whole)) return KTO_ERR_CMP_MEMORY;
    }
  }
  if (!r.Optional(0xA2, t, present)) return KTO_ERR_CMP_DECODE;
  if (present) {
    der::Reader list(t.content);
    der::Tlv seq;
    if (!list.Expect(der::kSequence, seq)) return KTO_ERR_CMP_DECODE;
    KTO_CMP_KEY_PAIR* first = nullptr;
    int rc = ReadPairs(seq.content, secret, first);
    res.recoveryList = first;
    if (rc) return rc;
  }
  return r.empty() ? 0 : KTO_ERR_CMP_DECODE;
}


int RecoverKeys(OSSL_CMP_CTX* ctx, int fd, const std::string& host, const KTO_CMP_REQUEST& q, KTO_CMP_RESULT& r) {
  uint8_t transactionId[kNonceBytes], nonce[kNonceBytes];
  if (RAND_bytes(transactionId, kNonceBytes) != 1 || RAND_bytes(nonce, kNonceBytes) != 1) return KTO_ERR_CMP_KEY;
  // The request carries the reference number; every copy is wiped (SecureBytes).
  SecureBytes request;
  if (!BuildRequest(q, transactionId, nonce, request)) return KTO_ERR_CMP_MEMORY;
  std::vector<uint8_t> wire = cmp::BuildRequest(host, request);
  int rc = SendAll(fd, wire);
  Wipe(wire.data(), wire.size());
  if (rc) return rc;
  HttpHead head;
  std::vector<uint8_t> bodyBytes;
  rc = ReceiveAnswer(fd, kReceiveTimeoutMs, head, bodyBytes);
  SecureBytes answer(bodyBytes.begin(), bodyBytes.end());
  Wipe(bodyBytes.data(), bodyBytes.size());
  if (rc) return rc;
  CmpMsgPtr msg(DecodeMessage(answer));
  if (!msg) return KTO_ERR_CMP_DECODE;
  if (OSSL_CMP_validate_msg(ctx, msg.get()) != 1) return KTO_ERR_CMP_PROTECTION;
  // The answer belongs to this transaction and to this request.
  OSSL_CMP_PKIHEADER* hdr = OSSL_CMP_MSG_get0_header(msg.get());
  const ASN1_OCTET_STRING* tid = OSSL_CMP_HDR_get0_transactionID(hdr);
  const ASN1_OCTET_STRING* recip = OSSL_CMP_HDR_get0_recipNonce(hdr);
  if (!tid || !recip || !Equal(Bytes(tid->data, size_t(tid->length)), Bytes(transactionId, kNonceBytes)) ||
      !Equal(Bytes(recip->data, size_t(recip->length)), Bytes(nonce, kNonceBytes)))
    return KTO_ERR_CMP_PROTOCOL;
  if (OSSL_CMP_MSG_get_bodytype(msg.get()) != kBodyKrp) {
    r.errorText1 = NewText("the CA answered with another body");
    return KTO_ERR_CMP_REJECTED;
  }
  // PKIMessage { header, [10] KeyRecRepContent, ... }: the decoder above took
  // the whole message, so this walk only picks the content out.
  der::Reader outer(answer), inner;
  der::Tlv m, header, body, content;
  if (!outer.Expect(der::kSequence, m)) return KTO_ERR_CMP_DECODE;
  inner = der::Reader(m.content);
  if (!inner.Expect(der::kSequence, header) || !inner.Expect(uint8_t(0xA0 | kBodyKrp), body)) return KTO_ERR_CMP_DECODE;
  der::Reader b(body.content);
  if (!b.Expect(der::kSequence, content)) return KTO_ERR_CMP_DECODE;
  return ReadRecoveryContent(content.content, q.recAuthorisationCode, r);
}

void FreeKeyPairs(KTO_CMP_KEY_PAIR* list) {
  while (list) {
    KTO_CMP_KEY_PAIR* next = list->next;
    for (KTO_BIN* b : {list->certificate, list->privateKey}) {
      reset_bin(b);
      KTO_free(b);
    }
    KTO_free(list);
    list = next;
  }
}

}  // namespace tarvok::cmp
