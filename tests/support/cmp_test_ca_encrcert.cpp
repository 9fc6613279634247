// The test CA's indirect proof of possession (RFC 4210 5.2.8.2): a request
// whose key-management key can only decrypt asks for its certificate
// encrypted to that key. OpenSSL 3.0's server neither takes such a request
// nor encrypts a certificate, so the CA checks the request's protection,
// hands OpenSSL the request with the proof as raVerified, and rewrites the
// issued certificate of the answer as an EncryptedValue before protecting
// the answer again.
#include "cmp_test_ca.h"

#include "cmp_cert_request.h"

#include <tarvok/der.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <utility>

namespace nimbra::test {
namespace {

namespace der = tarvok::der;
using SealBytes = std::span<const uint8_t>;
using SealDer = std::vector<uint8_t>;

constexpr uint8_t kSealIp = 0xa1, kSealCp = 0xa3, kSealKup = 0xa8;
// keyEncipherment [2] { subsequentMessage [1] encrCert (0) }
constexpr uint8_t kEncrCertProof[] = {0xa2, 0x03, 0x81, 0x01, 0x00};
constexpr uint8_t kSealRaVerified[] = {0x80, 0x00};
// aes128-CBC (2.16.840.1.101.3.4.1.2)
constexpr uint8_t kSealAes128Cbc[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};

SealDer SealWrap(uint8_t tag, std::initializer_list<SealBytes> parts) {
  SealDer content, out;
  for (SealBytes p : parts) content.insert(content.end(), p.begin(), p.end());
  der::Append(out, tag, content);
  return out;
}

// The public key of a CertReqMsg's template.
EVP_PKEY* SealTemplateKey(SealBytes certReqMsg) {
  der::Reader top(certReqMsg);
  der::Tlv msg, certReq, id, tmpl, field;
  if (!top.Expect(der::kSequence, msg) || !der::Reader(msg.content).Expect(der::kSequence, certReq)) return nullptr;
  der::Reader req(certReq.content);
  if (!req.Expect(der::kInteger, id) || !req.Expect(der::kSequence, tmpl)) return nullptr;
  der::Reader fields(tmpl.content);
  while (fields.Next(field)) {
    if (field.tag != 0xa6) continue;
    SealDer spki = SealWrap(der::kSequence, {field.content});
    const unsigned char* p = spki.data();
    return d2i_PUBKEY(nullptr, &p, long(spki.size()));
  }
  return nullptr;
}

// EncryptedValue { [1] symmAlg, [2] encSymmKey, encValue } of the DER under a
// fresh AES key, that key encrypted to `to`.
SealDer SealCert(SealBytes cert, EVP_PKEY* to) {
  unsigned char key[16], iv[16];
  if (RAND_bytes(key, sizeof key) != 1 || RAND_bytes(iv, sizeof iv) != 1) return {};
  SealDer value(cert.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key, iv) &&
            EVP_EncryptUpdate(c, value.data(), &n1, cert.data(), int(cert.size())) &&
            EVP_EncryptFinal_ex(c, value.data() + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  value.resize(ok ? size_t(n1 + n2) : 0);
  size_t n = 0;
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(to, nullptr);
  ok = ok && pc && EVP_PKEY_encrypt_init(pc) > 0 && EVP_PKEY_encrypt(pc, nullptr, &n, key, sizeof key) > 0;
  SealDer wrapped(n);
  ok = ok && EVP_PKEY_encrypt(pc, wrapped.data(), &n, key, sizeof key) > 0;
  EVP_PKEY_CTX_free(pc);
  if (!ok) return {};
  wrapped.resize(n);
  wrapped.insert(wrapped.begin(), 0);  // no unused bits
  value.insert(value.begin(), 0);
  SealDer ivOctets, symmKey, encValue;
  der::Append(ivOctets, der::kOctetString, SealBytes(iv, sizeof iv));
  der::Append(symmKey, 0x82, wrapped);
  der::Append(encValue, der::kBitString, value);
  return SealWrap(der::kSequence, {SealWrap(0xa1, {kSealAes128Cbc, ivOctets}), symmKey, encValue});
}

}  // namespace

void CmpTestCa::SetEncryptedCertMode(EncryptedCertMode mode) {
  std::lock_guard<std::mutex> g(lock_);
  encryptedMode_ = mode;
}

int CmpTestCa::EncryptedCerts() {
  std::lock_guard<std::mutex> g(lock_);
  return encryptedCerts_;
}

bool CmpTestCa::EncryptedCertGate(std::vector<uint8_t>& msg) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (encryptedMode_ == EncryptedCertMode::kRefuse) return false;
  }
  FirstCertRequest request;
  if (!ReadFirstCertRequest(msg, request) || !std::ranges::equal(request.proof.whole, kEncrCertProof)) return false;
  if (!ProtectedAsSent(msg)) return false;
  EVP_PKEY* key = SealTemplateKey(request.crm.whole);
  if (!key) return false;
  EVP_PKEY_free(sealTo_);
  sealTo_ = key;
  msg = WithProof(request, kSealRaVerified);
  return true;
}

std::vector<uint8_t> CmpTestCa::SealIssuedCert(const std::vector<uint8_t>& answer) {
  // PKIMessage { header, body [ip|cp|kup] CertRepMessage { [1] caPubs OPTIONAL,
  //   SEQUENCE OF CertResponse { certReqId, status, CertifiedKeyPair {
  //   certOrEncCert [0] Certificate | [1] EncryptedValue, ... } } }, ... }
  der::Reader top(answer);
  der::Tlv pki, header, body, rep, caPubs, responses, response, id, status, pair, certOrEnc, cert;
  if (!top.Expect(der::kSequence, pki)) return {};
  der::Reader in(pki.content);
  if (!in.Expect(der::kSequence, header) || !in.Next(body) ||
      (body.tag != kSealIp && body.tag != kSealCp && body.tag != kSealKup))
    return {};
  der::Reader b(body.content);
  if (!b.Expect(der::kSequence, rep)) return {};
  der::Reader rp(rep.content);
  bool hasCaPubs = false;
  if (!rp.Optional(0xa1, caPubs, hasCaPubs) || !rp.Expect(der::kSequence, responses)) return {};
  der::Reader rs(responses.content);
  if (!rs.Expect(der::kSequence, response)) return {};
  der::Reader one(response.content);
  if (!one.Expect(der::kInteger, id) || !one.Expect(der::kSequence, status) || !one.Expect(der::kSequence, pair))
    return {};
  der::Reader kp(pair.content);
  if (!kp.Expect(0xa0, certOrEnc) || !der::Reader(certOrEnc.content).Expect(der::kSequence, cert)) return {};

  EncryptedCertMode mode;
  {
    std::lock_guard<std::mutex> g(lock_);
    mode = encryptedMode_;
  }
  EVP_PKEY* stranger = mode == EncryptedCertMode::kToAnotherKey
                           ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))
                           : nullptr;
  SealDer sealed = SealCert(cert.whole, stranger ? stranger : sealTo_);
  EVP_PKEY_free(stranger);
  if (sealed.empty()) return {};

  SealDer newPair = SealWrap(der::kSequence, {SealWrap(0xa1, {sealed}), kp.rest()});
  SealDer newResponse = SealWrap(der::kSequence, {id.whole, status.whole, newPair, one.rest()});
  SealDer newResponses = SealWrap(der::kSequence, {newResponse, rs.rest()});
  SealDer newRep = hasCaPubs ? SealWrap(der::kSequence, {caPubs.whole, newResponses, rp.rest()})
                             : SealWrap(der::kSequence, {newResponses, rp.rest()});
  SealDer newBody = SealWrap(body.tag, {newRep, b.rest()});
  SealDer whole = SealWrap(der::kSequence, {header.whole, newBody, in.rest()});

  // The body changed under the protection: the server's context protects it
  // again, as it would any answer of this transaction.
  const unsigned char* p = whole.data();
  OSSL_CMP_MSG* msg = d2i_OSSL_CMP_MSG(nullptr, &p, long(whole.size()));
  unsigned char* der = nullptr;
  int n = msg && OSSL_CMP_MSG_update_transactionID(OSSL_CMP_SRV_CTX_get0_cmp_ctx(srv_), msg)
              ? i2d_OSSL_CMP_MSG(msg, &der)
              : 0;
  OSSL_CMP_MSG_free(msg);
  ERR_clear_error();
  SealDer out(der, der + std::max(n, 0));
  OPENSSL_free(der);
  if (!out.empty()) {
    std::lock_guard<std::mutex> g(lock_);
    ++encryptedCerts_;
  }
  return out;
}

}  // namespace nimbra::test
