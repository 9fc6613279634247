// PKCS #7 family: the signer's certificate of a SignerInfo and the octets of
// a Data content, read with the bounded DER reader.
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/der.h>
#include <tarvok/digest.h>
#include <tarvok/errors.h>
#include <tarvok/pkcs7.h>
#include <tarvok/sign.h>

#include <plat/guard.h>

#include <algorithm>
#include <vector>

#include "internal/util.h"

namespace tarvok::pkcs7 {
namespace {

using der::Bytes;
using der::Reader;
using der::Tlv;

// Matches a SignerInfo to its certificate, verifies its signature and unwraps the octets of Data
// content. ReadSid extracts how the signer is named and Names compares that with a decoded
// certificate; the certificate lookup and the verification both rest on this pair. Verification
// then takes the algorithms from the SignerInfo and the key from the certificate, hashes the
// content, and checks the signature over either the content or the signed attributes. Sid and
// Signer hold views into the SignerInfo bytes, so that buffer must outlive them.
bool Same(Bytes a, Bytes b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// How a SignerInfo names its signer.
struct Sid {
  // Selects the valid fields: issuer and serial when false, keyId when true. The others stay
  // empty.
  bool byKeyId = false;
  Bytes issuer;  // whole Name
  Bytes serial;  // INTEGER content
  Bytes keyId;
};

bool ReadSid(Bytes signerInfo, Sid& sid) {
  Reader top(signerInfo);
  Tlv si, version, id;
  if (!top.Expect(der::kSequence, si) || !top.empty()) return false;
  Reader r(si.content);
  // The version must be present but its value is not looked at; the tag of the next element
  // decides the form of the identifier.
  if (!r.Expect(der::kInteger, version) || !r.Next(id)) return false;
  if (id.tag == der::kSequence) {
    Reader ias(id.content);
    Tlv name, serial;
    if (!ias.Expect(der::kSequence, name) || !ias.Expect(der::kInteger, serial) || !ias.empty()) return false;
    // The name keeps its tag and length while the serial loses them, because Names compares them
    // with certificate fields held in those two forms.
    sid.issuer = name.whole;
    sid.serial = serial.content;
    return true;
  }
  // Context tag [0] in primitive form replaces the OCTET STRING tag, so the content is the key
  // identifier itself: 80 14 and twenty octets give a keyId of 20 octets.
  if (id.tag == 0x80) {
    sid.byKeyId = true;
    sid.keyId = id.content;
    return true;
  }
  return false;
}

bool Names(const KTO_BIN* certDer, const Sid& sid) {
  void* pdu = nullptr;
  // A certificate that does not decode counts as no match rather than as an error, so a search
  // through a list moves on to the next one.
  if (KTO_ASN_DecodePDU(&pdu, certDer, KTO_PDU_CERTIFICATE) != 0 || !pdu) return false;
  auto* c = static_cast<KTO_Certificate*>(pdu);
  bool match = false;
  if (sid.byKeyId) {
    const KTO_Extension* ski = KTO_GetExtension(c, KTO_ASN_GetOID(KTO_OID_SUBJECT_KEY_IDENTIFIER));
    Tlv octets;
    Reader r(view(ski ? &ski->extnValue : nullptr));
    // The extension value is itself DER, so one OCTET STRING header comes off before the
    // comparison: 04 14 and twenty octets leave 20 to compare. A certificate without the extension
    // does not match.
    match = ski && r.Expect(der::kOctetString, octets) && r.empty() && Same(octets.content, sid.keyId);
  } else {
    // Names are compared octet by octet, so the same name in another string encoding does not
    // match. Issuer and serial must both agree.
    match = c->issuer && Same(view(&c->issuer->der), sid.issuer) && Same(view(&c->serialNumber), sid.serial);
  }
  // The compared views point into the decoded certificate, so it is freed only once match is
  // settled.
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
  return match;
}

// The octets of an OCTET STRING, primitive or constructed (segments joined).
bool Octets(const Tlv& t, std::vector<uint8_t>& out, int depth = 0) {
  if (t.tag == der::kOctetString) {
    out.insert(out.end(), t.content.begin(), t.content.end());
    return true;
  }
  // 0x20 is the constructed bit, so 0x04 becomes 0x24. The depth limit bounds the recursion on
  // nested input: constructed levels at depths 0 to 8 are opened, one at depth 9 is refused.
  if (t.tag != (der::kOctetString | 0x20) || depth > 8) return false;
  Reader r(t.content, false);
  while (!r.empty()) {
    Tlv part;
    // Segments are appended in order: 24 06 04 01 41 04 01 42 yields 41 42. After a failure out
    // may hold the earlier segments, so callers must discard it.
    if (!r.Next(part) || !Octets(part, out, depth + 1)) return false;
  }
  return true;
}

// Content octets only, without tag and length, to compare with Tlv content.
constexpr uint8_t kIdData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};

int DataOctets(Bytes in, std::vector<uint8_t>& out) {
  Reader top(in, false);
  Tlv t;
  if (!top.Next(t) || !top.empty()) return KTO_PKCS7_ERR_DECODE;
  // Two forms are taken: a ContentInfo SEQUENCE around the data, or the OCTET STRING alone,
  // handled at the end.
  if (t.tag == der::kSequence) {
    Reader r(t.content, false);
    Tlv type, explicitContent, inner;
    if (!r.Expect(der::kOid, type) || !Same(type.content, kIdData)) return KTO_PKCS7_ERR_DECODE;
    // Success with nothing appended, so callers cannot tell absent content from an empty OCTET
    // STRING.
    if (r.empty()) return 0;  // no content
    if (!r.Expect(0xa0, explicitContent) || !r.empty()) return KTO_PKCS7_ERR_DECODE;
    Reader ir(explicitContent.content, false);
    if (!ir.Next(inner) || !ir.empty() || !Octets(inner, out)) return KTO_PKCS7_ERR_DECODE;
    return 0;
  }
  return Octets(t, out) ? 0 : KTO_PKCS7_ERR_DECODE;
}

// What a signature check needs of a SignerInfo.
struct Signer {
  Sid sid;
  Bytes digestOid;
  bool hasAttributes = false;
  Bytes attributes;  // [0] IMPLICIT SET OF Attribute, whole
  Bytes signatureOid;
  Bytes signature;
};

bool ReadSigner(Bytes signerInfo, Signer& out) {
  if (!ReadSid(signerInfo, out.sid)) return false;
  Reader top(signerInfo);
  Tlv si, skip, alg, oid, sig;
  // The result needs no test, since ReadSid has already accepted this outer SEQUENCE.
  top.Next(si);
  Reader r(si.content);
  // The two skips pass the version and the signer identifier, which ReadSid has read.
  if (!r.Next(skip) || !r.Next(skip) || !r.Expect(der::kSequence, alg)) return false;
  Reader ar(alg.content);
  if (!ar.Expect(der::kOid, oid)) return false;
  out.digestOid = oid.content;
  Tlv attrs;
  // Absence is reported through hasAttributes and is no error; false means a malformed structure.
  if (!r.Optional(0xa0, attrs, out.hasAttributes)) return false;
  if (out.hasAttributes) out.attributes = attrs.whole;
  if (!r.Expect(der::kSequence, alg)) return false;
  Reader sr(alg.content);
  // alg and oid are reused for the signature algorithm, so the digest OID has to be saved before
  // this point.
  if (!sr.Expect(der::kOid, oid) || !r.Expect(der::kOctetString, sig)) return false;
  out.signatureOid = oid.content;
  out.signature = sig.content;
  return true;  // unsigned attributes may follow
}

struct DigestRow {
  std::vector<uint8_t> oid;
  int digest, rsaSign;
};

const DigestRow* DigestOf(Bytes oid) {
  // Each row ties a digest to the RSA signature code used with it, so VerifySigner takes both from
  // the digest OID. The table is static, which keeps the returned pointer valid.
  static const DigestRow rows[] = {
      {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05}, KTO_DIGEST_MD5, KTO_SIGN_RSA_MD5},
      {{0x2b, 0x0e, 0x03, 0x02, 0x1a}, KTO_DIGEST_SHA1, KTO_SIGN_RSA_SHA1},
      {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, KTO_DIGEST_SHA256, KTO_SIGN_RSA_SHA256},
      {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, KTO_DIGEST_SHA384, KTO_SIGN_RSA_SHA384},
      {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, KTO_DIGEST_SHA512, KTO_SIGN_RSA_SHA512},
  };
  for (const DigestRow& row : rows)
    if (Same(oid, row.oid)) return &row;
  return nullptr;
}

// rsaEncryption or one of the PKCS #1 "...WithRSAEncryption" identifiers.
bool RsaSignature(Bytes oid) {
  static const uint8_t prefix[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01};
  // The size test comes first because first() needs at least eight octets. The ninth and last
  // octet picks the algorithm in the switch.
  if (oid.size() != sizeof prefix + 1 || !Same(oid.first(sizeof prefix), prefix)) return false;
  switch (oid.back()) {
    case 1: case 4: case 5: case 11: case 12: case 13: return true;
    default: return false;
  }
}

// The value of a signed attribute, or an empty view.
Bytes Attribute(Bytes attributes, const std::vector<uint8_t>& type) {
  Reader top(attributes);
  Tlv set, attr;
  // Opens the outer element whatever its tag, here the [0] that ReadSigner kept whole.
  if (!top.Next(set)) return {};
  Reader r(set.content);
  while (r.Expect(der::kSequence, attr)) {
    Reader ar(attr.content);
    Tlv oid, values, value;
    if (!ar.Expect(der::kOid, oid) || !ar.Expect(der::kSet, values)) return {};
    Reader vr(values.content);
    // The first value of the first matching attribute wins, returned with its tag so that the
    // caller can check the type. A matching attribute with an empty set is passed over.
    if (Same(oid.content, type) && vr.Next(value)) return value.whole;
  }
  return {};
}

// The RSAPublicKey in the certificate's SubjectPublicKeyInfo.
bool PublicKey(const KTO_BIN* certDer, std::vector<uint8_t>& key) {
  void* pdu = nullptr;
  if (KTO_ASN_DecodePDU(&pdu, certDer, KTO_PDU_CERTIFICATE) != 0 || !pdu) return false;
  auto* c = static_cast<KTO_Certificate*>(pdu);
  Reader top(view(&c->subjectPublicKeyInfo));
  Tlv spki, alg, bits;
  bool ok = top.Expect(der::kSequence, spki);
  Reader r(spki.content);
  // The first content octet of a BIT STRING counts unused bits and is not part of the key, so more
  // than one octet is required. Content 00 30 82 ... gives a key starting at 30.
  ok = ok && r.Expect(der::kSequence, alg) && r.Expect(der::kBitString, bits) && bits.content.size() > 1;
  // Copied because bits points into the certificate freed on the next line.
  if (ok) key.assign(bits.content.begin() + 1, bits.content.end());
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
  return ok;
}

int VerifySigner(Bytes signerInfo, const KTO_BIN* cert, Bytes content) {
  Signer si;
  if (!ReadSigner(signerInfo, si)) return KTO_PKCS7_ERR_DECODE;
  // Ties the certificate to the SignerInfo before its key is used; a valid certificate of somebody
  // else ends here.
  if (!Names(cert, si.sid)) return KTO_PKCS7_ERR_NO_CERTIFICATE;
  const DigestRow* digest = DigestOf(si.digestOid);
  if (!digest) return KTO_PKCS7_ERR_UNKNOWN_DIGEST;
  if (!RsaSignature(si.signatureOid)) return KTO_PKCS7_ERR_UNKNOWN_SIGNATURE;
  std::vector<uint8_t> key;
  if (!PublicKey(cert, key)) return KTO_PKCS7_ERR_DECODE;

  tarvok::OwnedBin contentDigest;
  KTO_BIN in{static_cast<uint32_t>(content.size()), const_cast<uint8_t*>(content.data())};
  if (KTO_CSP_Hash(contentDigest.get(), &in, digest->digest) != 0) return KTO_PKCS7_ERR_MEMORY;
  // Without signed attributes the signature covers the content directly, so this is the default.
  std::vector<uint8_t> covered(content.begin(), content.end());
  if (si.hasAttributes) {
    static const std::vector<uint8_t> kContentType = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x03},
                                      kMessageDigest = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04};
    const Bytes type = Attribute(si.attributes, kContentType), stated = Attribute(si.attributes, kMessageDigest);
    // With signed attributes the signature no longer covers the content itself; messageDigest is
    // the only link between the two, so its absence has to be an error.
    if (type.empty() || stated.empty()) return KTO_PKCS7_ERR_ATTRIBUTE;
    Reader sr(stated);
    Tlv octets;
    if (!sr.Expect(der::kOctetString, octets) || !Same(octets.content, contentDigest.view()))
      return KTO_PKCS7_ERR_DIGEST;
    // The signature covers the attributes under their SET tag, not the [0] they travel in.
    covered.assign(si.attributes.begin(), si.attributes.end());
    // Only the tag octet changes, in the copy; length and contents stay as they were sent.
    // Attributes sent as a0 48 ... are hashed as 31 48 ...
    covered[0] = der::kSet;
  }
  tarvok::OwnedBin signedDigest;
  KTO_BIN coveredBin{static_cast<uint32_t>(covered.size()), covered.data()};
  if (KTO_CSP_Hash(signedDigest.get(), &coveredBin, digest->digest) != 0) return KTO_PKCS7_ERR_MEMORY;
  KTO_BIN sig{static_cast<uint32_t>(si.signature.size()), const_cast<uint8_t*>(si.signature.data())};
  KTO_BIN pub{static_cast<uint32_t>(key.size()), key.data()};
  // Any nonzero result is reported as a signature failure, whatever its cause.
  return KTO_CSP_VerifySignature(&sig, signedDigest.get(), &pub, digest->rsaSign, nullptr) == 0
             ? 0
             : KTO_PKCS7_ERR_SIGNATURE;
}

}  // namespace
}  // namespace tarvok::pkcs7

using namespace tarvok::pkcs7;

KTO_API int KTO_PKCS7_Certs_GetCert(KTO_BIN* out, const KTO_BIN_LIST* certificates, const KTO_BIN* signerInfo) {
  return plat::Guarded(KTO_PKCS7_ERR_MEMORY, [&] {
    if (!out || !signerInfo || !signerInfo->length) return KTO_PKCS7_ERR_INPUT;
    // Cleared before the search, so a failure does not leave an earlier certificate in out.
    KTO_BIN_Reset(out);
    Sid sid;
    if (!ReadSid(tarvok::view(signerInfo), sid)) return KTO_PKCS7_ERR_DECODE;
    // The first match in list order is copied. Nodes without a buffer are skipped, and an empty
    // list ends in the no-certificate code.
    for (const KTO_BIN_LIST* n = certificates; n; n = n->next)
      if (n->bin && Names(n->bin, sid))
        return KTO_BIN_Copy(out, n->bin) == 0 ? 0 : KTO_PKCS7_ERR_MEMORY;
    return KTO_PKCS7_ERR_NO_CERTIFICATE;
  });
}

KTO_API int KTO_PKCS7_Data_Decode(KTO_BIN* out, const KTO_BIN* data) {
  return plat::Guarded(KTO_PKCS7_ERR_MEMORY, [&] {
    if (!out || !data) return KTO_PKCS7_ERR_INPUT;
    KTO_BIN_Reset(out);
    std::vector<uint8_t> octets;
    // Returning early drops whatever segments were gathered before the error.
    if (int rc = DataOctets(tarvok::view(data), octets)) return rc;
    return KTO_BIN_Set(out, octets.data(), static_cast<uint32_t>(octets.size())) == 0 ? 0 : KTO_PKCS7_ERR_MEMORY;
  });
}

KTO_API int KTO_PKCS7_SignerInfo_Verify(const KTO_BIN* signerInfo, const KTO_BIN* signerCert, const KTO_BIN* content) {
  return plat::Guarded(KTO_PKCS7_ERR_MEMORY, [&] {
    // content is left out of this test, so a signature over empty content can be checked.
    if (!signerInfo || !signerInfo->length || !signerCert || !signerCert->length) return KTO_PKCS7_ERR_INPUT;
    return VerifySigner(tarvok::view(signerInfo), signerCert, tarvok::view(content));
  });
}

KTO_API const char* KTO_PKCS7_GetErrorReason(int code, int) {
  switch (code) {
    case KTO_PKCS7_ERR_INPUT: return "Invalid input";
    case KTO_PKCS7_ERR_DECODE: return "The PKCS#7 structure cannot be decoded";
    case KTO_PKCS7_ERR_MEMORY: return "Memory allocation failed";
    case 37311: return "Unknown digest algorithm of a signer";
    case 37313: return "Unknown signature algorithm of a signer";
    case KTO_PKCS7_ERR_ATTRIBUTE: return "A signer's signed attributes lack contentType or messageDigest";
    case KTO_PKCS7_ERR_DIGEST: return "The content's digest differs from the signer's messageDigest";
    case KTO_PKCS7_ERR_SIGNATURE: return "The signature does not verify";
    case 37360: return "Unknown message kind";
    case KTO_PKCS7_ERR_NO_CERTIFICATE: return "No certificate of the signer";
    default: return "Unknown error";
  }
}
