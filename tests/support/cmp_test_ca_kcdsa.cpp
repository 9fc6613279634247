// The test CA's KCDSA requests: OpenSSL's server cannot verify a proof of
// possession of a key type it does not know, so the CA checks the request's
// protection with OpenSSL and its proof with the caller's verifier, and hands
// OpenSSL the request with the proof replaced by raVerified.
#include "cmp_test_ca.h"

#include "cmp_cert_request.h"

#include <tarvok/der.h>

#include <openssl/err.h>

#include <algorithm>
#include <iterator>

namespace nimbra::test {
namespace {

namespace der = tarvok::der;
using Bytes = std::span<const uint8_t>;
using DerBytes = std::vector<uint8_t>;

// Content octets only, without tag and length, so they compare directly with a Tlv's content.
constexpr uint8_t kKcdsaOid[] = {0x2a, 0x83, 0x1a, 0x8c, 0x9a, 0x44, 0x01, 0x01};  // 1.2.410.200004.1.1

// Joins the parts in order under one tag. Parts that are elements of their own must come with
// their tag and length.
DerBytes WrapDer(uint8_t tag, std::initializer_list<Bytes> parts) {
  DerBytes content, out;
  for (Bytes p : parts) content.insert(content.end(), p.begin(), p.end());
  der::Append(out, tag, content);
  return out;
}

// The KCDSA SubjectPublicKeyInfo in a CertRequest's template (its content,
// without the [6] tag): parameters and y; false for any other key.
bool TemplateKcdsa(Bytes certReq, Bytes& spkiContent, Bytes& params, Bytes& y) {
  der::Reader req(certReq);
  der::Tlv id, tmpl, field;
  if (!req.Expect(der::kInteger, id) || !req.Expect(der::kSequence, tmpl)) return false;
  der::Reader fields(tmpl.content);
  while (fields.Next(field)) {
    // The [6] tag stands in place of the key's SEQUENCE tag, so the field's content starts right
    // at the algorithm and has to be wrapped again before OpenSSL can parse it as a public key.
    if (field.tag != 0xa6) continue;
    der::Reader spki(field.content);
    der::Tlv alg, oid, p, bits;
    if (!spki.Expect(der::kSequence, alg) || !spki.Expect(der::kBitString, bits)) return false;
    der::Reader a(alg.content);
    if (!a.Expect(der::kOid, oid) || !std::ranges::equal(oid.content, kKcdsaOid) || !a.Expect(der::kSequence, p))
      return false;
    // The first octet of a BIT STRING counts its unused bits. It must be 0 here, and it is dropped
    // from y below.
    if (bits.content.empty() || bits.content[0] != 0) return false;
    spkiContent = field.content;
    // The parameters keep their SEQUENCE header. All three outputs are views, valid only as long
    // as the buffer behind certReq.
    params = p.whole;
    y = bits.content.subspan(1);
    return true;
  }
  return false;
}

}  // namespace

// Answers kNone until the header names a KCDSA algorithm, which leaves the message to OpenSSL's
// check in ProtectedAsSent. From then on whatever is absent, malformed or refused is kBad.
CmpTestCa::KcdsaProtection CmpTestCa::CheckKcdsaProtection(const std::vector<uint8_t>& msg) {
  // PKIMessage { header { pvno, sender, recipient, [0] messageTime, [1] protectionAlg, ... },
  //              body, [0] protection, [1] extraCerts }
  der::Reader top(msg);
  der::Tlv pki, header, body, pvno, sender, recipient, field, alg, oid;
  if (!top.Expect(der::kSequence, pki)) return KcdsaProtection::kNone;
  der::Reader in(pki.content);
  if (!in.Expect(der::kSequence, header) || !in.Next(body)) return KcdsaProtection::kNone;
  der::Reader h(header.content);
  if (!h.Expect(der::kInteger, pvno) || !h.Next(sender) || !h.Next(recipient)) return KcdsaProtection::kNone;
  // messageTime is optional, so fields are skipped until the [1] tag turns up.
  bool found = false;
  while (!found && h.Next(field)) found = field.tag == 0xa1;
  // The last octet is left out of the comparison, so a signature algorithm next to id-kcdsa
  // matches too: 1.2.410.200004.1.21 passes as 1.2.410.200004.1.1 does. The verifier gets the full
  // OID and can tell them apart.
  if (!found || !der::Reader(field.content).Expect(der::kSequence, alg) ||
      !der::Reader(alg.content).Expect(der::kOid, oid) || oid.content.size() != std::size(kKcdsaOid) ||
      !std::equal(oid.content.begin(), oid.content.end() - 1, std::begin(kKcdsaOid)))
    return KcdsaProtection::kNone;  // not in the KCDSA arc
  der::Tlv protection, bits, extra, certs, first;
  if (!in.Expect(0xa0, protection) || !der::Reader(protection.content).Expect(der::kBitString, bits) ||
      bits.content.empty() || !in.Expect(0xa1, extra) || !der::Reader(extra.content).Expect(der::kSequence, certs) ||
      !der::Reader(certs.content).Next(first))
    return KcdsaProtection::kBad;
  const unsigned char* p = first.whole.data();
  X509* cert = d2i_X509(nullptr, &p, long(first.whole.size()));
  unsigned char* spkiDer = nullptr;
  // The key is taken only from a certificate signed with the CA's key. Otherwise n is not
  // positive, spki stays empty and the first read below ends in kBad.
  int n = cert && X509_verify(cert, X509_get0_pubkey(caCert_)) == 1
              ? i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spkiDer)
              : 0;
  X509_free(cert);
  ERR_clear_error();
  DerBytes spki(spkiDer, spkiDer + std::max(n, 0));
  OPENSSL_free(spkiDer);
  // SubjectPublicKeyInfo { { id-kcdsa, params }, BIT STRING y }
  der::Tlv seq, keyAlg, keyOid, params, key;
  der::Reader s(spki);
  if (!s.Expect(der::kSequence, seq)) return KcdsaProtection::kBad;
  der::Reader k(seq.content);
  if (!k.Expect(der::kSequence, keyAlg) || !k.Expect(der::kBitString, key) || key.content.empty()) 
    return KcdsaProtection::kBad;
  der::Reader ka(keyAlg.content);
  if (!ka.Expect(der::kOid, keyOid) || !std::ranges::equal(keyOid.content, kKcdsaOid) ||
      !ka.Expect(der::kSequence, params))
    return KcdsaProtection::kBad;
  KcdsaVerifier verify;
  {
    // The verifier is copied under the lock and called outside it. One that called back into a
    // locking method such as KcdsaPops would otherwise deadlock, as the mutex is not recursive.
    std::lock_guard<std::mutex> g(lock_);
    verify = kcdsaVerifier_;
  }
  // ProtectedPart is never sent as such: it is a SEQUENCE of header and body, built here from
  // their bytes as received, because a signature holds only over the exact encoding.
  DerBytes protectedPart = WrapDer(der::kSequence, {header.whole, body.whole});
  return verify && verify(params.whole, key.content.subspan(1), protectedPart, oid.content, bits.content.subspan(1))
             ? KcdsaProtection::kGood
             : KcdsaProtection::kBad;
}

std::vector<bool> CmpTestCa::KcdsaProtections() {
  std::lock_guard<std::mutex> g(lock_);
  return kcdsaProtections_;
}

bool CmpTestCa::ProtectedAsSent(const std::vector<uint8_t>& msg) {
  // A KCDSA verdict is final, good or bad; only kNone goes on to OpenSSL.
  if (KcdsaProtection k = CheckKcdsaProtection(msg); k != KcdsaProtection::kNone) return k == KcdsaProtection::kGood;
  OSSL_CMP_CTX* check = OSSL_CMP_CTX_new(nullptr, nullptr);
  if (!check) return false;
  // Swallows the context's log output, so a message that fails the check prints nothing.
  OSSL_CMP_CTX_set_log_cb(check, [](const char*, const char*, int, OSSL_CMP_severity, const char*) { return 1; });
  bool ready = true;
  if (!pbmSecret_.empty()) {
    ready = OSSL_CMP_CTX_set1_referenceValue(check, reinterpret_cast<const unsigned char*>(pbmRef_.data()),
                                             int(pbmRef_.size())) &&
            OSSL_CMP_CTX_set1_secretValue(check, reinterpret_cast<const unsigned char*>(pbmSecret_.data()),
                                          int(pbmSecret_.size()));
  } else {
    X509_STORE* trusted = X509_STORE_new();
    // On success the context owns the store and frees it with itself, so it is freed here only on
    // failure. The store takes its own reference to caCert_.
    ready = trusted && X509_STORE_add_cert(trusted, caCert_) && OSSL_CMP_CTX_set0_trustedStore(check, trusted);
    if (!ready) X509_STORE_free(trusted);
  }
  const unsigned char* p = msg.data();
  OSSL_CMP_MSG* sent = d2i_OSSL_CMP_MSG(nullptr, &p, long(msg.size()));
  bool ok = ready && sent && OSSL_CMP_validate_msg(check, sent) == 1;
  OSSL_CMP_MSG_free(sent);
  OSSL_CMP_CTX_free(check);
  ERR_clear_error();
  return ok;
}

void CmpTestCa::SetKcdsaVerifier(KcdsaVerifier verifier) {
  std::lock_guard<std::mutex> g(lock_);
  kcdsaVerifier_ = std::move(verifier);
}

std::vector<bool> CmpTestCa::KcdsaPops() {
  std::lock_guard<std::mutex> g(lock_);
  return kcdsaPops_;
}

void CmpTestCa::IssueKcdsaFor(std::vector<uint8_t> y) {
  std::lock_guard<std::mutex> g(lock_);
  kcdsaIssueY_ = std::move(y);
}

// On every false return msg is untouched. The protection has to be checked before the proof is
// replaced, since that changes the body it covers.
bool CmpTestCa::KcdsaGate(std::vector<uint8_t>& msg) {
  FirstCertRequest request;
  if (!ReadFirstCertRequest(msg, request) || request.proof.tag != 0xa1) return false;
  Bytes spki, params, y;
  if (!TemplateKcdsa(request.certReq.content, spki, params, y)) return false;
  // POPOSigningKey { [0] poposkInput OPTIONAL, algorithmIdentifier, signature }
  der::Reader s(request.proof.content);
  der::Tlv input, alg, oid, sig;
  bool hasInput = false;
  // With poposkInput present the signature would cover that input and not the CertRequest, which
  // is what the verifier is given below.
  if (!s.Optional(0xa0, input, hasInput) || hasInput || !s.Expect(der::kSequence, alg) ||
      !s.Expect(der::kBitString, sig) || sig.content.empty())
    return false;
  der::Reader a(alg.content);
  if (!a.Expect(der::kOid, oid)) return false;

  // The protection as sent, as OpenSSL's server would check it.
  // A context of its own, so that the server's keeps no trace of the check.
  if (!ProtectedAsSent(msg)) return false;

  KcdsaVerifier verify;
  {
    std::lock_guard<std::mutex> g(lock_);
    verify = kcdsaVerifier_;
  }
  bool good = verify && verify(params, y, request.certReq.whole, oid.content, sig.content.subspan(1));
  {
    std::lock_guard<std::mutex> g(lock_);
    // Refusals are recorded too, but a request whose protection failed never gets this far.
    kcdsaPops_.push_back(good);
  }
  if (!good) return false;

  static constexpr uint8_t kRaVerified[] = {0x80, 0x00};
  msg = WithProof(request, kRaVerified);
  return true;
}

// Goes back through the request's DER to reach the template key, then copies algorithm, parameters
// and y into cert.
bool CmpTestCa::SetKcdsaKey(X509* cert, const OSSL_CRMF_MSG* crm) {
  unsigned char* der = nullptr;
  int n = crm ? i2d_OSSL_CRMF_MSG(crm, &der) : 0;
  if (n <= 0) return false;
  bool done = false;
  der::Reader top(Bytes(der, size_t(n)));
  der::Tlv msg, certReq;
  Bytes spki, params, y;
  if (top.Expect(der::kSequence, msg) && der::Reader(msg.content).Expect(der::kSequence, certReq) &&
      TemplateKcdsa(certReq.content, spki, params, y)) {
    // Empty means no substitute: the certificate gets the y of the request.
    DerBytes substitute;
    {
      std::lock_guard<std::mutex> g(lock_);
      substitute = kcdsaIssueY_;
    }
    DerBytes whole = WrapDer(der::kSequence, {spki});
    const unsigned char* q = whole.data();
    X509_PUBKEY* key = d2i_X509_PUBKEY(nullptr, &q, long(whole.size()));
    ASN1_OBJECT* obj = nullptr;
    const unsigned char* bits = nullptr;
    int bitsLength = 0;
    X509_ALGOR* algor = nullptr;
    // obj and bits still belong to key, so they are duplicated for cert and key is freed last.
    if (key && X509_PUBKEY_get0_param(&obj, &bits, &bitsLength, &algor, key)) {
      ASN1_STRING* p = ASN1_STRING_new();
      if (!substitute.empty()) {
        bits = substitute.data();
        bitsLength = int(substitute.size());
      }
      auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(bits, size_t(bitsLength)));
      // On success cert's key takes over the object, p and copy, so p and copy are freed only in
      // the other branch. V_ASN1_SEQUENCE expects the parameters with their header, as
      // TemplateKcdsa returns them.
      if (p && copy && ASN1_STRING_set(p, params.data(), int(params.size())) &&
          X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), OBJ_dup(obj), V_ASN1_SEQUENCE, p, copy, bitsLength)) {
        done = true;
      } else {
        ASN1_STRING_free(p);
        OPENSSL_free(copy);
      }
    }
    X509_PUBKEY_free(key);
  }
  // spki, params and y point into this buffer, so it is released only after their last use.
  OPENSSL_free(der);
  return done;
}

}  // namespace nimbra::test
