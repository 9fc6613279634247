// Internals shared by the CMS calls: object identifiers, the
// SignedData and SignerInfo structures, certificates and their keys.
#pragma once
#include <OskelPKIX_QM.h>
#include <tarvok/bin.h>

#include <string>
#include <vector>

#include "cms/der.h"

namespace oskel::cms {

using der::Bytes;
using der::View;

using tarvok::OwnedBin;

inline View ViewOf(const KTO_BIN* b) { return (b && b->data) ? View(b->data, b->length) : View(); }
inline bool Given(const KTO_BIN* b) { return b && b->data && b->length; }
// Copies bytes into a caller's KTO_BIN (toolkit allocator).
inline int Put(KTO_BIN* out, View v) { return KTO_BIN_Set(out, v.data(), static_cast<uint32_t>(v.size())); }

// Object identifiers (content octets).
namespace oid {
extern const Bytes kData, kSignedData, kContentType, kMessageDigest, kSigningTime, kTimeStampToken;
extern const Bytes kRsaEncryption, kDsa, kDsaSha1, kKcdsa;
}  // namespace oid

// The content type number of a PKCS #7 identifier (1 data ...), 0 for another.
int ContentTypeOf(View oid);
Bytes ContentTypeOid(int type);

// Digest algorithm identifier (DER) of a toolkit digest id; empty when unknown.
Bytes DigestAlgorithm(int digestId);
// The CMS digest code (signer table) of a digest identifier, 0 when unknown.
int CmsDigestCode(View oid);
// Toolkit digest id of a CMS digest code, 0 when unknown.
int DigestIdOfCode(int code);

// A certificate with what the CMS calls need of it.
struct Cert {
  Bytes der;
  Bytes issuer;       // DER of the issuer Name
  Bytes serial;       // whole INTEGER element
  Bytes ski;          // subject key identifier octets (may be empty)
  int keyKind = 0;    // 1 RSA, 3 DSA, 11 KCDSA, 0 other
  Bytes publicKey;
  Bytes domainParams;
};
// Decodes a certificate (toolkit PDU 177): 0 or the toolkit's code.
int LoadCert(View der, Cert& out);

struct SignerInfo {
  Bytes whole;
  int version = 0;
  bool bySki = false;
  Bytes issuer, serial, ski;  // identifier
  Bytes digestAlgorithm;      // whole AlgorithmIdentifier
  Bytes digestOid;
  bool hasAttributes = false;
  Bytes attributes;           // signed attributes as a DER SET (what was signed)
  Bytes signatureOid;
  Bytes signature;
  bool hasUnsigned = false;
  Bytes unsignedAttributes;   // content octets of the [1] element
};
bool ParseSignerInfo(View der, SignerInfo& out);
// The first value (whole element) of an attribute in a SET of attributes (or
// the content octets of one); empty view when absent.
bool FindAttribute(View attributes, const Bytes& type, der::Element& value);

// Whether the certificate is the one a SignerInfo names.
bool Matches(const SignerInfo& si, const Cert& cert);
// Finds the SignerInfo's certificate in a list of DER certificates.
bool FindCert(const SignerInfo& si, const KTO_BIN_LIST* certs, Cert& out);

// Signature family of a SignerInfo's signature algorithm: 1 RSA, 3 DSA, 11 KCDSA, 0 unknown.
int SignatureFamily(View oid);
// Signer table: signature id for (family, CMS digest code); sets digestId.
// 0, 37311 or 37313.
int SignIdOf(const SignerInfo& si, int& signId, int& digestId);

// Builds an encoded SignerInfo.
Bytes EncodeSignerInfo(const Cert& cert, int digestId, View attributes, View signature);
// ContentInfo (signedData) of a signed-data record; the content given is
// embedded when the record's contentPresent is set.
Bytes EncodeSignedData(const KTO_CMS_SIGNED_DATA& sd, View content);
// Decodes a ContentInfo with SignedData, or a bare SignedData, into sd.
int DecodeSignedData(View message, KTO_CMS_SIGNED_DATA& sd);

// Describes each SignerInfo of sd into a signer chain (certificate, DNs,
// signing time, and the time-stamp token when asked).
int DescribeSigners(const KTO_CMS_SIGNED_DATA& sd, KTO_CMS_SIGNER_INFO* first, bool withToken);

// The default digest maker, with the Z value of the KCDSA family when a public key is given.
int MakeDigest(KTO_CMS_CTX* ctx, KTO_CMS_DATA* content, KTO_BIN* digest, const KTO_BIN* publicKey,
               const KTO_BIN* domainParams);
// The context's digest maker, or the default without Z value.
int ContentDigest(KTO_CMS_CTX* ctx, KTO_CMS_DATA* content, KTO_BIN* digest);

// Verifies one SignerInfo against content bytes (the toolkit's SignerInfo check).
int VerifySignerInfoOnContent(const SignerInfo& si, const Cert& cert, View content);

bool KcdsaFamily(int signId);

}  // namespace oskel::cms
