// CMS structures: object identifiers, certificates and their keys, SignerInfo
// and SignedData encoding and decoding, signer descriptions, the default
// digest maker, and the small ContentInfo exports.
#include <OskelPKIX_QM.h>
#include <plat/guard.h>
#include <plat/text.h>
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/certinfo.h>
#include <tarvok/digest.h>
#include <tarvok/kcdsa.h>
#include <tarvok/mem.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "cms/ber.h"
#include "cms/cms_internal.h"
#include "container/container.h"
#include "frame/frame.h"

namespace oskel::cms {

namespace oid {
// Converts certificates, SignerInfos and SignedData between DER and the records the CMS calls work
// on, and checks signatures over them. A received message goes through DecodeSignedData, which
// only splits its sets into lists; ParseSignerInfo and FindCert later take single entries apart
// and pair each signer with its certificate. SignIdOf then turns the identifiers into toolkit ids
// for VerifySignerInfoOnContent. EncodeSignerInfo and EncodeSignedData go the other way. The
// tables here are constant, so calls share no changing state, but the records own toolkit memory
// that the reset and free exports release.
const Bytes kData = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const Bytes kSignedData = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const Bytes kContentType = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
const Bytes kMessageDigest = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
const Bytes kSigningTime = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05};
const Bytes kTimeStampToken = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x0E};
const Bytes kRsaEncryption = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
const Bytes kDsa = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
const Bytes kDsaSha1 = {0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};
const Bytes kKcdsa = {0x2A, 0x83, 0x1A, 0x8C, 0x9A, 0x44, 0x01, 0x01};
}  // namespace oid

namespace {

// Everything but the last octet of the PKCS #7 content types. ContentTypeOf and ContentTypeOid
// treat the ninth octet as the type number, so kSignedData, ending in 0x02, is type 2.
const Bytes kPkcs7Prefix = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07};
const Bytes kPkcs1Prefix = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01};

bool Equal(View a, const Bytes& b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// Ties a toolkit digest id to its CMS digest code and identifier. The two numbers differ in one
// row, where digest id 4 has code 5, so they must not be used in place of each other.
struct DigestRow {
  int digestId;
  int cmsCode;
  Bytes oid;
};
const DigestRow kDigests[] = {
    {1, 1, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02}},
    {2, 2, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05}},
    {3, 3, {0x2B, 0x0E, 0x03, 0x02, 0x1A}},
    {4, 5, {0x2A, 0x83, 0x1A, 0x8C, 0x9A, 0x44, 0x01, 0x02}},
    {6, 6, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
    {7, 7, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}},
    {8, 8, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}},
};

Bytes ToBytes(View v) { return Bytes(v.begin(), v.end()); }

}  // namespace

// Only an identifier exactly one octet longer than the prefix counts. Any other length gives 0, as
// does a different prefix.
int ContentTypeOf(View o) {
  if (o.size() == kPkcs7Prefix.size() + 1 && std::equal(kPkcs7Prefix.begin(), kPkcs7Prefix.end(), o.begin()))
    return o.back();
  return 0;
}

// Inverse of ContentTypeOf for one-octet types: 1 gives kData. The cast keeps the low eight bits
// only, so 257 would also come out as kData.
Bytes ContentTypeOid(int type) {
  Bytes o = kPkcs7Prefix;
  o.push_back(static_cast<uint8_t>(type));
  return o;
}

// The identifier is written without a parameters field. EncodeSignedData compares these encodings
// octet for octet, so a change here also changes which algorithms count as equal.
Bytes DigestAlgorithm(int digestId) {
  for (const auto& r : kDigests)
    if (r.digestId == digestId) return der::Wrap(der::kSequence, {der::Tlv(der::kOid, r.oid)});
  return {};
}

int CmsDigestCode(View o) {
  for (const auto& r : kDigests)
    if (Equal(o, r.oid)) return r.cmsCode;
  return 0;
}

int DigestIdOfCode(int code) {
  for (const auto& r : kDigests)
    if (r.cmsCode == code) return r.digestId;
  return 0;
}

// These are the same ids as in the KCDSA table of SignIdOf; a new id there has to be added here
// too.
bool KcdsaFamily(int id) { return id == 21 || id == 22 || (id >= 27 && id <= 29); }

// When the certificate does not decode, out is left as it was. When only the key information is
// malformed, out already holds issuer and serial, so it may be used only after a return of 0. A
// well-formed key of another algorithm is no error: keyKind stays 0 and the key fields stay empty.
int LoadCert(View derIn, Cert& out) {
  OwnedBin in(derIn);
  void* pdu = nullptr;
  int rc = KTO_ASN_DecodePDU(&pdu, in.get(), KTO_PDU_CERTIFICATE);
  if (rc != 0) return rc;
  auto* c = static_cast<KTO_Certificate*>(pdu);
  out = Cert{};
  out.der = ToBytes(derIn);
  out.issuer = c->issuer ? ToBytes(ViewOf(&c->issuer->der)) : Bytes();
  // The serial's content octets get their INTEGER header back, because Matches compares whole
  // elements with what ParseSignerInfo stored.
  out.serial = der::Tlv(der::kInteger, ViewOf(&c->serialNumber));
  if (const KTO_Extension* e = KTO_GetExtension(c, KTO_ASN_GetOID(KTO_OID_SUBJECT_KEY_IDENTIFIER))) {
    // The extension value wraps the key identifier in an OCTET STRING of its own. Only the inner
    // octets are kept, since a SignerInfo names the identifier without that header: 04 14 and
    // twenty octets become just the twenty.
    der::Reader r(ViewOf(&e->extnValue));
    der::Element os;
    if (r.Expect(der::kOctetString, os)) out.ski = ToBytes(os.content);
  }
  // SubjectPublicKeyInfo: the key kind by its algorithm, the key bits and parameters.
  der::Reader spki(ViewOf(&c->subjectPublicKeyInfo));
  der::Element seq, alg, bits, algOid;
  // From here each step runs only if the ones before it succeeded. There is no early return, so
  // the decoded certificate is released on every path below.
  bool ok = spki.Expect(der::kSequence, seq);
  der::Reader body(seq.content);
  ok = ok && body.Expect(der::kSequence, alg) && body.Expect(der::kBitString, bits);
  der::Reader algBody(alg.content);
  ok = ok && algBody.Expect(der::kOid, algOid) && !bits.content.empty();
  if (ok) {
    // The parameters are whatever follows the identifier element. For KCDSA that is 8 content
    // octets plus a 2-octet header, so they start at offset 10.
    View params = alg.content.subspan(algOid.whole.size());
    // The first octet of a BIT STRING counts its unused bits and is no part of the key. The check
    // above that the content is not empty keeps this subspan in range.
    View key = bits.content.subspan(1);
    if (Equal(algOid.content, oid::kRsaEncryption)) {
      out.keyKind = KTO_KEY_RSA;
      out.publicKey = ToBytes(key);
    } else if (Equal(algOid.content, oid::kKcdsa)) {
      out.keyKind = KTO_KEY_KCDSA;
      out.publicKey = ToBytes(key);
      out.domainParams = ToBytes(params);
    } else if (Equal(algOid.content, oid::kDsa)) {
      out.keyKind = KTO_KEY_DSA;
      // A DSA key is kept as the whole SubjectPublicKeyInfo, unlike RSA and KCDSA, where only the
      // key bits are stored. Code that uses publicKey has to look at keyKind first.
      out.publicKey = ToBytes(ViewOf(&c->subjectPublicKeyInfo));
      out.domainParams = ToBytes(params);
    }
  }
  // The views used above point into the decoded certificate, so everything kept in out had to be
  // copied before this call.
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
  return ok ? 0 : KTO_ASN_ERR_DECODE;
}

// Reads the fields in their fixed order, each one from where the last ended. On false, out may be
// partly filled and must not be used.
bool ParseSignerInfo(View in, SignerInfo& out) {
  out = SignerInfo{};
  der::Reader top(in);
  der::Element seq, e;
  if (!top.Expect(der::kSequence, seq)) return false;
  out.whole = ToBytes(seq.whole);
  der::Reader r(seq.content);
  if (!r.Expect(der::kInteger, e) || e.content.size() != 1) return false;
  out.version = e.content[0];
  // The tag decides how the signer is named: a SEQUENCE holds issuer and serial, a primitive [0]
  // holds a subject key identifier. Matches later follows the same choice through bySki.
  if (r.peek() == der::kSequence) {
    der::Element ias, name, serial;
    if (!r.Next(ias)) return false;
    der::Reader ir(ias.content);
    if (!ir.Expect(der::kSequence, name) || !ir.Expect(der::kInteger, serial)) return false;
    out.issuer = ToBytes(name.whole);
    out.serial = ToBytes(serial.whole);
  } else if (r.peek() == der::kContextPrimitive0) {
    if (!r.Next(e)) return false;
    out.bySki = true;
    out.ski = ToBytes(e.content);
  } else {
    return false;
  }
  der::Element alg, o;
  if (!r.Expect(der::kSequence, alg)) return false;
  out.digestAlgorithm = ToBytes(alg.whole);
  der::Reader ar(alg.content);
  if (!ar.Expect(der::kOid, o)) return false;
  out.digestOid = ToBytes(o.content);
  bool present = false;
  if (!r.Optional(der::kContext0, e, present)) return false;
  if (present) {
    out.hasAttributes = true;
    // The message carries the signed attributes under a [0] tag, but the signature is made over
    // their SET encoding. Only the header is replaced, so A0 becomes 31 and the content octets
    // stay as they came.
    out.attributes = der::Tlv(der::kSet, e.content);
  }
  if (!r.Expect(der::kSequence, alg)) return false;
  der::Reader sr(alg.content);
  if (!sr.Expect(der::kOid, o)) return false;
  out.signatureOid = ToBytes(o.content);
  if (!r.Expect(der::kOctetString, e)) return false;
  out.signature = ToBytes(e.content);
  if (!r.Optional(der::kContext1, e, present)) return false;
  if (present) {
    out.hasUnsigned = true;
    // Unlike the signed attributes, these are stored without a header, a form FindAttribute
    // accepts as well.
    out.unsignedAttributes = ToBytes(e.content);
  }
  return r.empty();
}

// Stops at the first attribute of the wanted type, so a repeated one later on is not seen. A
// malformed attribute ahead of it ends the search with false, which callers cannot tell from an
// absent one.
bool FindAttribute(View attributes, const Bytes& type, der::Element& value) {
  der::Reader top(attributes);
  der::Element set;
  View body = attributes;
  // The SET header is taken off only when that SET fills the whole input. Otherwise the input is
  // read as a bare run of attributes.
  if (top.peek() == der::kSet && top.Next(set) && top.empty()) body = set.content;
  der::Reader r(body);
  der::Element attr;
  while (!r.empty()) {
    if (!r.Expect(der::kSequence, attr)) return false;
    der::Reader ar(attr.content);
    der::Element o, values;
    if (!ar.Expect(der::kOid, o) || !ar.Expect(der::kSet, values)) return false;
    if (Equal(o.content, type)) {
      der::Reader vr(values.content);
      // Only the first value is handed out; an attribute with an empty value set yields false.
      return vr.Next(value);
    }
  }
  return false;
}

bool Matches(const SignerInfo& si, const Cert& cert) {
  // A certificate without a key identifier must not match a SignerInfo whose identifier is empty,
  // hence the test before the comparison.
  if (si.bySki) return !cert.ski.empty() && cert.ski == si.ski;
  return cert.issuer == si.issuer && cert.serial == si.serial;
}

// Entries that do not decode are passed over, so one bad certificate does not hide a later match.
// The first match wins, and out changes only then.
bool FindCert(const SignerInfo& si, const KTO_BIN_LIST* certs, Cert& out) {
  for (const KTO_BIN_LIST* n = certs; n; n = n->next) {
    if (!n->bin) continue;
    Cert c;
    if (LoadCert(ViewOf(n->bin), c) == 0 && Matches(si, c)) {
      out = std::move(c);
      return true;
    }
  }
  return false;
}

int SignatureFamily(View o) {
  if (o.size() == kPkcs1Prefix.size() + 1 && std::equal(kPkcs1Prefix.begin(), kPkcs1Prefix.end(), o.begin())) {
    switch (o.back()) {
      // Octet 1 is plain RSA encryption; the others name RSA together with a digest. That digest
      // is not used: SignIdOf takes it from the SignerInfo's digest algorithm.
      case 1: case 2: case 4: case 5: case 11: case 12: case 13: return KTO_KEY_RSA;
      default: return 0;
    }
  }
  if (Equal(o, oid::kDsa) || Equal(o, oid::kDsaSha1)) return KTO_KEY_DSA;
  if (Equal(o, oid::kKcdsa)) return KTO_KEY_KCDSA;
  return 0;
}

// Combines the signature family with the digest code. For example, RSA with code 6 gives signature
// id 4 and digest id 6, while KCDSA with code 5 gives signature id 22 and digest id 4. The outputs
// are meaningful only after a return of 0.
int SignIdOf(const SignerInfo& si, int& signId, int& digestId) {
  int family = SignatureFamily(si.signatureOid);
  int code = CmsDigestCode(si.digestOid);
  switch (family) {
    case KTO_KEY_RSA: {
      // Indexed by CMS digest code, where 0 marks a code without a signature id. The range test
      // must come before the lookup, and it also catches the 0 that CmsDigestCode returns for an
      // unknown digest.
      static const int ids[9] = {0, 1, 2, 3, 0, 0, 4, 5, 6};
      if (code < 1 || code > 8 || ids[code] == 0) return KTO_CMS_ERR_UNKNOWN_DIGEST;
      signId = ids[code];
      break;
    }
    case KTO_KEY_DSA:
      // DSA is taken with SHA-1 only, which is code 3 in the digest table.
      if (code != 3) return KTO_CMS_ERR_UNKNOWN_DIGEST;
      signId = 15;
      break;
    case KTO_KEY_KCDSA: {
      static const int ids[9] = {0, 0, 0, 21, 0, 22, 27, 28, 29};
      if (code < 1 || code > 8 || ids[code] == 0) return KTO_CMS_ERR_UNKNOWN_DIGEST;
      signId = ids[code];
      break;
    }
    default: return KTO_CMS_ERR_UNKNOWN_FAMILY;
  }
  digestId = DigestIdOfCode(code);
  return 0;
}

// The signer is named by issuer and serial, which goes with version 1. The caller makes the
// signature beforehand; nothing is signed here.
Bytes EncodeSignerInfo(const Cert& cert, int digestId, View attributes, View signature) {
  Bytes sigAlg;
  switch (cert.keyKind) {
    case KTO_KEY_KCDSA: sigAlg = der::Wrap(der::kSequence, {der::Tlv(der::kOid, oid::kKcdsa)}); break;
    case KTO_KEY_DSA: sigAlg = der::Wrap(der::kSequence, {der::Tlv(der::kOid, oid::kDsaSha1)}); break;
    // RSA is the one case that carries an explicit NULL (05 00) as parameters.
    default: sigAlg = der::Wrap(der::kSequence, {der::Tlv(der::kOid, oid::kRsaEncryption), Bytes{0x05, 0x00}}); break;
  }
  Bytes sid = der::Wrap(der::kSequence, {cert.issuer, cert.serial});
  Bytes attrs;
  if (!attributes.empty()) {
    der::Reader r(attributes);
    der::Element set;
    // The reverse of the step in ParseSignerInfo: the attributes were signed as a SET and travel
    // under [0] with the same content octets.
    if (r.Expect(der::kSet, set)) attrs = der::Tlv(der::kContext0, set.content);
  }
  return der::Wrap(der::kSequence, {der::Integer(1), sid, DigestAlgorithm(digestId), attrs, sigAlg, der::Tlv(der::kOctetString, signature)});
}

namespace {
// Octets that a tag and a length take. Below 0x80 that is 2; for 300 the loop adds two more,
// making 4 (tag, 82, 01, 2C). This has to agree with what der::PutLength writes, or the lengths in
// EncodeSignedData would be wrong.
size_t HeaderSize(size_t len) {
  size_t n = 2;
  for (size_t v = len; len >= 0x80 && v; v >>= 8) ++n;
  return n;
}
void PutHeader(Bytes& out, uint8_t tag, size_t len) {
  out.push_back(tag);
  der::PutLength(out, len);
}
}  // namespace

// Gathers the digest algorithms from the signer infos, works out the lengths from the inside out,
// then writes from the outside in. The lists of sd are only read.
Bytes EncodeSignedData(const KTO_CMS_SIGNED_DATA& sd, View content) {
  std::vector<Bytes> algs;
  bool allV1 = true;
  Bytes signers;
  for (const KTO_BIN_LIST* n = sd.signerInfos; n; n = n->next) {
    SignerInfo si;
    if (ParseSignerInfo(ViewOf(n->bin), si)) {
      // Algorithms are compared as whole encodings, so the same digest with and without NULL
      // parameters is listed twice.
      if (std::find(algs.begin(), algs.end(), si.digestAlgorithm) == algs.end()) algs.push_back(si.digestAlgorithm);
      if (si.version != 1) allV1 = false;
    }
    der::Append(signers, ViewOf(n->bin));
  }
  Bytes algSet;
  for (const auto& a : algs) der::Append(algSet, a);
  // A stored identifier takes precedence over the type number, which keeps types outside PKCS #7
  // intact when a decoded message is encoded again.
  Bytes typeOid = sd.contentTypeOid.length ? ToBytes(ViewOf(&sd.contentTypeOid))
                                           : ContentTypeOid(sd.contentType ? sd.contentType : KTO_CMS_TYPE_DATA);
  Bytes certs, crls;
  for (const KTO_BIN_LIST* n = sd.certificates; n; n = n->next) der::Append(certs, ViewOf(n->bin));
  for (const KTO_BIN_LIST* n = sd.crls; n; n = n->next) der::Append(crls, ViewOf(n->bin));
  // Version 1 needs both plain data as content and no parsed signer of another version. One signer
  // named by key identifier with version 3 raises the whole message to 3.
  int version = (allV1 && Equal(typeOid, oid::kData)) ? 1 : 3;

  // The small parts are encoded whole; the content is copied once, into its
  // place in the output, with every enclosing length worked out beforehand.
  Bytes head = der::Integer(version);
  der::Append(head, der::Tlv(der::kSet, algSet));
  Bytes typeTlv = der::Tlv(der::kOid, typeOid);
  Bytes tail;
  // The order is fixed by the SignedData syntax: certificates, revocation lists, then signers. The
  // signer SET is written even when it is empty, while the other two are left out when their list
  // is null.
  if (sd.certificates) tail = der::Tlv(der::kContext0, certs);
  if (sd.crls) der::Append(tail, der::Tlv(der::kContext1, crls));
  der::Append(tail, der::Tlv(der::kSet, signers));
  const bool embed = sd.contentPresent != 0;
  // With 200 octets of embedded data, octets is 3 + 200 = 203 and wrapped is 3 + 203 = 206. The
  // data type element adds 11, so encap is 217. For detached content wrapped is 0 and only the
  // type remains.
  const size_t octets = HeaderSize(content.size()) + content.size();
  const size_t wrapped = embed ? HeaderSize(octets) + octets : 0;
  const size_t encap = typeTlv.size() + wrapped;
  const size_t body = head.size() + HeaderSize(encap) + encap + tail.size();
  const size_t signedData = HeaderSize(body) + body;
  const Bytes ciOid = der::Tlv(der::kOid, oid::kSignedData);
  const size_t ciBody = ciOid.size() + HeaderSize(signedData) + signedData;

  Bytes out;
  // This is the exact final size, so the appends below do not move the buffer. Any part added to
  // the output must be counted in the sums above as well.
  out.reserve(HeaderSize(ciBody) + ciBody);
  PutHeader(out, der::kSequence, ciBody);
  der::Append(out, ciOid);
  PutHeader(out, der::kContext0, signedData);
  PutHeader(out, der::kSequence, body);
  der::Append(out, head);
  PutHeader(out, der::kSequence, encap);
  der::Append(out, typeTlv);
  if (embed) {
    PutHeader(out, der::kContext0, octets);
    PutHeader(out, der::kOctetString, content.size());
    der::Append(out, content);
  }
  der::Append(out, tail);
  return out;
}

namespace {
// An object identifier's content octets: at least one, the last ending a
// sub-identifier, none starting with the padding octet 0x80.
bool WellFormedOid(View o) {
  if (o.empty() || (o.back() & 0x80)) return false;
  // 0x80 is padding only where a sub-identifier starts. 2A 80 01 is refused because 2A ended the
  // one before, while 2A 81 80 01 passes because 81 says that more follows.
  for (size_t i = 0; i < o.size(); ++i)
    if (o[i] == 0x80 && (i == 0 || !(o[i - 1] & 0x80))) return false;
  return true;
}

// The digest algorithms: a SET of AlgorithmIdentifiers.
bool DigestAlgorithmsWellFormed(View set) {
  // An empty set passes, as in a message that carries certificates but no signers.
  der::Reader r(set);
  while (!r.empty()) {
    der::Element alg, o;
    if (!r.Expect(der::kSequence, alg)) return false;
    der::Reader ar(alg.content);
    if (!ar.Expect(der::kOid, o) || !WellFormedOid(o.content)) return false;
  }
  return true;
}
}  // namespace

// Needs an sd that is zeroed or holds an earlier result, because the reset below frees what its
// pointers refer to. Failures before that reset leave sd as it was; later ones leave it empty.
// Signer infos and certificates are split here but not parsed.
int DecodeSignedData(View berMessage, KTO_CMS_SIGNED_DATA& sd) {
  constexpr int kBad = KTO_ASN_ERR_DECODE;
  // Other producers stream their messages in BER; the readers below take DER.
  Bytes derMessage;
  // message may come to view derMessage, so that buffer is declared outside the branch and has to
  // live until the last read.
  View message = berMessage;
  if (!AlreadyDer(berMessage)) {
    if (!BerToDer(berMessage, derMessage)) return kBad;
    message = derMessage;
  }
  der::Reader top(message);
  der::Element outer, e;
  if (!top.Expect(der::kSequence, outer) || !top.empty()) return kBad;
  View body = outer.content;
  der::Reader probe(body);
  // The first inner tag tells the two forms apart: a ContentInfo starts with an object identifier,
  // a bare SignedData with its INTEGER version.
  if (probe.peek() == der::kOid) {
    // A ContentInfo: it must carry signed data.
    der::Element type, explicitContent, inner;
    if (!probe.Next(type) || !Equal(type.content, oid::kSignedData)) return kBad;
    if (!probe.Expect(der::kContext0, explicitContent) || !probe.empty()) return kBad;
    der::Reader ir(explicitContent.content);
    if (!ir.Expect(der::kSequence, inner) || !ir.empty()) return kBad;
    body = inner.content;
  }
  der::Reader r(body);
  der::Element version, algs, encap, eType;
  if (!r.Expect(der::kInteger, version) || !r.Expect(der::kSet, algs) || !r.Expect(der::kSequence, encap)) return kBad;
  if (!DigestAlgorithmsWellFormed(algs.content)) return kBad;
  der::Reader er(encap.content);
  if (!er.Expect(der::kOid, eType) || !WellFormedOid(eType.content)) return kBad;
  bool present = false;
  der::Element wrapped, octets;
  if (!er.Optional(der::kContext0, wrapped, present) || !er.empty()) return kBad;
  if (present) {
    der::Reader wr(wrapped.content);
    if (!wr.Expect(der::kOctetString, octets) || !wr.empty()) return kBad;
  }
  KTO_CMS_SignedData_Reset(&sd);
  // This is 0 for a type outside PKCS #7, such as time-stamp information; the identifier stored
  // next still names it.
  sd.contentType = ContentTypeOf(eType.content);
  Put(&sd.contentTypeOid, eType.content);
  if (present) {
    // The flag separates embedded content of zero length from detached content, which would look
    // the same by length alone.
    sd.contentPresent = 1;
    Put(&sd.content, octets.content);
  }
  // A message's sets may hold many elements: each list grows at its end
  // without a walk.
  auto addAll = [](View v, KTO_BIN_LIST** list) {
    der::Reader lr(v);
    der::Element item;
    tarvok::BinListAppender end(list);
    while (!lr.empty()) {
      if (!lr.Next(item)) return false;
      OwnedBin b(item.whole);
      if (end.Add(b.get()) != 0) return false;
    }
    return true;
  };
  bool ok = true;
  if (r.Optional(der::kContext0, e, present) && present) ok = addAll(e.content, &sd.certificates);
  if (ok && r.Optional(der::kContext1, e, present) && present) ok = addAll(e.content, &sd.crls);
  der::Element signers;
  // The signer set is mandatory and must be the last element; octets after it make the whole
  // message fail.
  ok = ok && r.Expect(der::kSet, signers) && r.empty() && addAll(signers.content, &sd.signerInfos);
  if (!ok) {
    KTO_CMS_SignedData_Reset(&sd);
    return kBad;
  }
  return 0;
}

// The first node belongs to the caller and the others are allocated here. Each is linked before it
// is filled, so after an error KTO_CMS_SignerInfo_Free still reaches them all. With no signer
// infos, first is not touched and the result is 0.
int DescribeSigners(const KTO_CMS_SIGNED_DATA& sd, KTO_CMS_SIGNER_INFO* first, bool withToken) {
  KTO_CMS_SIGNER_INFO* node = nullptr;
  for (const KTO_BIN_LIST* n = sd.signerInfos; n; n = n->next) {
    if (!node) {
      node = first;
    } else {
      auto* next = static_cast<KTO_CMS_SIGNER_INFO*>(KTO_calloc(1, sizeof(KTO_CMS_SIGNER_INFO)));
      if (!next) return KTO_ASN_ERR_MEMORY;
      node->next = next;
      node = next;
    }
    // The old link is overwritten without being freed, so a chain from an earlier call has to be
    // released before its first node is used again.
    node->next = nullptr;
    SignerInfo si;
    if (!ParseSignerInfo(ViewOf(n->bin), si)) return KTO_ASN_ERR_DECODE;
    node->signingTime = 0;
    der::Element value;
    if (si.hasAttributes && FindAttribute(si.attributes, oid::kSigningTime, value) &&
        (value.tag == der::kUtcTime || value.tag == der::kGeneralizedTime)) {
      std::string text(value.content.begin(), value.content.end());
      int64_t t = KTO_str2time(text.c_str());
      // A time that cannot be converted is reported as 0, the same as a missing one, and does not
      // fail the call.
      node->signingTime = t == -1 ? 0 : t;
    }
    if (withToken && si.hasUnsigned && FindAttribute(si.unsignedAttributes, oid::kTimeStampToken, value))
      Put(&node->timeStampToken, value.whole);
    Cert cert;
    // Only certificates inside the message are searched. One signer without its certificate ends
    // the whole description with an error.
    if (!FindCert(si, sd.certificates, cert)) return KTO_CMS_ERR_NO_CERTIFICATE;
    auto info = std::make_unique<KTO_CERT_INFO>();
    int rc = KTO_ExtractCertInfo(0, nullptr, cert.der.data(), static_cast<int>(cert.der.size()), 1, info.get());
    if (rc != 0) return rc;
    Put(&node->certificate, cert.der);
    plat::FillField(node->subject, plat::FieldText(info->subjectDN), plat::Overflow::Cut, plat::Tail::Zero);
    plat::FillField(node->issuer, plat::FieldText(info->issuerDN), plat::Overflow::Cut, plat::Tail::Zero);
  }
  return 0;
}

// Memory content is hashed in a single call and files block by block. The Z value is used for
// files only, so the public key has no effect on the memory kinds.
int MakeDigest(KTO_CMS_CTX* ctx, KTO_CMS_DATA* content, KTO_BIN* digest, const KTO_BIN* publicKey,
               const KTO_BIN* domainParams) {
  if (!ctx || !content || !digest) return KTO_CMS_ERR_INVALID_INPUT;
  switch (content->kind) {
    case KTO_CMS_KIND_MEMORY:
    case KTO_CMS_KIND_MEMORY_DETACHED: return KTO_Hash(digest, &content->data, ctx->digestId);
    case KTO_CMS_KIND_FILE:
    case KTO_CMS_KIND_CONTAINER:
    case KTO_CMS_KIND_FILE_DETACHED:
    case KTO_CMS_KIND_FILE_NOZ: break;
    default: return -1;
  }
  // Declared before the file so that it is destroyed after it.
  file::BridgeSession bridge;
  file::File f = file::OpenRead(content->path, bridge);
  if (!f.ok()) return -1;
  int64_t total = file::SizeOf(f);
  if (total < 0) return -1;
  std::string display = content->path;
  if (content->kind == KTO_CMS_KIND_CONTAINER) {
    std::vector<uint8_t> cms;
    KTO_FILE_CONTENT_INFO info{};
    if (container::ReadCms(f, cms, &info) < 0 || info.contentLength > total) return -1;
    // A container's content is its tail: with a total of 1000 and a content length of 600, reading
    // starts at 400. The check above against total keeps the start from going negative.
    long start = static_cast<long>(total - info.contentLength);
    if (f.Seek(start, 0) != start) return -1;
    total = info.contentLength;
    display = info.name;
  } else if (f.Seek(0, 0) != 0) {
    return -1;
  }
  container::Report(ctx, display.c_str(), total, 0, KTO_CMS_OP_HASH);
  int rc = 0;
  KTO_HASH_CTX* hash = nullptr;
  rc = KTO_CSP_HashInit(&hash, ctx->digestId);
  // Z must enter the hash before the first content block, since the digest covers Z followed by
  // the content. The NOZ kind leaves it out even when a key is given.
  if (rc == 0 && Given(publicKey) && content->kind != KTO_CMS_KIND_FILE_NOZ) {
    OwnedBin z;
    rc = KTO_CSP_KCDSA_ComputeZ(z.get(), ctx->digestId, publicKey, domainParams);
    if (rc == 0) rc = KTO_CSP_HashUpdate(hash, z.get());
  }
  std::vector<uint8_t> block(container::kBlock);
  int64_t done = 0;
  while (rc == 0 && done < total) {
    // The last block is cut to what remains, so a container or file is never read past its
    // measured end.
    int n = static_cast<int>(std::min<int64_t>(container::kBlock, total - done));
    if (f.Read(block.data(), n) != 0) {
      rc = -1;
      break;
    }
    KTO_BIN piece{static_cast<uint32_t>(n), block.data()};
    rc = KTO_CSP_HashUpdate(hash, &piece);
    if (rc != 0) break;
    done += n;
    // A nonzero answer from the progress report ends the loop and becomes the result, so the
    // caller can stop a long run. The answers to the opening report (0) and the closing one (-1)
    // are ignored.
    rc = container::Report(ctx, display.c_str(), total, done, KTO_CMS_OP_HASH);
  }
  if (rc == 0) {
    rc = KTO_CSP_HashFinal(hash, digest);
    // Cleared so that the free below acts only on a context that was not finalised, as after a
    // read error or a stopped run.
    hash = nullptr;
  }
  KTO_CSP_HashFree(hash);
  f.Close();
  container::Report(ctx, content->path, total, -1, KTO_CMS_OP_HASH);
  return rc;
}

int ContentDigest(KTO_CMS_CTX* ctx, KTO_CMS_DATA* content, KTO_BIN* digest) {
  // The context's own maker goes first, and it takes the digest before the context, unlike
  // MakeDigest. A null context falls through to MakeDigest, which rejects it.
  if (ctx && ctx->makeDigest) return ctx->makeDigest(digest, ctx, content);
  return MakeDigest(ctx, content, digest, nullptr, nullptr);
}

// Without signed attributes the signature covers the content itself. With them it covers the
// attributes, and the content is tied in through the message digest, so both the digest comparison
// and the signature check have to succeed.
int VerifySignerInfoOnContent(const SignerInfo& si, const Cert& cert, View content) {
  int signId = 0, digestId = 0;
  int rc = SignIdOf(si, signId, digestId);
  if (rc != 0) return rc;
  OwnedBin pub(cert.publicKey), params(cert.domainParams), sig(si.signature), data(content);
  if (!si.hasAttributes) return KTO_VerifySign(sig.get(), pub.get(), params.get(), data.get(), signId);
  der::Element type, md;
  if (!FindAttribute(si.attributes, oid::kContentType, type) || !FindAttribute(si.attributes, oid::kMessageDigest, md) ||
      md.tag != der::kOctetString)
    return KTO_CMS_ERR_MISSING_ATTRIBUTE;
  OwnedBin digest, stated(md.content);
  rc = KTO_Hash(digest.get(), data.get(), digestId);
  if (rc != 0) return rc;
  int cmp = KTO_BIN_Cmp(stated.get(), digest.get());
  // The comparison's own nonzero value is returned for a digest mismatch, so callers should test
  // for 0 and not for one particular code.
  if (cmp != 0) return cmp;
  // The stored SET form goes in here, because that is the encoding that was signed.
  OwnedBin attrs(si.attributes);
  return KTO_VerifySign(sig.get(), pub.get(), params.get(), attrs.get(), signId);
}

}  // namespace oskel::cms

using namespace oskel;
using namespace oskel::cms;

OSKEL_API void KTO_CMS_SignedData_Reset(KTO_CMS_SIGNED_DATA* sd) {
  plat::GuardedVoid([&] {
    if (!sd) return;
    KTO_BIN_Reset(&sd->contentTypeOid);
    KTO_BIN_Reset(&sd->content);
    KTO_BIN_LIST_Free(sd->certificates);
    KTO_BIN_LIST_Free(sd->crls);
    KTO_BIN_LIST_Free(sd->signerInfos);
    // The list heads were passed by value and still hold freed addresses, so they are zeroed here.
    // This lets a record be reset again or reused, and it also clears the type and the content
    // flag.
    std::memset(sd, 0, sizeof(*sd));
  });
}

// The first node is emptied but not freed, as it is the caller's. The rest came from KTO_calloc in
// DescribeSigners and go back through KTO_free, with the next link read before its node is
// released.
OSKEL_API void KTO_CMS_SignerInfo_Free(KTO_CMS_SIGNER_INFO* first) {
  plat::GuardedVoid([&] {
    if (!first) return;
    KTO_CMS_SIGNER_INFO* n = first->next;
    KTO_BIN_Reset(&first->certificate);
    KTO_BIN_Reset(&first->timeStampToken);
    first->next = nullptr;
    while (n) {
      KTO_CMS_SIGNER_INFO* next = n->next;
      KTO_BIN_Reset(&n->certificate);
      KTO_BIN_Reset(&n->timeStampToken);
      KTO_free(n);
      n = next;
    }
  });
}

// Both outputs are written only when the id is in the table: 22 gives digest 4, for example. An id
// outside it, such as the DSA id 15 of SignIdOf, returns -1 and leaves them alone.
OSKEL_API int KTO_Cert_HashSignAlg(int* digestId, int* signAlgId, const KTO_BIN* certificate) {
  OSKEL_TRACE(2, "[KTO_Cert_HashSignAlg] Start");
  if (!digestId || !signAlgId || !Given(certificate)) return -1;
  return plat::Guarded(-1, [&]() -> int {
    // The signature ids a certificate can name and the digest each signs with:
    // RSA with SHA-1 and SHA-2, and the KCDSA family (22: HAS-160).
    static constexpr struct {
      int signId, digestId;
    } kMap[] = {{3, 3}, {4, 6}, {5, 7}, {6, 8}, {21, 3}, {22, 4}, {27, 6}, {28, 7}, {29, 8}};
    int signId = 0;
    if (KTO_PKC_GetSignAlg(&signId, certificate) != 0) return -1;
    for (const auto& row : kMap) {
      if (row.signId != signId) continue;
      *digestId = row.digestId;
      *signAlgId = row.signId;
      return 0;
    }
    return -1;
  });
}

OSKEL_API int KTO_EncodeCMS(KTO_BIN* out, KTO_BIN* content, int contentType) {
  OSKEL_TRACE(2, "[KTO_EncodeCMS] Start");
  // The type has to fit the single octet that ContentTypeOid appends, hence the limit of 255.
  if (!out || !content || contentType <= 0 || contentType > 255) return KTO_CMS_ERR_INVALID_INPUT;
  return plat::Guarded(KTO_ASN_ERR_MEMORY, [&]() -> int {
    // The content is placed under [0] as it is, so it must already be a complete DER element; no
    // OCTET STRING is put around it.
    Bytes ci = der::Wrap(der::kSequence, {der::Tlv(der::kOid, ContentTypeOid(contentType)), der::Tlv(der::kContext0, ViewOf(content))});
    return Put(out, ci);
  });
}

OSKEL_API int KTO_DecodeCMS(KTO_BIN* contentOut, int* contentTypeOut, const KTO_BIN* cms) {
  OSKEL_TRACE(2, "[KTO_DecodeCMS] Start");
  if (!contentOut || !contentTypeOut || !Given(cms)) return KTO_CMS_ERR_INVALID_INPUT;
  return plat::Guarded(KTO_ASN_ERR_MEMORY, [&]() -> int {
    // A streamed (BER) message is read as its DER.
    Bytes der;
    KTO_BIN derBin{};
    // If the conversion fails, cms still points to the caller's bytes and the decoder below
    // reports the error.
    if (!AlreadyDer(ViewOf(cms)) && BerToDer(ViewOf(cms), der)) {
      // derBin only borrows the buffer of der, which therefore has to outlive the decoding and is
      // not freed through the toolkit.
      derBin = KTO_BIN{static_cast<uint32_t>(der.size()), der.data()};
      cms = &derBin;
    }
    void* pdu = nullptr;
    int rc = KTO_ASN_DecodePDU(&pdu, cms, KTO_PDU_CONTENT_INFO);
    if (rc != 0) return rc;
    auto* ci = static_cast<KTO_ContentInfo*>(pdu);
    int type = ContentTypeOf(ViewOf(&ci->contentType));
    rc = Put(contentOut, ViewOf(&ci->content));
    // The type is set only once the content was copied. It can be 0 on success, when the content
    // type is not a PKCS #7 one.
    if (rc == 0) *contentTypeOut = type;
    KTO_ASN_FreePDU(pdu, KTO_PDU_CONTENT_INFO);
    return rc;
  });
}
