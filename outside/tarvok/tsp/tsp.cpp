// RFC 3161 requests and responses.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>
#include <tarvok/asn1.h>
#include <tarvok/constants.h>
#include <tarvok/der.h>
#include <tarvok/tsp.h>

#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "internal/util.h"

namespace tarvok {
namespace {

using der::Reader;
using der::Tlv;

// Time-stamp digest code to the digest's object-identifier number.
int OidNumberOfHash(int code) {
  switch (code) {
    case KTO_TSP_HASH_MD2: return KTO_OID_MD2;
    case KTO_TSP_HASH_MD5: return KTO_OID_MD5;
    case KTO_TSP_HASH_SHA1: return KTO_OID_SHA1;
    case KTO_TSP_HASH_HAS160: return KTO_OID_HAS160;
    case KTO_TSP_HASH_SHA256: return KTO_OID_SHA256;
    case KTO_TSP_HASH_SHA384: return KTO_OID_SHA384;
    case KTO_TSP_HASH_SHA512: return KTO_OID_SHA512;
    default: return 0;
  }
}

// The minimal INTEGER content octets of a non-negative value.
std::vector<uint8_t> IntegerContent(uint32_t v) {
  std::vector<uint8_t> out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint8_t b = static_cast<uint8_t>(v >> shift);
    if (out.empty() && b == 0 && shift) continue;
    if (out.empty() && (b & 0x80)) out.push_back(0);
    out.push_back(b);
  }
  return out;
}

bool DottedToDer(const char* dotted, std::vector<uint8_t>& content) {
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> obj(OBJ_txt2obj(dotted, 1), ASN1_OBJECT_free);
  if (!obj) return false;
  int n = OBJ_length(obj.get());
  const unsigned char* p = OBJ_get0_data(obj.get());
  if (n <= 0 || !p) return false;
  content.assign(p, p + n);
  return true;
}

struct RequestFacts {
  Bytes alg_oid, imprint, nonce;
  bool has_nonce = false;
};

// The imprint algorithm, imprint and nonce of a DER TimeStampReq.
bool ReadRequest(Bytes in, RequestFacts& f) {
  Reader top(in);
  Tlv req, version, mi, alg, oid, hashed, t;
  if (!top.Expect(der::kSequence, req) || !top.empty()) return false;
  Reader r(req.content);
  if (!r.Expect(der::kInteger, version) || !r.Expect(der::kSequence, mi)) return false;
  Reader m(mi.content);
  if (!m.Expect(der::kSequence, alg) || !m.Expect(der::kOctetString, hashed) || !m.empty()) return false;
  Reader a(alg.content);
  if (!a.Expect(der::kOid, oid)) return false;
  f.alg_oid = oid.content;
  f.imprint = hashed.content;
  bool present = false;
  if (!r.Optional(der::kOid, t, present)) return false;  // reqPolicy
  if (!r.Optional(der::kInteger, t, present)) return false;
  if (present) {
    f.has_nonce = true;
    f.nonce = t.content;
  }
  return true;
}

template <class T>
using Pdu = OwnedPdu<T>;

template <class T>
int Decode(Bytes in, int type, Pdu<T>& out) {
  return DecodePdu(in, type, out) == 0 ? 0 : -1;
}

bool SameBytes(Bytes a, Bytes b) { return a.size() == b.size() && (a.empty() || !std::memcmp(a.data(), b.data(), a.size())); }

template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

void FreeCerts(STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }

// The one value of a signer's signed attribute when it has the type given, or null.
const ASN1_TYPE* SignedValue(CMS_SignerInfo* si, int nid, int type) {
  int at = CMS_signed_get_attr_by_NID(si, nid, -1);
  if (at < 0 || CMS_signed_get_attr_by_NID(si, nid, at) >= 0) return nullptr;
  X509_ATTRIBUTE* a = CMS_signed_get_attr(si, at);
  if (X509_ATTRIBUTE_count(a) != 1) return nullptr;
  const ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(a, 0);
  return t && t->type == type ? t : nullptr;
}

// Every token is checked whole, whatever the caller's option: one signer
// whose certificate the token carries, contentType and messageDigest over the
// TSTInfo, the signature over the signed attributes, the signing-certificate
// attribute naming that certificate, and a certificate made for time stamping
// (RFC 3161 2.3: the timeStamping usage alone, critical). Whether the
// certificate chains to a root the caller trusts is the caller's question.
int CheckToken(Bytes token) {
  const unsigned char* p = token.data();
  Owned<CMS_ContentInfo, CMS_ContentInfo_free> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(token.size())));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return KTO_ERR_TSP_TOKEN;
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (sk_CMS_SignerInfo_num(signers) != 1) return KTO_ERR_TSP_TOKEN;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, 0);

  Owned<STACK_OF(X509), FreeCerts> certs(CMS_get1_certs(cms.get()));
  X509* signer = nullptr;
  for (int i = 0; certs && i < sk_X509_num(certs.get()) && !signer; ++i)
    if (CMS_SignerInfo_cert_cmp(si, sk_X509_value(certs.get(), i)) == 0) signer = sk_X509_value(certs.get(), i);
  if (!signer) return KTO_ERR_TSP_NO_SIGNER_CERT;

  const ASN1_TYPE* type = SignedValue(si, NID_pkcs9_contentType, V_ASN1_OBJECT);
  if (!type || !SignedValue(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING)) return KTO_ERR_TSP_SIGNED_ATTRS;
  if (OBJ_obj2nid(type->value.object) != NID_id_smime_ct_TSTInfo) return KTO_ERR_TSP_CONTENT_TYPE_ATTR;

  // The TSTInfo's digest against messageDigest: reading the content through
  // the digest chain CMS_dataInit sets up.
  {
    Owned<BIO, BIO_free_all> chain(CMS_dataInit(cms.get(), nullptr));
    if (!chain) return KTO_ERR_TSP_HASH_CONTENT;
    char sink[4096];
    int n;
    while ((n = BIO_read(chain.get(), sink, sizeof sink)) > 0) {
    }
    if (n < 0 && !BIO_should_retry(chain.get())) return KTO_ERR_TSP_HASH_CONTENT;
    int r = CMS_SignerInfo_verify_content(si, chain.get());
    if (r < 0) return KTO_ERR_TSP_HASH_CONTENT;
    if (r == 0) return KTO_ERR_TSP_DIGEST;
  }
  CMS_SignerInfo_set1_signer_cert(si, signer);
  if (CMS_SignerInfo_verify(si) != 1) return KTO_ERR_TSP_SIGNATURE;

  const ASN1_TYPE* t1 = SignedValue(si, NID_id_smime_aa_signingCertificate, V_ASN1_SEQUENCE);
  const ASN1_TYPE* t2 = SignedValue(si, NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE);
  if (!t1 && !t2) return KTO_ERR_TSP_SIGNING_CERT;
  const ASN1_STRING* v1 = t1 ? t1->value.sequence : nullptr;
  const ASN1_STRING* v2 = t2 ? t2->value.sequence : nullptr;
  Owned<ESS_SIGNING_CERT, ESS_SIGNING_CERT_free> ss;
  Owned<ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free> ssv2;
  if (v1) {
    const unsigned char* q = v1->data;
    ss.reset(d2i_ESS_SIGNING_CERT(nullptr, &q, v1->length));
    if (!ss) return KTO_ERR_TSP_SIGNING_CERT;
  }
  if (v2) {
    const unsigned char* q = v2->data;
    ssv2.reset(d2i_ESS_SIGNING_CERT_V2(nullptr, &q, v2->length));
    if (!ssv2) return KTO_ERR_TSP_SIGNING_CERT;
  }
  // The first ESSCertID must name the signer's certificate (the chain's first).
  Owned<STACK_OF(X509), FreeCerts> chain(sk_X509_new_null());
  if (!chain || !X509_up_ref(signer)) return KTO_ERR_TSP_MEMORY;
  if (!sk_X509_push(chain.get(), signer)) {
    X509_free(signer);
    return KTO_ERR_TSP_MEMORY;
  }
  if (OSSL_ESS_check_signing_certs(ss.get(), ssv2.get(), chain.get(), 1) != 1) return KTO_ERR_TSP_SIGNER_ID;

  if (X509_check_purpose(signer, X509_PURPOSE_TIMESTAMP_SIGN, 0) != 1) return KTO_ERR_TSP_USAGE;
  return 0;
}

}  // namespace
}  // namespace tarvok

using namespace tarvok;

KTO_API int KTO_TSP_EncodeRequest(KTO_BIN* out, const KTO_TSP_REQUEST* req) {
  if (!out || !req || !req->messageImprint.data || !req->messageImprint.length) return KTO_ERR_TSP_ARG;
  try {
    const KTO_OID* hash = KTO_ASN_GetOID(OidNumberOfHash(req->hashAlgorithm));
    if (!hash) return KTO_ERR_TSP_HASH;
    std::vector<uint8_t> alg, mi, body, whole, tmp;
    der::Append(alg, der::kOid, view(hash));
    alg.insert(alg.end(), {der::kNull, 0x00});
    der::Append(mi, der::kSequence, alg);
    der::Append(mi, der::kOctetString, view(&req->messageImprint));
    der::Append(body, der::kInteger, IntegerContent(static_cast<uint32_t>(req->version > 0 ? req->version : 1)));
    der::Append(body, der::kSequence, mi);
    if (req->policy[0]) {
      char policy[sizeof req->policy + 1] = {0};
      std::memcpy(policy, req->policy, sizeof req->policy);
      if (!DottedToDer(policy, tmp)) return KTO_ERR_TSP_POLICY;
      der::Append(body, der::kOid, tmp);
    }
    if (req->nonce) der::Append(body, der::kInteger, IntegerContent(static_cast<uint32_t>(req->nonce)));
    if (req->certReq) body.insert(body.end(), {der::kBoolean, 0x01, 0xff});
    der::Append(whole, der::kSequence, body);
    return set_bin(out, whole, 1) ? 0 : KTO_ERR_TSP_MEMORY;
  } catch (const std::bad_alloc&) {
    return KTO_ERR_TSP_MEMORY;
  }
}

KTO_API int KTO_TSP_DecodeResponseEx(const KTO_BIN* response, const KTO_BIN* request, int option, KTO_BIN* token,
                                     KTO_TSTInfo** info) {
  if (!response || !request || !token) return KTO_ERR_TSP_ARG;
  if (info) *info = nullptr;
  try {
    RequestFacts want;
    if (!ReadRequest(view(request), want)) return KTO_ERR_TSP_REQUEST;
    // TimeStampResp ::= SEQUENCE { status PKIStatusInfo, timeStampToken ContentInfo OPTIONAL }
    der::Reader top(view(response), false);
    der::Tlv resp, status, st, tok;
    if (!top.Expect(der::kSequence, resp) || !top.empty()) return KTO_ERR_TSP_RESPONSE;
    der::Reader r(resp.content, false);
    if (!r.Expect(der::kSequence, status)) return KTO_ERR_TSP_RESPONSE;
    der::Reader s(status.content, false);
    int code = -1;
    if (!s.Expect(der::kInteger, st) || !der::SmallInt(st.content, code)) return KTO_ERR_TSP_RESPONSE;
    if (code != 0 && code != 1) return KTO_ERR_TSP_REJECTED;
    if (r.empty()) return KTO_ERR_TSP_NO_TOKEN;
    if (!r.Expect(der::kSequence, tok) || !r.empty()) return KTO_ERR_TSP_RESPONSE;

    Pdu<KTO_ContentInfo> ci;
    Pdu<KTO_SignedData> sd;
    Pdu<KTO_TSTInfo> tst;
    if (Decode(tok.whole, KTO_PDU_CONTENT_INFO, ci) != 0) return KTO_ERR_TSP_TOKEN;
    if (!SameBytes(view(&ci->contentType), view(KTO_ASN_GetOID(KTO_OID_SIGNED_DATA)))) return KTO_ERR_TSP_TOKEN;
    if (Decode(view(&ci->content), KTO_PDU_SIGNED_DATA, sd) != 0 || !sd->eContentPresent ||
        !SameBytes(view(&sd->eContentType), view(KTO_ASN_GetOID(KTO_OID_TST_INFO))))
      return KTO_ERR_TSP_TOKEN;
    if (Decode(view(&sd->eContent), KTO_PDU_TST_INFO, tst) != 0) return KTO_ERR_TSP_TOKEN;
    if (!SameBytes(view(&tst->hashAlgorithm.algorithm), want.alg_oid) ||
        !SameBytes(view(&tst->hashedMessage), want.imprint))
      return KTO_ERR_TSP_IMPRINT;
    if (want.has_nonce && !SameBytes(view(&tst->nonce), want.nonce)) return KTO_ERR_TSP_NONCE;
    (void)option;  // the token is checked whole under every option
    if (int rc = CheckToken(tok.whole)) {
      ERR_clear_error();  // the code says why; OpenSSL's queue is not left to the next caller
      return rc;
    }
    if (!set_bin(token, tok.whole, 1)) return KTO_ERR_TSP_MEMORY;
    if (info) *info = tst.release();
    return 0;
  } catch (const std::bad_alloc&) {
    return KTO_ERR_TSP_MEMORY;
  }
}

KTO_API const char* KTO_TSP_GetErrorReason(int code, int) {
  switch (code) {
    case KTO_ERR_TSP_ARG: return "Invalid argument";
    case KTO_ERR_TSP_MEMORY: return "Out of memory";
    case KTO_ERR_TSP_HASH: return "Unknown time-stamp hash algorithm";
    case KTO_ERR_TSP_POLICY: return "Invalid time-stamp policy identifier";
    case KTO_ERR_TSP_RESPONSE: return "Time-stamp response cannot be decoded";
    case KTO_ERR_TSP_REJECTED: return "Time-stamp request rejected";
    case KTO_ERR_TSP_NO_TOKEN: return "Time-stamp response carries no token";
    case KTO_ERR_TSP_TOKEN: return "Time-stamp token cannot be decoded";
    case KTO_ERR_TSP_REQUEST: return "Time-stamp request cannot be decoded";
    case KTO_ERR_TSP_IMPRINT: return "Time-stamp imprint does not match the request";
    case KTO_ERR_TSP_NONCE: return "Time-stamp nonce does not match the request";
    case KTO_ERR_TSP_USAGE: return "The time-stamp signer's certificate is not one for time stamping";
    default: return "Unknown error";
  }
}
