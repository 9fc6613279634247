// Object identifiers by toolkit number, and the ASN range's error texts.
#include <tarvok/asn1.h>
#include <tarvok/mem.h>

#include "asn1/pdu_internal.h"

#include <array>
#include <cstdint>

namespace {

// The identifier points at static content bytes, so a row owns no memory and needs no release.
struct OidRow {
  int number;
  KTO_OID oid;
};

// Content octets of each identifier (the DER value without tag and length).
#define KTO_OID_BYTES(...)                                  \
  [] {                                                      \
    static const unsigned char b[] = {__VA_ARGS__};         \
    return KTO_OID{sizeof(b), const_cast<unsigned char*>(b)}; \
  }()

// Built on the first call and kept for the life of the program, so addresses of its rows can be
// handed out. The last two rows are fillers with number 0, which KTO_ASN_GetOID refuses before it
// searches.
const std::array<OidRow, 26>& Table() {
  static const std::array<OidRow, 26> rows = {{
      {KTO_OID_SHA1, KTO_OID_BYTES(0x2b, 0x0e, 0x03, 0x02, 0x1a)},
      {KTO_OID_MD5, KTO_OID_BYTES(0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05)},
      {KTO_OID_AUTHORITY_KEY_IDENTIFIER, KTO_OID_BYTES(0x55, 0x1d, 0x23)},
      {KTO_OID_SUBJECT_KEY_IDENTIFIER, KTO_OID_BYTES(0x55, 0x1d, 0x0e)},
      {KTO_OID_KEY_USAGE, KTO_OID_BYTES(0x55, 0x1d, 0x0f)},
      {KTO_OID_CERTIFICATE_POLICIES, KTO_OID_BYTES(0x55, 0x1d, 0x20)},
      {KTO_OID_SUBJECT_ALT_NAME, KTO_OID_BYTES(0x55, 0x1d, 0x11)},
      {KTO_OID_ISSUER_ALT_NAME, KTO_OID_BYTES(0x55, 0x1d, 0x12)},
      {KTO_OID_BASIC_CONSTRAINTS, KTO_OID_BYTES(0x55, 0x1d, 0x13)},
      {KTO_OID_EXT_KEY_USAGE, KTO_OID_BYTES(0x55, 0x1d, 0x25)},
      {KTO_OID_CRL_DISTRIBUTION_POINTS, KTO_OID_BYTES(0x55, 0x1d, 0x1f)},
      {KTO_OID_AUTHORITY_INFO_ACCESS, KTO_OID_BYTES(0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01)},
      {KTO_OID_SUBJECT_DIRECTORY_ATTRIBUTES, KTO_OID_BYTES(0x55, 0x1d, 0x09)},
      {KTO_OID_MD2, KTO_OID_BYTES(0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02)},
      // HAS-160: 1.2.410.200004.1.2
      {KTO_OID_HAS160, KTO_OID_BYTES(0x2a, 0x83, 0x1a, 0x8c, 0x9a, 0x44, 0x01, 0x02)},
      {KTO_OID_SHA256, KTO_OID_BYTES(0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01)},
      {KTO_OID_SHA384, KTO_OID_BYTES(0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02)},
      {KTO_OID_SHA512, KTO_OID_BYTES(0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03)},
      {KTO_OID_DATA, KTO_OID_BYTES(0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01)},
      {KTO_OID_SIGNED_DATA, KTO_OID_BYTES(0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02)},
      {KTO_OID_ENVELOPED_DATA, KTO_OID_BYTES(0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x03)},
      {KTO_OID_ENCRYPTED_DATA, KTO_OID_BYTES(0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x06)},
      {KTO_OID_TST_INFO, KTO_OID_BYTES(0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x01, 0x04)},
      {KTO_OID_TIME_STAMP_TOKEN, KTO_OID_BYTES(0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x10, 0x02, 0x0e)},
      {0, {}},
      {0, {}},
  }};
  return rows;
}

}  // namespace

// The result points into a static table: the caller must neither free it nor write through it.
// Null means the number is zero, negative or in none of the tables.
KTO_API const KTO_OID* KTO_ASN_GetOID(int number) {
  if (number <= 0) return nullptr;
  for (const OidRow& r : Table())
    if (r.number == number) return &r.oid;
  // This table is searched first, so a number listed in both places would get its row from here.
  // EnvelopeOid returns null when it has no row either.
  return tarvok::asn1::EnvelopeOid(number);
}

// Selectors 0 and 1 give the same text, and another selector gives one fixed text whatever the
// code. The strings are literals, so the result is not null and must not be freed.
KTO_API const char* KTO_ASN_GetErrorReason(int code, int selector) {
  if (selector != 0 && selector != 1) return "UnDefined Error Reason";
  switch (code) {
    case KTO_ASN_ERR_INVALID_ARGUMENT: return "Invalid ASN.1 Input";
    case KTO_ASN_ERR_UNKNOWN_TYPE: return "Unknown ASN.1 PDU Type";
    case KTO_ASN_ERR_DECODE: return "Failed to Decode ASN.1 Data";
    case KTO_ASN_ERR_ENCODE: return "Failed to Encode ASN.1 Data";
    case KTO_ASN_ERR_MEMORY: return "Failed to Allocate Memory";
    case KTO_ASN_ERR_FILE: return "Can't Read Certificate File";
    case KTO_ASN_ERR_NAME: return "Can't Render Distinguished Name";
    case KTO_ASN_ERR_NOT_FOUND: return "ASN.1 Element Not Found";
    default: return "Unknown ASN.1 Error";
  }
}

// Writes the bytes in their stored order, two lowercase digits each, with no sign handling and no
// trimming: the bytes 00 8f become "008f". On success the caller owns the string, and on an error
// after the first check *out is null.
KTO_API int KTO_HugeToHex(char** out, const KTO_BIN* integer) {
  if (!out) return KTO_ASN_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (!integer || !integer->data || integer->length == 0) return KTO_ASN_ERR_INVALID_ARGUMENT;
  static const char kDigits[] = "0123456789abcdef";
  // Two digits for each byte and one ending zero, so 3 bytes take 7 characters.
  auto* s = static_cast<char*>(KTO_malloc(static_cast<size_t>(integer->length) * 2 + 1));
  if (!s) return KTO_ASN_ERR_MEMORY;
  for (uint32_t i = 0; i < integer->length; ++i) {
    // High half first: 0xa7 gives index 10, "a", and then index 7, "7".
    s[2 * i] = kDigits[integer->data[i] >> 4];
    s[2 * i + 1] = kDigits[integer->data[i] & 15];
  }
  s[static_cast<size_t>(integer->length) * 2] = 0;
  *out = s;
  return 0;
}
