// The VID of the identity check: the digest, taken twice, of the DER
// SEQUENCE { idn PrintableString, randomNum BIT STRING }.
#include <tarvok/bin.h>
#include <tarvok/digest.h>
#include <tarvok/pkc.h>
#include <plat/guard.h>
#include <plat/secure.h>

#include <cstring>

#include "asn1/pdu_internal.h"
#include "certinfo/text.h"
#include "pkc/vid_internal.h"
#include "internal/owners.h"

#include <tarvok/constants.h>
#include <tarvok/der.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <vector>

KTO_API int KTO_PKC_ComputeVID(KTO_BIN* vid, int digestId, const char* idn, const KTO_BIN* random) {
  return plat::Guarded(KTO_PKC_ERR_ENCODE, [&] {
    if (!vid || !idn || !random || !random->data || random->length == 0) return KTO_PKC_ERR_ARGUMENT;
    // strlen leaves the terminating NUL out of the encoded string.
    auto der = tarvok::asn1::EncodeIdnRandom(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(idn), std::strlen(idn)),
        std::span<const uint8_t>(random->data, random->length));
    // The encoder returns an ordinary vector that holds the identity number and the random, so the
    // bytes move to a wiping buffer and the vector is wiped before any hashing.
    plat::SecureBytes content(der.begin(), der.end());
    plat::Wipe(der.data(), der.size());
    KTO_BIN in{static_cast<uint32_t>(content.size()), content.data()}, once{};
    if (KTO_CSP_Hash(&once, &in, digestId) != 0) return KTO_PKC_ERR_DIGEST;
    int rc = KTO_CSP_Hash(vid, &once, digestId);
    // The first digest is released whether or not the second hash worked.
    KTO_BIN_Reset(&once);
    return rc == 0 ? 0 : KTO_PKC_ERR_DIGEST;
  });
}

namespace der = tarvok::der;

namespace {

constexpr char kIdentifyData[] = "1.2.410.200004.10.1.1";

// Returns 0 for a digest outside the table, which KTO_PKC_GetVIDInfo reports as
// KTO_PKC_ERR_VID_DIGEST.
int DigestIdOf(int nid) {
  switch (nid) {
    case NID_sha1: return KTO_DIGEST_SHA1;
    case NID_sha256: return KTO_DIGEST_SHA256;
    case NID_sha384: return KTO_DIGEST_SHA384;
    case NID_sha512: return KTO_DIGEST_SHA512;
    case NID_md5: return KTO_DIGEST_MD5;
    default: return 0;
  }
}


// The identify data's DER, or empty.
std::vector<uint8_t> IdentifyData(X509* cert) {
  // The owner frees the decoded names on return, so the value found below has to be copied out.
  tarvok::GeneralNames names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return {};
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type != GEN_OTHERNAME) continue;
    char oid[64];
    if (OBJ_obj2txt(oid, sizeof oid, g->d.otherName->type_id, 1) <= 0 || std::strcmp(oid, kIdentifyData) != 0)
      continue;
    const ASN1_TYPE* value = g->d.otherName->value;
    // The first name with the right OID decides: if its value is not a SEQUENCE the search ends
    // empty, and later names are not tried.
    if (!value || value->type != V_ASN1_SEQUENCE || !value->value.sequence) return {};
    const ASN1_STRING* s = value->value.sequence;
    // For a SEQUENCE, OpenSSL keeps the whole element here, tag and length included, which is why
    // ParseIdentifyData begins by expecting a SEQUENCE.
    return std::vector<uint8_t>(s->data, s->data + s->length);
  }
  return {};
}

}  // namespace

namespace tarvok::pkc {

// Goes down one nested SEQUENCE at a time and reads only the first entry of the inner list.
// Nothing is written to out until every expected element has been found, so a false result leaves
// it as it was.
bool ParseIdentifyData(std::span<const uint8_t> data, VidInfo& out) {
  der::Reader top(data);
  der::Tlv seq, realName, infos, info, virtualId, alg, algOid, value;
  if (!top.Expect(der::kSequence, seq)) return false;
  der::Reader in(seq.content);
  if (!in.Expect(der::kUtf8, realName) || !in.Expect(der::kSequence, infos)) return false;
  der::Reader list(infos.content);
  if (!list.Expect(der::kSequence, info)) return false;
  der::Reader fields(info.content);
  if (!fields.Expect(der::kSequence, virtualId)) return false;
  der::Reader vidFields(virtualId.content);
  if (!vidFields.Expect(der::kSequence, alg) || !vidFields.Expect(der::kOctetString, value)) return false;
  der::Reader algFields(alg.content);
  if (!algFields.Expect(der::kOid, algOid)) return false;
  // d2i_ASN1_OBJECT needs the tag and length as well, hence whole and not content.
  const unsigned char* o = algOid.whole.data();
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &o, static_cast<long>(algOid.whole.size()));
  // An unknown algorithm still counts as a successful read, with digestId 0, so the caller can
  // tell it from a certificate without a VID.
  out.digestId = obj ? DigestIdOf(OBJ_obj2nid(obj)) : 0;
  ASN1_OBJECT_free(obj);
  out.realName.assign(reinterpret_cast<const char*>(realName.content.data()), realName.content.size());
  out.vid.assign(value.content.begin(), value.content.end());
  return true;
}

}  // namespace tarvok::pkc

KTO_API int KTO_PKC_GetVIDInfo(const KTO_BIN* certificate, char* identity, int identitySize, int* digestId,
                               KTO_BIN* vid) {
  return plat::Guarded(KTO_PKC_ERR_NO_VID, [&] {
    if (!certificate || !certificate->data || !identity || identitySize <= 0 || !digestId || !vid)
      return KTO_PKC_ERR_ARGUMENT;
    const unsigned char* p = certificate->data;
    tarvok::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certificate->length)));
    if (!cert) return KTO_PKC_ERR_NO_VID;
    tarvok::pkc::VidInfo v;
    // A certificate without identify data gives an empty vector, which fails the first Expect and
    // ends in the same error as malformed data.
    if (!tarvok::pkc::ParseIdentifyData(IdentifyData(cert.get()), v)) return KTO_PKC_ERR_NO_VID;
    if (!v.digestId) return KTO_PKC_ERR_VID_DIGEST;
    // The name is converted before any output is written, so a failed conversion leaves vid,
    // identity and digestId alone.
    auto name = tarvok::certinfo::Utf8ToCp949(v.realName);
    if (!name) return KTO_PKC_ERR_NO_VID;
    if (KTO_BIN_Set(vid, v.vid.data(), static_cast<uint32_t>(v.vid.size())) != 0)
      return KTO_PKC_ERR_ENCODE;
    // The field is capped at 512 bytes whatever the caller states: 1024 becomes 512, 100 stays
    // 100.
    tarvok::certinfo::PutField(identity, static_cast<size_t>(std::min(identitySize, 512)), *name);
    *digestId = v.digestId;
    return 0;
  });
}
