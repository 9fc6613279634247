// PDUs of the envelope and password-based families: EnvelopedData,
// EncryptedData, PBKDF2 and PBES2 parameters, RC2 and RC5 parameters, and the
// identification number with its random.
#include <tarvok/envelope_pdu.h>
#include <tarvok/mem.h>

#include <tarvok/der.h>

#include <vector>

#include "asn1/pdu_internal.h"
#include "internal/util.h"

namespace tarvok::asn1 {
namespace {

using der::Bytes;
using der::Reader;
using der::Tlv;

// Turns DER bytes into zero-initialised C structs for seven PDU types, turns those structs back
// into DER, and frees them. DecodeEnvelopePdu picks a decoder by type; the decoder walks the
// elements in order, fills the struct through shared helpers such as Algorithm and Content, and
// sets *out only once everything has been accepted. Decoders also save the complete encoding in
// the struct's der field, and EncodeEnvelopePdu returns those saved bytes, except for the
// identification number PDU, which it rebuilds from its fields. The type passed for encoding or
// freeing must be the one the struct was decoded with, since the void pointer is cast on its word.
void FreeAlgorithm(KTO_AlgorithmIdentifier& a) {
  FreeBin(a.algorithm);
  FreeBin(a.parameters);
}

// Exactly one element with this tag and nothing after it.
bool One(Bytes in, uint8_t tag, Tlv& t) {
  Reader r(in);
  return r.Expect(tag, t) && r.empty();
}

// Fills a from the content of seq; the tag of seq is not looked at, so callers check it first. On
// false, a may already hold the algorithm, and the caller's cleanup has to release it.
bool Algorithm(const Tlv& seq, KTO_AlgorithmIdentifier& a) {
  Reader r(seq.content);
  Tlv oid;
  if (!r.Expect(der::kOid, oid) || oid.content.empty()) return false;
  if (!SetBin(a.algorithm, oid.content)) return false;
  Tlv params;
  // Absent parameters are valid and leave a.parameters as it was, empty in a zeroed struct.
  if (r.empty()) return true;
  if (!r.Next(params) || !r.empty()) return false;
  // Keeps tag and length along with the value, so an explicit NULL is stored as the two bytes 05
  // 00 and stays distinct from absent parameters.
  return SetBin(a.parameters, params.whole);
}

// Fails both on a wrong tag and on an INTEGER that der::SmallInt won't convert to an int.
bool SmallInteger(Reader& r, int& v) {
  Tlv t;
  return r.Expect(der::kInteger, t) && der::SmallInt(t.content, v);
}

// Releases the fields of every recipient kind without looking at kind: those a kind doesn't use
// are still zeroed from the allocation.
void FreeRecipient(KTO_RecipientInfo& ri) {
  FreeBin(ri.der);
  FreeBin(ri.issuer);
  FreeBin(ri.serialNumber);
  FreeBin(ri.subjectKeyId);
  FreeAlgorithm(ri.keyDerivationAlgorithm);
  FreeAlgorithm(ri.keyEncryptionAlgorithm);
  FreeBin(ri.encryptedKey);
}

void FreeContent(KTO_EncryptedContentInfo& c) {
  FreeBin(c.contentType);
  FreeAlgorithm(c.contentEncryptionAlgorithm);
  FreeBin(c.encryptedContent);
}

// The tag alone decides the kind. Key transport and password recipients are parsed in full; the
// other accepted kinds keep only kind and the raw element in der. A failure may leave ri partly
// filled, to be released by FreeRecipient.
bool Recipient(const Tlv& t, KTO_RecipientInfo& ri) {
  if (!SetBin(ri.der, t.whole)) return false;
  switch (t.tag) {
    case der::kSequence: ri.kind = KTO_RI_KEY_TRANSPORT; break;
    case 0xa1: ri.kind = KTO_RI_KEY_AGREEMENT; return true;
    case 0xa2: ri.kind = KTO_RI_KEK; return true;
    case 0xa3: ri.kind = KTO_RI_PASSWORD; break;
    case 0xa4: ri.kind = KTO_RI_OTHER; return true;
    default: return false;
  }
  Reader r(t.content);
  if (!SmallInteger(r, ri.version)) return false;
  Tlv e;
  // The two parsed kinds differ only between the version and the key encryption algorithm: key
  // transport names the recipient there, password may carry a key derivation algorithm.
  if (ri.kind == KTO_RI_KEY_TRANSPORT) {
    if (!r.Next(e)) return false;
    if (e.tag == der::kSequence) {
      Reader ias(e.content);
      Tlv name, serial;
      if (!ias.Expect(der::kSequence, name) || !ias.Expect(der::kInteger, serial) || !ias.empty() ||
          serial.content.empty())
        return false;
      // The issuer is kept as a whole element, header included, but the serial number as bare
      // INTEGER content bytes. Code comparing these with a certificate must use the same forms.
      if (!SetBin(ri.issuer, name.whole) || !SetBin(ri.serialNumber, serial.content)) return false;
    } else if (e.tag == 0x80) {
      // Tells users of the struct which identifier was filled: subjectKeyId here, issuer and
      // serialNumber when it stays 0.
      ri.bySubjectKeyId = 1;
      if (!SetBin(ri.subjectKeyId, e.content)) return false;
    } else {
      return false;
    }
  } else {
    bool has = false;
    if (!r.Optional(0xa0, e, has)) return false;
    if (has) {
      // [0] IMPLICIT AlgorithmIdentifier: its content is the SEQUENCE's.
      Tlv asSeq{der::kSequence, e.content, e.whole};
      // Algorithm reads only the content of asSeq, so it doesn't matter that whole still begins
      // with the 0xa0 tag.
      if (!Algorithm(asSeq, ri.keyDerivationAlgorithm)) return false;
    }
  }
  if (!r.Expect(der::kSequence, e) || !Algorithm(e, ri.keyEncryptionAlgorithm)) return false;
  if (!r.Expect(der::kOctetString, e) || !SetBin(ri.encryptedKey, e.content)) return false;
  return r.empty();
}

// Takes the complete element with its header, because One checks the outer tag here; callers
// therefore pass e.whole, not e.content.
bool Content(Bytes in, KTO_EncryptedContentInfo& c) {
  Tlv seq, oid, alg, body;
  if (!One(in, der::kSequence, seq)) return false;
  Reader r(seq.content);
  if (!r.Expect(der::kOid, oid) || oid.content.empty() || !SetBin(c.contentType, oid.content)) return false;
  if (!r.Expect(der::kSequence, alg) || !Algorithm(alg, c.contentEncryptionAlgorithm)) return false;
  // Content left out altogether is accepted with encryptedContentPresent still 0, which separates
  // it from content that is present but empty.
  if (r.empty()) return true;
  if (!r.Next(body) || !r.empty()) return false;
  if (body.tag == 0x80) {
    c.encryptedContentPresent = 1;
    return SetBin(c.encryptedContent, body.content);
  }
  if (body.tag != 0xa0) return false;
  // The constructed form other producers stream: OCTET STRING pieces.
  std::vector<uint8_t> joined;
  Reader pieces(body.content);
  // Joins the pieces in order: 04 02 01 02 followed by 04 01 03 gives 01 02 03. No pieces at all
  // gives present but empty content.
  while (!pieces.empty()) {
    Tlv p;
    if (!pieces.Expect(der::kOctetString, p)) return false;
    joined.insert(joined.end(), p.content.begin(), p.content.end());
  }
  c.encryptedContentPresent = 1;
  return SetBin(c.encryptedContent, joined);
}

int DecodeEnveloped(Bytes in, void** out) {
  Tlv seq;
  if (!One(in, der::kSequence, seq)) return KTO_ASN_ERR_DECODE;
  // The zeroed struct is what lets fail() free it at any point, however few fields have been
  // filled.
  auto* ed = NewZeroed<KTO_EnvelopedData>();
  if (!ed) return KTO_ASN_ERR_MEMORY;
  auto fail = [&] {
    KTO_ASN_FreePDU(ed, KTO_PDU_ENVELOPED_DATA);
    return KTO_ASN_ERR_DECODE;
  };
  Reader r(seq.content);
  Tlv e, set;
  bool has = false;
  // The optional [0] element is stepped over without being stored in a field; e is reused for the
  // recipients below.
  if (!SmallInteger(r, ed->version) || !r.Optional(0xa0, e, has) || !r.Expect(der::kSet, set)) return fail();
  uint32_t n = 0;
  // The count comes from the message: bounded before anything is sized by it.
  for (Reader c(set.content); !c.empty(); ++n)
    if (n == KTO_ENVELOPE_MAX_RECIPIENTS || !c.Next(e)) return fail();
  // A message without recipients decodes; the envelope code reports it.
  if (n > 0) ed->recipients = static_cast<KTO_RecipientInfo*>(KTO_calloc(n, sizeof(KTO_RecipientInfo)));
  if (n > 0 && !ed->recipients) return fail();
  // A second reader starts again at the front of the set. The counting pass has already read each
  // of these elements, so the result of Next needs no check here.
  Reader c(set.content);
  for (uint32_t i = 0; i < n; ++i) {
    c.Next(e);
    // Raised before the entry is parsed, so that a recipient failing halfway lies within the count
    // FreeEnvelopePdu walks. If the third one fails, the count is 3 and its partial buffers are
    // released too.
    ed->recipientCount = i + 1;
    if (!Recipient(e, ed->recipients[i])) return fail();
  }
  if (!r.Expect(der::kSequence, e) || !Content(e.whole, ed->content)) return fail();
  // The optional [1] element may follow the content. It gets no field of its own and survives only
  // inside der.
  if (!r.Optional(0xa1, e, has) || !r.empty()) return fail();
  if (!SetBin(ed->der, seq.whole)) return fail();
  *out = ed;
  return 0;
}

int DecodeEncrypted(Bytes in, void** out) {
  Tlv seq, e;
  if (!One(in, der::kSequence, seq)) return KTO_ASN_ERR_DECODE;
  auto* ed = NewZeroed<KTO_EncryptedData>();
  if (!ed) return KTO_ASN_ERR_MEMORY;
  Reader r(seq.content);
  bool has = false;
  // The order of the conditions is the order of the elements, as each call advances r; they can't
  // be rearranged.
  if (!SmallInteger(r, ed->version) || !r.Expect(der::kSequence, e) || !Content(e.whole, ed->content) ||
      !r.Optional(0xa1, e, has) || !r.empty() || !SetBin(ed->der, seq.whole)) {
    KTO_ASN_FreePDU(ed, KTO_PDU_ENCRYPTED_DATA);
    return KTO_ASN_ERR_DECODE;
  }
  *out = ed;
  return 0;
}

int DecodePbkdf2(Bytes in, void** out) {
  Tlv seq, salt, e;
  if (!One(in, der::kSequence, seq)) return KTO_ASN_ERR_DECODE;
  auto* p = NewZeroed<KTO_PBKDF2Params>();
  if (!p) return KTO_ASN_ERR_MEMORY;
  auto fail = [&] {
    KTO_ASN_FreePDU(p, KTO_PDU_PBKDF2_PARAMS);
    return KTO_ASN_ERR_DECODE;
  };
  Reader r(seq.content);
  if (!r.Next(salt)) return fail();
  // A salt given as an OCTET STRING is stored. A SEQUENCE in its place is accepted, but
  // saltSpecified stays 0 and its bytes are kept only within der.
  if (salt.tag == der::kOctetString) {
    p->saltSpecified = 1;
    if (!SetBin(p->salt, salt.content)) return fail();
  } else if (salt.tag != der::kSequence) {
    return fail();
  }
  if (!SmallInteger(r, p->iterations) || p->iterations < 1) return fail();
  // The key length is optional and recognised by its tag. When absent, keyLength stays 0, which
  // can't be confused with a decoded value because those must be at least 1.
  if (r.peek() == der::kInteger && (!SmallInteger(r, p->keyLength) || p->keyLength < 1)) return fail();
  // Whatever remains must be the prf algorithm; without it p->prf stays empty.
  if (!r.empty() && (!r.Expect(der::kSequence, e) || !Algorithm(e, p->prf))) return fail();
  if (!r.empty() || !SetBin(p->der, seq.whole)) return fail();
  *out = p;
  return 0;
}

int DecodePbes2(Bytes in, void** out) {
  Tlv seq, kdf, enc;
  if (!One(in, der::kSequence, seq)) return KTO_ASN_ERR_DECODE;
  auto* p = NewZeroed<KTO_PBES2Params>();
  if (!p) return KTO_ASN_ERR_MEMORY;
  Reader r(seq.content);
  if (!r.Expect(der::kSequence, kdf) || !Algorithm(kdf, p->keyDerivationFunc) || !r.Expect(der::kSequence, enc) ||
      !Algorithm(enc, p->encryptionScheme) || !r.empty() || !SetBin(p->der, seq.whole)) {
    KTO_ASN_FreePDU(p, KTO_PDU_PBES2_PARAMS);
    return KTO_ASN_ERR_DECODE;
  }
  *out = p;
  return 0;
}

// Accepts two shapes, a bare OCTET STRING or a SEQUENCE with an optional version before the iv.
// Both branches leave the iv in the same variable for the shared length check at the end.
int DecodeRc2(Bytes in, void** out) {
  auto* p = NewZeroed<KTO_RC2CBCParams>();
  if (!p) return KTO_ASN_ERR_MEMORY;
  auto fail = [&] {
    KTO_ASN_FreePDU(p, KTO_PDU_RC2_CBC_PARAMS);
    return KTO_ASN_ERR_DECODE;
  };
  Tlv seq, iv;
  Reader top(in);
  if (top.peek() == der::kOctetString) {
    // The short form: the iv alone.
    if (!One(in, der::kOctetString, iv)) return fail();
    if (!SetBin(p->der, iv.whole)) return fail();
  } else {
    if (!One(in, der::kSequence, seq)) return fail();
    Reader r(seq.content);
    if (r.peek() == der::kInteger) {
      // Needed because the value in version can't show by itself whether the element was there.
      p->versionPresent = 1;
      if (!SmallInteger(r, p->version)) return fail();
    }
    if (!r.Expect(der::kOctetString, iv) || !r.empty() || !SetBin(p->der, seq.whole)) return fail();
  }
  // The iv must be exactly 8 bytes in either shape: 04 08 and eight bytes passes, 04 07 and seven
  // is refused.
  if (iv.content.size() != 8 || !SetBin(p->iv, iv.content)) return fail();
  *out = p;
  return 0;
}

int DecodeRc5(Bytes in, void** out) {
  Tlv seq, iv;
  if (!One(in, der::kSequence, seq)) return KTO_ASN_ERR_DECODE;
  auto* p = NewZeroed<KTO_RC5CBCParams>();
  if (!p) return KTO_ASN_ERR_MEMORY;
  Reader r(seq.content);
  bool has = false;
  // The iv may be absent, so it is stored only when has is set; otherwise p->iv stays empty.
  if (!SmallInteger(r, p->version) || !SmallInteger(r, p->rounds) || !SmallInteger(r, p->blockSizeInBits) ||
      !r.Optional(der::kOctetString, iv, has) || !r.empty() || (has && !SetBin(p->iv, iv.content)) ||
      !SetBin(p->der, seq.whole)) {
    KTO_ASN_FreePDU(p, KTO_PDU_RC5_CBC_PARAMS);
    return KTO_ASN_ERR_DECODE;
  }
  *out = p;
  return 0;
}

int DecodeIdn(Bytes in, void** out) {
  Tlv seq, idn, bits;
  if (!One(in, der::kSequence, seq)) return KTO_ASN_ERR_DECODE;
  Reader r(seq.content);
  // Three string types are accepted for the number: PrintableString (0x13), UTF8String and
  // IA5String (0x16).
  if (!r.Next(idn) || (idn.tag != 0x13 && idn.tag != der::kUtf8 && idn.tag != 0x16)) return KTO_ASN_ERR_DECODE;
  // Whole bytes only: the random is 8 bits a byte.
  if (!r.Expect(der::kBitString, bits) || !r.empty() || bits.content.empty() || bits.content[0] != 0)
    return KTO_ASN_ERR_DECODE;
  // Allocated only after the whole structure has been checked, so the earlier returns have nothing
  // to free. What can still fail is storing the fields, hence the memory error. subspan(1) drops
  // the unused-bits byte, which the check above proved to exist.
  auto* p = NewZeroed<KTO_IDNandRandom>();
  if (!p) return KTO_ASN_ERR_MEMORY;
  // The number and the random are personal: their buffers are wiped when freed.
  if (!SetBin(p->der, seq.whole) || !set_bin(&p->idn, idn.content) || !set_bin(&p->random, bits.content.subspan(1))) {
    KTO_ASN_FreePDU(p, KTO_PDU_IDN_RANDOM);
    return KTO_ASN_ERR_MEMORY;
  }
  *out = p;
  return 0;
}

}  // namespace

// The identity number is a secret: every buffer is sized once (no copy is
// left behind by a growing vector) and wiped before it is freed.
std::vector<uint8_t> EncodeIdnRandom(Bytes idn, Bytes random) {
  constexpr size_t kHeader = 6;  // tag and the longest length this PDU needs
  std::vector<uint8_t> body, bits;
  bits.reserve(random.size() + 1);
  // A BIT STRING starts with its count of unused bits, 0 here because the random is whole bytes.
  bits.push_back(0);
  bits.insert(bits.end(), random.begin(), random.end());
  // Leaves room for both headers. With a 5-byte number and a 32-byte random, bits is 33 bytes and
  // 5 + 33 + 12 = 50 are reserved, while the two elements take 7 + 35 = 42.
  body.reserve(idn.size() + bits.size() + 2 * kHeader);
  der::Append(body, 0x13, idn);
  der::Append(body, der::kBitString, bits);
  std::vector<uint8_t> out;
  out.reserve(body.size() + kHeader);
  der::Append(out, der::kSequence, body);
  // Must come after body has been appended to out. The returned vector still holds the number, so
  // wiping it falls to the caller, as EncodeEnvelopePdu does.
  plat::Wipe(body.data(), body.size());
  plat::Wipe(bits.data(), bits.size());
  return out;
}

int DecodeEnvelopePdu(Bytes in, int type, void** out) {
  switch (type) {
    case KTO_PDU_ENVELOPED_DATA: return DecodeEnveloped(in, out);
    case KTO_PDU_ENCRYPTED_DATA: return DecodeEncrypted(in, out);
    case KTO_PDU_PBKDF2_PARAMS: return DecodePbkdf2(in, out);
    case KTO_PDU_PBES2_PARAMS: return DecodePbes2(in, out);
    case KTO_PDU_RC2_CBC_PARAMS: return DecodeRc2(in, out);
    case KTO_PDU_RC5_CBC_PARAMS: return DecodeRc5(in, out);
    case KTO_PDU_IDN_RANDOM: return DecodeIdn(in, out);
    default: return KTO_ASN_ERR_UNKNOWN_TYPE;
  }
}

// Since the saved der is returned, changing other fields of a decoded struct has no effect on the
// output; only the identification number PDU reflects its current fields.
int EncodeEnvelopePdu(const void* pdu, int type, KTO_BIN* out) {
  const KTO_BIN* der = nullptr;
  switch (type) {
    case KTO_PDU_ENVELOPED_DATA: der = &static_cast<const KTO_EnvelopedData*>(pdu)->der; break;
    case KTO_PDU_ENCRYPTED_DATA: der = &static_cast<const KTO_EncryptedData*>(pdu)->der; break;
    case KTO_PDU_PBKDF2_PARAMS: der = &static_cast<const KTO_PBKDF2Params*>(pdu)->der; break;
    case KTO_PDU_PBES2_PARAMS: der = &static_cast<const KTO_PBES2Params*>(pdu)->der; break;
    case KTO_PDU_RC2_CBC_PARAMS: der = &static_cast<const KTO_RC2CBCParams*>(pdu)->der; break;
    case KTO_PDU_RC5_CBC_PARAMS: der = &static_cast<const KTO_RC5CBCParams*>(pdu)->der; break;
    case KTO_PDU_IDN_RANDOM: {
      const auto* p = static_cast<const KTO_IDNandRandom*>(pdu);
      auto v = EncodeIdnRandom(Bytes(p->idn.data, p->idn.length), Bytes(p->random.data, p->random.length));
      // The result is remembered first so that v is wiped on failure as well as on success.
      bool ok = SetBin(*out, v);
      plat::Wipe(v.data(), v.size());
      return ok ? 0 : KTO_ASN_ERR_MEMORY;
    }
    default: return KTO_ASN_ERR_UNKNOWN_TYPE;
  }
  // A struct that didn't come from a decoder may have no saved encoding, and there is nothing to
  // build one from here.
  if (der->length == 0) return KTO_ASN_ERR_ENCODE;
  return SetBin(*out, Bytes(der->data, der->length)) ? 0 : KTO_ASN_ERR_MEMORY;
}

// Frees the members and then the struct itself. For an unknown type it returns false and leaves
// pdu untouched, still owned by the caller.
bool FreeEnvelopePdu(void* pdu, int type) {
  switch (type) {
    case KTO_PDU_ENVELOPED_DATA: {
      auto* p = static_cast<KTO_EnvelopedData*>(pdu);
      // Entries beyond recipientCount were never filled, and with a count of 0 the recipients
      // pointer, possibly null, isn't indexed.
      for (uint32_t i = 0; i < p->recipientCount; ++i) FreeRecipient(p->recipients[i]);
      KTO_free(p->recipients);
      FreeContent(p->content);
      FreeBin(p->der);
      break;
    }
    case KTO_PDU_ENCRYPTED_DATA: {
      auto* p = static_cast<KTO_EncryptedData*>(pdu);
      FreeContent(p->content);
      FreeBin(p->der);
      break;
    }
    case KTO_PDU_PBKDF2_PARAMS: {
      auto* p = static_cast<KTO_PBKDF2Params*>(pdu);
      FreeBin(p->der);
      FreeBin(p->salt);
      FreeAlgorithm(p->prf);
      break;
    }
    case KTO_PDU_PBES2_PARAMS: {
      auto* p = static_cast<KTO_PBES2Params*>(pdu);
      FreeBin(p->der);
      FreeAlgorithm(p->keyDerivationFunc);
      FreeAlgorithm(p->encryptionScheme);
      break;
    }
    case KTO_PDU_RC2_CBC_PARAMS: {
      auto* p = static_cast<KTO_RC2CBCParams*>(pdu);
      FreeBin(p->der);
      FreeBin(p->iv);
      break;
    }
    case KTO_PDU_RC5_CBC_PARAMS: {
      auto* p = static_cast<KTO_RC5CBCParams*>(pdu);
      FreeBin(p->der);
      FreeBin(p->iv);
      break;
    }
    case KTO_PDU_IDN_RANDOM: {
      auto* p = static_cast<KTO_IDNandRandom*>(pdu);
      // Uses reset_bin rather than FreeBin so the personal data is wiped; der needs it too, as it
      // contains both the number and the random.
      reset_bin(&p->der);
      reset_bin(&p->idn);
      reset_bin(&p->random);
      break;
    }
    default: return false;
  }
  KTO_free(pdu);
  return true;
}

}  // namespace tarvok::asn1
