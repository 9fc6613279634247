// The trust list's body as ASN.1 PDU 77, for the generic decoder.
#pragma once
#include <tarvok/asn1.h>
#include <tarvok/der.h>

namespace tarvok::ctl {
constexpr int KTO_ASN_ERR_DECODE_CODE = KTO_ASN_ERR_DECODE;
constexpr int KTO_ASN_ERR_MEMORY_CODE = KTO_ASN_ERR_MEMORY;
int DecodePdu(der::Bytes b, void** out);
void FreePdu(void* pdu);
}  // namespace tarvok::ctl
