// The VID of the identity check: the digest, taken twice, of the DER
// SEQUENCE { idn PrintableString, randomNum BIT STRING }.
#include <tarvok/bin.h>
#include <tarvok/digest.h>
#include <tarvok/pkc.h>
#include <plat/guard.h>
#include <plat/secure.h>

#include <cstring>

#include "asn1/pdu_internal.h"

KTO_API int KTO_PKC_ComputeVID(KTO_BIN* vid, int digestId, const char* idn, const KTO_BIN* random) {
  return plat::Guarded(KTO_PKC_ERR_ENCODE, [&] {
    if (!vid || !idn || !random || !random->data || random->length == 0) return KTO_PKC_ERR_ARGUMENT;
    auto der = tarvok::asn1::EncodeIdnRandom(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(idn), std::strlen(idn)),
        std::span<const uint8_t>(random->data, random->length));
    plat::SecureBytes content(der.begin(), der.end());
    plat::Wipe(der.data(), der.size());
    KTO_BIN in{static_cast<uint32_t>(content.size()), content.data()}, once{};
    if (KTO_CSP_Hash(&once, &in, digestId) != 0) return KTO_PKC_ERR_DIGEST;
    int rc = KTO_CSP_Hash(vid, &once, digestId);
    KTO_BIN_Reset(&once);
    return rc == 0 ? 0 : KTO_PKC_ERR_DIGEST;
  });
}
