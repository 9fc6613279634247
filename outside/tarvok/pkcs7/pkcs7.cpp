// PKCS #7 family: the signer's certificate of a SignerInfo and the octets of
// a Data content, read with the bounded DER reader.
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/der.h>
#include <tarvok/errors.h>
#include <tarvok/pkcs7.h>

#include <plat/guard.h>

#include <algorithm>
#include <vector>

namespace tarvok::pkcs7 {
namespace {

using der::Bytes;
using der::Reader;
using der::Tlv;

Bytes View(const KTO_BIN* b) { return b && b->data ? Bytes(b->data, b->length) : Bytes(); }
bool Same(Bytes a, Bytes b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// How a SignerInfo names its signer.
struct Sid {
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
  if (!r.Expect(der::kInteger, version) || !r.Next(id)) return false;
  if (id.tag == der::kSequence) {
    Reader ias(id.content);
    Tlv name, serial;
    if (!ias.Expect(der::kSequence, name) || !ias.Expect(der::kInteger, serial) || !ias.empty()) return false;
    sid.issuer = name.whole;
    sid.serial = serial.content;
    return true;
  }
  if (id.tag == 0x80) {
    sid.byKeyId = true;
    sid.keyId = id.content;
    return true;
  }
  return false;
}

bool Names(const KTO_BIN* certDer, const Sid& sid) {
  void* pdu = nullptr;
  if (KTO_ASN_DecodePDU(&pdu, certDer, KTO_PDU_CERTIFICATE) != 0 || !pdu) return false;
  auto* c = static_cast<KTO_Certificate*>(pdu);
  bool match = false;
  if (sid.byKeyId) {
    const KTO_Extension* ski = KTO_GetExtension(c, KTO_ASN_GetOID(KTO_OID_SUBJECT_KEY_IDENTIFIER));
    Tlv octets;
    Reader r(View(ski ? &ski->extnValue : nullptr));
    match = ski && r.Expect(der::kOctetString, octets) && r.empty() && Same(octets.content, sid.keyId);
  } else {
    match = c->issuer && Same(View(&c->issuer->der), sid.issuer) && Same(View(&c->serialNumber), sid.serial);
  }
  KTO_ASN_FreePDU(pdu, KTO_PDU_CERTIFICATE);
  return match;
}

// The octets of an OCTET STRING, primitive or constructed (segments joined).
bool Octets(const Tlv& t, std::vector<uint8_t>& out, int depth = 0) {
  if (t.tag == der::kOctetString) {
    out.insert(out.end(), t.content.begin(), t.content.end());
    return true;
  }
  if (t.tag != (der::kOctetString | 0x20) || depth > 8) return false;
  Reader r(t.content, false);
  while (!r.empty()) {
    Tlv part;
    if (!r.Next(part) || !Octets(part, out, depth + 1)) return false;
  }
  return true;
}

constexpr uint8_t kIdData[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};

int DataOctets(Bytes in, std::vector<uint8_t>& out) {
  Reader top(in, false);
  Tlv t;
  if (!top.Next(t) || !top.empty()) return KTO_PKCS7_ERR_DECODE;
  if (t.tag == der::kSequence) {
    Reader r(t.content, false);
    Tlv type, explicitContent, inner;
    if (!r.Expect(der::kOid, type) || !Same(type.content, kIdData)) return KTO_PKCS7_ERR_DECODE;
    if (r.empty()) return 0;  // no content
    if (!r.Expect(0xa0, explicitContent) || !r.empty()) return KTO_PKCS7_ERR_DECODE;
    Reader ir(explicitContent.content, false);
    if (!ir.Next(inner) || !ir.empty() || !Octets(inner, out)) return KTO_PKCS7_ERR_DECODE;
    return 0;
  }
  return Octets(t, out) ? 0 : KTO_PKCS7_ERR_DECODE;
}

}  // namespace
}  // namespace tarvok::pkcs7

using namespace tarvok::pkcs7;

KTO_API int KTO_PKCS7_Certs_GetCert(KTO_BIN* out, const KTO_BIN_LIST* certificates, const KTO_BIN* signerInfo) {
  return plat::Guarded(KTO_PKCS7_ERR_MEMORY, [&] {
    if (!out || !signerInfo || !signerInfo->length) return KTO_PKCS7_ERR_INPUT;
    KTO_BIN_Reset(out);
    Sid sid;
    if (!ReadSid(View(signerInfo), sid)) return KTO_PKCS7_ERR_DECODE;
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
    if (int rc = DataOctets(View(data), octets)) return rc;
    return KTO_BIN_Set(out, octets.data(), static_cast<uint32_t>(octets.size())) == 0 ? 0 : KTO_PKCS7_ERR_MEMORY;
  });
}

KTO_API const char* KTO_PKCS7_GetErrorReason(int code, int) {
  switch (code) {
    case KTO_PKCS7_ERR_INPUT: return "Invalid input";
    case KTO_PKCS7_ERR_DECODE: return "The PKCS#7 structure cannot be decoded";
    case KTO_PKCS7_ERR_MEMORY: return "Memory allocation failed";
    case 37311: return "Unknown digest algorithm of a signer";
    case 37313: return "Unknown signature algorithm of a signer";
    case 37360: return "Unknown message kind";
    case KTO_PKCS7_ERR_NO_CERTIFICATE: return "No certificate of the signer";
    default: return "Unknown error";
  }
}
