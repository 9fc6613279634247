// KTO_PKC_GetHashAlg and KTO_PKC_GetSignAlg: the digest and the signature id
// of a certificate's signature algorithm, read from the outer structure alone
// (no full decode: the store lists ask it for every certificate under one root).
#include <tarvok/certinfo.h>
#include <tarvok/constants.h>
#include <tarvok/der.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>

namespace {

struct DigestRow {
  std::initializer_list<uint8_t> oid;  // content octets
  int digest;
  int signId;  // the toolkit's signature id; 0: none
};

// Signature algorithms by the digest they sign; a digest without a toolkit id
// (SHA-224) and algorithms that carry it in parameters (RSASSA-PSS) are absent.
const DigestRow kRows[] = {
    // md2WithRSAEncryption
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x02}, KTO_DIGEST_MD2, KTO_SIGN_RSA_MD2},
    // md5WithRSAEncryption
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x04}, KTO_DIGEST_MD5, KTO_SIGN_RSA_MD5},
    // sha1WithRSAEncryption
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x05}, KTO_DIGEST_SHA1, KTO_SIGN_RSA_SHA1},
    // sha256WithRSAEncryption
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}, KTO_DIGEST_SHA256, KTO_SIGN_RSA_SHA256},
    // sha384WithRSAEncryption
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C}, KTO_DIGEST_SHA384, KTO_SIGN_RSA_SHA384},
    // sha512WithRSAEncryption
    {{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D}, KTO_DIGEST_SHA512, KTO_SIGN_RSA_SHA512},
    // sha1WithRSA (OIW)
    {{0x2B, 0x0E, 0x03, 0x02, 0x1D}, KTO_DIGEST_SHA1, KTO_SIGN_RSA_SHA1},
    // dsa-with-sha1
    {{0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03}, KTO_DIGEST_SHA1, KTO_SIGN_DSA_SHA1},
    // dsa-with-sha256
    {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x02}, KTO_DIGEST_SHA256, 0},
    // ecdsa-with-SHA1
    {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x01}, KTO_DIGEST_SHA1, KTO_SIGN_ECDSA_SHA1},
    // ecdsa-with-SHA256
    {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02}, KTO_DIGEST_SHA256, 0},
    // ecdsa-with-SHA384
    {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03}, KTO_DIGEST_SHA384, 0},
    // ecdsa-with-SHA512
    {{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04}, KTO_DIGEST_SHA512, 0},
    // kcdsa1WithHAS160
    {{0x2A, 0x83, 0x1A, 0x8C, 0x9A, 0x44, 0x01, 0x04}, KTO_DIGEST_HAS160, KTO_SIGN_KCDSA_HAS160},
    // kcdsa1WithSHA1
    {{0x2A, 0x83, 0x1A, 0x8C, 0x9A, 0x44, 0x01, 0x05}, KTO_DIGEST_SHA1, KTO_SIGN_KCDSA_SHA1},
};

// The row of the certificate's outer signature algorithm: 0, or the ASN.1 code.
int FindRow(const KTO_BIN* certificate, const DigestRow*& row) {
  using namespace tarvok::der;
  if (!certificate || !certificate->data || certificate->length == 0) return KTO_ASN_ERR_INVALID_ARGUMENT;
  Reader whole(Bytes(certificate->data, certificate->length));
  Tlv cert, tbs, alg, oid, sig;
  if (!whole.Expect(kSequence, cert) || !whole.empty()) return KTO_ASN_ERR_DECODE;
  Reader parts(cert.content);
  if (!parts.Expect(kSequence, tbs) || !parts.Expect(kSequence, alg) || !parts.Expect(kBitString, sig) ||
      !parts.empty())
    return KTO_ASN_ERR_DECODE;
  Reader a(alg.content);
  if (!a.Expect(kOid, oid)) return KTO_ASN_ERR_DECODE;
  for (const auto& r : kRows) {
    if (oid.content.size() == r.oid.size() && std::equal(r.oid.begin(), r.oid.end(), oid.content.begin())) {
      row = &r;
      return 0;
    }
  }
  return KTO_ASN_ERR_NOT_FOUND;
}

}  // namespace

KTO_API int KTO_PKC_GetHashAlg(int* digestId, const KTO_BIN* certificate) {
  if (!digestId) return KTO_ASN_ERR_INVALID_ARGUMENT;
  const DigestRow* row = nullptr;
  if (int rc = FindRow(certificate, row)) return rc;
  *digestId = row->digest;
  return 0;
}

KTO_API int KTO_PKC_GetSignAlg(int* signAlgId, const KTO_BIN* certificate) {
  if (!signAlgId) return KTO_ASN_ERR_INVALID_ARGUMENT;
  const DigestRow* row = nullptr;
  if (int rc = FindRow(certificate, row)) return rc;
  if (!row->signId) return KTO_ASN_ERR_NOT_FOUND;
  *signAlgId = row->signId;
  return 0;
}
