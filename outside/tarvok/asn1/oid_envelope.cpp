// Identifier numbers of the envelope and password-based families (the
// decision record lists them; peers read the identifiers).
#include <tarvok/asn1.h>

#include <array>

#include "asn1/pdu_internal.h"

namespace tarvok::asn1 {
namespace {

struct Row {
  int number;
  KTO_OID oid;
};

#define KTO_OID_OF(...)                                     \
  [] {                                                      \
    static const unsigned char b[] = {__VA_ARGS__};         \
    return KTO_OID{sizeof(b), const_cast<unsigned char*>(b)}; \
  }()
#define PKCS(...) 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, __VA_ARGS__
#define KISA(...) 0x2a, 0x83, 0x1a, 0x8c, 0x9a, __VA_ARGS__
#define NIST_AES(n) 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, n

const std::array<Row, 34>& Rows() {
  static const std::array<Row, 34> rows = {{
      {19, KTO_OID_OF(0x2b, 0x0e, 0x03, 0x02, 0x07)},              // desCBC
      {22, KTO_OID_OF(PKCS(0x03, 0x07))},                          // des-ede3-cbc
      {23, KTO_OID_OF(PKCS(0x03, 0x02))},                          // rc2CBC
      {25, KTO_OID_OF(PKCS(0x01, 0x09, 0x10, 0x01, 0x10))},        // content type 16: id-ct 16
      {26, KTO_OID_OF(PKCS(0x01, 0x07, 0x01))},                    // data
      {27, KTO_OID_OF(PKCS(0x01, 0x07, 0x02))},                    // signedData
      {28, KTO_OID_OF(PKCS(0x01, 0x07, 0x03))},                    // envelopedData
      {29, KTO_OID_OF(PKCS(0x01, 0x07, 0x04))},                    // signedAndEnvelopedData
      {30, KTO_OID_OF(PKCS(0x01, 0x07, 0x05))},                    // digestedData
      {31, KTO_OID_OF(PKCS(0x01, 0x07, 0x06))},                    // encryptedData
      {58, KTO_OID_OF(PKCS(0x01, 0x05, 0x0d))},                    // id-PBES2 (envelope table: key-wrap type 9)
      {66, KTO_OID_OF(PKCS(0x01, 0x05, 0x0d))},                    // id-PBES2 (PKCS #5 table)
      {67, KTO_OID_OF(PKCS(0x01, 0x05, 0x0c))},                    // id-PBKDF2
      {68, KTO_OID_OF(PKCS(0x02, 0x07))},                          // hmacWithSHA1
      {69, KTO_OID_OF(PKCS(0x02, 0x09))},                          // hmacWithSHA256
      {70, KTO_OID_OF(PKCS(0x01, 0x05, 0x0a))},                    // pbeWithSHA1AndDES-CBC
      {71, KTO_OID_OF(0x2b, 0x0e, 0x03, 0x02, 0x07)},              // desCBC (PKCS #5 table)
      {72, KTO_OID_OF(PKCS(0x03, 0x02))},                          // rc2CBC (PKCS #5 table)
      {73, KTO_OID_OF(PKCS(0x03, 0x09))},                          // rc5-CBC-PAD
      {74, KTO_OID_OF(PKCS(0x01, 0x0c, 0x01, 0x03))},              // pbeWithSHAAnd3-KeyTripleDES-CBC
      {75, KTO_OID_OF(PKCS(0x01, 0x01, 0x07))},                    // id-RSAES-OAEP
      {76, KTO_OID_OF(PKCS(0x01, 0x01, 0x08))},                    // id-mgf1
      {77, KTO_OID_OF(PKCS(0x01, 0x01, 0x01))},                    // rsaEncryption
      {201, KTO_OID_OF(PKCS(0x01, 0x09, 0x10, 0x01, 0x0e))},       // content type 14: id-ct 14
      {220, KTO_OID_OF(NIST_AES(0x16))},                           // aes192-CBC: type 10
      {221, KTO_OID_OF(NIST_AES(0x2a))},                           // aes256-CBC: type 11
      {222, KTO_OID_OF(KISA(0x6e, 0x01, 0x01, 0x07))},             // aria192-cbc: type 12
      {223, KTO_OID_OF(KISA(0x6e, 0x01, 0x01, 0x0c))},             // aria256-cbc: type 13
      {224, KTO_OID_OF(0x2a, 0x83, 0x08, 0x8c, 0x9a, 0x4b, 0x3d, 0x01, 0x01, 0x01, 0x03)},  // camellia192-cbc: type 14
      {225, KTO_OID_OF(0x2a, 0x83, 0x08, 0x8c, 0x9a, 0x4b, 0x3d, 0x01, 0x01, 0x01, 0x04)},  // camellia256-cbc: type 15
      {229, KTO_OID_OF(PKCS(0x01, 0x09, 0x10, 0x01, 0x11))},       // content type 17: id-ct 17
      {230, KTO_OID_OF(PKCS(0x01, 0x09, 0x10, 0x01, 0x12))},       // content type 18: id-ct 18
      {258, KTO_OID_OF(KISA(0x6e, 0x01, 0x01, 0x02))},             // aria128-cbc
      {269, KTO_OID_OF(KISA(0x44, 0x01, 0x04))},                   // seedCBC
  }};
  return rows;
}

const std::array<Row, 4>& MoreRows() {
  static const std::array<Row, 4> rows = {{
      {279, KTO_OID_OF(KISA(0x44, 0x01, 0x0f))},                   // pbeWithSHA1AndSEED-CBC
      {333, KTO_OID_OF(PKCS(0x01, 0x09, 0x10, 0x01, 0x1e))},       // content type 30: id-ct 30
      {357, KTO_OID_OF(NIST_AES(0x02))},                           // aes128-CBC (cipher 1)
      {360, KTO_OID_OF(KISA(0x44, 0x0a, 0x01, 0x01, 0x03))},       // randomNum attribute
  }};
  return rows;
}

}  // namespace

const KTO_OID* EnvelopeOid(int number) {
  for (const Row& r : Rows())
    if (r.number == number) return &r.oid;
  for (const Row& r : MoreRows())
    if (r.number == number) return &r.oid;
  return nullptr;
}

}  // namespace tarvok::asn1
