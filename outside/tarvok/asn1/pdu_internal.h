// Helpers shared by the ASN.1 and certificate-information families.
#pragma once
#include <tarvok/common.h>

#include <cstdint>
#include <span>
#include <vector>

#include <openssl/types.h>
#include <tarvok/asn1.h>
#include <tarvok/mem.h>

namespace tarvok::asn1 {
// Copies bytes into a toolkit-allocated buffer (empty: both fields zero).
bool SetBin(KTO_BIN& b, std::span<const uint8_t> bytes);
void FreeBin(KTO_BIN& b);
// A zeroed PDU record from the toolkit's allocator, or null.
template <typename T>
T* NewZeroed() {
  return static_cast<T*>(KTO_calloc(1, sizeof(T)));
}
// The envelope and password-based PDUs (pdu_envelope.cpp).
int DecodeEnvelopePdu(std::span<const uint8_t> in, int type, void** out);
int EncodeEnvelopePdu(const void* pdu, int type, KTO_BIN* out);
bool FreeEnvelopePdu(void* pdu, int type);
// DER of PDU 250 from its two fields.
std::vector<uint8_t> EncodeIdnRandom(std::span<const uint8_t> idn, std::span<const uint8_t> random);
// Whether OpenSSL's parser accepts the certificate (remembered for the last few).
bool OpensslAcceptsCertificate(std::span<const uint8_t> der);
// OpenSSL's parse of the certificate, shared with the last few parses of the
// same bytes: a new reference (X509_free it), or null when it does not parse.
X509* ParsedCertificate(std::span<const uint8_t> der);
// Identifiers of the envelope and password-based families (oid_envelope.cpp), or null.
const KTO_OID* EnvelopeOid(int number);
}  // namespace tarvok::asn1
