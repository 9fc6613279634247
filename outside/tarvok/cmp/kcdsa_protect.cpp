#include "cmp/kcdsa_protect.h"

#include <tarvok/bin.h>
#include <tarvok/der.h>

namespace tarvok::cmp {
namespace {

constexpr uint8_t kProtectionAlgTag = 0xa1;  // PKIHeader [1] protectionAlg
constexpr uint8_t kProtectionTag = 0xa0;     // PKIMessage [0] protection
constexpr uint8_t kExtraCertsTag = 0xa1;     // PKIMessage [1] extraCerts

void Add(Der& out, Bytes b) { out.insert(out.end(), b.begin(), b.end()); }

// The header with protectionAlg put in its place: the optional fields are
// context-tagged in ascending order after pvno, sender and recipient.
bool WithProtectionAlg(Bytes headerContent, Der& out) {
  der::Reader r(headerContent);
  der::Tlv pvno, sender, recipient, field;
  if (!r.Expect(der::kInteger, pvno) || !r.Next(sender) || !r.Next(recipient)) return false;
  Der oid, alg, tagged, content;
  der::Append(oid, der::kOid, kKcdsaSignOid);
  der::Append(alg, der::kSequence, oid);
  der::Append(tagged, kProtectionAlgTag, alg);
  Add(content, pvno.whole);
  Add(content, sender.whole);
  Add(content, recipient.whole);
  bool placed = false;
  while (!r.empty()) {
    if (!r.Next(field)) return false;
    if (field.tag == kProtectionAlgTag) continue;
    if (!placed && field.tag > kProtectionAlgTag) {
      Add(content, tagged);
      placed = true;
    }
    Add(content, field.whole);
  }
  if (!placed) Add(content, tagged);
  der::Append(out, der::kSequence, content);
  return true;
}

}  // namespace

int ProtectWithKcdsa(Bytes message, const KcdsaKey& key, Bytes certDer, std::vector<uint8_t>& out) {
  der::Reader top(message);
  der::Tlv msg, header, body, field;
  if (!top.Expect(der::kSequence, msg) || !top.empty()) return KTO_ERR_CMP_ARG;
  der::Reader in(msg.content);
  if (!in.Expect(der::kSequence, header) || !in.Next(body)) return KTO_ERR_CMP_ARG;
  // Certificates OpenSSL added stay, after the old certificate.
  Bytes otherCerts;
  while (!in.empty()) {
    if (!in.Next(field)) return KTO_ERR_CMP_ARG;
    if (field.tag != kExtraCertsTag) continue;
    der::Reader certs(field.content);
    der::Tlv seq;
    if (!certs.Expect(der::kSequence, seq) || !certs.empty()) return KTO_ERR_CMP_ARG;
    otherCerts = seq.content;
  }

  Der newHeader, protectedPart, partContent;
  if (!WithProtectionAlg(header.content, newHeader)) return KTO_ERR_CMP_ARG;
  Add(partContent, newHeader);
  Add(partContent, body.whole);
  der::Append(protectedPart, der::kSequence, partContent);
  OwnedBin signature;
  if (int rc = KcdsaSign(key, protectedPart, signature)) return rc;

  Der bits{0x00}, bitString, protection, certList, certSeq, extraCerts, content;
  Add(bits, signature.view());
  der::Append(bitString, der::kBitString, bits);
  der::Append(protection, kProtectionTag, bitString);
  Add(certList, certDer);
  Add(certList, otherCerts);
  der::Append(certSeq, der::kSequence, certList);
  der::Append(extraCerts, kExtraCertsTag, certSeq);
  content = std::move(partContent);
  Add(content, protection);
  Add(content, extraCerts);
  out.clear();
  der::Append(out, der::kSequence, content);
  return 0;
}

}  // namespace tarvok::cmp
