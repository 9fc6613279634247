#include "cmp/kcdsa_request.h"

#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/der.h>
#include <tarvok/sign.h>

#include <openssl/objects.h>

#include <algorithm>

namespace tarvok::cmp {
namespace {

constexpr int kSignId = KTO_SIGN_KCDSA_SHA1;
constexpr int kSignCallbackCode = 5;
// id-regCtrl-oldCertID 1.3.6.1.5.5.7.5.1.5
constexpr uint8_t kOldCertIdOid[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x05, 0x01, 0x05};



KTO_BIN BinOf(Bytes b) { return KTO_BIN{static_cast<uint32_t>(b.size()), const_cast<uint8_t*>(b.data())}; }

template <class T, class F>
bool Encode(const T* object, F i2d, Der& out) {
  unsigned char* der = nullptr;
  int n = object ? i2d(object, &der) : 0;
  if (n <= 0) return false;
  out.assign(der, der + n);
  OPENSSL_free(der);
  return true;
}

// Whether an encoding is one INTEGER and nothing after it.
bool OneInteger(Bytes b) {
  der::Reader r(b);
  der::Tlv t;
  return r.Expect(der::kInteger, t) && r.empty() && !t.content.empty();
}

// The key bytes and parameters of a KCDSA SubjectPublicKeyInfo.
bool SplitPublicInfo(Bytes spki, Bytes& y, Bytes& params) {
  der::Reader top(spki);
  der::Tlv seq, alg, oid, p, bits;
  if (!top.Expect(der::kSequence, seq) || !top.empty()) return false;
  der::Reader in(seq.content);
  if (!in.Expect(der::kSequence, alg) || !in.Expect(der::kBitString, bits) || !in.empty()) return false;
  der::Reader a(alg.content);
  if (!a.Expect(der::kOid, oid) || !std::equal(oid.content.begin(), oid.content.end(), std::begin(kKcdsaKeyOid),
                                               std::end(kKcdsaKeyOid)))
    return false;
  params = a.Expect(der::kSequence, p) ? p.whole : Bytes();
  if (bits.content.empty() || bits.content[0] != 0) return false;
  y = bits.content.subspan(1);
  return true;
}

}  // namespace

int KcdsaSign(const KcdsaKey& key, Bytes data, OwnedBin& signature) {
  KTO_BIN input = BinOf(data);
  if (!key.privateKey.empty()) {
    KTO_BIN priv = BinOf(key.privateKey), params = BinOf(key.params), pub = BinOf(key.publicKey);
    KTO_KCDSA_PARAM record{&params, &pub, nullptr};
    return KTO_CSP_ComputeSignature(signature.get(), &input, &priv, kSignId, &record) == 0 ? 0
                                                                                               : KTO_ERR_CMP_KEY;
  }
  if (!key.sign) return KTO_ERR_CMP_UNSUPPORTED;
  if (key.sign(signature.get(), &input, kSignCallbackCode, key.selector) != 0 || signature.empty())
    return KTO_ERR_CMP_CALLBACK;
  return 0;
}

int GenerateKcdsa(Bytes params, KcdsaKey& out) {
  OwnedBin priv, pub, p(params);
  KTO_KEYGEN_PARAM record{0, 0, p.get()};
  if (params.empty() || KTO_CSP_GenerateKeyPair(priv.get(), pub.get(), KTO_KEY_KCDSA, &record) != 0)
    return KTO_ERR_CMP_KEY;
  out.params.assign(params.begin(), params.end());
  out.publicKey.assign(pub.view().begin(), pub.view().end());
  out.privateKey.assign(priv.view().begin(), priv.view().end());
  return 0;
}

int KcdsaFromPublic(Bytes publicKey, Bytes params, KcdsaKey& out) {
  Bytes y = publicKey, own;
  if (!OneInteger(publicKey) && !SplitPublicInfo(publicKey, y, own)) return KTO_ERR_CMP_KEY;
  if (!own.empty()) params = own;
  if (!OneInteger(y) || params.empty()) return KTO_ERR_CMP_KEY;
  out.publicKey.assign(y.begin(), y.end());
  out.params.assign(params.begin(), params.end());
  out.privateKey.clear();
  return 0;
}

std::vector<uint8_t> KcdsaParamsOf(const X509* cert) {
  Der spki, out;
  Bytes y, params;
  if (cert && Encode(X509_get_X509_PUBKEY(cert), i2d_X509_PUBKEY, spki) && SplitPublicInfo(spki, y, params))
    out.assign(params.begin(), params.end());
  return out;
}

bool KcdsaKeyOf(const X509* cert, KcdsaKey& out) {
  Der spki;
  Bytes y, params;
  if (!cert || !Encode(X509_get_X509_PUBKEY(cert), i2d_X509_PUBKEY, spki) || !SplitPublicInfo(spki, y, params) ||
      params.empty() || !OneInteger(y))
    return false;
  out.params.assign(params.begin(), params.end());
  out.publicKey.assign(y.begin(), y.end());
  return true;
}

std::vector<uint8_t> KcdsaPublicInfo(const KcdsaKey& key) {
  Der alg, algSeq, bits{0x00}, body, spki;
  der::Append(alg, der::kOid, kKcdsaKeyOid);
  alg.insert(alg.end(), key.params.begin(), key.params.end());
  der::Append(algSeq, der::kSequence, alg);
  bits.insert(bits.end(), key.publicKey.begin(), key.publicKey.end());
  body = algSeq;
  der::Append(body, der::kBitString, bits);
  der::Append(spki, der::kSequence, body);
  return spki;
}

int KcdsaCertRequest(const KcdsaKey& key, const X509_NAME* subject, const X509* oldCert, OSSL_CRMF_MSG*& out) {
  out = nullptr;
  // CertTemplate: issuer [3] and subject [5] are explicit Names (a CHOICE),
  // publicKey [6] an implicitly tagged SubjectPublicKeyInfo.
  Der tmpl, name, spki = KcdsaPublicInfo(key);
  if (oldCert) {
    if (!Encode(X509_get_issuer_name(oldCert), i2d_X509_NAME, name)) return KTO_ERR_CMP_ARG;
    der::Append(tmpl, 0xa3, name);
  }
  if (!Encode(subject, i2d_X509_NAME, name)) return KTO_ERR_CMP_ARG;
  der::Append(tmpl, 0xa5, name);
  der::Reader r(spki);
  der::Tlv spkiTlv;
  if (!r.Expect(der::kSequence, spkiTlv)) return KTO_ERR_CMP_KEY;
  der::Append(tmpl, 0xa6, spkiTlv.content);

  Der certReq{0x02, 0x01, 0x00};  // certReqId 0, the one OpenSSL's client answers to
  der::Append(certReq, der::kSequence, tmpl);
  if (oldCert) {
    // Controls: oldCertID = CertId { issuer [4] directoryName, serialNumber }.
    Der issuer, gn, serial, certId, certIdSeq, attr, attrSeq, controls;
    if (!Encode(X509_get_issuer_name(oldCert), i2d_X509_NAME, issuer) ||
        !Encode(X509_get0_serialNumber(oldCert), i2d_ASN1_INTEGER, serial))
      return KTO_ERR_CMP_ARG;
    der::Append(gn, 0xa4, issuer);
    certId = gn;
    certId.insert(certId.end(), serial.begin(), serial.end());
    der::Append(attr, der::kOid, kOldCertIdOid);
    der::Append(attr, der::kSequence, certId);
    der::Append(attrSeq, der::kSequence, attr);
    der::Append(controls, der::kSequence, attrSeq);
    certReq.insert(certReq.end(), controls.begin(), controls.end());
  }
  Der certReqSeq;
  der::Append(certReqSeq, der::kSequence, certReq);

  // With subject and key in the template the signature covers the
  // CertRequest itself (no POPOSigningKeyInput).
  OwnedBin signature;
  if (int rc = KcdsaSign(key, certReqSeq, signature)) return rc;
  Der algId, algIdSeq, sigBits{0x00}, popo, msg, msgSeq;
  der::Append(algId, der::kOid, kKcdsaSignOid);
  der::Append(algIdSeq, der::kSequence, algId);
  sigBits.insert(sigBits.end(), signature.view().begin(), signature.view().end());
  popo = algIdSeq;
  der::Append(popo, der::kBitString, sigBits);
  msg = certReqSeq;
  der::Append(msg, 0xa1, popo);  // ProofOfPossession: signature [1] POPOSigningKey
  der::Append(msgSeq, der::kSequence, msg);
  const unsigned char* p = msgSeq.data();
  out = d2i_OSSL_CRMF_MSG(nullptr, &p, static_cast<long>(msgSeq.size()));
  return out ? 0 : KTO_ERR_CMP_MEMORY;
}

bool CertifiesKcdsa(const X509* cert, const KcdsaKey& key) {
  Der spki;
  Bytes y, params;
  if (!cert || !Encode(X509_get_X509_PUBKEY(cert), i2d_X509_PUBKEY, spki) || !SplitPublicInfo(spki, y, params))
    return false;
  return std::ranges::equal(y, key.publicKey) && std::ranges::equal(params, key.params);
}

}  // namespace tarvok::cmp
