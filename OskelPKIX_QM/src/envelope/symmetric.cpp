// Symmetric types, IV rules, content encryption and the DER pieces of the
// envelope structures.
#include <tarvok/asn1.h>
#include <tarvok/cipher.h>
#include <tarvok/der.h>
#include <tarvok/digest.h>

#include <algorithm>
#include <cstring>

#include "cms/ber.h"
#include "envelope/envelope_internal.h"

namespace oskel::envelope {
namespace {

// 1.2.410.100001.1.3, the identifier of type 4 that the library holds itself.
const uint8_t kType4Oid[] = {0x2a, 0x83, 0x1a, 0x86, 0x8d, 0x21, 0x01, 0x03};

// Only these types can be used to encrypt. The 0 that closes the row of type 4 says that the
// toolkit has no number for its identifier, so TypeOfOid and OidOfType use kType4Oid for it.
const SymType kTypes[] = {
    {1, KTO_CIPHER_DES, 8, 8, 19},         {2, KTO_CIPHER_DES3, 24, 8, 22},       {3, KTO_CIPHER_RC2, 16, 8, 23},
    {4, KTO_CIPHER_CAMELLIA128, 16, 16, 0}, {8, KTO_CIPHER_SEED, 16, 16, 269},     {9, KTO_CIPHER_ARIA, 16, 16, 258},
};

// A number the toolkit does not know gives a null entry and counts as no match.
bool IsOid(View oid, int number) {
  const KTO_OID* o = KTO_ASN_GetOID(number);
  return o && oid.size() == o->length && std::equal(oid.begin(), oid.end(), o->data);
}

}  // namespace

// Returns a pointer into the static table, so there is nothing to free. Types that TypeOfOid can
// report but the table lacks, such as 10, give nullptr.
const SymType* Encrypting(int type) {
  for (const auto& t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

// Recognises more than OidOfType can write, since identifiers outside kTypes are accepted too. 0
// means unknown.
int TypeOfOid(View oid) {
  if (oid.size() == sizeof(kType4Oid) && std::equal(oid.begin(), oid.end(), kType4Oid)) return 4;
  for (const auto& t : kTypes)
    if (t.oidNumber && IsOid(oid, t.oidNumber)) return t.type;
  // A second identifier for type 9; OidOfType writes the one numbered 258.
  if (IsOid(oid, 58)) return 9;
  // Six consecutive numbers map to types 10 to 15, for example 223 to 13. None of them has a row
  // in kTypes.
  for (int n = 220; n <= 225; ++n)
    if (IsOid(oid, n)) return n - 210;
  return 0;
}

Bytes OidOfType(const SymType& t) {
  if (t.oidNumber == 0) return Bytes(std::begin(kType4Oid), std::end(kType4Oid));
  const KTO_OID* o = KTO_ASN_GetOID(t.oidNumber);
  return Bytes(o->data, o->data + o->length);
}

// The IV is the front of the key's SHA-256 digest, so one key gives the same IV each time. A
// length of 8 takes the first 8 bytes; more than 32 still gives 32. A failed digest gives an empty
// result.
Bytes DigestIv(View key, size_t length) {
  KTO_BIN in{static_cast<uint32_t>(key.size()), const_cast<uint8_t*>(key.data())};
  tarvok::OwnedBin digest;
  if (KTO_CSP_Hash(digest.get(), &in, KTO_DIGEST_SHA256) != 0) return {};
  View d = digest.view();
  return Bytes(d.begin(), d.begin() + std::min(length, d.size()));
}

// Cuts a long IV to one cipher block: 16 bytes become 8 for a cipher with 8-byte blocks. A shorter
// or empty one passes unchanged. The result is a view of the caller's bytes.
View CipherIv(const SymType& t, View iv) {
  size_t block = static_cast<size_t>(KTO_CSP_CipherBlockSize(t.cipherId));
  return iv.size() > block ? iv.first(block) : iv;
}

int Crypt(bool encrypt, const SymType& t, View key, View iv, View in, KTO_BIN* out, int algParam) {
  View use = CipherIv(t, iv);
  // Declared at function scope because use may become a view of it and must stay valid through the
  // cipher call.
  Bytes zero(static_cast<size_t>(KTO_CSP_CipherBlockSize(t.cipherId)), 0);
  if (use.empty()) use = zero;
  KTO_BIN ivBin{static_cast<uint32_t>(use.size()), const_cast<uint8_t*>(use.data())};
  KTO_BIN keyBin{static_cast<uint32_t>(key.size()), const_cast<uint8_t*>(key.data())};
  KTO_BIN inBin{static_cast<uint32_t>(in.size()), const_cast<uint8_t*>(in.data())};
  KTO_CIPHER_PARAM param{};
  param.algParam = algParam;
  param.mode = KTO_MODE_CBC;
  param.iv = &ivBin;
  param.padding = KTO_PAD_PKCS7;
  int rc = encrypt ? KTO_CSP_Encrypt(out, &inBin, &keyBin, t.cipherId, &param)
                   : KTO_CSP_Decrypt(out, &inBin, &keyBin, t.cipherId, &param);
  // After a failure the caller gets an emptied output, not a partial result.
  if (rc != 0) KTO_BIN_Reset(out);
  return rc;
}

// ContentTypeOfOid inverts this switch by trying a list of types, so a new case must be added to
// that list too. 0 stands for a type without an identifier.
int ContentTypeNumber(int type) {
  switch (type) {
    case 1: return 26;
    case 2: return 27;
    case 3: return 28;
    case 4: return 29;
    case 5: return 30;
    case 6: return 31;
    case 14: return 201;
    case 16: return 25;
    case 17: return 229;
    case 18: return 230;
    case 30: return 333;
    default: return 0;
  }
}

int ContentTypeOfOid(View oid) {
  for (int type : {1, 2, 3, 4, 5, 6, 14, 16, 17, 18, 30})
    if (IsOid(oid, ContentTypeNumber(type))) return type;
  return 0;
}

// The 6 spare bytes cover the tag and a length field of up to five bytes. Content of 300 bytes
// needs four: the tag, then 82 01 2c.
Bytes Tlv(uint8_t tag, View content) {
  Bytes out;
  out.reserve(content.size() + 6);
  tarvok::der::Append(out, tag, content);
  return out;
}

// The parts must already be encoded and are joined in the given order. An empty view adds nothing,
// which is how an optional element is left out.
Bytes Seq(std::initializer_list<View> parts) {
  Bytes body;
  for (View p : parts) body.insert(body.end(), p.begin(), p.end());
  return Tlv(tarvok::der::kSequence, body);
}

Bytes OidTlv(int number) {
  const KTO_OID* o = KTO_ASN_GetOID(number);
  return Tlv(tarvok::der::kOid, View(o->data, o->length));
}

// The inner bytes must be a complete element, because the 0xa0 tag is explicit and wraps it whole.
// The temporaries behind the views live until Seq has copied them.
Bytes ContentInfo(int type, View inner) { return Seq({OidTlv(ContentTypeNumber(type)), Tlv(0xa0, inner)}); }

Bytes EncryptedContentInfo(int contentType, const SymType& t, View iv, const KTO_BIN* encrypted) {
  int number = ContentTypeNumber(contentType);
  // A content type without a number is written as 26, the number of type 1.
  Bytes type = OidTlv(number ? number : 26);
  Bytes alg = Seq({Tlv(tarvok::der::kOid, OidOfType(t)), Tlv(tarvok::der::kOctetString, iv)});
  // Tag 0x80 replaces the OCTET STRING tag of the ciphertext (implicit [0]). With a null pointer
  // the element is absent, not empty.
  Bytes body = Seq({type, alg, encrypted ? Tlv(0x80, ViewOf(encrypted)) : Bytes()});
  return body;
}

// On success inner views either the caller's message or storage, so both must outlive it. A return
// of 0 can still come with contentType 0, for an unknown identifier, or with an empty inner, when
// the content is absent.
int ReadMessage(View message, Bytes& storage, View& inner, int& contentType) {
  namespace der = tarvok::der;
  // Only a message in BER is rewritten; DER is read where it lies, and its
  // content is handed on as a view of it, not a copy.
  if (!cms::AlreadyDer(message)) {
    if (!cms::BerToDer(message, storage)) return KTO_ENV_ERR_NOT_ENVELOPED;
    message = storage;
  }
  // ContentInfo: SEQUENCE { OID, [0] EXPLICIT content OPTIONAL }, read by the
  // rules of its PDU decoder.
  der::Reader top(message);
  der::Tlv seq, oid, explicitContent, content;
  if (top.Expect(der::kSequence, seq) && top.empty()) {
    der::Reader r(seq.content);
    bool has = false;
    if (r.Expect(der::kOid, oid) && r.Optional(0xa0, explicitContent, has) && r.empty()) {
      der::Reader c(explicitContent.content);
      // The explicit wrapper must hold exactly one element. Otherwise control falls through to the
      // trial decoding below.
      if (!has || (c.Next(content) && c.empty())) {
        contentType = ContentTypeOfOid(oid.content);
        inner = has ? content.whole : View();
        return 0;
      }
    }
  }
  // Not a ContentInfo, so the message may be a bare structure. Each decoding serves only as a test
  // and is freed at once; inner is then the whole message.
  KTO_BIN in{static_cast<uint32_t>(message.size()), const_cast<uint8_t*>(message.data())};
  void* pdu = nullptr;
  for (int type : {KTO_PDU_ENVELOPED_DATA, KTO_PDU_ENCRYPTED_DATA}) {
    if (KTO_ASN_DecodePDU(&pdu, &in, type) == 0) {
      KTO_ASN_FreePDU(pdu, type);
      contentType = type == KTO_PDU_ENVELOPED_DATA ? 3 : 6;
      inner = message;
      return 0;
    }
  }
  return KTO_ENV_ERR_NOT_ENVELOPED;
}

// Takes the ciphertext out as a view into structure and rebuilds the rest without it, so that the
// enclosing lengths are encoded anew. Use the outputs only after true: content may already be set
// when a later element fails.
bool SplitContent(View structure, Bytes& rest, View& content) {
  namespace der = tarvok::der;
  der::Reader top(structure);
  der::Tlv outer;
  if (!top.Expect(der::kSequence, outer) || !top.empty()) return false;
  Bytes body;
  bool found = false;
  for (der::Reader r(outer.content); !r.empty();) {
    der::Tlv e;
    if (!r.Next(e)) return false;
    // In EnvelopedData the recipients are a SET, so the first SEQUENCE is the right one; later
    // ones are copied unchanged.
    if (found || e.tag != der::kSequence) {
      body.insert(body.end(), e.whole.begin(), e.whole.end());
      continue;
    }
    // The first SEQUENCE is the EncryptedContentInfo.
    der::Reader er(e.content);
    der::Tlv type, algorithm, encrypted;
    // The ciphertext must be present and primitive. A missing element or the constructed form 0xa0
    // is refused.
    if (!er.Next(type) || !er.Next(algorithm) || !er.Next(encrypted) || !er.empty() || encrypted.tag != 0x80)
      return false;
    Bytes eci(type.whole.begin(), type.whole.end());
    eci.insert(eci.end(), algorithm.whole.begin(), algorithm.whole.end());
    der::Append(body, der::kSequence, eci);
    content = encrypted.content;
    found = true;
  }
  if (!found) return false;
  rest.clear();
  rest.reserve(body.size() + 6);
  der::Append(rest, der::kSequence, body);
  return true;
}

}  // namespace oskel::envelope
