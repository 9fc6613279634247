// RFC 3161 requests and responses.
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <tarvok/asn1.h>
#include <tarvok/constants.h>
#include <tarvok/der.h>
#include <tarvok/tsp.h>

#include <cstring>
#include <memory>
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

bool TokenSignatureHolds(Bytes token) {
  const unsigned char* p = token.data();
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(token.size())), CMS_ContentInfo_free);
  if (!cms) return false;
  // The signer's certificate travels in the token; whether it chains to a
  // trusted root is the caller's question, not this check's.
  return CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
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
    if ((option & KTO_TSP_VERIFY_SIGNATURE) && !TokenSignatureHolds(tok.whole)) return KTO_ERR_TSP_SIGNATURE;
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
    case KTO_ERR_TSP_SIGNATURE: return "Time-stamp token signature is not valid";
    default: return "Unknown error";
  }
}
