// Plain PrivateKeyInfo encoding, also what the encrypted encoder encrypts: the
// form a key takes inside an exported PKCS #12 file, with the randomNum
// attribute kept so that the identity check still passes after an import.
#include <tarvok/asn1.h>
#include <tarvok/bin.h>
#include <tarvok/constants.h>
#include <tarvok/der.h>
#include <tarvok/pkcs12_encode.h>
#include <plat/guard.h>
#include <plat/secure.h>

#include "internal/util.h"
#include "pkcs8/private_key_info.h"

namespace {

using Bytes = std::span<const uint8_t>;
namespace der = tarvok::der;

// Tag of the optional attributes field of PrivateKeyInfo. It replaces the SET tag, so the
// attribute goes directly inside it with no 0x31 layer between.
constexpr uint8_t kContext0 = 0xa0;

}  // namespace

// Builds the record from the inside out, because each DER length must be known before its wrapper
// is written. pki is touched only at the last append, so an error return leaves it as it was. That
// append adds to what pki already holds, so pass it in empty.
int tarvok::pkcs8::EncodePrivateKeyInfo(const KTO_ENC_PRIVKEY_INFO& info, plat::SecureBytes& pki) {
  Bytes key = tarvok::view(info.privateKey);
  if (key.empty()) return KTO_PKCS8_ERR_KEY;
  plat::SecureBytes alg, algBody, body;
  if (info.keyKind == KTO_KEY_RSA) {
    // For RSA the body is 06 09 plus nine identifier bytes plus 05 00, 13 bytes in all, which the
    // sequence below wraps as 30 0d.
    der::Append(algBody, der::kOid, kRsaEncryption);
    algBody.push_back(0x05);  // NULL parameters, as openssl pkcs8 -topk8 writes them
    algBody.push_back(0x00);
  } else if (info.keyKind == KTO_KEY_KCDSA) {
    der::Append(algBody, der::kOid, kKcdsa);
    Bytes params = tarvok::view(info.keyParams);
    // Copied in without a tag or length of their own, so keyParams must already be complete DER.
    // An empty value leaves the parameters absent.
    algBody.insert(algBody.end(), params.begin(), params.end());
  } else {
    return KTO_PKCS8_ERR_KEY_ALG;
  }
  der::Append(alg, der::kSequence, algBody);
  // INTEGER 0, the version, which must come before the algorithm and the key.
  body = {0x02, 0x01, 0x00};
  body.insert(body.end(), alg.begin(), alg.end());
  der::Append(body, der::kOctetString, key);
  if (Bytes random = tarvok::view(info.vidRandom); !random.empty()) {
    const KTO_OID* oid = KTO_ASN_GetOID(kOidRandomNum);
    if (!oid) return KTO_PKCS8_ERR_RANDOM_ENCODE;
    // The leading zero octet is the BIT STRING's count of unused bits: the random value is whole
    // bytes.
    plat::SecureBytes bits{0}, value, attrBody, attr;
    bits.insert(bits.end(), random.begin(), random.end());
    der::Append(value, der::kBitString, bits);
    der::Append(attrBody, der::kOid, Bytes(oid->data, oid->length));
    der::Append(attrBody, der::kSet, value);
    der::Append(attr, der::kSequence, attrBody);
    der::Append(body, kContext0, attr);
  }
  der::Append(pki, der::kSequence, body);
  return 0;
}

// Encodes into a local buffer first, so out is set only once the whole record was built.
KTO_API int KTO_PKCS8_EncodePrivKeyInfo(KTO_BIN* out, const KTO_ENC_PRIVKEY_INFO* info) {
  return plat::Guarded(KTO_PKCS8_ERR_MEMORY, [&] {
    if (!out || !info) return KTO_PKCS8_ERR_ARGUMENT;
    plat::SecureBytes pki;
    if (int rc = tarvok::pkcs8::EncodePrivateKeyInfo(*info, pki); rc != 0) return rc;
    return KTO_BIN_Set(out, pki.data(), static_cast<uint32_t>(pki.size())) == 0 ? 0 : KTO_PKCS8_ERR_MEMORY;
  });
}
