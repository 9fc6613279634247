// PDUs by type number: decoding into the plain structures of tarvok/asn1.h,
// their DER, comparison and release.
#include <plat/guard.h>
#include <tarvok/asn1.h>
#include <tarvok/ctl.h>
#include <tarvok/mem.h>

#include <openssl/x509.h>

#include <cstring>
#include <new>
#include <vector>

#include <tarvok/der.h>
#include "asn1/pdu_internal.h"
#include "ctl/ctl_pdu.h"

namespace tarvok::asn1 {
namespace {

using der::Bytes;
using der::Reader;
using der::Tlv;

// Takes null because a decode can fail before ParseName has made the name, and because most kinds
// of general name carry none.
void FreeName(KTO_Name* n) {
  if (!n) return;
  FreeBin(n->der);
  KTO_free(n);
}

// Releases the two buffers but not the structure, which is usually a member of a larger one.
// Whoever allocated it separately, as DecodeAlg does, must free it afterwards.
void FreeAlg(KTO_AlgorithmIdentifier& a) {
  FreeBin(a.algorithm);
  FreeBin(a.parameters);
}

// Goes by count, which ParseExtensions raises as it reaches each element, so a list that failed
// halfway is released in full.
void FreeExtensions(KTO_Extensions& e) {
  for (uint32_t i = 0; i < e.count; ++i) {
    FreeBin(e.items[i].extnID);
    FreeBin(e.items[i].extnValue);
  }
  KTO_free(e.items);
  // Clearing the pointer and the count makes a second call find nothing to release.
  e = {};
}

// For a directory name both members are set, and each is its own copy, so both must be released.
void FreeGeneralName(KTO_GeneralName& g) {
  FreeBin(g.value);
  FreeName(g.name);
  g = {};
}

void FreeGeneralNames(KTO_GeneralNames& g) {
  for (uint32_t i = 0; i < g.count; ++i) FreeGeneralName(g.items[i]);
  KTO_free(g.items);
  g = {};
}

void FreeBinArray(KTO_BIN_ARRAY& a) {
  for (uint32_t i = 0; i < a.count; ++i) FreeBin(a.items[i]);
  KTO_free(a.items);
  a = {};
}

// Also used on a certificate whose parsing stopped halfway. That works because the structure
// starts zeroed, so fields not yet reached hold null pointers and zero counts.
void FreeCertificate(KTO_Certificate* c) {
  if (!c) return;
  FreeBin(c->der);
  FreeBin(c->tbsDer);
  FreeBin(c->serialNumber);
  FreeAlg(c->signature);
  FreeName(c->issuer);
  FreeName(c->subject);
  FreeBin(c->subjectPublicKeyInfo);
  FreeExtensions(c->extensions);
  FreeAlg(c->signatureAlgorithm);
  FreeBin(c->signatureValue);
  KTO_free(c);
}

// Like FreeCertificate, this must cope with a list that DecodeCrl left partly filled.
void FreeCrl(KTO_CertificateList* c) {
  if (!c) return;
  FreeBin(c->der);
  FreeBin(c->tbsDer);
  FreeAlg(c->signature);
  FreeName(c->issuer);
  // revokedCount covers the entry that was being read when a decode failed, so its serial number
  // and extensions are released too.
  for (uint32_t i = 0; i < c->revokedCount; ++i) {
    FreeBin(c->revoked[i].userCertificate);
    FreeExtensions(c->revoked[i].crlEntryExtensions);
  }
  KTO_free(c->revoked);
  FreeExtensions(c->crlExtensions);
  FreeAlg(c->signatureAlgorithm);
  FreeBin(c->signatureValue);
  KTO_free(c);
}

// Counts the elements of a constructed value; false when it does not parse.
bool CountElements(Bytes content, uint32_t& n) {
  Reader r(content);
  Tlv t;
  // This first pass lets the callers allocate the array once at its final size. It steps over
  // whole elements without looking inside them, and empty content counts as 0 and succeeds.
  n = 0;
  while (!r.empty()) {
    if (!r.Next(t)) return false;
    ++n;
  }
  return true;
}

// Keeps the characters as they came, with the tag to tell the two time forms apart. The digits are
// not checked or converted here.
bool ParseTime(const Tlv& t, KTO_Time& out) {
  if (t.tag != der::kUtcTime && t.tag != der::kGeneralizedTime) return false;
  // The size must be strictly smaller, to leave room for the ending zero: 13 characters need a
  // text field of at least 14.
  if (t.content.size() >= sizeof(out.text)) return false;
  out.tag = t.tag;
  std::memcpy(out.text, t.content.data(), t.content.size());
  out.text[t.content.size()] = 0;
  return true;
}

// Takes the content of the SEQUENCE, not the whole element. The algorithm is stored without tag
// and length, as in KTO_OID, but the parameters keep theirs: a NULL parameter is stored as 05 00,
// while absent parameters leave length 0. After a failure the caller still has to release what was
// filled.
bool ParseAlg(Bytes whole_content, KTO_AlgorithmIdentifier& out) {
  Reader r(whole_content);
  Tlv oid;
  if (!r.Expect(der::kOid, oid)) return false;
  if (!SetBin(out.algorithm, oid.content)) return false;
  if (!r.empty()) {
    Tlv p;
    if (!r.Next(p) || !r.empty()) return false;
    if (!SetBin(out.parameters, p.whole)) return false;
  }
  return true;
}

// Only the outer tag is checked, and the name is kept as its whole DER. If the copy fails, out
// already points at the new structure, so the caller must release it even on false.
bool ParseName(const Tlv& t, KTO_Name*& out) {
  if (t.tag != der::kSequence) return false;
  out = NewZeroed<KTO_Name>();
  return out && SetBin(out->der, t.whole);
}

// Counts first, then allocates and fills in a second pass. On failure the partly filled list stays
// in out for the owner's release function.
bool ParseExtensions(Bytes seq_content, KTO_Extensions& out) {
  uint32_t n;
  if (!CountElements(seq_content, n)) return false;
  // An empty list is accepted with a null items pointer and count 0, and skips an allocation of
  // zero elements.
  if (n == 0) return true;
  out.items = static_cast<KTO_Extension*>(KTO_calloc(n, sizeof(KTO_Extension)));
  if (!out.items) return false;
  Reader r(seq_content);
  for (uint32_t i = 0; i < n; ++i) {
    Tlv ext, oid, crit, val;
    if (!r.Expect(der::kSequence, ext)) return false;
    Reader e(ext.content);
    if (!e.Expect(der::kOid, oid)) return false;
    KTO_Extension& x = out.items[i];
    // Raised before the fields are filled, so that FreeExtensions reaches this element if a later
    // step fails.
    out.count = i + 1;
    bool has_crit = false;
    if (!e.Optional(der::kBoolean, crit, has_crit)) return false;
    // When the flag is left out, critical keeps the 0 from KTO_calloc. When present it must be one
    // byte, and a nonzero value becomes 1.
    if (has_crit) {
      if (crit.content.size() != 1) return false;
      x.critical = crit.content[0] ? 1 : 0;
    }
    if (!e.Expect(der::kOctetString, val) || !e.empty()) return false;
    // The identifier is stored as content octets only, which is the form KTO_GetExtension compares
    // with a KTO_OID.
    if (!SetBin(x.extnID, oid.content) || !SetBin(x.extnValue, val.content)) return false;
  }
  return true;
}

// The top two bits must mark a context-specific tag and the low five give the alternative, with
// the constructed bit ignored. The choice is one higher than that number, so a zeroed structure
// matches no alternative: tag 0x82 gives number 2 and choice 3, and 0xa4 gives number 4 and choice
// 5.
bool ParseGeneralName(const Tlv& t, KTO_GeneralName& g) {
  if ((t.tag & 0xc0) != 0x80) return false;
  int num = t.tag & 0x1f;
  if (num > 8) return false;
  g.choice = num + 1;
  if (num == 4) {  // directoryName: [4] EXPLICIT Name
    Reader r(t.content);
    Tlv name;
    if (!r.Expect(der::kSequence, name) || !r.empty()) return false;
    if (!ParseName(name, g.name)) return false;
    // For a directory name, value holds the DER of the inner Name without the [4] wrapper, next to
    // the separate copy in g.name.
    return SetBin(g.value, name.whole);
  }
  // The other alternatives keep just their content, so choice is what tells a reader how to
  // interpret the bytes.
  return SetBin(g.value, t.content);
}

// Follows the same count, allocate and fill pattern as ParseExtensions, with the same duty on the
// owner to release a partial result.
bool ParseGeneralNames(Bytes content, KTO_GeneralNames& out) {
  uint32_t n;
  if (!CountElements(content, n)) return false;
  if (n == 0) return true;
  out.items = static_cast<KTO_GeneralName*>(KTO_calloc(n, sizeof(KTO_GeneralName)));
  if (!out.items) return false;
  Reader r(content);
  for (uint32_t i = 0; i < n; ++i) {
    Tlv t;
    if (!r.Next(t)) return false;
    out.count = i + 1;
    if (!ParseGeneralName(t, out.items[i])) return false;
  }
  return true;
}

// Whole input must be exactly one element of the tag.
bool Single(Bytes in, uint8_t tag, Tlv& t) {
  Reader r(in);
  // Bytes left after the element make this fail, so on success t.whole spans all of the input.
  return r.Expect(tag, t) && r.empty();
}

// Expects a zeroed structure and fills it in the order of the encoding, since each read moves the
// reader on. On false the structure may be partly filled, and DecodeCertificate releases it.
bool ParseCertificateInto(Bytes in, KTO_Certificate& c) {
  Tlv cert, tbs, alg, sig;
  if (!Single(in, der::kSequence, cert)) return false;
  // OpenSSL must accept the certificate too, so that nothing we hand out
  // describes a certificate the rest of the toolkit cannot use.
  if (!OpensslAcceptsCertificate(cert.whole)) return false;
  if (!SetBin(c.der, cert.whole)) return false;
  Reader r(cert.content);
  if (!r.Expect(der::kSequence, tbs) || !r.Expect(der::kSequence, alg) || !r.Expect(der::kBitString, sig) ||
      !r.empty())
    return false;
  if (!SetBin(c.tbsDer, tbs.whole) || !ParseAlg(alg.content, c.signatureAlgorithm)) return false;
  // The first content byte of a BIT STRING counts its unused bits and is not part of the
  // signature: 00 a1 b2 is stored as a1 b2. Testing for empty content first keeps subspan(1)
  // within range.
  if (sig.content.empty() || !SetBin(c.signatureValue, sig.content.subspan(1))) return false;

  Reader t(tbs.content);
  Tlv v, serial, salg, issuer, validity, subject, spki;
  bool has = false;
  if (!t.Optional(0xa0, v, has)) return false;
  // The version is stored as encoded, so 0 is version 1, which is also the default when the field
  // is left out, and 2 is version 3.
  c.version = 0;
  if (has) {
    Tlv vi;
    if (!Single(v.content, der::kInteger, vi) || !der::SmallInt(vi.content, c.version)) return false;
  }
  if (!t.Expect(der::kInteger, serial) || !SetBin(c.serialNumber, serial.content)) return false;
  if (!t.Expect(der::kSequence, salg) || !ParseAlg(salg.content, c.signature)) return false;
  if (!t.Expect(der::kSequence, issuer) || !ParseName(issuer, c.issuer)) return false;
  if (!t.Expect(der::kSequence, validity)) return false;
  {
    // A reader of its own ensures that the validity holds exactly two times and nothing after
    // them.
    Reader vr(validity.content);
    Tlv a, b;
    if (!vr.Next(a) || !vr.Next(b) || !vr.empty() || !ParseTime(a, c.notBefore) || !ParseTime(b, c.notAfter))
      return false;
  }
  if (!t.Expect(der::kSequence, subject) || !ParseName(subject, c.subject)) return false;
  // Kept with tag and length, the same form in which DecodeWhole hands out a public key on its
  // own.
  if (!t.Expect(der::kSequence, spki) || !SetBin(c.subjectPublicKeyInfo, spki.whole)) return false;
  Tlv skip;
  // The two optional unique identifiers are accepted with a primitive or a constructed tag and are
  // not stored. They still have to be read past, or the extensions that follow would not be found.
  if (!t.Optional(0x81, skip, has) || !t.Optional(0xa1, skip, has)) return false;
  if (!t.Optional(0x82, skip, has) || !t.Optional(0xa2, skip, has)) return false;
  Tlv exts;
  if (!t.Optional(0xa3, exts, has)) return false;
  if (has) {
    Tlv seq;
    // The [3] wrapper is explicit, so it must hold exactly one SEQUENCE, and the extensions are
    // inside that.
    if (!Single(exts.content, der::kSequence, seq) || !ParseExtensions(seq.content, c.extensions)) return false;
  }
  return t.empty();
}

// The caller's pointer is set only after the whole certificate has parsed. A failed copy inside
// the parser is reported as a decode error too, because the parser returns only true or false.
int DecodeCertificate(Bytes in, void** out) {
  KTO_Certificate* c = NewZeroed<KTO_Certificate>();
  if (!c) return KTO_ASN_ERR_MEMORY;
  if (!ParseCertificateInto(in, *c)) {
    FreeCertificate(c);
    return KTO_ASN_ERR_DECODE;
  }
  *out = c;
  return 0;
}

// Each certificate goes through the full DecodeCertificate, so a single bad one fails the whole
// list. An empty SEQUENCE gives a list with count 0.
int DecodeCertificates(Bytes in, void** out) {
  Tlv seq;
  if (!Single(in, der::kSequence, seq)) return KTO_ASN_ERR_DECODE;
  uint32_t n;
  if (!CountElements(seq.content, n)) return KTO_ASN_ERR_DECODE;
  auto* list = NewZeroed<KTO_Certificates>();
  if (!list) return KTO_ASN_ERR_MEMORY;
  // KTO_ASN_FreePDU releases the certificates counted so far along with the list, so each exit
  // after this point must go through here.
  auto fail = [&](int code) {
    KTO_ASN_FreePDU(list, KTO_PDU_CERTIFICATES);
    return code;
  };
  if (!SetBin(list->der, seq.whole)) return fail(KTO_ASN_ERR_MEMORY);
  if (n) {
    list->items = static_cast<KTO_Certificate**>(KTO_calloc(n, sizeof(KTO_Certificate*)));
    if (!list->items) return fail(KTO_ASN_ERR_MEMORY);
  }
  Reader r(seq.content);
  for (uint32_t i = 0; i < n; ++i) {
    Tlv c;
    if (!r.Next(c)) return fail(KTO_ASN_ERR_DECODE);
    void* one = nullptr;
    int rc = DecodeCertificate(c.whole, &one);
    if (rc) return fail(rc);
    list->items[i] = static_cast<KTO_Certificate*>(one);
    // Raised after the item is stored, because DecodeCertificate delivers either a finished
    // certificate or none, so there is never a partial one to release.
    list->count = i + 1;
  }
  *out = list;
  return 0;
}

// OpenSSL's decode serves only as a check on the inner structure, and its result is dropped. What
// the caller gets is a copy of the original bytes.
int DecodeName(Bytes in, void** out) {
  Tlv seq;
  if (!Single(in, der::kSequence, seq)) return KTO_ASN_ERR_DECODE;
  // d2i_X509_NAME moves the pointer it is given, so it gets a separate one.
  const unsigned char* p = seq.whole.data();
  X509_NAME* n = d2i_X509_NAME(nullptr, &p, static_cast<long>(seq.whole.size()));
  if (!n) return KTO_ASN_ERR_DECODE;
  X509_NAME_free(n);
  KTO_Name* name = nullptr;
  if (!ParseName(seq, name)) {
    FreeName(name);
    // Single has already checked the tag, so only an allocation can have failed here.
    return KTO_ASN_ERR_MEMORY;
  }
  *out = name;
  return 0;
}

// A new KTO_BIN holding a copy of bytes, handed out through out.
int NewBinOut(Bytes bytes, void** out) {
  auto* b = NewZeroed<KTO_BIN>();
  if (!b) return KTO_ASN_ERR_MEMORY;
  if (!SetBin(*b, bytes)) {
    // SetBin leaves no buffer behind when it fails, so only the structure has to be freed.
    KTO_free(b);
    return KTO_ASN_ERR_MEMORY;
  }
  *out = b;
  return 0;
}

// Hands out the content without tag and length, with an integer's leading zero kept: 02 02 00 8f
// gives 00 8f.
int DecodeBinContent(Bytes in, uint8_t tag, void** out) {
  Tlv t;
  if (!Single(in, tag, t)) return KTO_ASN_ERR_DECODE;
  // An INTEGER needs at least one content byte, whereas an empty OCTET STRING is valid and gives
  // length 0.
  if (tag == der::kInteger && t.content.empty()) return KTO_ASN_ERR_DECODE;
  return NewBinOut(t.content, out);
}

// Checks just the outer SEQUENCE and keeps tag and length, so KTO_ASN_EncodePDU can return the
// bytes as they stand.
int DecodeWhole(Bytes in, void** out) {
  Tlv t;
  if (!Single(in, der::kSequence, t)) return KTO_ASN_ERR_DECODE;
  return NewBinOut(t.whole, out);
}

int DecodeAlg(Bytes in, void** out) {
  Tlv t;
  if (!Single(in, der::kSequence, t)) return KTO_ASN_ERR_DECODE;
  auto* a = NewZeroed<KTO_AlgorithmIdentifier>();
  if (!a) return KTO_ASN_ERR_MEMORY;
  if (!ParseAlg(t.content, *a)) {
    // FreeAlg releases only the members, so the structure needs its own free after it.
    FreeAlg(*a);
    KTO_free(a);
    return KTO_ASN_ERR_DECODE;
  }
  *out = a;
  return 0;
}

// Reads three optional fields, which must come in tag order; one out of order is left over and
// fails the final empty check. The flags record which fields were present.
int DecodeAki(Bytes in, void** out) {
  Tlv seq;
  if (!Single(in, der::kSequence, seq)) return KTO_ASN_ERR_DECODE;
  auto* a = NewZeroed<KTO_AuthorityKeyIdentifier>();
  if (!a) return KTO_ASN_ERR_MEMORY;
  auto fail = [&] {
    KTO_ASN_FreePDU(a, KTO_PDU_AUTHORITY_KEY_IDENTIFIER);
    return KTO_ASN_ERR_DECODE;
  };
  Reader r(seq.content);
  Tlv t;
  bool has = false;
  if (!r.Optional(0x80, t, has)) return fail();
  if (has) {
    // The flag is needed because an identifier that is present but empty has length 0, just like
    // one that was left out.
    a->flags |= KTO_AKI_KEY_IDENTIFIER;
    if (!SetBin(a->keyIdentifier, t.content)) return fail();
  }
  if (!r.Optional(0xa1, t, has)) return fail();
  if (has) {
    a->flags |= KTO_AKI_ISSUER;
    if (!ParseGeneralNames(t.content, a->authorityCertIssuer)) return fail();
  }
  if (!r.Optional(0x82, t, has)) return fail();
  if (has) {
    if (t.content.empty()) return fail();
    a->flags |= KTO_AKI_SERIAL;
    if (!SetBin(a->authorityCertSerialNumber, t.content)) return fail();
  }
  if (!r.empty()) return fail();
  *out = a;
  return 0;
}

// The content is stored as the complete inner element without its [0] wrapper, so it can be passed
// to KTO_ASN_DecodePDU under the matching type. Without content its length stays 0.
int DecodeContentInfo(Bytes in, void** out) {
  Tlv seq, oid, ctx;
  if (!Single(in, der::kSequence, seq)) return KTO_ASN_ERR_DECODE;
  auto* ci = NewZeroed<KTO_ContentInfo>();
  if (!ci) return KTO_ASN_ERR_MEMORY;
  auto fail = [&] {
    KTO_ASN_FreePDU(ci, KTO_PDU_CONTENT_INFO);
    return KTO_ASN_ERR_DECODE;
  };
  Reader r(seq.content);
  bool has = false;
  if (!r.Expect(der::kOid, oid) || !SetBin(ci->contentType, oid.content)) return fail();
  if (!r.Optional(0xa0, ctx, has) || !r.empty()) return fail();
  if (has) {
    Reader c(ctx.content);
    Tlv inner;
    if (!c.Next(inner) || !c.empty() || !SetBin(ci->content, inner.whole)) return fail();
  }
  if (!SetBin(ci->der, seq.whole)) return fail();
  *out = ci;
  return 0;
}

// Copies each element whole and undecoded, whatever its tag, and keeps the order of the input.
bool CollectWhole(Bytes content, KTO_BIN_ARRAY& out) {
  uint32_t n;
  if (!CountElements(content, n)) return false;
  if (n == 0) return true;
  out.items = static_cast<KTO_BIN*>(KTO_calloc(n, sizeof(KTO_BIN)));
  if (!out.items) return false;
  Reader r(content);
  for (uint32_t i = 0; i < n; ++i) {
    Tlv t;
    if (!r.Next(t)) return false;
    out.count = i + 1;
    if (!SetBin(out.items[i], t.whole)) return false;
  }
  return true;
}

// Certificates, CRLs and signer infos are only split into separate DER elements, so success here
// says nothing about what is inside them. Failures after the structure exists, allocation
// included, are reported as decode errors.
int DecodeSignedData(Bytes in, void** out) {
  Tlv seq;
  if (!Single(in, der::kSequence, seq)) return KTO_ASN_ERR_DECODE;
  auto* sd = NewZeroed<KTO_SignedData>();
  if (!sd) return KTO_ASN_ERR_MEMORY;
  auto fail = [&] {
    KTO_ASN_FreePDU(sd, KTO_PDU_SIGNED_DATA);
    return KTO_ASN_ERR_DECODE;
  };
  Reader r(seq.content);
  Tlv ver, algs, eci, certs, crls, sis;
  bool has = false;
  if (!r.Expect(der::kInteger, ver) || !der::SmallInt(ver.content, sd->version)) return fail();
  if (!r.Expect(der::kSet, algs)) return fail();
  {
    uint32_t n;
    if (!CountElements(algs.content, n)) return fail();
    if (n) {
      sd->digestAlgorithms = static_cast<KTO_AlgorithmIdentifier*>(KTO_calloc(n, sizeof(KTO_AlgorithmIdentifier)));
      if (!sd->digestAlgorithms) return fail();
    }
    Reader a(algs.content);
    for (uint32_t i = 0; i < n; ++i) {
      Tlv one;
      if (!a.Expect(der::kSequence, one)) return fail();
      // Raised first so that the release also covers an algorithm that ParseAlg filled only in
      // part.
      sd->digestAlgorithmCount = i + 1;
      if (!ParseAlg(one.content, sd->digestAlgorithms[i])) return fail();
    }
  }
  if (!r.Expect(der::kSequence, eci)) return fail();
  {
    Reader e(eci.content);
    Tlv oid, ctx;
    if (!e.Expect(der::kOid, oid) || !SetBin(sd->eContentType, oid.content)) return fail();
    if (!e.Optional(0xa0, ctx, has) || !e.empty()) return fail();
    if (has) {
      Tlv os;
      if (!Single(ctx.content, der::kOctetString, os)) return fail();
      // Tells content that is present but empty from content left out altogether, since both have
      // length 0.
      sd->eContentPresent = 1;
      if (!SetBin(sd->eContent, os.content)) return fail();
    }
  }
  if (!r.Optional(0xa0, certs, has)) return fail();
  if (has && !CollectWhole(certs.content, sd->certificates)) return fail();
  if (!r.Optional(0xa1, crls, has)) return fail();
  if (has && !CollectWhole(crls.content, sd->crls)) return fail();
  if (!r.Expect(der::kSet, sis) || !r.empty()) return fail();
  if (!CollectWhole(sis.content, sd->signerInfos)) return fail();
  if (!SetBin(sd->der, seq.whole)) return fail();
  *out = sd;
  return 0;
}

// Optional fields are recognised by tag alone, so they must be tried in this exact order. An
// absent one leaves its zeroed value, apart from the accuracy parts.
int DecodeTstInfo(Bytes in, void** out) {
  Tlv seq;
  if (!Single(in, der::kSequence, seq)) return KTO_ASN_ERR_DECODE;
  auto* ti = NewZeroed<KTO_TSTInfo>();
  if (!ti) return KTO_ASN_ERR_MEMORY;
  auto fail = [&] {
    KTO_ASN_FreePDU(ti, KTO_PDU_TST_INFO);
    return KTO_ASN_ERR_DECODE;
  };
  Reader r(seq.content);
  Tlv ver, policy, mi, serial, gen, t;
  bool has = false;
  if (!r.Expect(der::kInteger, ver) || !der::SmallInt(ver.content, ti->version)) return fail();
  if (!r.Expect(der::kOid, policy) || !SetBin(ti->policy, policy.content)) return fail();
  if (!r.Expect(der::kSequence, mi)) return fail();
  {
    Reader m(mi.content);
    Tlv alg, hash;
    if (!m.Expect(der::kSequence, alg) || !ParseAlg(alg.content, ti->hashAlgorithm)) return fail();
    if (!m.Expect(der::kOctetString, hash) || !m.empty() || !SetBin(ti->hashedMessage, hash.content)) return fail();
  }
  if (!r.Expect(der::kInteger, serial) || serial.content.empty() || !SetBin(ti->serialNumber, serial.content))
    return fail();
  // ParseTime would take either time form, so it is this Expect that limits the field to
  // GeneralizedTime.
  if (!r.Expect(der::kGeneralizedTime, gen) || !ParseTime(gen, ti->genTime)) return fail();
  if (!r.Optional(der::kSequence, t, has)) return fail();
  if (has) {
    ti->accuracyPresent = 1;
    ti->accuracySeconds = ti->accuracyMillis = ti->accuracyMicros = -1;  // a part left out stays -1
    Reader a(t.content);
    Tlv x;
    bool h = false;
    // h is set by the call on its left, so the value is read only when the part is there. An
    // accuracy with seconds 1 and 0x81 holding 500 ends as 1, -1 and 500.
    if (!a.Optional(der::kInteger, x, h) || (h && !der::SmallInt(x.content, ti->accuracySeconds))) return fail();
    if (!a.Optional(0x80, x, h) || (h && !der::SmallInt(x.content, ti->accuracyMillis))) return fail();
    if (!a.Optional(0x81, x, h) || (h && !der::SmallInt(x.content, ti->accuracyMicros))) return fail();
    if (!a.empty()) return fail();
  }
  if (!r.Optional(der::kBoolean, t, has)) return fail();
  if (has) {
    if (t.content.size() != 1) return fail();
    ti->ordering = t.content[0] ? 1 : 0;
  }
  if (!r.Optional(der::kInteger, t, has)) return fail();
  // An empty nonce is refused, so length 0 reliably means that there was none.
  if (has && (t.content.empty() || !SetBin(ti->nonce, t.content))) return fail();
  if (!r.Optional(0xa0, t, has)) return fail();
  if (has) {
    Tlv g;
    Reader gr(t.content);
    // The wrapper may hold any of the general name alternatives, so the single element is read
    // without a fixed tag and ParseGeneralName checks it.
    if (!gr.Next(g) || !gr.empty() || !ParseGeneralName(g, ti->tsa)) return fail();
    ti->tsaPresent = 1;
  }
  if (!r.Optional(0xa1, t, has)) return fail();
  if (has && !ParseExtensions(t.content, ti->extensions)) return fail();
  if (!r.empty() || !SetBin(ti->der, seq.whole)) return fail();
  *out = ti;
  return 0;
}

// OpenSSL must accept the list before any of it is copied. Its parsed form is then dropped, and
// the fields come from a second walk over the same bytes.
int DecodeCrl(Bytes in, void** out) {
  Tlv seq;
  if (!Single(in, der::kSequence, seq)) return KTO_ASN_ERR_DECODE;
  const unsigned char* p = seq.whole.data();
  X509_CRL* x = d2i_X509_CRL(nullptr, &p, static_cast<long>(seq.whole.size()));
  if (!x) return KTO_ASN_ERR_DECODE;
  X509_CRL_free(x);
  auto* c = NewZeroed<KTO_CertificateList>();
  if (!c) return KTO_ASN_ERR_MEMORY;
  auto fail = [&] {
    FreeCrl(c);
    return KTO_ASN_ERR_DECODE;
  };
  Reader r(seq.content);
  Tlv tbs, alg, sig;
  if (!r.Expect(der::kSequence, tbs) || !r.Expect(der::kSequence, alg) || !r.Expect(der::kBitString, sig) ||
      !r.empty())
    return fail();
  if (!SetBin(c->der, seq.whole) || !SetBin(c->tbsDer, tbs.whole)) return fail();
  if (!ParseAlg(alg.content, c->signatureAlgorithm)) return fail();
  if (sig.content.empty() || !SetBin(c->signatureValue, sig.content.subspan(1))) return fail();
  Reader t(tbs.content);
  Tlv v, salg, issuer, tu, x1;
  bool has = false;
  // An absent version is stored as -1, unlike in a certificate, where it becomes 0. A version 2
  // list carries the encoded value 1.
  c->version = -1;
  if (!t.Optional(der::kInteger, v, has)) return fail();
  if (has && !der::SmallInt(v.content, c->version)) return fail();
  if (!t.Expect(der::kSequence, salg) || !ParseAlg(salg.content, c->signature)) return fail();
  if (!t.Expect(der::kSequence, issuer) || !ParseName(issuer, c->issuer)) return fail();
  if (!t.Next(tu) || !ParseTime(tu, c->thisUpdate)) return fail();
  uint8_t tag = 0;
  // The next update may have either of two tags, so the tag is looked at before anything is read.
  // If it is neither, the element is left for the revoked list or the extensions.
  if (t.PeekTag(tag) && (tag == der::kUtcTime || tag == der::kGeneralizedTime)) {
    if (!t.Next(x1) || !ParseTime(x1, c->nextUpdate)) return fail();
    c->nextUpdatePresent = 1;
  }
  Tlv revoked;
  if (!t.Optional(der::kSequence, revoked, has)) return fail();
  if (has) {
    uint32_t n;
    if (!CountElements(revoked.content, n)) return fail();
    // A list that is absent and one that is present but empty both end with a null pointer and
    // count 0.
    if (n) {
      c->revoked = static_cast<KTO_RevokedCertificate*>(KTO_calloc(n, sizeof(KTO_RevokedCertificate)));
      if (!c->revoked) return fail();
    }
    Reader rr(revoked.content);
    for (uint32_t i = 0; i < n; ++i) {
      Tlv e, s, d, ex;
      if (!rr.Expect(der::kSequence, e)) return fail();
      // Raised before the entry is filled, so that FreeCrl releases a partly read one.
      c->revokedCount = i + 1;
      KTO_RevokedCertificate& rc = c->revoked[i];
      Reader er(e.content);
      if (!er.Expect(der::kInteger, s) || !SetBin(rc.userCertificate, s.content)) return fail();
      if (!er.Next(d) || !ParseTime(d, rc.revocationDate)) return fail();
      if (!er.Optional(der::kSequence, ex, has)) return fail();
      if (has && !ParseExtensions(ex.content, rc.crlEntryExtensions)) return fail();
      if (!er.empty()) return fail();
    }
  }
  Tlv exts;
  if (!t.Optional(0xa0, exts, has)) return fail();
  if (has) {
    Tlv s;
    if (!Single(exts.content, der::kSequence, s) || !ParseExtensions(s.content, c->crlExtensions)) return fail();
  }
  if (!t.empty()) return fail();
  *out = c;
  return 0;
}

// Copies the stored DER and does not rebuild it, so a change made to other fields of a decoded
// structure does not show in the output.
int EncodeOf(const KTO_BIN& b, KTO_BIN* out) { return SetBin(*out, {b.data, b.length}) ? 0 : KTO_ASN_ERR_MEMORY; }

int EncodeVector(const std::vector<uint8_t>& v, KTO_BIN* out) {
  return SetBin(*out, {v.data(), v.size()}) ? 0 : KTO_ASN_ERR_MEMORY;
}

}  // namespace

// Overwrites the target without freeing it, so a buffer it already owned would be lost. Empty
// input succeeds with null data and no allocation, so null data alone does not mean failure.
bool SetBin(KTO_BIN& b, Bytes bytes) {
  b.length = 0;
  b.data = nullptr;
  if (bytes.empty()) return true;
  b.data = static_cast<unsigned char*>(KTO_malloc(bytes.size()));
  if (!b.data) return false;
  std::memcpy(b.data, bytes.data(), bytes.size());
  b.length = static_cast<uint32_t>(bytes.size());
  return true;
}

// Runs on fields that were never filled as well, and so relies on KTO_free accepting null.
// Clearing the members allows a repeated call.
void FreeBin(KTO_BIN& b) {
  KTO_free(b.data);
  b.data = nullptr;
  b.length = 0;
}

}  // namespace tarvok::asn1

using namespace tarvok::asn1;
using tarvok::der::Bytes;

// On success the caller owns the structure and must release it through KTO_ASN_FreePDU with the
// same type. *out is cleared before the input is checked, so it is null after bad input.
KTO_API int KTO_ASN_DecodePDU(void** out, const KTO_BIN* in, int type) {
  if (!out) return KTO_ASN_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (!in || !in->data || in->length == 0) return KTO_ASN_ERR_INVALID_ARGUMENT;
  // This is only a view of the caller's bytes. The decoders in this file copy what they keep, so
  // their results do not depend on the input buffer staying alive.
  Bytes b(in->data, in->length);
  return plat::Guarded(KTO_ASN_ERR_MEMORY, [&]() -> int {
    switch (type) {
      case KTO_PDU_CONTENT_INFO: return DecodeContentInfo(b, out);
      case KTO_PDU_SIGNED_DATA: return DecodeSignedData(b, out);
      case KTO_PDU_OCTET_STRING: return DecodeBinContent(b, tarvok::der::kOctetString, out);
      case KTO_PDU_SUBJECT_PUBLIC_KEY_INFO: return DecodeWhole(b, out);
      case KTO_PDU_NAME: return DecodeName(b, out);
      case KTO_PDU_CERTIFICATE: return DecodeCertificate(b, out);
      case KTO_PDU_CERTIFICATE_SERIAL_NUMBER: return DecodeBinContent(b, tarvok::der::kInteger, out);
      case KTO_PDU_CERTIFICATES: return DecodeCertificates(b, out);
      case KTO_PDU_CERTIFICATE_LIST: return DecodeCrl(b, out);
      case KTO_PDU_ALGORITHM_IDENTIFIER: return DecodeAlg(b, out);
      case KTO_PDU_AUTHORITY_KEY_IDENTIFIER: return DecodeAki(b, out);
      case KTO_PDU_TST_INFO: return DecodeTstInfo(b, out);
      case KTO_PDU_CTL: return tarvok::ctl::DecodePdu(b, out);
      default: return DecodeEnvelopePdu(b, type, out);
    }
  });
}

// Most types here return the DER saved when they were decoded. Octet strings, serial numbers and
// algorithm identifiers are stored without it and are put together again.
KTO_API int KTO_ASN_EncodePDU(KTO_BIN* out, const void* pdu, int type) {
  if (!out || !pdu) return KTO_ASN_ERR_INVALID_ARGUMENT;
  // Earlier contents of out are dropped without being freed, so it should come in empty.
  out->length = 0;
  out->data = nullptr;
  return plat::Guarded(KTO_ASN_ERR_MEMORY, [&]() -> int {
    switch (type) {
      case KTO_PDU_CONTENT_INFO: return EncodeOf(static_cast<const KTO_ContentInfo*>(pdu)->der, out);
      case KTO_PDU_SIGNED_DATA: return EncodeOf(static_cast<const KTO_SignedData*>(pdu)->der, out);
      case KTO_PDU_SUBJECT_PUBLIC_KEY_INFO: return EncodeOf(*static_cast<const KTO_BIN*>(pdu), out);
      case KTO_PDU_NAME: return EncodeOf(static_cast<const KTO_Name*>(pdu)->der, out);
      case KTO_PDU_CERTIFICATE: return EncodeOf(static_cast<const KTO_Certificate*>(pdu)->der, out);
      case KTO_PDU_CERTIFICATES: return EncodeOf(static_cast<const KTO_Certificates*>(pdu)->der, out);
      case KTO_PDU_CERTIFICATE_LIST: return EncodeOf(static_cast<const KTO_CertificateList*>(pdu)->der, out);
      case KTO_PDU_TST_INFO: return EncodeOf(static_cast<const KTO_TSTInfo*>(pdu)->der, out);
      case KTO_PDU_CTL: return EncodeOf(static_cast<const KTO_CTL*>(pdu)->der, out);
      case KTO_PDU_OCTET_STRING:
      case KTO_PDU_CERTIFICATE_SERIAL_NUMBER: {
        const auto* b = static_cast<const KTO_BIN*>(pdu);
        // Mirrors the decoder, which refuses an INTEGER without content. An empty octet string is
        // still encoded, as 04 00.
        if (type == KTO_PDU_CERTIFICATE_SERIAL_NUMBER && b->length == 0) return KTO_ASN_ERR_ENCODE;
        std::vector<uint8_t> v;
        // Puts the tag and length back in front of the stored content: the serial bytes 01 02
        // become 02 02 01 02.
        tarvok::der::Append(v, type == KTO_PDU_OCTET_STRING ? tarvok::der::kOctetString : tarvok::der::kInteger,
                            Bytes(b->data, b->length));
        return EncodeVector(v, out);
      }
      case KTO_PDU_ALGORITHM_IDENTIFIER: {
        const auto* a = static_cast<const KTO_AlgorithmIdentifier*>(pdu);
        if (a->algorithm.length == 0) return KTO_ASN_ERR_ENCODE;
        std::vector<uint8_t> body;
        tarvok::der::Append(body, tarvok::der::kOid, Bytes(a->algorithm.data, a->algorithm.length));
        // The parameters already carry their tag and length, so they are appended as they are.
        // Identifier bytes 2a 03 with parameters 05 00 give the body 06 02 2a 03 05 00, which is
        // then wrapped as 30 06.
        body.insert(body.end(), a->parameters.data, a->parameters.data + a->parameters.length);
        std::vector<uint8_t> v;
        tarvok::der::Append(v, tarvok::der::kSequence, body);
        return EncodeVector(v, out);
      }
      default: return EncodeEnvelopePdu(pdu, type, out);
    }
  });
}

// The type must be the one used for decoding, because it alone decides how the pointer is cast.
// Cases that break leave the structure to the KTO_free at the end, and cases that return have
// handed it to a function that takes it over, so mixing them up would leak it or free it twice.
KTO_API void KTO_ASN_FreePDU(void* pdu, int type) {
  if (!pdu) return;
  switch (type) {
    case KTO_PDU_CTL: tarvok::ctl::FreePdu(pdu); return;
    case KTO_PDU_CONTENT_INFO: {
      auto* ci = static_cast<KTO_ContentInfo*>(pdu);
      FreeBin(ci->der);
      FreeBin(ci->contentType);
      FreeBin(ci->content);
      break;
    }
    case KTO_PDU_SIGNED_DATA: {
      auto* sd = static_cast<KTO_SignedData*>(pdu);
      FreeBin(sd->der);
      for (uint32_t i = 0; i < sd->digestAlgorithmCount; ++i) FreeAlg(sd->digestAlgorithms[i]);
      KTO_free(sd->digestAlgorithms);
      FreeBin(sd->eContentType);
      FreeBin(sd->eContent);
      FreeBinArray(sd->certificates);
      FreeBinArray(sd->crls);
      FreeBinArray(sd->signerInfos);
      break;
    }
    case KTO_PDU_OCTET_STRING:
    case KTO_PDU_SUBJECT_PUBLIC_KEY_INFO:
    case KTO_PDU_CERTIFICATE_SERIAL_NUMBER: FreeBin(*static_cast<KTO_BIN*>(pdu)); break;
    case KTO_PDU_NAME: FreeName(static_cast<KTO_Name*>(pdu)); return;
    case KTO_PDU_CERTIFICATE: FreeCertificate(static_cast<KTO_Certificate*>(pdu)); return;
    case KTO_PDU_CERTIFICATES: {
      auto* l = static_cast<KTO_Certificates*>(pdu);
      // Runs to count rather than to the allocated size, since a failed decode may have filled
      // only the first items.
      for (uint32_t i = 0; i < l->count; ++i) FreeCertificate(l->items[i]);
      KTO_free(l->items);
      FreeBin(l->der);
      break;
    }
    case KTO_PDU_CERTIFICATE_LIST: FreeCrl(static_cast<KTO_CertificateList*>(pdu)); return;
    case KTO_PDU_ALGORITHM_IDENTIFIER: FreeAlg(*static_cast<KTO_AlgorithmIdentifier*>(pdu)); break;
    case KTO_PDU_AUTHORITY_KEY_IDENTIFIER: {
      auto* a = static_cast<KTO_AuthorityKeyIdentifier*>(pdu);
      FreeBin(a->keyIdentifier);
      FreeGeneralNames(a->authorityCertIssuer);
      FreeBin(a->authorityCertSerialNumber);
      break;
    }
    case KTO_PDU_TST_INFO: {
      auto* t = static_cast<KTO_TSTInfo*>(pdu);
      FreeBin(t->der);
      FreeBin(t->policy);
      FreeAlg(t->hashAlgorithm);
      FreeBin(t->hashedMessage);
      FreeBin(t->serialNumber);
      FreeBin(t->nonce);
      // Released whether or not tsaPresent is set, because a decode can fail after filling the
      // name and before setting the flag.
      FreeGeneralName(t->tsa);
      FreeExtensions(t->extensions);
      break;
    }
    default: FreeEnvelopePdu(pdu, type); return;  // an unknown type is nothing we allocated
  }
  KTO_free(pdu);
}

// Returns 0 for equal encodings, 1 for different ones, and -1 for a null argument or a failed
// encoding. It gives no ordering, and callers must not read -1 as "smaller".
KTO_API int KTO_ASN_CmpPDU(const void* a, const void* b, int type) {
  if (!a || !b) return -1;
  // Both start empty so that the two releases at the end are valid even when the first encoding
  // fails and the second is never tried.
  KTO_BIN x{}, y{};
  int rc = KTO_ASN_EncodePDU(&x, a, type);
  if (rc == 0) rc = KTO_ASN_EncodePDU(&y, b, type);
  int result = -1;
  // Two empty encodings have null data, so the length is tested before memcmp is reached.
  if (rc == 0) result = (x.length == y.length && (x.length == 0 || std::memcmp(x.data, y.data, x.length) == 0)) ? 0 : 1;
  FreeBin(x);
  FreeBin(y);
  return result;
}

// Returns the first match, as a pointer into the certificate that lasts only until the certificate
// is released. A result of KTO_ASN_GetOID can be passed directly as the identifier.
KTO_API const KTO_Extension* KTO_GetExtension(const KTO_Certificate* cert, const KTO_OID* oid) {
  if (!cert || !oid || !oid->data) return nullptr;
  for (uint32_t i = 0; i < cert->extensions.count; ++i) {
    const KTO_Extension& e = cert->extensions.items[i];
    // Comparing lengths first keeps memcmp inside both buffers and stops a shorter identifier from
    // matching as a prefix.
    if (e.extnID.length == oid->length && std::memcmp(e.extnID.data, oid->data, oid->length) == 0) return &e;
  }
  return nullptr;
}
