// Shared by the envelope calls: the symmetric types, the IV rules, content
// encryption, the structures they write and the reading of messages from
// outside.
#pragma once
#include <OskelPKIX_QM.h>
#include <tarvok/bin.h>
#include <tarvok/envelope_pdu.h>
#include <plat/secure.h>

#include <cstdint>
#include <span>
#include <vector>

namespace oskel::envelope {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

struct SymType {
  int type;
  int cipherId;     // 0: no cipher (kept raw)
  size_t keyBytes, ivBytes;
  int oidNumber;    // toolkit identifier number, 0 for the one the library holds
};
// The row of a symmetric type that can encrypt (1, 2, 3, 4, 8, 9), or null.
const SymType* Encrypting(int type);
// The type of a content-encryption identifier (1-15), or 0.
int TypeOfOid(View oid);
// Content octets of the identifier of a type that can encrypt.
Bytes OidOfType(const SymType& t);

// IV rules.
constexpr char kFixedIv[] = "8642097531864209";
Bytes DigestIv(View key, size_t length);  // the first bytes of SHA-256 (key)

// CBC with padding under the type's cipher; an IV longer than the block
// gives its first block. 0 or the toolkit's code.
int Crypt(bool encrypt, const SymType& t, View key, View iv, View in, KTO_BIN* out, int algParam = 0);
// The IV the cipher (and the container writer) takes.
View CipherIv(const SymType& t, View iv);

// Toolkit identifier number of a content type (1-6, 14, 16, 17, 18, 30), and back.
int ContentTypeNumber(int type);
int ContentTypeOfOid(View oid);

// DER pieces.
Bytes Tlv(uint8_t tag, View content);
Bytes Seq(std::initializer_list<View> parts);
Bytes OidTlv(int number);
Bytes ContentInfo(int type, View inner);
// EncryptedContentInfo; encrypted content as [0] IMPLICIT when given.
Bytes EncryptedContentInfo(int contentType, const SymType& t, View iv, const KTO_BIN* encrypted);

// A message from outside, in BER or DER, as DER of its ContentInfo content
// and its content type (3 enveloped, 6 encrypted, other types as numbered).
// inner views the message, or storage when BER had to be rewritten there.
// 34210 when it is neither a ContentInfo nor a bare EnvelopedData or
// EncryptedData.
int ReadMessage(View message, Bytes& storage, View& inner, int& contentType);

// An EnvelopedData or EncryptedData whose encrypted content is one primitive
// [0]: rest is its DER without that element (small, for the PDU decoder) and
// content views the encrypted octets where they lie, so large content is
// decrypted once from the message itself. false for any other shape.
bool SplitContent(View structure, Bytes& rest, View& content);

// A decoded PDU released with its type.
template <int Type, class T>
struct Pdu {
  T* p = nullptr;
  Pdu() = default;
  Pdu(const Pdu&) = delete;
  Pdu& operator=(const Pdu&) = delete;
  ~Pdu() { KTO_ASN_FreePDU(p, Type); }
  int Decode(View der) {
    KTO_BIN in{static_cast<uint32_t>(der.size()), const_cast<uint8_t*>(der.data())};
    void* v = nullptr;
    int rc = KTO_ASN_DecodePDU(&v, &in, Type);
    p = static_cast<T*>(v);
    return rc;
  }
};
using EnvelopedPdu = Pdu<KTO_PDU_ENVELOPED_DATA, KTO_EnvelopedData>;
using EncryptedPdu = Pdu<KTO_PDU_ENCRYPTED_DATA, KTO_EncryptedData>;

inline View ViewOf(const KTO_BIN* b) { return (b && b->data) ? View(b->data, b->length) : View(); }
inline bool Given(const KTO_BIN* b) { return b && b->data && b->length; }

// Content encryption of a ContentInfo (memory or prepared for a file).
int EncryptContent(KTO_CMS_ENC_CONTENT* out, const KTO_ContentInfo* content, KTO_BIN* key, int symType,
                   const KTO_CMS_DATA* options);

// Key transport for one recipient certificate: the RecipientInfo's DER.
int KeyTransportRecipient(View certificate, View key, Bytes& recipientInfo);

}  // namespace oskel::envelope
